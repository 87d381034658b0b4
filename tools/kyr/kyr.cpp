// tools/kyr/kyr.cpp
//
// The plant library's command-line tool: `kyr COMMAND [ARGS...]` hands the rest of the command
// line to the sub-command of that name.
#include <cstdio>
#include <string>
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
    std::string text =
        "Usage: kyr COMMAND [ARGS...]\n       kyr (-h | --help)\n       kyr --version\n\n"
        "Commands:\n";
    for (const Command& c : kCommands) {
        std::string name(c.name);
        if (name.size() < 12) name.resize(12, ' ');
        text += "  " + name + " " + std::string(c.summary) + "\n";
    }
    text += "\nRun 'kyr COMMAND --help' for the options of a command.\n";
    kyrlib::os::write_lines(out, text);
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
        kyrlib::os::write_lines(stdout, KYR_VERSION "\n");
        return 0;
    }
    for (const Command& c : kCommands)
        if (c.name == name) return c.main(argc - 1, argv + 1);
    kyrlib::os::write_lines(stderr, "kyr: unknown command '" + std::string(name) + "'\n\n");
    usage(stderr);
    return 1;
}
