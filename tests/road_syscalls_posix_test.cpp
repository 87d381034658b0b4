// tests/road_syscalls_posix_test.cpp
//
// The power-cut tests judge a run by what the recorder saw, and the recorder hears only what the
// platform layer tells it. Here the file road of one order and one batch report (start-up, then
// both passes until quiet; tests/support/traced_road.cpp) runs under strace, and what reached the
// system below the plant folder is held against what the recorder saw, in both directions and one
// for one:
//   create          open/openat/openat2 with O_CREAT|O_TRUNC or O_CREAT|O_EXCL (creat too)
//   append          open/openat/openat2 with O_CREAT|O_APPEND
//   sync            fsync/fdatasync on a descriptor not opened with O_DIRECTORY
//   sync_directory  fsync/fdatasync on a descriptor opened with O_DIRECTORY
//   rename          rename/renameat/renameat2, or link followed by the unlink of its source on the
//                   same thread (the no-replace move where the file system has no such rename)
//   remove          unlink/unlinkat
//   mkdir           mkdir/mkdirat
// Only calls that succeeded count. Any other call of these that changes a name below the folder (a
// link left standing, rmdir, an open with O_CREAT that neither empties nor appends) counts as a
// system call the recorder did not see. Writes and closes are not compared: they do not decide
// what survives a power cut on their own, and the recorder's syncs carry the files' durability.
//
// The order checked is the whole sequence, across kinds, with one freedom: a run of file syncs
// with nothing else between them may come in any order among themselves. The passes sync staged
// files on worker threads at once, and each thread tells the recorder of its sync only after its
// fsync returned, so neither side's order within such a run means anything. Everything else is
// done on the thread that runs the passes, which reports each operation right after its system
// call and before its next one, so the two orders must agree exactly.
//
// Paths: strace prints a descriptor's path with every symbolic link resolved and a path argument
// as the program spelled it; both are taken below the plant folder in either form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.hpp"

