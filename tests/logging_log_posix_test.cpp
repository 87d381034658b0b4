// The process log: line format, outputs and thresholds, error traces, entries from two threads,
// and the report of unhandled errors. The log is process-wide and each set-up adds outputs, so
// every scenario that sets it up runs in a child process of its own.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <thread>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/files/logging.hpp"
#include "kyrlib/platform/os.hpp"
#include "refused_calls.hpp"
#include "test_support.hpp"

using namespace kyrlib;
using namespace std::chrono;
using ::testing::HasSubstr;
using testsupport::read_file;
using testsupport::RefusedCalls;
using testsupport::split_lines;
using testsupport::TempDir;
using testsupport::write_file;
namespace fs = std::filesystem;

namespace {

struct ChildResult {
    int exit_code = -1;
    std::string out, err;
};

// Runs `body` in a forked child with its standard output and error captured; the child's exit
// status is the body's result. `body` must not let an exception escape (the child would fall
// into the test framework's handler).
ChildResult in_child(const std::function<int()>& body, const fs::path& cwd = {}) {
    TempDir cap;
    const fs::path out = cap / "out", err = cap / "err";
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(o, 1);
        ::dup2(e, 2);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(98);
        int rc = 97;
        try {
            rc = body();
        } catch (...) {
            rc = 99;
        }
        std::fflush(nullptr);
        ::_exit(rc);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ChildResult r;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

// Whether `line` begins with "dddd-dd-dd dd:dd:dd.dddddd: ".
bool has_time_prefix(std::string_view line) {
    constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd.dddddd: ";
    if (line.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
    }
    return true;
}
constexpr size_t kPrefixLen = 28;  // "2024-03-05 14:07:09.043120: "

// The entries' lines with the time cut off, after checking that each first line has one.
std::vector<std::string> untimed(const std::string& text, size_t lines_per_entry = 1) {
    std::vector<std::string> out;
    auto lines = split_lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i % lines_per_entry == 0) {
            EXPECT_TRUE(has_time_prefix(lines[i])) << lines[i];
            out.push_back(lines[i].substr(std::min(kPrefixLen, lines[i].size())));
        } else {
            out.push_back(lines[i]);
        }
    }
    return out;
}

void log_one_of_each() {
    log::debug("d");
    log::info("i");
    log::warning("w");
    log::error("e");
    log::critical("c");
}

// Runs in the child: a function through which an exception cannot pass.
[[noreturn]] void raise_state_error() {
    throw StateError("boom");
}
void throw_past_noexcept() noexcept {
    raise_state_error();
}

}  // namespace

