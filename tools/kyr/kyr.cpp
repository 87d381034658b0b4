// tools/kyr/kyr.cpp
//
// The plant library's command-line tool: `kyr COMMAND [ARGS...]` hands the rest of the command
// line to the sub-command of that name.
#include <string>
#include <string_view>

#include "kyr_commands.hpp"
#include "kyr_version.hpp"
#include "kyrlib/cli/cli.hpp"
#include "kyrlib/platform/os.hpp"

namespace {

struct Command {
    std::string_view name;
    int (*main)(int, char**);
    std::string_view summary;
};

constexpr Command kCommands[] = {
    {"streams", kyr_streams_main, "read, merge and cut the signal recorder's streams"},
    {"signals", kyr_signals_main, "signal maps of the base configuration"},
    {"silos", kyr_silos_main, "silo-to-bin mapping"},
    {"placements", kyr_placements_main, "the placement file"},
    {"parameters", kyr_parameters_main, "the parameters file"},
    {"ini", kyr_ini_main, "plant INI files"},
};

// The usage text is also the grammar: COMMAND and the words after it are handed on as they stand.
std::string usage() {
    std::string text =
        "Usage: kyr COMMAND [ARGS...]\n       kyr (-h | --help)\n       kyr --version\n\n"
        "Commands:\n";
    for (const Command& c : kCommands) {
        std::string name(c.name);
        if (name.size() < 12) name.resize(12, ' ');
        text += "  " + name + " " + std::string(c.summary) + "\n";
    }
    text += "\nRun 'kyr COMMAND --help' for the options of a command.\n";
    return text;
}

}  // namespace

int main(int raw_argc, char** raw_argv) {
    kyrlib::os::harden_library_search();
    kyrlib::os::CommandLine cl(raw_argc, raw_argv);
    const std::string text = usage();
    const kyrlib::cli::Program program{
        .name = "kyr", .usage = text, .version = KYR_VERSION, .options_first = true};
    kyrlib::cli::Parsed parsed =
        kyrlib::cli::parse(program, {cl.args().begin() + 1, cl.args().end()});
    if (parsed.answered) return *parsed.answered;
    const std::string name = parsed.args["COMMAND"].asString();
    for (const Command& c : kCommands)
        if (c.name == name) return c.main(cl.argc() - 1, cl.argv() + 1);
    return kyrlib::cli::misuse(program, "unknown command '" + name + "'");
}
