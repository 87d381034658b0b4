// selvo_bridge/operations/status.cpp
#include "selvo_bridge/operations/status.hpp"

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/core/utf8.hpp"
#include "kyrlib/files/files.hpp"
#include "kyrlib/files/logging.hpp"
#include "kyrlib/platform/os.hpp"
#include "selvo_bridge/operations/version.hpp"

namespace selvo_bridge {

namespace os = kyrlib::os;
namespace chrono = std::chrono;

InputKind input_kind(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    // Kinds are judged by the file name alone, and the name matches are case-sensitive. Because
    // orders are tested before recipe exports, an ".xml" name holding both "ZAKB" and "RECB"
    // counts as an order.
    if (name.ends_with(".be2")) return InputKind::batch_report;
    if (name.ends_with(".xml") && name.find("ZAKB") != std::string::npos) return InputKind::order;
    if (name.ends_with(".xml") && name.find("RECB") != std::string::npos)
        return InputKind::recipe_export;
    return InputKind::other;
}

// These texts are the keys of the count objects in the status file, and StatusReader::counts
// requires each of them, so a status written with other keys is rejected.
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
    // Flooring, rather than truncating, keeps the day right for times before 1970 as well: the
    // time of day is then never negative.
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

// Takes exactly the text that utc_text writes. Seconds up to 60 are accepted, and 60 rolls over
// into the next minute. ymd.ok() rejects days that do not exist, such as February 30.
std::optional<Clock::time_point> parse_utc_text(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SSZ
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    auto field = [&](size_t at, size_t n) -> std::optional<int> {
        int v = 0;
        const char* b = text.data() + at;
        // from_chars must consume all `n` characters, so a field such as "5:" or " 5" fails as a
        // whole.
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
    // Valid text is returned unchanged. Only invalid text is rebuilt sequence by sequence.
    if (kyrlib::utf8::is_valid(s)) return std::string(s);
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const size_t n = kyrlib::utf8::sequence(s, i);
        // A byte that starts no sequence becomes one U+FFFD and the scan moves on by one byte, so
        // two bad bytes give two replacement characters.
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

// Every text value passes through json_safe, so no invalid UTF-8 reaches the writer.
void put(Writer& w, const char* key, std::string_view text) {
    w.Key(key);
    const std::string safe = json_safe(text);
    w.String(safe.data(), static_cast<rapidjson::SizeType>(safe.size()));
}

// The keys are written in enum order, from 0 to INPUT_KINDS - 1, which is the same order
// StatusReader::counts reads them in.
void put_counts(Writer& w, const char* key, const std::array<int64_t, INPUT_KINDS>& counts) {
    w.Key(key);
    w.StartObject();
    for (size_t k = 0; k < INPUT_KINDS; ++k) {
        w.Key(input_kind_key(static_cast<InputKind>(k)));
        w.Int64(counts[k]);
    }
    w.EndObject();
}

void put_file(Writer& w, const FileState& f, const char* state, bool with_times) {
    w.StartObject();
    put(w, "path", f.path);
    put(w, "state", state);
    put(w, "since", utc_text(f.since));
    w.Key("attempts");
    w.Int64(f.attempts);
    put(w, "first_line", f.first_line);
    put(w, "last_line", f.last_line);
    // A status without times, as compared in cycle_ended, leaves out age_seconds, so a growing age
    // alone does not count as a change.
    if (with_times && f.age) {
        w.Key("age_seconds");
        w.Int64(f.age->count());
    }
    w.EndObject();
}

// The waiting files and the STATUS_LISTED oldest failing ones, then the count of all failing.
void put_files(Writer& w, const Status& s, bool with_times) {
    w.Key("files");
    w.StartArray();
    size_t failing = 0;
    for (const FileState& f : s.files) {
        // `failing` counts every failing file, but only the first STATUS_LISTED of them are
        // written; waiting files are always written. With a limit of 2 and five failing files, two
        // are listed.
        if (!f.waiting && failing++ >= STATUS_LISTED) continue;
        put_file(w, f, f.waiting ? "waiting" : "failing", with_times);
    }
    w.EndArray();
    w.Key("failing_files");
    // The total also carries the count that was already unlisted, for instance in a status read
    // back.
    w.Int64(static_cast<int64_t>(failing) + s.failing_unlisted);
}

// The STATUS_LISTED latest inputs archived unconverted, then the count of all of them.
void put_archived(Writer& w, const Status& s, bool with_times) {
    w.Key("archived_unconverted");
    w.StartArray();
    const size_t n = s.archived.size();
    // Archived inputs are appended in time order, so the latest STATUS_LISTED inputs are the tail
    // of the list.
    for (size_t i = n > STATUS_LISTED ? n - STATUS_LISTED : 0; i < n; ++i)
        put_file(w, s.archived[i], "archived", with_times);
    w.EndArray();
    w.Key("archived_unconverted_files");
    w.Int64(static_cast<int64_t>(n) + s.archived_unlisted);
}

}  // namespace

// Without times, both last_cycle_end and age_seconds are left out, so two statuses differing only
// in time give equal text; cycle_ended relies on this to tell real changes. Line endings are those
// of the platform.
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
    put_files(w, s, with_times);
    put_archived(w, s, with_times);
    w.EndObject();
    return os::platform_lines(std::string(buf.GetString(), buf.GetSize()) + "\n");
}

namespace {

// Reads one status field; a missing or mistyped one makes the whole text no status.
class StatusReader {
public:
    // `source_` keeps a reference, so the reader must not outlive the string it is given;
    // parse_status passes its own parameter, which lives longer.
    explicit StatusReader(const std::string& source) : source_(source) {}