TEST(LogLineFormat, LocalTimeWithMicroseconds) {
    // Central European time with its summer time, written out so that no zone database is
    // needed.
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    const sys_days winter = year{2024} / March / 5;
    const sys_days summer = year{2024} / July / 1;
    const sys_days epoch = year{1970} / January / 1;
    struct Case {
        system_clock::time_point t;
        LogLevel level;
        std::string_view msg;
        std::string_view line;
    };
    const Case cases[] = {
        {winter + 13h + 7min + 9s + 43120us, LogLevel::Info, "stale quit file found, removed",
         "2024-03-05 14:07:09.043120: INFO: stale quit file found, removed\n"},
        {winter + 13h + 7min + 9s, LogLevel::Debug, "d", "2024-03-05 14:07:09.000000: DEBUG: d\n"},
        // Summer time; sub-microsecond parts are cut, not rounded.
        {summer + 10h + 999999999ns, LogLevel::Warning, "w",
         "2024-07-01 12:00:00.999999: WARNING: w\n"},
        {summer + 10h, LogLevel::Error, "first\nsecond",
         "2024-07-01 12:00:00.000000: ERROR: first\nsecond\n"},
        {epoch - 1us, LogLevel::Critical, "", "1970-01-01 00:59:59.999999: CRITICAL: \n"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_log_line(c.t, c.level, c.msg), c.line);
}

TEST(LogSetup, NothingAnywhereBeforeSetup) {
    auto r = in_child([] {
        log_one_of_each();
        spdlog::info("through the default logger");
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST(LogSetup, ConsoleAndFileFromDebugFileAppendedInNewDirectory) {
    TempDir d;
    const fs::path fn = d / "kyrsys" / "log" / "selvo_bridge.log";
    auto r = in_child([&] {
        logging_setup("DEBUG", fn);
        log::debug("args: {'-c': None}");  // braces are text, never a format
        log::info("starting");
        return 0;
    });
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<std::string> want = {"DEBUG: args: {'-c': None}", "INFO: starting"};
    EXPECT_EQ(untimed(read_file(fn)), want);
    EXPECT_EQ(untimed(r.err), want);
    EXPECT_EQ(r.out, "");

    // A second run appends to the same file.
    r = in_child([&] {
        logging_setup("DEBUG", fn, false);
        log::info("again");
        return 0;
    });
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(untimed(read_file(fn)), (std::vector<std::string>{"DEBUG: args: {'-c': None}",
                                                                "INFO: starting", "INFO: again"}));
}

TEST(LogSetup, ThresholdAppliesToEveryOutput) {
    TempDir d;
    auto r = in_child(
        [] {
            logging_setup("info", fs::path("plain.log"));
            log_one_of_each();
            return 0;
        },
        d.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<std::string> want = {"INFO: i", "WARNING: w", "ERROR: e", "CRITICAL: c"};
    EXPECT_EQ(untimed(r.err), want);
    // A name without a directory part lands in the working directory, nothing else is created.
    EXPECT_EQ(untimed(read_file(d / "plain.log")), want);
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(d.path()))
        entries.push_back(e.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{"plain.log"});

    r = in_child([] {
        logging_setup("ERROR", {}, true);
        log_one_of_each();
        return 0;
    });
    EXPECT_EQ(untimed(r.err), (std::vector<std::string>{"ERROR: e", "CRITICAL: c"}));
}

TEST(LogSetup, NoConsoleAndNoFileIsSilent) {
    auto r = in_child([] {
        logging_setup("DEBUG", {}, false);
        log_one_of_each();
        log::exception(LogLevel::Error, "x", std::make_exception_ptr(ValueError("v")));
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST(LogSetup, UnknownLevelIsRefused) {
    EXPECT_THROW(parse_log_level("VERBOSE"), ValueError);
    EXPECT_EQ(parse_log_level("warn"), LogLevel::Warning);
    EXPECT_EQ(log_level_name(parse_log_level("Critical")), "CRITICAL");
}

TEST(LogSetup, FileUnderKyrsysIsTakenUnderTheInstallationRoot) {
    TempDir d;
    auto r = in_child([&] {
        ::setenv("KYRSYS_ROOT", (d / "plant").c_str(), 1);
        logging_setup("DEBUG", fs::path("/kyrsys/log/selvo_bridge.log"), false);
        log::info("starting");
        return 0;
    });
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(untimed(read_file(d / "plant/log/selvo_bridge.log")),
              std::vector<std::string>{"INFO: starting"});
}

// ---- roll-over ----------------------------------------------------------------------------------

namespace {

// The entries of the log parts, oldest part first, with their time cut off; each part must hold
// whole entries and stay within `max_bytes`.
std::vector<std::string> entries_of_parts(const fs::path& dir,
                                          const std::vector<std::string>& parts, size_t max_bytes) {
    std::vector<std::string> out;
    for (const auto& part : parts) {
        const std::string text = read_file(dir / part);
        EXPECT_LE(text.size(), max_bytes) << part;
        EXPECT_TRUE(!text.empty() && text.back() == '\n') << part;
        for (auto& l : untimed(text)) out.push_back(l);
    }
    return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

const std::vector<std::string> kParts = {"selvo_bridge.2.log", "selvo_bridge.1.log",
                                         "selvo_bridge.log"};

std::string numbered_entry(int i) {
    return "entry " + std::to_string(i) + " of a file that stays stuck";
}

}  // namespace

TEST(LogRotation, FileRollsOverBySizeKeepingItsNameAndAFewOlderParts) {
    TempDir d;
    const fs::path fn = d / "log" / "selvo_bridge.log";
    constexpr int kEntries = 300;
    auto r = in_child([&] {
        logging_setup("DEBUG", fn, false, LogRotation{1000, 2});
        for (int i = 0; i < kEntries; ++i) log::info(numbered_entry(i));
        return 0;
    });
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The file keeps its name and place; two older parts stand beside it, the rest is gone.
    EXPECT_EQ(
        names_in(d / "log"),
        (std::vector<std::string>{"selvo_bridge.1.log", "selvo_bridge.2.log", "selvo_bridge.log"}));
    // Oldest part first, the parts hold the last entries without a gap, the newest in the file.
    const auto lines = entries_of_parts(d / "log", kParts, 1000);
    ASSERT_GT(lines.size(), 20u);
    ASSERT_LT(lines.size(), static_cast<size_t>(kEntries));
    const size_t first = kEntries - lines.size();
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], "INFO: " + numbered_entry(static_cast<int>(first + i))) << i;
}

TEST(LogRotation, ASecondSetUpOnTheSameFileWritesTwiceThroughOneRollOver) {
    TempDir d;
    const fs::path fn = d / "selvo_bridge.log";
    constexpr int kEntries = 100;
    auto r = in_child([&] {
        logging_setup("DEBUG", fn, false, LogRotation{1000, 2});
        logging_setup("INFO", fn, false, LogRotation{1000, 2});
        for (int i = 0; i < kEntries; ++i) {
            log::debug("debug " + std::to_string(i));
            log::info(numbered_entry(i));
        }
        return 0;
    });
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(
        names_in(d.path()),
        (std::vector<std::string>{"selvo_bridge.1.log", "selvo_bridge.2.log", "selvo_bridge.log"}));
    // Each set-up keeps its threshold: a debug entry once, an info entry twice, in order.
    const auto lines = entries_of_parts(d.path(), kParts, 1000);
    ASSERT_GT(lines.size(), 20u);
    std::vector<std::string> want;
    for (int i = 0; i < kEntries; ++i) {
        want.push_back("DEBUG: debug " + std::to_string(i));
        want.push_back("INFO: " + numbered_entry(i));
        want.push_back("INFO: " + numbered_entry(i));
    }
    want.erase(want.begin(), want.end() - static_cast<std::ptrdiff_t>(lines.size()));
    EXPECT_EQ(lines, want);
}

TEST(LogRotation, ASizeOrAPartCountOfZeroIsRefused) {
    struct Case {
        LogRotation rotation;
        const char* reason;
    };
    const Case cases[] = {
        {{0, 2}, "the roll-over size cannot be zero"},
        {{1000, 0}, "a roll-over keeps at least one older part"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        TempDir d;
        auto r = in_child([&] {
            try {
                logging_setup("DEBUG", d / "selvo_bridge.log", false, c.rotation);
            } catch (const FileError& e) {
                std::printf("%s\n", e.what());
                return 0;
            }
            return 1;
        });
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_THAT(r.out,
                    AllOf(HasSubstr((d / "selvo_bridge.log").string()), HasSubstr(c.reason)));
    }
}

// ---- roll-over under faults --------------------------------------------------------------------

namespace {

using os::FileCall;
using os::FileFault;

// The lines of a text with the time cut off where a line has one: entries beside notices.
std::vector<std::string> cut_times(const std::string& text) {
    std::vector<std::string> out;
    for (auto& l : split_lines(text)) out.push_back(has_time_prefix(l) ? l.substr(kPrefixLen) : l);
    return out;
}

std::vector<std::string> part_lines(const fs::path& fn) {
    return cut_times(read_file(fn));
}

std::vector<std::string> with_prefix(const std::vector<std::string>& lines,
                                     std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.starts_with(prefix)) out.push_back(l);
    return out;
}

size_t count_of(const std::string& text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::vector<std::string> info_entries(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back("INFO: " + numbered_entry(i));
    return out;
}

struct RollFaultCase {
    const char* name;
    FileCall call;
    const char* file;  // in the log's directory
    FileFault fault;
    const char* notice;   // what the one notice on standard error says, "" for none
    bool notice_in_file;  // the notice stands in the log as a WARNING as well
};

// Three older parts and a file just short of its size: the next roll-over must delete the oldest
// part, and each fault stops it at another step.
const RollFaultCase kRollFaults[] = {
    {"no fault", FileCall::rename_no_replace, "none", FileFault::none, "", false},
    {"the file itself cannot be moved", FileCall::rename_no_replace, "selvo_bridge.log",
     FileFault::sharing_violation, "cannot move", true},
    {"a viewer holds part 1", FileCall::rename_no_replace, "selvo_bridge.1.log",
     FileFault::access_denied, "cannot move", true},
    {"part 2 cannot be moved", FileCall::rename_no_replace, "selvo_bridge.2.log",
     FileFault::io_error, "cannot move", true},
    {"the oldest part cannot be deleted", FileCall::remove, "selvo_bridge.3.log",
     FileFault::access_denied, "cannot delete", true},
    {"a part cannot be looked at", FileCall::status, "selvo_bridge.2.log", FileFault::network_error,
     "cannot look at", true},
    {"the new file cannot be opened", FileCall::open_for_appending, "selvo_bridge.log",
     FileFault::no_space, "cannot open log file", false},
};

}  // namespace

TEST(LogRotationFaults, AFailedRollOverLosesNoEntryAndNoPartAndTheNextOnePutsThingsRight) {
    constexpr int kEntries = 14, kRefused = 5;
    const LogRotation rotation{1000, 3, std::chrono::milliseconds(0)};
    for (const auto& c : kRollFaults) {
        SCOPED_TRACE(c.name);
        TempDir d;
        const std::string current = "current " + std::string(900, 'x');
        write_file(d / "selvo_bridge.3.log", "part three\n");
        write_file(d / "selvo_bridge.2.log", "part two\n");
        write_file(d / "selvo_bridge.1.log", "part one\n");
        write_file(d / "selvo_bridge.log", current + "\n");
        auto r = in_child([&] {
            logging_setup("DEBUG", d / "selvo_bridge.log", false, rotation);
            RefusedCalls refusal(c.call, c.file, c.fault, kRefused);
            for (int i = 0; i < kEntries; ++i) log::info(numbered_entry(i));
            // Each entry past the size tried again, so the fault was met and then got past.
            return c.fault == FileFault::none || refusal.seen() > kRefused ? 0 : 10;
        });
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // The oldest part went, as in any roll-over; every other part moved up by one whole.
        EXPECT_EQ(names_in(d.path()),
                  (std::vector<std::string>{"selvo_bridge.1.log", "selvo_bridge.2.log",
                                            "selvo_bridge.3.log", "selvo_bridge.log"}));
        EXPECT_EQ(read_file(d / "selvo_bridge.3.log"), "part two\n");
        EXPECT_EQ(read_file(d / "selvo_bridge.2.log"), "part one\n");
        // The file that could not roll over grew on and moved up whole; not an entry is missing.
        auto older = part_lines(d / "selvo_bridge.1.log");
        auto newer = part_lines(d / "selvo_bridge.log");
        ASSERT_FALSE(older.empty());
        EXPECT_EQ(older.front(), current);
        for (const auto& name : {"selvo_bridge.1.log", "selvo_bridge.log"})
            EXPECT_LE(read_file(d / name).size(), 2 * rotation.max_bytes) << name;
        auto entries = with_prefix(older, "INFO: ");
        for (auto& e : with_prefix(newer, "INFO: ")) entries.push_back(e);
        EXPECT_EQ(entries, info_entries(0, kEntries));

        // One notice, however often the roll-over was tried again, naming the file at fault.
        const auto warnings = with_prefix(older, "WARNING: ");
        if (*c.notice == '\0') {
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(warnings.empty());
            continue;
        }
        EXPECT_EQ(split_lines(r.err).size(), 1u) << r.err;
        EXPECT_THAT(r.err, AllOf(HasSubstr(c.notice), HasSubstr((d / c.file).string())));
        if (c.notice_in_file) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_THAT(warnings[0], AllOf(HasSubstr(c.notice), HasSubstr((d / c.file).string())));
        } else {
            EXPECT_TRUE(warnings.empty());
        }
        EXPECT_TRUE(with_prefix(newer, "WARNING: ").empty());
    }
}

TEST(LogRotationFaults, PastTwiceItsSizeTheFileLeavesEntriesOutUntilItRollsOverAgain) {
    constexpr int kStuck = 60, kAfter = 5;
    TempDir d;
    const fs::path fn = d / "selvo_bridge.log";
    const LogRotation rotation{1000, 2, std::chrono::milliseconds(0)};
    auto r = in_child([&] {
        logging_setup("DEBUG", fn, true, rotation);
        RefusedCalls held(FileCall::rename_no_replace, "selvo_bridge.log",
                          FileFault::sharing_violation);
        for (int i = 0; i < kStuck; ++i) log::info(numbered_entry(i));
        held.mend();
        for (int i = kStuck; i < kStuck + kAfter; ++i) log::info(numbered_entry(i));
        return 0;
    });
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(names_in(d.path()),
              (std::vector<std::string>{"selvo_bridge.1.log", "selvo_bridge.log"}));

    // The stuck file stopped at its cap with the entries that fitted, in order.
    const std::string stuck = read_file(d / "selvo_bridge.1.log");
    EXPECT_LE(stuck.size(), 2 * rotation.max_bytes);
    EXPECT_GT(stuck.size(), 2 * rotation.max_bytes - 100);
    const auto kept = with_prefix(part_lines(d / "selvo_bridge.1.log"), "INFO: ");
    const int fitted = static_cast<int>(kept.size());
    ASSERT_LT(fitted, kStuck);
    EXPECT_EQ(kept, info_entries(0, fitted));

    // The roll-over that came through begins the new file with the count of what was left out.
    const auto fresh = part_lines(fn);
    ASSERT_EQ(fresh.size(), 1u + kAfter);
    EXPECT_EQ(fresh[0], "WARNING: " + std::to_string(kStuck - fitted) +
                            " entries were left out of the log file while it could not roll over");
    EXPECT_EQ(std::vector<std::string>(fresh.begin() + 1, fresh.end()),
              info_entries(kStuck, kStuck + kAfter));

    // The console had every entry, and standard error one notice of each kind.
    EXPECT_EQ(with_prefix(cut_times(r.err), "INFO: "), info_entries(0, kStuck + kAfter));
    EXPECT_EQ(count_of(r.err, "the log file cannot roll over"), 1u) << r.err;
    EXPECT_EQ(count_of(r.err, "has reached 2000 bytes"), 1u) << r.err;
}

TEST(LogRotationFaults, AFailedRollOverIsTriedAgainOnlyAfterAWhile) {
    TempDir d;
    auto r = in_child([&] {
        logging_setup("DEBUG", d / "selvo_bridge.log", false,
                      LogRotation{1000, 2, std::chrono::hours(1)});
        RefusedCalls held(FileCall::rename_no_replace, "selvo_bridge.log",
                          FileFault::sharing_violation);
        for (int i = 0; i < 20; ++i) log::info(numbered_entry(i));
        std::printf("moves tried: %d\n", held.seen());
        return 0;
    });
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Twenty entries, most of them past the size within the hour: one try, not one for each.
    EXPECT_EQ(r.out, "moves tried: 1\n");
    EXPECT_EQ(with_prefix(part_lines(d / "selvo_bridge.log"), "INFO: "), info_entries(0, 20));
}

TEST(LogException, TraceFollowsFirstLineInOneEntry) {
    std::exception_ptr ep;
    try {
        try {
            throw KeyError("'recipe_defaults'");
        } catch (...) {
            rethrow_with_context("looking up the conversion settings");
        }
    } catch (...) {
        ep = std::current_exception();
    }
    auto r = in_child([&] {
        logging_setup("DEBUG");
        try {
            std::rethrow_exception(ep);
        } catch (...) {
            log::exception(LogLevel::Error, "check_selvo_bridge exception");
        }
        log::info("next");
        return 0;
    });
    ASSERT_EQ(r.exit_code, 0);
    auto lines = split_lines(r.err);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].substr(kPrefixLen), "ERROR: check_selvo_bridge exception");
    // The whole first entry: everything before the last line.
    const std::string entry = r.err.substr(0, r.err.rfind('\n', r.err.size() - 2) + 1);
    EXPECT_EQ(entry.substr(kPrefixLen),
              "ERROR: check_selvo_bridge exception\n" + exception_trace(ep) + "\n");
    EXPECT_EQ(lines[lines.size() - 2], "kyrlib::KeyError: 'recipe_defaults'");
    EXPECT_THAT(r.err, HasSubstr("looking up the conversion settings"));
    EXPECT_EQ(lines.back().substr(kPrefixLen), "INFO: next");
}

TEST(LogThreads, EntriesNeverInterleave) {
    TempDir d;
    const fs::path fn = d / "t.log";
    constexpr int kPerThread = 2000;
    auto r = in_child([&] {
        logging_setup("DEBUG", fn, false);
        auto work = [](char who) {
            for (int i = 0; i < kPerThread; ++i) {
                std::string id = std::string(1, who) + std::to_string(i);
                log::info(id + "\n" + id + " second line of the same entry");
            }
        };
        std::thread a(work, 'A'), b(work, 'B');
        a.join();
        b.join();
        return 0;
    });
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto lines = untimed(read_file(fn), 2);
    ASSERT_EQ(lines.size(), 4u * kPerThread);
    int a = 0, b = 0;
    for (size_t i = 0; i + 1 < lines.size(); i += 2) {
        std::string id = lines[i].substr(6);  // after "INFO: "
        ASSERT_EQ(lines[i + 1], id + " second line of the same entry") << "entry " << i / 2;
        (id[0] == 'A' ? a : b)++;
    }
    EXPECT_EQ(a, kPerThread);
    EXPECT_EQ(b, kPerThread);
}

TEST(UnhandledErrors, RunWithHandlerLogsCriticalAndReturnsOne) {
    auto r = in_child([] {
        logging_setup("DEBUG");
        int ok = run_with_unhandled_handler([] { return 7; });
        if (ok != 7) return 50;
        return run_with_unhandled_handler([]() -> int {
            try {
                throw FileError("cannot open 'x.hjson': No such file or directory");
            } catch (...) {
                rethrow_with_context("reading configuration x.hjson");
            }
        });
    });
    EXPECT_EQ(r.exit_code, 1);
    auto lines = split_lines(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].substr(kPrefixLen), "CRITICAL: unhandled exception");
    EXPECT_EQ(lines.back(), "kyrlib::FileError: cannot open 'x.hjson': No such file or directory");
    EXPECT_THAT(r.err, HasSubstr("reading configuration x.hjson"));
}

TEST(UnhandledErrors, LogFileThatCannotBeOpenedEndsTheProgramOnTheConsole) {
    TempDir d;
    write_file(d / "log", "a file where a directory should be");
    const fs::path fn = d / "log" / "selvo_bridge.log";
    auto r = in_child([&] {
        return run_with_unhandled_handler([&] {
            logging_setup("DEBUG", fn);
            return 0;
        });
    });
    EXPECT_EQ(r.exit_code, 1);
    auto lines = split_lines(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].substr(kPrefixLen), "CRITICAL: unhandled exception");
    EXPECT_THAT(lines.back(),
                AllOf(HasSubstr("kyrlib::FileError"), HasSubstr((d / "log").string())));
}

TEST(UnhandledErrors, ErrorEscapingOnTheMainThreadEndsWithStatusOne) {
    TempDir d;
    const fs::path fn = d / "u.log";
    auto r = in_child([&] {
        logging_setup("DEBUG", fn);
        throw_past_noexcept();
        return 0;
    });
    EXPECT_EQ(r.exit_code, 1);
    auto lines = split_lines(read_file(fn));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].substr(kPrefixLen), "CRITICAL: unhandled exception");
    EXPECT_EQ(lines.back(), "kyrlib::StateError: boom");
}
