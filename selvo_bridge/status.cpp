// selvo_bridge/status.cpp
#include "selvo_bridge/status.hpp"

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "kyrlib/errors.hpp"
#include "kyrlib/files.hpp"
#include "kyrlib/logging.hpp"
#include "kyrlib/os.hpp"
#include "kyrlib/utf8.hpp"
#include "selvo_bridge/version.hpp"

namespace selvo_bridge {

namespace os = kyrlib::os;
namespace chrono = std::chrono;

// Looks only at the file name, case-sensitively. ".be2" is checked first, and an .xml name holding
// both "ZAKB" and "RECB" counts as an order. "ZAKB_12.xml" gives order, and "recb1.xml" gives
// other.
InputKind input_kind(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    if (name.ends_with(".be2")) return InputKind::batch_report;
    if (name.ends_with(".xml") && name.find("ZAKB") != std::string::npos) return InputKind::order;
    if (name.ends_with(".xml") && name.find("RECB") != std::string::npos)
        return InputKind::recipe_export;
    return InputKind::other;
}

// These keys are the JSON member names, and put_counts and StatusReader::counts pair them with
// array slots by enum value.
const char* input_kind_key(InputKind kind) {
    switch (kind) {
        case InputKind::order:
            return "orders";
        case InputKind::recipe_export:
            return "recipe_exports";
        case InputKind::batch_report:
            return "batch_reports";
        case InputKind::other:
            break;
    }
    return "other";
}

// ---- Times --------------------------------------------------------------------------------------

std::string utc_text(Clock::time_point t) {
    const auto secs = chrono::floor<chrono::seconds>(t);
    const auto day = chrono::floor<chrono::days>(secs);
    const chrono::year_month_day ymd{day};
    const chrono::hh_mm_ss hms{secs - day};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                  int(hms.minutes().count()), int(hms.seconds().count()));
    return buf;
}

// The inverse of utc_text. Every digit field must be used up entirely by from_chars, and ymd.ok()
// rejects a month of 13 or February 30. A second of 60 is accepted and carries into the next
// minute.
std::optional<Clock::time_point> parse_utc_text(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SSZ
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    auto field = [&](size_t at, size_t n) -> std::optional<int> {
        int v = 0;
        const char* b = text.data() + at;
        auto [end, ec] = std::from_chars(b, b + n, v);
        if (ec != std::errc() || end != b + n) return std::nullopt;
        return v;
    };
    const auto y = field(0, 4), mo = field(5, 2), d = field(8, 2), h = field(11, 2),
               mi = field(14, 2), s = field(17, 2);
    if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
    const chrono::year_month_day ymd{chrono::year(*y), chrono::month(unsigned(*mo)),
                                     chrono::day(unsigned(*d))};
    if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
    return Clock::time_point(chrono::sys_days(ymd)) + chrono::hours(*h) + chrono::minutes(*mi) +
           chrono::seconds(*s);
}

// ---- The file's text ----------------------------------------------------------------------------

