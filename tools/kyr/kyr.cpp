// tools/kyr/kyr.cpp
//
// The plant library's command-line tool: `kyr COMMAND [ARGS...]` hands the rest of the command
// line to the sub-command of that name.
#include <cstdio>
#include <string_view>

#include "kyr_commands.hpp"
#include "kyr_version.hpp"
#include "kyrlib/os.hpp"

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

void usage(std::FILE* out) {
    std::fputs(
        "Usage: kyr COMMAND [ARGS...]\n       kyr (-h | --help)\n       kyr --version\n\n"
        "Commands:\n",
        out);
    for (const Command& c : kCommands)
        std::fprintf(out, "  %-12.*s %.*s\n", static_cast<int>(c.name.size()), c.name.data(),
                     static_cast<int>(c.summary.size()), c.summary.data());
    std::fputs("\nRun 'kyr COMMAND --help' for the options of a command.\n", out);
}

}  // namespace

int main(int raw_argc, char** raw_argv) {
    kyrlib::os::CommandLine cl(raw_argc, raw_argv);
    const int argc = cl.argc();
    char** argv = cl.argv();
    if (argc < 2) {
        usage(stderr);
        return 1;
    }
    std::string_view name = argv[1];
    if (name == "-h" || name == "--help") {
        usage(stdout);
        return 0;
    }
    if (name == "--version") {
        std::puts(KYR_VERSION);
        return 0;
    }
    for (const Command& c : kCommands)
        if (c.name == name) return c.main(argc - 1, argv + 1);
    std::fprintf(stderr, "kyr: unknown command '%s'\n\n", argv[1]);
    usage(stderr);
    return 1;
}
