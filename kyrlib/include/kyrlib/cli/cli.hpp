// kyrlib/include/kyrlib/cli/cli.hpp
//
// The one command-line front of the plant's programs: the words are parsed against the
// program's usage text (docopt), and help, the version and a command line that does not fit are
// answered here, before the program does anything else, each in one way for every program.
#pragma once

#include <docopt/docopt.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyrlib::cli {

// Every name of the usage text (options, arguments, commands) with its value.
using Args = std::map<std::string, docopt::value>;

// How a program answers a command line that does not fit its usage text.
enum class Misuse {
    // As docopt's own front answers (the service and the order-manager simulator): the parser's
    // message on standard error, then a blank line and the usage text on standard output; help
    // is the usage text followed by a blank line.
    parser_message,
    // As the plant's tools answer: the usage text on standard error, after the program's own
    // message where it has one; help is the help text as it stands.
    usage,
};

struct Program {
    std::string_view name = {};  // put before a message of the program's own ("kyr: ...")
    std::string_view usage;      // the grammar the words are parsed against
    // The text shown for help and with misuse where it says more than the grammar; empty: the
    // usage text.
    std::string_view help = {};
    // What --version prints; empty: --version is no option of the program.
    std::string_view version = {};
    Misuse misuse = Misuse::usage;
    int misuse_status = 1;  // the exit status of a command line that does not fit
    // Every word after the first one that is not an option is taken as it stands, also one that
    // begins with '-' (a sub-command's options, a negative value).
    bool options_first = false;
};

// The parsed words, or the exit status of a command line answered here (help, the version, a
// command line that does not fit).
struct Parsed {
    Args args;
    std::optional<int> answered;
};

// Parses `words` (the program's arguments, without the program's name) against p.usage and
// answers help, the version and misuse on standard output and standard error.
Parsed parse(const Program& p, const std::vector<std::string>& words);

// Answers a command line that fits the grammar but that the program cannot run (an unknown
// sub-command) as it answers misuse, with `message`; returns p.misuse_status.
int misuse(const Program& p, std::string_view message);

}  // namespace kyrlib::cli