    // A missing key throws through fail(), so the dereference below is reached only when the key
    // was found.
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
    int64_t integer(const rapidjson::Value& obj, const char* key) const {
        const rapidjson::Value& v = member(obj, key);
        // Only numbers that fit in int64 pass; a fractional number such as 3.5 is rejected.
        if (!v.IsInt64()) fail(std::string(key) + " is not a whole number");
        return v.GetInt64();
    }
    // A key added later: a status written before it lacks it.
    std::optional<int64_t> later_integer(const rapidjson::Value& obj, const char* key) const {
        // A key that is present but of the wrong type still fails, through integer().
        if (!obj.HasMember(key)) return std::nullopt;
        return integer(obj, key);
    }
    Clock::time_point time(const rapidjson::Value& obj, const char* key) const {
        // The key must hold a text, and that text must have the exact form of utc_text's output.
        const std::optional<Clock::time_point> t = parse_utc_text(text(obj, key));
        if (!t) fail(std::string(key) + " is not a time");
        return *t;
    }
    std::array<int64_t, INPUT_KINDS> counts(const rapidjson::Value& obj, const char* key) const {
        const rapidjson::Value& v = member(obj, key);
        if (!v.IsObject()) fail(std::string(key) + " is not an object");
        // Every kind's key must be present. Keys beyond them are ignored.
        std::array<int64_t, INPUT_KINDS> out{};
        for (size_t k = 0; k < INPUT_KINDS; ++k)
            out[k] = integer(v, input_kind_key(static_cast<InputKind>(k)));
        return out;
    }
    [[noreturn]] void fail(const std::string& what) const {
        // Each failure names the source and the reason, so the message of the ParseError says
        // which file was refused and why.
        throw kyrlib::ParseError(source_ + ": not a selvo_bridge status: " + what);
    }

private:
    const std::string& source_;
};

}  // namespace

namespace {

FileState file_state(const StatusReader& r, const rapidjson::Value& f) {
    if (!f.IsObject()) r.fail("an entry of a list of files is not an object");
    FileState fs;
    fs.path = r.text(f, "path");
    // Any state other than "waiting" makes the entry failing here. The state itself is checked
    // afterwards by file_list.
    fs.waiting = r.text(f, "state") == "waiting";
    fs.since = r.time(f, "since");
    fs.attempts = r.integer(f, "attempts");
    fs.first_line = r.text(f, "first_line");
    fs.last_line = r.text(f, "last_line");
    if (const std::optional<int64_t> age = r.later_integer(f, "age_seconds"))
        fs.age = chrono::seconds(*age);
    return fs;
}

// The entries of the list under `key`, each in one of the `states`; an empty list when a status
// written before the list was kept lacks it and `required` is false.
std::vector<FileState> file_list(const StatusReader& r, const rapidjson::Value& doc,
                                 const char* key, std::initializer_list<std::string_view> states,
                                 bool required) {
    std::vector<FileState> out;
    // Only an optional list may be missing; a required one fails through member().
    if (!required && !doc.HasMember(key)) return out;
    const rapidjson::Value& list = r.member(doc, key);
    if (!list.IsArray()) r.fail(std::string(key) + " is not a list");
    for (const rapidjson::Value& f : list.GetArray()) {
        out.push_back(file_state(r, f));
        // The state is read again to check it against `states`; an unknown state rejects the whole
        // status.
        const std::string state = r.text(f, "state");
        if (std::find(states.begin(), states.end(), state) == states.end())
            r.fail("unknown state " + state + " in " + key);
    }
    return out;
}

// Of `count` files, those not in `listed`; a count below the listed ones is no status.
int64_t unlisted(const StatusReader& r, std::optional<int64_t> count, int64_t listed,
                 const char* key) {
    // A status without the count has none unlisted. Otherwise, with failing_files 7 and 5 failing
    // files listed, 2 are unlisted.
    if (!count) return 0;
    if (*count < listed) r.fail(std::string(key) + " is below the files listed");
    return *count - listed;
}

}  // namespace

// The fields are checked in order, and the first bad one throws. A JSON syntax error reports only
// its offset.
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
    // The key must be present: null means that no cycle has ended yet.
    if (!r.member(doc, "last_cycle_end").IsNull()) s.last_cycle_end = r.time(doc, "last_cycle_end");
    s.sleep = static_cast<int>(r.integer(doc, "sleep"));
    s.handed_over = r.counts(doc, "handed_over");
    s.failed = r.counts(doc, "failed");
    s.files = file_list(r, doc, "files", {"waiting", "failing"}, true);
    // Only failing files are counted, because failing_files counts those alone; waiting files are
    // listed without being part of that count.
    const auto failing = std::count_if(s.files.begin(), s.files.end(),
                                       [](const FileState& f) { return !f.waiting; });
    s.failing_unlisted =
        unlisted(r, r.later_integer(doc, "failing_files"), failing, "failing_files");
    s.archived = file_list(r, doc, "archived_unconverted", {"archived"}, false);
    s.archived_unlisted =
        unlisted(r, r.later_integer(doc, "archived_unconverted_files"),
                 static_cast<int64_t>(s.archived.size()), "archived_unconverted_files");
    return s;
}

