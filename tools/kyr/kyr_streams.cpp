// tools/kyr/kyr_streams.cpp
//
// `kyr streams`: prints the signal recorder's streams as JSON lines, merged by time and cut to a
// window, and finds the recorder's files at their standard locations.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kyr_commands.hpp"
#include "kyrlib/cli/cli.hpp"
#include "kyrlib/core/errors.hpp"
#include "kyrlib/core/value.hpp"
#include "kyrlib/files/locations.hpp"
#include "kyrlib/platform/os.hpp"
#include "kyrlib/streams/streams.hpp"

namespace {

namespace ks = kyrlib::streams;

constexpr char kUsage[] = R"(Reads the signal recorder's streams.

Usage:
  kyr streams cat [--since=T] [--till=T] [--progress] FILE...
  kyr streams find
  kyr streams (-h | --help)

Each FILE is read by its ending: .jsons, .msgpack, .jsons.xz or .msgpack.xz. The records of all
files are merged by t, cut to the window and written to standard output as JSON lines; records
with stray characters beside them are kept, the markers dropped with a warning.

Options:
  --since=T   Leave out records with t below T (in the unit the recorder used).
  --till=T    Stop at the first record with t above T.
  --progress  Show a progress bar on standard error; needs --since and --till.
  -h --help   Show this help.
)";

kyrlib::Value parse_time(const std::string& option, const std::string& text) {
    if (auto i = kyrlib::parse_int(text)) return kyrlib::Value(*i);
    if (auto d = kyrlib::parse_real(text)) return kyrlib::Value(*d);
    throw kyrlib::ValueError(option + ": not a number: " + kyrlib::repr(kyrlib::Value(text)));
}

// A one-line bar redrawn in place; only drawn when the position changes, which the progress
// filter already limits to one step in a hundred.
class ProgressBar {
public:
    void show(double p) {
        constexpr int kWidth = 40;
        int percent = static_cast<int>(p * 100 + 0.5);
        // The end of the input reports 1 once more; the bar is finished by then.
        if (percent == shown_) return;
        shown_ = percent;
        int filled = static_cast<int>(p * kWidth);
        std::string bar(static_cast<size_t>(filled), '#');
        bar.resize(kWidth, '.');
        std::fprintf(stderr, "\r[%s] %3d%%", bar.c_str(), percent);
        std::fflush(stderr);
        active_ = p < 1.0;
        if (!active_) kyrlib::os::write_lines(stderr, "\n");
    }
    // Ends the bar's line so that a following message starts on a line of its own.
    void interrupt() {
        if (active_) kyrlib::os::write_lines(stderr, "\n");
        active_ = false;
    }

private:
    bool active_ = false;
    int shown_ = -1;
};

// Standard output is written in blocks of this size.
constexpr size_t kOutputBlock = 256 * 1024;

// " (t = 5)" for a record with a time, for messages that name a record.
std::string time_of(const kyrlib::Value& d) {
    const kyrlib::Value* t = d.is_record() ? d.as_record().find("t") : nullptr;
    return t ? " (t = " + kyrlib::to_text(*t) + ")" : std::string();
}

int cat(const std::vector<std::string>& files, const docopt::value& since_opt,
        const docopt::value& till_opt, bool with_progress) {
    kyrlib::Value since, till;
    if (since_opt) since = parse_time("--since", since_opt.asString());
    if (till_opt) till = parse_time("--till", till_opt.asString());
    if (with_progress && (since.is_absent() || till.is_absent()))
        throw kyrlib::ValueError("--progress needs --since and --till");

    // Every name is checked before any file is read, so a typo fails before output begins.
    ProgressBar bar;
    std::vector<ks::Stream> inputs;
    for (const std::string& fn : files) {
        auto warn = [fn, &bar](std::size_t n) {
            bar.interrupt();
            kyrlib::os::write_lines(stderr, "kyr streams: warning: " + fn +
                                                ": stray characters beside a record, garbage "
                                                "marker " +
                                                std::to_string(n) + " dropped\n");
        };
        inputs.push_back(ks::drop_garbage_markers(ks::read_stream(fn), warn));
    }
    ks::Stream out =
        ks::filter_since_till(ks::merge_iterables_by_t(std::move(inputs)), since, till);
    if (with_progress)
        out = ks::progress(std::move(out), since, till, [&bar](double p) { bar.show(p); });

    std::string buf;
    auto flush = [&buf] {
        if (!buf.empty() && std::fwrite(buf.data(), 1, buf.size(), stdout) != buf.size())
            throw kyrlib::FileError("cannot write to standard output");
        buf.clear();
    };
    size_t position = 0;  // of the record in the output, from 1
    try {
        for (const kyrlib::Value& d : out) {
            ++position;
            // A record goes out only whole: one that fails half-way is taken back out of the
            // buffer, so every line on standard output stays a JSON document of its own.
            const size_t start = buf.size();
            try {
                ks::append_json_text(buf, d);
            } catch (const std::exception&) {
                buf.resize(start);
                kyrlib::rethrow_with_context("writing record " + std::to_string(position) +
                                             time_of(d));
            }
            buf += kyrlib::os::line_end;
            if (buf.size() >= kOutputBlock) flush();
        }
        flush();
    } catch (...) {
        // What was read before the failure is still shown, as the readers promise.
        try {
            flush();
        } catch (...) {
        }
        bar.interrupt();
        throw;
    }
    if (std::fflush(stdout) != 0) throw kyrlib::FileError("cannot write to standard output");
    return 0;
}

int find() {
    auto found = kyrlib::constants::try_file_glob(kyrlib::constants::SIGNALS_DAT_LOCATIONS);
    if (!found) {
        kyrlib::os::write_lines(stderr, "kyr streams: no signal recorder streams found\n");
        return 1;
    }
    for (const std::string& fn : *found) kyrlib::os::write_lines(stdout, fn + "\n");
    return 0;
}

}  // namespace

int kyr_streams_main(int argc, char** argv) {
    kyrlib::cli::Parsed parsed = kyrlib::cli::parse({.usage = kUsage}, {argv, argv + argc});
    if (parsed.answered) return *parsed.answered;
    kyrlib::cli::Args& args = parsed.args;
    try {
        if (args["find"].asBool()) return find();
        return cat(args["FILE"].asStringList(), args["--since"], args["--till"],
                   args["--progress"].asBool());
    } catch (const std::exception&) {
        kyrlib::os::write_lines(stderr,
                                "kyr streams: error: " +
                                    kyrlib::exception_description(std::current_exception()) + "\n");
        return 1;
    }
}