namespace {

using namespace testsupport;

// ---- One comparable operation -------------------------------------------------------------------

struct Call {
    std::string kind;
    std::string path;  // below the plant folder; "" is the folder itself
    std::string to;    // rename and link: the target
    std::string thread = {};
    bool operator==(const Call& o) const { return kind == o.kind && path == o.path && to == o.to; }
};

std::string text(const Call& c) {
    std::string out = c.kind + " " + (c.path.empty() ? "." : c.path);
    if (!c.to.empty()) out += " " + c.to;
    return out;
}

// The plant folder as the program spells it and with its links resolved.
struct Roots {
    fs::path spelled, real;
};

// The path below the folder, or nothing when it lies outside.
std::optional<std::string> below(const fs::path& p, const Roots& roots) {
    const fs::path n = p.lexically_normal();
    for (const fs::path& root : {roots.spelled, roots.real}) {
        const fs::path rel = n.lexically_relative(root);
        if (rel.empty() || *rel.begin() == "..") continue;
        std::string out = rel == "." ? std::string() : rel.generic_string();
        while (!out.empty() && out.back() == '/') out.pop_back();
        return out;
    }
    return std::nullopt;
}

// ---- Reading strace's log -----------------------------------------------------------------------

// One completed call: "openat(AT_FDCWD</d>, \"f\", O_WRONLY|O_CREAT, 0666) = 3</d/f>".
struct Syscall {
    std::string thread, name;
    std::vector<std::string> args;
    std::string result;
    bool ok() const { return !result.empty() && result[0] >= '0' && result[0] <= '9'; }
};

// Joins a call that another thread's call interrupted ("... <unfinished ...>", then "<... name
// resumed>...") and drops signals and exits.
std::vector<std::pair<std::string, std::string>> completed_lines(const std::string& log) {
    static constexpr std::string_view kUnfinished = " <unfinished ...>";
    std::vector<std::pair<std::string, std::string>> out;
    std::map<std::string, std::string> pending;
    for (const std::string& line : split_lines(log)) {
        const size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string thread = line.substr(0, space);
        // strace pads short thread ids to the width of the largest.
        const size_t call = line.find_first_not_of(' ', space);
        if (call == std::string::npos) continue;
        std::string rest = line.substr(call);
        if (rest.starts_with("---") || rest.starts_with("+++")) continue;
        if (rest.ends_with(kUnfinished)) {
            pending[thread] = rest.substr(0, rest.size() - kUnfinished.size());
            continue;
        }
        if (rest.starts_with("<... ")) {
            const size_t resumed = rest.find(" resumed>");
            if (resumed == std::string::npos) continue;
            rest = pending[thread] + rest.substr(resumed + 9);
            pending.erase(thread);
        }
        out.emplace_back(thread, rest);
    }
    return out;
}

// Splits "name(a, b, c) = result" at the top level: quoted strings, descriptor paths in <> and
// bracketed structures keep their commas.
std::optional<Syscall> parse_call(const std::string& thread, const std::string& line) {
    const size_t open = line.find('(');
    if (open == std::string::npos) return std::nullopt;
    Syscall c{thread, line.substr(0, open), {}, {}};
    int depth = 0;
    bool quoted = false;
    std::string arg;
    size_t i = open + 1;
    for (; i < line.size(); ++i) {
        const char ch = line[i];
        if (quoted) {
            arg += ch;
            if (ch == '\\' && i + 1 < line.size())
                arg += line[++i];
            else if (ch == '"')
                quoted = false;
            continue;
        }
        if (ch == '"') {
            quoted = true;
        } else if (ch == '<' || ch == '{' || ch == '[' || ch == '(') {
            ++depth;
        } else if (ch == '>' || ch == '}' || ch == ']' || (ch == ')' && depth > 0)) {
            --depth;
        } else if (ch == ')') {
            break;
        } else if (ch == ',' && depth == 0) {
            c.args.push_back(arg);
            arg.clear();
            if (i + 1 < line.size() && line[i + 1] == ' ') ++i;
            continue;
        }
        arg += ch;
    }
    if (i >= line.size()) return std::nullopt;
    if (!arg.empty()) c.args.push_back(arg);
    const size_t eq = line.find("= ", i);
    if (eq == std::string::npos) return std::nullopt;
    c.result = line.substr(eq + 2);
    return c;
}

// The bytes of a quoted string argument, with strace's escapes undone.
std::string unquote(const std::string& arg) {
    std::string out;
    const size_t first = arg.find('"');
    if (first == std::string::npos) return out;
    for (size_t i = first + 1; i < arg.size() && arg[i] != '"'; ++i) {
        if (arg[i] != '\\' || i + 1 >= arg.size()) {
            out += arg[i];
            continue;
        }
        const char e = arg[++i];
        if (e == 'x' && i + 2 < arg.size()) {
            out += static_cast<char>(std::stoi(arg.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else if (e >= '0' && e <= '7') {
            size_t n = 1;
            while (n < 3 && i + n < arg.size() && arg[i + n] >= '0' && arg[i + n] <= '7') ++n;
            out += static_cast<char>(std::stoi(arg.substr(i, n), nullptr, 8));
            i += n - 1;
        } else {
            out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        }
    }
    return out;
}

// The path strace's -y shows behind a descriptor: "3</d/f>" or "AT_FDCWD</d>".
std::optional<std::string> fd_path(const std::string& arg) {
    const size_t lt = arg.find('<');
    if (lt == std::string::npos || arg.back() != '>') return std::nullopt;
    std::string p = arg.substr(lt + 1, arg.size() - lt - 2);
    if (p.ends_with(" (deleted)")) p.resize(p.size() - 10);
    return p;
}

int fd_number(const std::string& arg) {
    return std::atoi(arg.c_str());
}

// The flags of an open call, as words: "O_WRONLY|O_CREAT|O_TRUNC".
bool has_flag(const std::string& flags, std::string_view flag) {
    size_t at = 0;
    for (;;) {
        const size_t bar = flags.find_first_of("|,} ", at);
        if (flags.substr(at, bar == std::string::npos ? std::string::npos : bar - at) == flag)
            return true;
        if (bar == std::string::npos) return false;
        at = bar + 1;
    }
}

struct StraceReading {
    std::vector<Call> calls;  // below the folder, between the frames
    bool framed = false;      // both frames were found
    size_t folded_links = 0;  // link and unlink pairs read as one rename
};

// The operations below the folder in strace's log, from the removal of `begin` to that of `end`.
// Relative paths without a directory descriptor are taken from `cwd`.
StraceReading read_strace(const std::string& log, const Roots& roots, const fs::path& begin,
                          const fs::path& end, const fs::path& cwd) {
    StraceReading r;
    struct Opened {
        std::string path;
        bool directory;
    };
    std::map<int, Opened> open;  // descriptor -> what it was opened on
    bool inside = false, ended = false;
    auto path_arg = [&](const std::string* dirfd, const std::string& arg) {
        const fs::path p = unquote(arg);
        if (p.is_absolute()) return p.lexically_normal();
        const std::optional<std::string> base = dirfd ? fd_path(*dirfd) : std::nullopt;
        return (fs::path(base ? *base : cwd.string()) / p).lexically_normal();
    };
    auto add = [&](const Syscall& c, std::string kind, const fs::path& p,
                   const std::optional<fs::path>& to = std::nullopt) {
        if (!inside) return;
        const auto rel = below(p, roots);
        const auto rel_to = to ? below(*to, roots) : std::nullopt;
        if (!rel && !rel_to) return;
        r.calls.push_back({std::move(kind), rel ? *rel : p.string(),
                           to ? (rel_to ? *rel_to : to->string()) : std::string(), c.thread});
    };
    for (const auto& [thread, line] : completed_lines(log)) {
        const std::optional<Syscall> parsed = parse_call(thread, line);
        if (!parsed) continue;
        const Syscall& c = *parsed;
        const std::string& n = c.name;
        const auto& a = c.args;
        if ((n == "unlink" && a.size() >= 1) || (n == "unlinkat" && a.size() >= 2)) {
            const fs::path p = n == "unlink" ? path_arg(nullptr, a[0]) : path_arg(&a[0], a[1]);
            if (p == begin.lexically_normal()) {
                inside = true;
                continue;
            }
            if (p == end.lexically_normal()) {
                ended = inside;
                inside = false;
                continue;
            }
            if (!c.ok()) continue;
            const bool dir = n == "unlinkat" && a.size() >= 3 && has_flag(a[2], "AT_REMOVEDIR");
            add(c, dir ? "rmdir" : "remove", p);
            continue;
        }
        if (!c.ok()) continue;
        if (n == "open" || n == "openat" || n == "openat2" || n == "creat") {
            const std::string flags = n == "creat"   ? "O_CREAT|O_TRUNC"
                                      : n == "open"  ? (a.size() > 1 ? a[1] : "")
                                      : a.size() > 2 ? a[2]
                                                     : "";
            const auto opened = fd_path(c.result);
            if (!opened) continue;
            open[fd_number(c.result)] = {*opened, has_flag(flags, "O_DIRECTORY")};
            if (!has_flag(flags, "O_CREAT")) continue;
            add(c,
                has_flag(flags, "O_TRUNC") || has_flag(flags, "O_EXCL") ? "create"
                : has_flag(flags, "O_APPEND")                           ? "append"
                                                                        : "open O_CREAT",
                *opened);
        } else if ((n == "fsync" || n == "fdatasync") && !a.empty()) {
            auto it = open.find(fd_number(a[0]));
            const auto shown = fd_path(a[0]);
            if (it == open.end() && !shown) continue;
            const bool dir = it != open.end() && it->second.directory;
            add(c, dir ? "sync_directory" : "sync", it != open.end() ? it->second.path : *shown);
        } else if (n == "rename" && a.size() >= 2) {
            add(c, "rename", path_arg(nullptr, a[0]), path_arg(nullptr, a[1]));
        } else if ((n == "renameat" || n == "renameat2") && a.size() >= 4) {
            add(c, "rename", path_arg(&a[0], a[1]), path_arg(&a[2], a[3]));
        } else if (n == "link" && a.size() >= 2) {
            add(c, "link", path_arg(nullptr, a[0]), path_arg(nullptr, a[1]));
        } else if (n == "linkat" && a.size() >= 4) {
            add(c, "link", path_arg(&a[0], a[1]), path_arg(&a[2], a[3]));
        } else if (n == "rmdir" && !a.empty()) {
            add(c, "rmdir", path_arg(nullptr, a[0]));
        } else if (n == "mkdir" && !a.empty()) {
            add(c, "mkdir", path_arg(nullptr, a[0]));
        } else if (n == "mkdirat" && a.size() >= 2) {
            add(c, "mkdir", path_arg(&a[0], a[1]));
        }
    }
    r.framed = ended;
    // A link whose thread next removes its source is a move that never replaces: one rename.
    for (size_t i = 0; i < r.calls.size(); ++i) {
        if (r.calls[i].kind != "link") continue;
        auto next =
            std::find_if(r.calls.begin() + static_cast<std::ptrdiff_t>(i) + 1, r.calls.end(),
                         [&](const Call& c) { return c.thread == r.calls[i].thread; });
        if (next == r.calls.end() || next->kind != "remove" || next->path != r.calls[i].path)
            continue;
        r.calls[i].kind = "rename";
        r.calls.erase(next);
        ++r.folded_links;
    }
    return r;
}

// ---- Comparing ----------------------------------------------------------------------------------

// Each run of consecutive file syncs in path order: their order carries no meaning.
std::vector<Call> comparable(std::vector<Call> calls) {
    for (auto it = calls.begin(); it != calls.end();) {
        if (it->kind != "sync") {
            ++it;
            continue;
        }
        auto run_end =
            std::find_if(it, calls.end(), [](const Call& c) { return c.kind != "sync"; });
        std::stable_sort(it, run_end, [](const Call& x, const Call& y) { return x.path < y.path; });
        it = run_end;
    }
    return calls;
}

struct Comparison {
    size_t agreeing = 0;
    std::vector<std::string> differences;
};

// The longest common subsequence of the two, and each call outside it on either side, in order.
Comparison compare(const std::vector<Call>& recorded_in, const std::vector<Call>& traced_in) {
    const std::vector<Call> rec = comparable(recorded_in), sys = comparable(traced_in);
    const size_t n = rec.size(), m = sys.size();
    std::vector<std::vector<size_t>> lcs(n + 1, std::vector<size_t>(m + 1, 0));
    for (size_t i = n; i-- > 0;)
        for (size_t j = m; j-- > 0;)
            lcs[i][j] =
                rec[i] == sys[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    Comparison out;
    size_t i = 0, j = 0;
    while (i < n || j < m) {
        if (i < n && j < m && rec[i] == sys[j]) {
            ++out.agreeing;
            ++i;
            ++j;
        } else if (j == m || (i < n && lcs[i + 1][j] >= lcs[i][j + 1])) {
            out.differences.push_back("recorded, no such system call: " + text(rec[i++]));
        } else {
            out.differences.push_back("system call, not recorded: " + text(sys[j++]));
        }
    }
    return out;
}

// ---- The recorder's report ----------------------------------------------------------------------

struct Report {
    Roots roots;
    fs::path begin, end;
    std::vector<Call> calls;  // the compared kinds only
};

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
        out.push_back(line.substr(at, tab - at));
    out.push_back(line.substr(at));
    return out;
}

Report read_report(const std::string& text) {
    Report r;
    for (const std::string& line : split_lines(text)) {
        const std::vector<std::string> f = fields(line);
        if (f[0] == "root") r.roots.spelled = fs::path(f.at(1)).lexically_normal();
        if (f[0] == "real") r.roots.real = fs::path(f.at(1)).lexically_normal();
        if (f[0] == "begin") r.begin = f.at(1);
        if (f[0] == "end") r.end = f.at(1);
        if (f[0] != "op" || f.at(1) == "write" || f.at(1) == "close") continue;
        r.calls.push_back({f.at(1), f.at(2), f.size() > 3 ? f[3] : std::string()});
    }
    return r;
}

// ---- Running the file road under strace ---------------------------------------------------------

constexpr const char* kTraced =
    "/^(open|openat|openat2|creat|fsync|fdatasync|rename|renameat|renameat2|link|linkat|unlink|"
    "unlinkat|rmdir|mkdir|mkdirat)$";

std::optional<fs::path> on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t at = 0;;) {
        const size_t colon = dirs.find(':', at);
        const fs::path candidate = fs::path(dirs.substr(at, colon - at)) / program;
        std::error_code ec;
        if (!candidate.parent_path().empty() && fs::is_regular_file(candidate, ec))
            return candidate;
        if (colon == std::string::npos) return std::nullopt;
        at = colon + 1;
    }
}

// The sanitizers' leak check stops the world with ptrace, which a traced process cannot.
Environment traced_env() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {{"ASAN_OPTIONS",
             std::string(asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0"}};
}

struct TracedRun {
    Report report;
    StraceReading traced;
    Comparison comparison;
};

class RoadSyscalls : public ::testing::Test {
protected:
    void SetUp() override {
        const auto found = on_path("strace");
        ASSERT_TRUE(found) << "strace is not installed (scripts/deps.sh installs it)";
        strace_ = *found;
        const auto yes = on_path("true");
        ASSERT_TRUE(yes);
        // A container without the capability refuses ptrace: nothing can be traced there.
        const ProcessResult probe =
            run_process({strace_.string(), "-f", "-o", "/dev/null", yes->string()}, dir_.path());
        if (probe.exit_code != 0)
            GTEST_SKIP() << "strace cannot trace a process here: " << probe.err;
    }

    // The file road under strace, with `strace_args` added to its command line.
    TracedRun run(const std::vector<std::string>& strace_args,
                  const std::vector<std::string>& program_args = {}) {
        const fs::path log = dir_ / "strace.log";
        const fs::path report = dir_ / "report.tsv";
        std::vector<std::string> args = {strace_.string(),
                                         "-f",
                                         "-y",
                                         "-s",
                                         "4096",
                                         "-o",
                                         log.string(),
                                         "-e",
                                         std::string("trace=") + kTraced};
        args.insert(args.end(), strace_args.begin(), strace_args.end());
        args.push_back(TRACED_ROAD_EXE);
        args.push_back(report.string());
        args.insert(args.end(), program_args.begin(), program_args.end());
        const ProcessResult r = run_process(args, dir_.path(), traced_env());
        TracedRun out;
        EXPECT_EQ(r.exit_code, 0) << r.err;
        if (r.exit_code != 0) return out;
        out.report = read_report(read_file(report));
        out.traced = read_strace(read_file(log), out.report.roots, out.report.begin, out.report.end,
                                 dir_.path());
        EXPECT_TRUE(out.traced.framed) << "the recorded stretch is not framed in strace's log";
        out.comparison = compare(out.report.calls, out.traced.calls);
        return out;
    }

    TempDir dir_;
    fs::path strace_;
};

size_t count(const std::vector<Call>& calls, const std::string& kind) {
    return static_cast<size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.kind == kind; }));
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += "\n  " + l;
    return out;
}

bool renamed_into(const std::vector<Call>& calls, const std::string& to) {
    return std::any_of(calls.begin(), calls.end(),
                       [&](const Call& c) { return c.kind == "rename" && c.to == to; });
}

void expect_agreement(const TracedRun& t) {
    EXPECT_EQ(t.comparison.differences, std::vector<std::string>{})
        << joined(t.comparison.differences);
    EXPECT_EQ(t.comparison.agreeing, t.report.calls.size());
    EXPECT_EQ(t.comparison.agreeing, t.traced.calls.size());
}

TEST_F(RoadSyscalls, WhatTheRecorderSawIsWhatReachedTheSystem) {
    const TracedRun t = run({});
    ASSERT_FALSE(HasFailure());
    const std::vector<Call>& rec = t.report.calls;
    // Both passes did their work: each input was handed over and reached its archive.
    EXPECT_TRUE(renamed_into(rec, "to_manager/P1ZAKB4711.ord"));
    EXPECT_TRUE(renamed_into(rec, "from_selvo/archive/P1ZAKB4711.xml"));
    EXPECT_TRUE(renamed_into(rec, "to_selvo/P1ZAKQ4711_01.xml"));
    EXPECT_TRUE(renamed_into(rec, "from_manager/archive/P1ZAKB4711_01.be2"));
    expect_agreement(t);
    std::cout << "[ coverage ] " << t.comparison.agreeing
              << " operations agree: " << count(rec, "create") << " create, "
              << count(rec, "append") << " append, " << count(rec, "sync") << " sync, "
              << count(rec, "sync_directory") << " sync_directory, " << count(rec, "rename")
              << " rename, " << count(rec, "remove") << " remove, " << count(rec, "mkdir")
              << " mkdir" << std::endl;
    RecordProperty("operations", static_cast<int>(t.comparison.agreeing));
}

// Where the system refuses a rename that never replaces, the platform links and then unlinks;
// strace makes renameat2 say so.
TEST_F(RoadSyscalls, ALinkAndUnlinkStandingForANoReplaceRenameAgreeToo) {
    const TracedRun t = run({"-e", "inject=renameat2:error=EINVAL"});
    ASSERT_FALSE(HasFailure());
    EXPECT_GT(t.traced.folded_links, 0u) << "the move into an archive did not link and unlink";
    expect_agreement(t);
}

// An input whose archive lies on another file system is copied there and then removed: strace
// makes the first move into the archive, and the one the copy tries first, say so. The run then
// has a removal, which the plain run has not.
TEST_F(RoadSyscalls, ACopyAndRemovalAcrossFileSystemsAgreeToo) {
    const TracedRun t = run({"-e", "inject=renameat2:error=EXDEV:when=1..2"});
    ASSERT_FALSE(HasFailure());
    EXPECT_GT(count(t.report.calls, "remove"), 0u) << "no input was copied and removed";
    expect_agreement(t);
}

// A sync the recorder is told of with no fsync behind it, as from a platform function that claims
// one, is exactly the one difference found.
TEST_F(RoadSyscalls, ASyncThatNeverReachedTheSystemIsFound) {
    const TracedRun t = run({}, {"--phantom-sync"});
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(
        t.comparison.differences,
        std::vector<std::string>{"recorded, no such system call: sync work/phantom_sync.txt"});
    EXPECT_EQ(t.comparison.agreeing + 1, t.report.calls.size());
}

// ---- The reading of strace's log, on a log written by hand -----------------------------------

TEST(RoadSyscallsLog, ReadsTheCallsBelowTheFolderBetweenTheFrames) {
    const Roots roots{"/plant/link", "/real/plant"};
    const std::string log =
        "7 unlinkat(AT_FDCWD</w>, \"/plant/link/early\", 0) = 0\n"
        "7 unlink(\"/plant/link.begin\") = -1 ENOENT (No such file or directory)\n"
        "7 openat(AT_FDCWD</w>, \"/plant/link/a_\", O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC, 0666) "
        "= 3</real/plant/a_>\n"
        "7 openat(AT_FDCWD</w>, \"/elsewhere/log\", O_WRONLY|O_CREAT|O_APPEND, 0666) = "
        "4</elsewhere/log>\n"
        "7 openat(AT_FDCWD</w>, \"/plant/link/b\", O_RDONLY) = 5</real/plant/b>\n"
        "8 fsync(3</real/plant/a_> <unfinished ...>\n"
        "7 openat(AT_FDCWD</w>, \"/plant/link\", O_RDONLY|O_DIRECTORY|O_CLOEXEC) = "
        "6</real/plant>\n"
        "8 <... fsync resumed>)                  = 0\n"
        "7 fsync(6</real/plant>) = 0\n"
        "7 fsync(4</elsewhere/log>) = 0\n"
        "7 renameat2(AT_FDCWD</w>, \"/plant/link/a_\", AT_FDCWD</w>, \"/plant/link/a\", "
        "RENAME_NOREPLACE) = -1 EINVAL (Invalid argument) (INJECTED)\n"
        "7 link(\"/plant/link/a_\", \"/plant/link/d/a\") = 0\n"
        "8   mkdirat(AT_FDCWD</real/plant>, \"sub\", 0777) = 0\n"
        "7 unlink(\"/plant/link/a_\") = 0\n"
        "7 rename(\"rel\", \"/plant/link/in\") = 0\n"
        "7 unlinkat(AT_FDCWD</w>, \"/plant/link/gone\", 0) = -1 ENOENT (No such file)\n"
        "7 unlinkat(5</real/plant/d>, \"x\\\"y\", AT_REMOVEDIR) = 0\n"
        "7 +++ exited with 0 +++\n"
        "7 unlink(\"/plant/link.end\") = -1 ENOENT (No such file or directory)\n"
        "7 unlink(\"/plant/link/late\") = 0\n";
    const StraceReading r =
        read_strace(log, roots, "/plant/link.begin", "/plant/link.end", "/plant/link/../cwd");
    EXPECT_TRUE(r.framed);
    EXPECT_EQ(r.folded_links, 1u);
    std::vector<std::string> got;
    for (const Call& c : r.calls) got.push_back(text(c));
    EXPECT_EQ(got, (std::vector<std::string>{
                       "create a_",
                       "sync a_",
                       "sync_directory .",
                       "rename a_ d/a",
                       "mkdir sub",
                       "rename /plant/cwd/rel in",
                       "rmdir d/x\"y",
                   }));
}

TEST(RoadSyscallsLog, OnlyARunOfFileSyncsMayComeInAnotherOrder) {
    const std::vector<Call> rec = {{"create", "a_", ""},       {"create", "b_", ""},
                                   {"sync", "a_", ""},         {"sync", "b_", ""},
                                   {"sync_directory", "", ""}, {"rename", "a_", "a"}};
    std::vector<Call> sys = rec;
    std::swap(sys[2], sys[3]);
    EXPECT_EQ(compare(rec, sys).differences, std::vector<std::string>{});
    EXPECT_EQ(compare(rec, sys).agreeing, rec.size());

    // A sync on the other side of the directory's sync is not the same run.
    sys = rec;
    std::swap(sys[3], sys[4]);
    EXPECT_EQ(compare(rec, sys).differences.size(), 2u);

    // One side without a call: exactly that call, named.
    sys = rec;
    sys.erase(sys.begin() + 3);
    EXPECT_EQ(compare(rec, sys).differences,
              std::vector<std::string>{"recorded, no such system call: sync b_"});
    EXPECT_EQ(compare(sys, rec).differences,
              std::vector<std::string>{"system call, not recorded: sync b_"});
}

}  // namespace