// ---- The running service's status ---------------------------------------------------------------

namespace {

// The last line of the error's trace: the innermost error's kind and message.
std::string last_line_of(std::exception_ptr error) {
    // A null error gives an empty line. Trailing line breaks are stripped first so that the last
    // line is not empty: "A\nB\n" gives "B".
    if (!error) return "";
    std::string trace = kyrlib::exception_trace(error);
    while (!trace.empty() && (trace.back() == '\n' || trace.back() == '\r')) trace.pop_back();
    const size_t nl = trace.rfind('\n');
    return nl == std::string::npos ? trace : trace.substr(nl + 1);
}

// The directory a pass named the input in: the passes join directory and name with '/'.
std::string directory_of(const std::string& input) {
    // "in/x.xml" gives "in"; a name without '/' gives ".".
    const size_t slash = input.rfind('/');
    return slash == std::string::npos ? "." : input.substr(0, slash);
}

}  // namespace

ServiceStatus::ServiceStatus(std::string fn, StatusClocks clocks)
    : fn_(std::move(fn)), clocks_(std::move(clocks)) {
    status_.pid = os::process_id();
    status_.version = std::string(VERSION);
    status_.started = clocks_.system();
}

// Converts a steady time to system time by subtracting its distance from now: a steady time 60 s
// before the steady clock's now becomes the system clock's now minus 60 s.
Clock::time_point ServiceStatus::system_time_of(SteadyClock::time_point t) const {
    return clocks_.system() - chrono::duration_cast<Clock::duration>(clocks_.steady() - t);
}

// Marks the path as told in this pass. An entry already in the same state is returned as it is, so
// its `since` and attempts carry on. A change of state replaces the entry, restarting attempts at
// 0 and appending it at the end of the list.
FileState& ServiceStatus::entry(const std::string& path, bool waiting,
                                SteadyClock::time_point since) {
    told(path);
    auto it = std::find_if(status_.files.begin(), status_.files.end(),
                           [&](const FileState& f) { return f.path == path; });
    if (it != status_.files.end() && it->waiting == waiting) return *it;
    if (it != status_.files.end()) status_.files.erase(it);
    // Creates the tracking record when it is absent; `since` is kept there so that age_to can age
    // the entry later.
    Tracked& t = tracked_[path];
    t.since = since;
    // A file its writer took back again has no error to hold back once it fails anew.
    if (waiting) t.logged_at.reset();
    FileState f;
    f.path = path;
    f.waiting = waiting;
    f.since = system_time_of(since);
    f.age = chrono::floor<chrono::seconds>(clocks_.steady() - since);
    status_.files.push_back(std::move(f));
    return status_.files.back();
}

