// kyrlib/src/cli/cli.cpp
#include "kyrlib/cli/cli.hpp"

#include <cstdio>

#include "kyrlib/platform/os.hpp"

namespace kyrlib::cli {

namespace {

// Text written with "\n" goes out with the platform's line ends (the standard streams take the
// program's bytes as they are).
void say(std::FILE* stream, std::string_view text) {
    os::write_lines(stream, text);
    std::fflush(stream);
}

std::string_view help_text(const Program& p) {
    return p.help.empty() ? p.usage : p.help;
}

// `message` is what the program or the parser has to say; a mismatch of the tools' grammar has
// nothing better to say than the usage itself, so it comes empty there.
int answer_misuse(const Program& p, std::string_view message) {
    if (p.misuse == Misuse::parser_message) {
        // Standard error first: on a console the usage then follows the message.
        say(stderr, message);
        say(stdout, "\n" + std::string(help_text(p)) + "\n");
    } else {
        std::string text;
        if (!message.empty()) text = std::string(p.name) + ": " + std::string(message) + "\n\n";
        say(stderr, text + std::string(help_text(p)));
    }
    return p.misuse_status;
}

}  // namespace

Parsed parse(const Program& p, const std::vector<std::string>& words) {
    Parsed out;
    try {
        out.args = docopt::docopt_parse(std::string(p.usage), words, true, !p.version.empty(),
                                        p.options_first);
    } catch (const docopt::DocoptExitHelp&) {
        // docopt's own front ends the help with a line break of its own.
        const std::string help(help_text(p));
        say(stdout, p.misuse == Misuse::parser_message ? help + "\n" : help);
        out.answered = 0;
    } catch (const docopt::DocoptExitVersion&) {
        say(stdout, std::string(p.version) + "\n");
        out.answered = 0;
    } catch (const docopt::DocoptArgumentError& e) {
        out.answered =
            answer_misuse(p, p.misuse == Misuse::parser_message ? std::string_view(e.what()) : "");
    }
    return out;
}

int misuse(const Program& p, std::string_view message) {
    return answer_misuse(p, message);
}

}  // namespace kyrlib::cli