namespace {

// Paths and messages are UTF-8 here, but a name on a POSIX disk may hold any bytes: those are
// written as U+FFFD, so that the file stays JSON that every reader takes.
std::string json_safe(std::string_view s) {
    // Valid text is returned unchanged. Otherwise each byte that begins no valid sequence becomes
    // its own U+FFFD, so "a\xFF\xFEb" gives "a", two U+FFFD and "b".
    if (kyrlib::utf8::is_valid(s)) return std::string(s);
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const size_t n = kyrlib::utf8::sequence(s, i);
        if (n == 0) {
            kyrlib::utf8::append(out, 0xFFFD);
            ++i;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

using Writer = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

// Every text value goes through json_safe, including file paths and error lines.
void put(Writer& w, const char* key, std::string_view text) {
    w.Key(key);
    const std::string safe = json_safe(text);
    w.String(safe.data(), static_cast<rapidjson::SizeType>(safe.size()));
}

// Writes one member per InputKind in enum order, so "other" is always present, even with a count
// of 0.
void put_counts(Writer& w, const char* key, const std::array<int64_t, INPUT_KINDS>& counts) {
    w.Key(key);
    w.StartObject();
    for (size_t k = 0; k < INPUT_KINDS; ++k) {
        w.Key(input_kind_key(static_cast<InputKind>(k)));
        w.Int64(counts[k]);
    }
    w.EndObject();
}

}  // namespace

// With with_times false, "last_cycle_end" is left out entirely. cycle_ended compares that form, so
// the moving cycle time alone never counts as a change. parse_status requires "last_cycle_end" to
// be present, so only the text written with times parses back. The output ends in a newline with
// the platform's line endings.
std::string status_text(const Status& s, bool with_times) {
    rapidjson::StringBuffer buf;
    Writer w(buf);
    w.SetIndent(' ', 2);
    w.StartObject();
    w.Key("pid");
    w.Int64(s.pid);
    put(w, "version", s.version);
    put(w, "started", utc_text(s.started));
    if (with_times && s.last_cycle_end) {
        put(w, "last_cycle_end", utc_text(*s.last_cycle_end));
    } else if (with_times) {
        w.Key("last_cycle_end");
        w.Null();
    }
    w.Key("sleep");
    w.Int(s.sleep);
    put_counts(w, "handed_over", s.handed_over);
    put_counts(w, "failed", s.failed);
    w.Key("files");
    w.StartArray();
    for (const FileState& f : s.files) {
        w.StartObject();
        put(w, "path", f.path);
        put(w, "state", f.waiting ? "waiting" : "failing");
        put(w, "since", utc_text(f.since));
        w.Key("attempts");
        w.Int64(f.attempts);
        put(w, "first_line", f.first_line);
        put(w, "last_line", f.last_line);
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return os::platform_lines(std::string(buf.GetString(), buf.GetSize()) + "\n");
}

namespace {

// Reads one status field; a missing or mistyped one makes the whole text no status.
class StatusReader {
public:
    // Keeps a reference to `source`, so the reader must not outlive that string.
    explicit StatusReader(const std::string& source) : source_(source) {}

    // fail throws, so the return is reached only when the key exists.
    const rapidjson::Value& member(const rapidjson::Value& obj, const char* key) const {
        auto it = obj.FindMember(key);
        if (it == obj.MemberEnd()) fail(std::string("it has no ") + key);
        return it->value;
    }
    std::string text(const rapidjson::Value& obj, const char* key) const {
        const rapidjson::Value& v = member(obj, key);
        if (!v.IsString()) fail(std::string(key) + " is not a text");
        return std::string(v.GetString(), v.GetStringLength());
    }
    // IsInt64 rejects 3.0 and numbers beyond int64, and a string "3" fails too.
    int64_t integer(const rapidjson::Value& obj, const char* key) const {
        const rapidjson::Value& v = member(obj, key);
        if (!v.IsInt64()) fail(std::string(key) + " is not a whole number");
        return v.GetInt64();
    }
    Clock::time_point time(const rapidjson::Value& obj, const char* key) const {
        const std::optional<Clock::time_point> t = parse_utc_text(text(obj, key));
        if (!t) fail(std::string(key) + " is not a time");
        return *t;
    }
    // Every kind's key must be present; extra keys are ignored.
    std::array<int64_t, INPUT_KINDS> counts(const rapidjson::Value& obj, const char* key) const {
        const rapidjson::Value& v = member(obj, key);
        if (!v.IsObject()) fail(std::string(key) + " is not an object");
        std::array<int64_t, INPUT_KINDS> out{};
        for (size_t k = 0; k < INPUT_KINDS; ++k)
            out[k] = integer(v, input_kind_key(static_cast<InputKind>(k)));
        return out;
    }
    [[noreturn]] void fail(const std::string& what) const {
        throw kyrlib::ParseError(source_ + ": not a selvo_bridge status: " + what);
    }

private:
    const std::string& source_;
};

}  // namespace

// Parses with an explicit length, so `text` need not end in a null. Fields are read in the written
// order, and the first problem throws ParseError, e.g. "status.json: not a selvo_bridge status: it
// has no pid".
Status parse_status(std::string_view text, const std::string& source) {
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    const StatusReader r(source);
    if (doc.HasParseError())
        r.fail("malformed JSON at offset " + std::to_string(doc.GetErrorOffset()));
    if (!doc.IsObject()) r.fail("the top level is not an object");
    Status s;
    s.pid = static_cast<long>(r.integer(doc, "pid"));
    s.version = r.text(doc, "version");
    s.started = r.time(doc, "started");
    // The member must exist: null means no cycle has ended yet, and anything else must be a time.
    if (!r.member(doc, "last_cycle_end").IsNull()) s.last_cycle_end = r.time(doc, "last_cycle_end");
    s.sleep = static_cast<int>(r.integer(doc, "sleep"));
    s.handed_over = r.counts(doc, "handed_over");
    s.failed = r.counts(doc, "failed");
    const rapidjson::Value& files = r.member(doc, "files");
    if (!files.IsArray()) r.fail("files is not a list");
    for (const rapidjson::Value& f : files.GetArray()) {
        if (!f.IsObject()) r.fail("an entry of files is not an object");
        FileState fs;
        fs.path = r.text(f, "path");
        const std::string state = r.text(f, "state");
        // Only the two states that status_text writes are accepted.
        if (state != "waiting" && state != "failing") r.fail("unknown state " + state);
        fs.waiting = state == "waiting";
        fs.since = r.time(f, "since");
        fs.attempts = r.integer(f, "attempts");
        fs.first_line = r.text(f, "first_line");
        fs.last_line = r.text(f, "last_line");
        s.files.push_back(std::move(fs));
    }
    return s;
}

// ---- The running service's status ---------------------------------------------------------------

namespace {

// The last line of the error's trace: the innermost error's kind and message.
std::string last_line_of(std::exception_ptr error) {
    // A null error gives "". Trailing line breaks are stripped first, so "A\nB: msg\n" gives "B:
    // msg".
    if (!error) return "";
    std::string trace = kyrlib::exception_trace(error);
    while (!trace.empty() && (trace.back() == '\n' || trace.back() == '\r')) trace.pop_back();
    const size_t nl = trace.rfind('\n');
    return nl == std::string::npos ? trace : trace.substr(nl + 1);
}

}  // namespace

ServiceStatus::ServiceStatus(std::string fn, Clock::time_point started) : fn_(std::move(fn)) {
    status_.pid = os::process_id();
    status_.version = std::string(VERSION);
    status_.started = started;
}

// Marks the path as told in the current pass. An existing entry is reused only in the same state,
// keeping its since and attempts. A switch between waiting and failing drops it and appends a
// fresh entry with attempts 0 and the given since.
FileState& ServiceStatus::entry(const std::string& path, bool waiting, Clock::time_point since) {
    told(path);
    auto it = std::find_if(status_.files.begin(), status_.files.end(),
                           [&](const FileState& f) { return f.path == path; });
    if (it != status_.files.end() && it->waiting == waiting) return *it;
    if (it != status_.files.end()) status_.files.erase(it);
    FileState f;
    f.path = path;
    f.waiting = waiting;
    f.since = since;
    status_.files.push_back(std::move(f));
    return status_.files.back();
}

// Removes the path from both the file list and the pass tracking, so a later pass_ends cannot see
// it.
void ServiceStatus::forget(const std::string& path) {
    std::erase_if(status_.files, [&](const FileState& f) { return f.path == path; });
    tracked_.erase(path);
}

// Records which pass last mentioned the path; pass_ends uses this to find the files that pass no
// longer reports.
void ServiceStatus::told(const std::string& path) {
    told_.insert(path);
    tracked_[path].pass = pass_;
}

// The file is counted under the kind of its name, then its entry and tracking go.
void ServiceStatus::handed_over(const std::string& input) {
    ++status_.handed_over[static_cast<size_t>(input_kind(input))];
    forget(input);
}

// The failure is counted only when no failing entry exists yet, and a waiting entry does not count
// as one. A file that fails in three cycles with stays set adds 1 to failed and ends with attempts
// 3, with the messages of the latest failure. Without stays it is counted, then forgotten.
void ServiceStatus::failed(const std::string& input, const std::string& message,
                           std::exception_ptr error, bool stays) {
    const bool known = std::any_of(status_.files.begin(), status_.files.end(),
                                   [&](auto& f) { return f.path == input && !f.waiting; });
    // A file counts once for as long as it keeps failing, however often it is tried.
    if (!known) ++status_.failed[static_cast<size_t>(input_kind(input))];
    if (!stays) {
        forget(input);
        return;
    }
    FileState& f = entry(input, false, Clock::now());
    ++f.attempts;
    f.first_line = message;
    f.last_line = last_line_of(error);
}

void ServiceStatus::waiting(const std::string& input, Clock::time_point since) {
    entry(input, true, since);
}

// Turns a steady-clock instant into wall time by subtracting the steady time elapsed, e.g. 90 s
// ago gives Clock::now() - 90 s. The result only matters when entry makes a new entry.
void ServiceStatus::waiting(const std::string& input, std::chrono::steady_clock::time_point since) {
    waiting(input, Clock::now() - std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::steady_clock::now() - since));
}

// A pass-wide failure is listed as a failing entry under the folder's path, but not counted in
// failed. It marks the pass so pass_ends keeps the other entries.
void ServiceStatus::pass_failed(const std::string& dir, const std::string& message,
                                std::exception_ptr error) {
    pass_failed_ = true;
    FileState& f = entry(dir, false, Clock::now());
    ++f.attempts;
    f.first_line = message;
    f.last_line = last_line_of(error);
}

// Expected order: pass_begins, the calls for each file of that pass, then pass_ends.
void ServiceStatus::pass_begins(const std::string& pass) {
    pass_ = pass;
    told_.clear();
    pass_failed_ = false;
}

// Forgets paths this pass tracked but did not mention this time, i.e. files that are gone. This is
// skipped after a pass failure, which may not have seen every file. The paths are collected first
// because forget erases from tracked_.
void ServiceStatus::pass_ends() {
    if (!pass_failed_) {
        std::vector<std::string> gone;
        for (const auto& [path, t] : tracked_)
            if (t.pass == pass_ && !told_.count(path)) gone.push_back(path);
        for (const std::string& path : gone) forget(path);
    }
    told_.clear();
    pass_.clear();
}

// getting_old writes early when waiting out the next sleep would make the file older than
// STATUS_REFRESH. With sleep 30, a file written STATUS_REFRESH - 20 s ago gives STATUS_REFRESH +
// 10 s, so it is written now.
void ServiceStatus::cycle_ended(int sleep, Clock::time_point now) {
    status_.last_cycle_end = now;
    status_.sleep = sleep;
    const bool changed = status_text(status_, false) != written_;
    const bool getting_old =
        !written_at_ || now - *written_at_ + chrono::seconds(sleep) > STATUS_REFRESH;
    if (changed || getting_old) write(now);
}

// Writes to fn_ + "_" and then replaces fn_, so a reader sees the old file or the new one whole.
// step names the step that failed, for the warning.
void ServiceStatus::write(Clock::time_point now) {
    // Counted as written whether or not it worked: a write that failed is not tried again before
    // the next change or refresh, so a full or read-only disk costs one attempt, not one a cycle.
    written_ = status_text(status_, false);
    written_at_ = now;
    const std::string temp = fn_ + "_";
    std::error_code ec;
    const char* step = "cannot create";
    // Until release hands the descriptor to os::close, it stays owned by fd on every earlier
    // failure.
    kyrlib::files::Fd fd(os::create_for_writing(temp, ec));
    if (!ec) {
        step = "cannot write";
        os::write_all(fd.get(), status_text(status_), ec);
    }
    if (!ec) os::close(fd.release(), ec);
    // Not synced: after a power cut an older status, or none, is as good as any, and a sync per
    // write would cost the disk more than the file is worth.
    if (!ec) {
        step = "cannot put in place";
        // A monitoring system may be reading the file at this moment.
        os::replace_read_file(temp, fn_, ec);
    }
    // Success clears the flag, so the next failure is logged again.
    if (!ec) {
        failure_logged_ = false;
        return;
    }
    // Once per spell of failures: the service goes on without a status file.
    if (failure_logged_) return;
    failure_logged_ = true;
    kyrlib::log::warning(std::string("status file ") + fn_ + ": " + step + " " + temp + ": " +
                         os::error_message(ec) + "; the service goes on without it");
}

}  // namespace selvo_bridge