void ServiceStatus::forget(const std::string& path) {
    // Drops both the listing and the tracking record, including the record's logging history, so
    // the next failure of this path is logged afresh.
    std::erase_if(status_.files, [&](const FileState& f) { return f.path == path; });
    tracked_.erase(path);
}

void ServiceStatus::told(const std::string& path) {
    told_.insert(path);
    // Records the pass that last named the path, so that pass_ends forgets only the paths that
    // belong to its own pass.
    tracked_[path].pass = pass_;
}

void ServiceStatus::unlist_archived(const std::string& input) {
    // Walks backwards, so erasing keeps the indexes still to be visited valid. `archived` and
    // `archived_at_` run in parallel and are erased at the same index.
    for (size_t i = status_.archived.size(); i-- > 0;) {
        if (status_.archived[i].path != input) continue;
        status_.archived.erase(status_.archived.begin() + static_cast<ptrdiff_t>(i));
        archived_at_.erase(archived_at_.begin() + static_cast<ptrdiff_t>(i));
    }
}

void ServiceStatus::handed_over(const std::string& input) {
    // Counted by the kind its name tells, then dropped from the waiting and failing list.
    ++status_.handed_over[static_cast<size_t>(input_kind(input))];
    forget(input);
    // Exported again and converted: what was archived unconverted under its name is mended.
    unlist_archived(input);
}

void ServiceStatus::archived(const std::string& input, const std::string& message,
                             std::exception_ptr error) {
    // Appended last, so `archived` stays oldest first, in step with archived_at_, which age_to
    // prunes from the front. The entry starts with 1 attempt and an age of 0.
    forget(input);
    unlist_archived(input);  // an input archived before under its name gives way to this one
    FileState f;
    f.path = input;
    f.since = clocks_.system();
    f.attempts = 1;
    f.first_line = message;
    f.last_line = last_line_of(error);
    f.age = chrono::seconds(0);
    status_.archived.push_back(std::move(f));
    archived_at_.push_back(clocks_.steady());
}

void ServiceStatus::failed(const std::string& input, const std::string& message,
                           std::exception_ptr error, bool stays) {
    // `known` is decided before entry() may create the entry, so only the first failure in a spell
    // is counted.
    const bool known = std::any_of(status_.files.begin(), status_.files.end(),
                                   [&](auto& f) { return f.path == input && !f.waiting; });
    // A file counts once for as long as it keeps failing, however often it is tried.
    if (!known) ++status_.failed[static_cast<size_t>(input_kind(input))];
    if (!stays) {
        // Its content is at fault: it went to the archive and is shown for a while.
        archived(input, message, error);
        return;
    }
    // Only repeated failures are counted toward the end-of-pass line, under the input's directory.
    if (known) ++still_failing_[directory_of(input)];
    FileState& f = entry(input, false, clocks_.steady());
    ++f.attempts;
    f.first_line = message;
    f.last_line = last_line_of(error);
}

void ServiceStatus::waiting(const std::string& input, SteadyClock::time_point since) {
    // An existing waiting entry is left untouched, so a later `since` does not move its start.
    entry(input, true, since);
}

void ServiceStatus::pass_failed(const std::string& dir, const std::string& message,
                                std::exception_ptr error) {
    // A failed pass may have missed files that still exist, so pass_ends then keeps them instead
    // of forgetting them. The directory itself is listed as a failing entry.
    pass_failed_ = true;
    FileState& f = entry(dir, false, clocks_.steady());
    ++f.attempts;
    f.first_line = message;
    f.last_line = last_line_of(error);
}

bool ServiceStatus::worth_logging(const std::string& input, const std::string& message,
                                  std::exception_ptr error, bool stays) {
    // Failures that archive the input are always logged. A staying failure is held back while it
    // repeats the same message and innermost error within FAILURE_RELOGGED of when it was last
    // logged.
    if (!stays) return true;
    const std::string innermost = error ? kyrlib::innermost_message(error) : std::string();
    const SteadyClock::time_point now = clocks_.steady();
    Tracked& t = tracked_[input];
    if (t.logged_at && now - *t.logged_at < FAILURE_RELOGGED && t.logged_message == message &&
        t.logged_innermost == innermost)
        return false;
    // Each logged failure restarts the period: the same error arriving after FAILURE_RELOGGED is
    // logged once more, and is then held back again.
    t.logged_at = now;
    t.logged_message = message;
    t.logged_innermost = innermost;
    return true;
}

