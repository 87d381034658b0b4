// Every program's answer to help, the version and a command line it cannot run, run as an
// operator runs it: the exit status, and what goes to standard output and to standard error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kyr_version.hpp"
#include "test_support.hpp"

namespace {

using testsupport::exit_status_seen;
using testsupport::run_process;

// A text that ends in "..." is what the stream begins with; any other text is the whole stream.
bool matches(const std::string& got, const std::string& want) {
    if (want.ends_with("...")) return got.starts_with(want.substr(0, want.size() - 3));
    return got == want;
}

struct Case {
    std::string program;
    std::vector<std::string> words;
    int status;  // as `main` returns it
    std::string out;
    std::string err;
};

const std::string kVersion = std::string(KYR_VERSION) + "\n";
// The service and the simulator answer misuse as docopt's own front does: the parser's message
// on standard error, the usage after a blank line on standard output, status -1.
const std::string kService = "\nselvo bridge.\n\nUsage:\n  selvo_bridge [--check] [options]\n...";
const std::string kSim = "\norder manager simulator.\n\nUsage:\n  manager_sim <to_manager_dir>...";
// The tools answer it with their usage on standard error.
const std::string kLibshctl = "usage:\n  libshctl create FILE     make (or replace)...";
const std::string kKyr = "Usage: kyr COMMAND [ARGS...]\n       kyr (-h | --help)\n...";
const std::string kDidNotMatch = "Arguments did not match expected patterns";

TEST(CommandLine, EveryProgramAnswersHelpVersionAndMisuseItsOwnWay) {
    const std::string sb = SELVO_BRIDGE_EXE, sim = MANAGER_SIM_EXE, ctl = LIBSHCTL_EXE,
                      kyr = KYR_EXE;
    const Case cases[] = {
        {sb, {"--help"}, 0, kService, ""},
        {sb, {"-h"}, 0, kService, ""},
        {sb, {"--version"}, 0, kVersion, ""},
        {sb, {"--no-such-option"}, -1, "\n" + kService, "Unexpected argument: --no-such-option"},
        {sb, {"--plant-prefix"}, -1, "\n" + kService, "--plant-prefix requires an argument"},
        {sb, {"-c"}, -1, "\n" + kService, "-c requires an argument"},

        {sim, {"--help"}, 0, kSim, ""},
        // The simulator has no version of its own.
        {sim, {"--version"}, -1, "\n" + kSim, kDidNotMatch},
        {sim,
         {"a", "b", "--no-such-option"},
         -1,
         "\n" + kSim,
         "Unexpected argument: a, b, --no-such-option"},
        {sim, {"to_manager"}, -1, "\n" + kSim, kDidNotMatch},
        {sim, {"a", "b", "--seed"}, -1, "\n" + kSim, "--seed requires an argument"},

        {ctl, {"--help"}, 0, kLibshctl, ""},
        {ctl, {"-h"}, 0, kLibshctl, ""},
        {ctl, {"--version"}, 2, "", kLibshctl},
        {ctl, {"--no-such-option"}, 2, "", kLibshctl},
        {ctl, {}, 2, "", kLibshctl},
        {ctl, {"get"}, 2, "", kLibshctl},
        {ctl, {"list", "extra"}, 2, "", kLibshctl},

        {kyr, {"--help"}, 0, kKyr, ""},
        {kyr, {"--version"}, 0, kVersion, ""},
        {kyr, {"--no-such-option"}, 1, "", kKyr},
        {kyr, {}, 1, "", kKyr},
        {kyr, {"nosuch"}, 1, "", "kyr: unknown command 'nosuch'\n\n" + kKyr},
        // A sub-command answers for its own words.
        {kyr, {"ini", "--help"}, 0, "Reads a plant INI file...", ""},
        {kyr, {"ini", "--version"}, 1, "", "Reads a plant INI file..."},
        {kyr, {"ini"}, 1, "", "Reads a plant INI file..."},
    };
    testsupport::TempDir cwd;
    // Nothing is logged before the command line is taken; an installation root of the test's
    // own keeps a service that would start anyway away from the machine's.
    const testsupport::Environment env{{"KYRSYS_ROOT", cwd.path().string()}};
    for (const Case& c : cases) {
        std::vector<std::string> args{c.program};
        args.insert(args.end(), c.words.begin(), c.words.end());
        const auto r = run_process(args, cwd.path(), env);
        std::string name = c.program.substr(c.program.find_last_of("/\\") + 1);
        for (const std::string& w : c.words) name += " " + w;
        EXPECT_EQ(r.exit_code, exit_status_seen(c.status)) << name << "\n" << r.out << r.err;
        EXPECT_TRUE(matches(r.out, c.out)) << name << ": standard output\n" << r.out;
        EXPECT_TRUE(matches(r.err, c.err)) << name << ": standard error\n" << r.err;
        EXPECT_TRUE(testsupport::ends_lines_once(r.raw_out)) << name;
        EXPECT_TRUE(testsupport::ends_lines_once(r.raw_err)) << name;
    }
}

}  // namespace