// Resets the state of one pass. It must come before the calls of that pass, whose told() calls
// pass_ends then weighs.
void ServiceStatus::pass_begins(const std::string& pass) {
    pass_ = pass;
    told_.clear();
    pass_failed_ = false;
    still_failing_.clear();
}

void ServiceStatus::pass_ends() {
    if (!pass_failed_) {
        std::vector<std::string> gone;
        // Paths of this pass that were not told during it are gone. They are collected first,
        // because forget() erases from tracked_ while the loop walks it.
        for (const auto& [path, t] : tracked_)
            if (t.pass == pass_ && !told_.count(path)) gone.push_back(path);
        for (const std::string& path : gone) forget(path);
    }
    // Their ERRORs are held back while they fail the same way: the log still tells, one line a
    // pass, that they are not mended.
    for (const auto& [dir, n] : still_failing_)
        if (n > 0) kyrlib::log::info(std::to_string(n) + " files still failing in " + dir);
    still_failing_.clear();
    told_.clear();
    pass_.clear();
}

// Each listed file is aged from its tracked `since`. Entries without a tracking record keep the
// age they have.
void ServiceStatus::age_to(SteadyClock::time_point now) {
    for (FileState& f : status_.files) {
        const auto t = tracked_.find(f.path);
        if (t != tracked_.end()) f.age = chrono::floor<chrono::seconds>(now - t->second.since);
    }
    size_t shown_long_enough = 0;
    // Archived inputs shown for ARCHIVED_SHOWN are dropped from the front. Since they are appended
    // in time order, the first input still young enough ends the search.
    while (shown_long_enough < archived_at_.size() &&
           now - archived_at_[shown_long_enough] >= ARCHIVED_SHOWN)
        ++shown_long_enough;
    const auto n = static_cast<ptrdiff_t>(shown_long_enough);
    status_.archived.erase(status_.archived.begin(), status_.archived.begin() + n);
    archived_at_.erase(archived_at_.begin(), archived_at_.begin() + n);
    for (size_t i = 0; i < archived_at_.size(); ++i)
        status_.archived[i].age = chrono::floor<chrono::seconds>(now - archived_at_[i]);
}

void ServiceStatus::cycle_ended(int sleep) {
    const SteadyClock::time_point now = clocks_.steady();
    status_.last_cycle_end = clocks_.system();
    status_.sleep = sleep;
    age_to(now);
    // Compared without times, so only a real change counts as one.
    const bool changed = status_text(status_, false) != written_;
    // Writes early enough that the file never grows older than STATUS_REFRESH before the next
    // write. For instance, were the refresh 30 s, a write 25 s ago followed by a sleep of 10 s
    // gives 35 s, so the file is written now.
    const bool getting_old =
        !written_at_ || now - *written_at_ + chrono::seconds(sleep) > STATUS_REFRESH;
    if (changed || getting_old) write_at(now);
}

void ServiceStatus::write() {
    const SteadyClock::time_point now = clocks_.steady();
    // Always writes, whether or not anything changed.
    age_to(now);
    write_at(now);
}

void ServiceStatus::write_at(SteadyClock::time_point now) {
    // Counted as written whether or not it worked: a write that failed is not tried again before
    // the next change or refresh, so a full or read-only disk costs one attempt, not one a cycle.
    written_ = status_text(status_, false);
    written_at_ = now;
    // The temporary file lies next to the target, so the replace stays within one folder.
    const std::string temp = fn_ + "_";
    std::error_code ec;
    const char* step = "cannot create";
    kyrlib::files::Fd fd(os::create_for_writing(temp, ec));
    if (!ec) {
        step = "cannot write";
        os::write_all(fd.get(), status_text(status_), ec);
    }
    // A failed close counts as a failed write too, so the temporary file is never put in place.
    if (!ec) os::close(fd.release(), ec);
    // Not synced: after a power cut an older status, or none, is as good as any, and a sync per
    // write would cost the disk more than the file is worth.
    if (!ec) {
        step = "cannot put in place";
        // A monitoring system may be reading the file at this moment.
        os::replace_read_file(temp, fn_, ec);
    }
    if (!ec) {
        // A success re-arms the warning for the next spell of failures.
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
