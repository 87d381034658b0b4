// tests/layer_observer_test.cpp
//
// The platform layer reports every operation that changes the disk, in order, once it has
// happened: the primitives themselves, and the library's own writers (the INI file form, the
// JSON lines writers, the log file), which must not reach the disk by any other road.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kyrlib/files/files.hpp"
#include "kyrlib/files/logging.hpp"
#include "kyrlib/platform/os.hpp"
#include "kyrlib/streams/streams.hpp"
#include "kyrlib/text/config_parser.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace os = kyrlib::os;
using Kind = os::FileEvent::Kind;
using testsupport::TempDir;

// The log's entries end with the platform's line end.
const std::string eol = testsupport::kLineEnd;

// Writes each event as one line of text, with paths relative to `root` and descriptors replaced
// by the file they were opened on ("-" for one the layer did not open for writing), e.g.
// "write a.txt hello". Events on paths outside `root` are kept whole.
class Transcript : public os::FileObserver {
public:
    // The constructor installs this object as the layer's observer and keeps the observer it
    // replaced, and the destructor puts that one back, so transcripts can nest. Copying is deleted
    // because the layer keeps a raw pointer to this object.
    explicit Transcript(fs::path root) : root_(std::move(root)) {
        previous_ = os::set_file_observer(this);
    }
    ~Transcript() override { os::set_file_observer(previous_); }
    Transcript(const Transcript&) = delete;
    Transcript& operator=(const Transcript&) = delete;

    // The lock guards against events arriving from more than one thread. Events with a path show
    // it. Events without one give the file that a create or append under watch recorded for that
    // descriptor. For example, a create of f on descriptor 5 stores files_[5] = "f", so the later
    // write reads "write f hello". A close removes the entry, so a reused descriptor number is not
    // labelled with the old name.
    void on_file_event(const os::FileEvent& e) override {
        std::lock_guard lock(mutex_);
        std::string line = os::kind_name(e.kind);
        if (e.p) line += " " + rel(*e.p);
        if (e.to) line += " " + rel(*e.to);
        if (e.kind == Kind::create || e.kind == Kind::append) files_[e.fd] = rel(*e.p);
        if (!e.p) {
            auto it = files_.find(e.fd);
            // A descriptor opened for reading, or opened before this transcript began, appears as
            // "-".
            line += " " + (it == files_.end() ? std::string("-") : it->second);
        }
        // The bytes are added as they were written, line ends included, which is why the writer
        // cases compare against platform_lines.
        if (e.kind == Kind::write) line += " " + std::string(e.bytes);
        if (e.kind == Kind::close) files_.erase(e.fd);
        lines_.push_back(line);
    }

    // A copy is returned under the lock, so callers can read while events are still coming in.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Only the lines about `name` (a relative path), for writers whose other events (the log of
    // the test program itself) do not matter.
    std::vector<std::string> lines_about(const std::string& name) const {
        // The match is " " + name anywhere in the line, so "roll" also picks up "roll.1.log".
        std::vector<std::string> out;
        for (const auto& l : lines())
            if (l.find(" " + name) != std::string::npos) out.push_back(l);
        return out;
    }

private:
    // The path is handled purely lexically, without touching the disk. The root itself becomes
    // ".", as in "sync_directory .". A path that cannot be made relative, or that climbs out with
    // "..", is kept whole. generic_string uses '/' on every platform, so expectations such as
    // "x/y" hold everywhere.
    std::string rel(const fs::path& p) const {
        const fs::path r = p.lexically_normal().lexically_relative(root_.lexically_normal());
        if (r.empty() || r.string().starts_with("..")) return p.string();
        return r.generic_string();
    }

    fs::path root_;
    os::FileObserver* previous_ = nullptr;
    mutable std::mutex mutex_;
    // Maps a descriptor to the relative name it was opened on, for descriptors opened for writing
    // while watched.
    std::map<int, std::string> files_;
    std::vector<std::string> lines_;
};

// values is a by-value coroutine parameter, so it lives in the coroutine frame for as long as the
// stream is consumed. Each element is yielded in order.
kyrlib::streams::Stream source(std::vector<kyrlib::Value> values) {
    for (kyrlib::Value& v : values) co_yield v;
}

// Turns an error code into an exception, so a failing step stops the case instead of going on with
// a bad descriptor.
void check(const std::error_code& ec) {
    if (ec) throw std::system_error(ec);
}

// ---- the primitives -------------------------------------------------------------------------

struct PrimitiveCase {
    const char* name;
    // before runs before the Transcript is constructed, so its operations never appear in the
    // events.
    std::function<void(const fs::path& dir)> before;  // set-up, not watched
    std::function<void(const fs::path& dir)> act;
    std::vector<std::string> events;
};

const std::vector<PrimitiveCase> kPrimitives = {
    {"a file written, synced and closed",
     nullptr,
     [](const fs::path& d) {
         std::error_code ec;
         int fd = os::create_for_writing(d / "f", ec);
         check(ec);
         os::write_all(fd, "hello", ec);
         os::sync(fd, ec);
         os::close(fd, ec);
         check(ec);
     },
     {"create f", "write f hello", "sync f", "close f"}},
    {"appending to an existing file, closed without a report",
     [](const fs::path& d) { testsupport::write_file(d / "log", "x"); },
     [](const fs::path& d) {
         std::error_code ec;
         // Fd closes the descriptor when it goes out of scope, which is why "close log" is
         // expected even though act never closes anything.
         kyrlib::files::Fd fd(os::open_for_appending(d / "log", ec));
         check(ec);
         os::write_all(fd.get(), "a", ec);
         os::write_all(fd.get(), "b", ec);
     },
     {"append log", "write log a", "write log b", "close log"}},
    {"rename, directory sync, removal",
     [](const fs::path& d) { testsupport::write_file(d / "a_", "1"); },
     [](const fs::path& d) {
         std::error_code ec;
         os::rename(d / "a_", d / "a", ec);
         os::sync_directory(d, ec);
         os::remove(d / "a", ec);
         check(ec);
     },
     {"rename a_ a", "sync_directory .", "remove a"}},
    {"a directory is reported when it was created, not when it was there",
     [](const fs::path& d) { fs::create_directory(d / "old"); },
     [](const fs::path& d) {
         std::error_code ec;
         // "old" already exists from the set-up, so only the creation of "new" is expected.
         os::create_directory(d / "old", ec);
         os::create_directory(d / "new", ec);
         check(ec);
     },
     {"mkdir new"}},
    {"directories with parents: one creation per missing level",
     [](const fs::path& d) { fs::create_directory(d / "x"); },
     [](const fs::path& d) {
         std::error_code ec;
         // x exists from the set-up, so only y and z are reported, the parent first.
         kyrlib::files::create_directories(d / "x" / "y" / "z", ec);
         check(ec);
     },
     {"mkdir x/y", "mkdir x/y/z"}},
    {"failed operations are not reported",
     [](const fs::path& d) { testsupport::write_file(d / "file", "1"); },
     [](const fs::path& d) {
         std::error_code ec;
         os::rename(d / "missing", d / "b", ec);
         EXPECT_TRUE(ec);
         os::remove(d / "missing", ec);
         EXPECT_TRUE(ec);
         // On failure, both open calls return -1 as well as setting ec.
         EXPECT_EQ(os::create_for_writing(d / "no" / "f", ec), -1);
         EXPECT_EQ(os::open_for_appending(d / "no" / "f", ec), -1);
         os::create_directory(d / "file", ec);
         EXPECT_TRUE(ec);
         os::sync_directory(d / "no", ec);
         EXPECT_TRUE(ec);
     },
     {}},
    {"a write that reaches nothing is not reported; a read-only descriptor closes",
     [](const fs::path& d) { testsupport::write_file(d / "r", "1"); },
     [](const fs::path& d) {
         std::error_code ec;
         kyrlib::files::Fd fd(os::open_for_reading(d / "r", ec));
         check(ec);
         // Writing to a descriptor opened for reading fails and is not reported. The only event is
         // the Fd's close, shown as "-".
         os::write_all(fd.get(), "x", ec);
         EXPECT_TRUE(ec);
     },
     {"close -"}},
    {"the library's writers: write_file_atomic and move_file",
     [](const fs::path& d) {
         fs::create_directory(d / "in");
         fs::create_directory(d / "in" / "archive");
         testsupport::write_file(d / "in" / "o.xml", "o");
     },
     [](const fs::path& d) {
         // write_file_atomic writes under the name plus "_", syncs and closes it, renames it into
         // place, then syncs the directory. move_file renames and then syncs the destination
         // directory.
         kyrlib::files::write_file_atomic(d / "out.ord", "ord");
         kyrlib::files::move_file(d / "in" / "o.xml", d / "in" / "archive" / "o.xml");
     },
     {"create out.ord_", "write out.ord_ ord", "sync out.ord_", "close out.ord_",
      "rename out.ord_ out.ord", "sync_directory .", "rename in/o.xml in/archive/o.xml",
      "sync_directory in/archive"}},
};

// The transcript lives in its own block, so it is detached before TempDir removes the directory at
// the end of the iteration, and the removal is never recorded.
TEST(FileObserver, EveryChangeOfTheDiskIsReportedInOrderOnceItHappened) {
    for (const auto& c : kPrimitives) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.before) c.before(dir.path());
        std::vector<std::string> seen;
        {
            Transcript t(dir.path());
            c.act(dir.path());
            seen = t.lines();
        }
        EXPECT_EQ(seen, c.events);
    }
}

TEST(FileObserver, NothingIsReportedWithoutAnObserverAndSettingOneReturnsThePrevious) {
    TempDir dir;
    Transcript outer(dir.path());
    // Setting null returns the outer transcript and leaves no observer, so the write of f goes
    // unrecorded. Restoring the transcript returns null, the observer that was set in between. The
    // write of g then gives the same 6 events as out.ord: create, write, sync, close, rename and
    // sync_directory.
    os::FileObserver* mine = os::set_file_observer(nullptr);
    EXPECT_EQ(mine, &outer);
    EXPECT_EQ(os::file_observer(), nullptr);
    kyrlib::files::write_file_atomic(dir / "f", "x");
    EXPECT_EQ(os::set_file_observer(mine), nullptr);
    EXPECT_TRUE(outer.lines().empty());
    kyrlib::files::write_file_atomic(dir / "g", "y");
    EXPECT_EQ(outer.lines().size(), 6u);
}

// ---- the library's own file forms -------------------------------------------------------------

struct WriterCase {
    const char* name;
    const char* file;  // the events about this file are compared
    std::function<void(const fs::path& dir)> act;
    std::vector<std::string> events;
};

const std::vector<WriterCase> kWriters = {
    {"an INI file written straight",
     "plant.ini",
     [](const fs::path& d) {
         kyrlib::KyrConfigParser ini;
         ini.add_section("A");
         ini.set("A", "k", kyrlib::Value("v"));
         // The file is written directly under its final name: create, write and close, with no
         // sync and no rename.
         ini.write_file(d / "plant.ini", "cp1250");
     },
     {"create plant.ini", "write plant.ini [A]\nk=v\n\n", "close plant.ini"}},
    {"JSON lines saved under a temporary name",
     "rec.jsons",
     [](const fs::path& d) {
         std::vector<kyrlib::Value> recs{kyrlib::Record{{"t", 1}}, kyrlib::Record{{"t", 2}}};
         // The loop consumes the stream returned by save_to_jsons. The expected events, ending in
         // the rename, are those seen once it has run to the end.
         for (const auto& v : kyrlib::streams::save_to_jsons(d / "rec.jsons", source(recs)))
             (void)v;
     },
     {"create rec.jsons_", "write rec.jsons_ {\"t\": 1}\n{\"t\": 2}\n", "close rec.jsons_",
      "rename rec.jsons_ rec.jsons"}},
    {"a JSON line appended",
     "app.jsons",
     [](const fs::path& d) {
         kyrlib::streams::append_to_jsons(d / "app.jsons", kyrlib::Record{{"t", 1}});
     },
     {"append app.jsons", "write app.jsons {\"t\": 1}\n", "close app.jsons"}},
};

TEST(FileObserver, TheLibrarysFileFormsGoThroughTheLayer) {
    for (const auto& c : kWriters) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Transcript t(dir.path());
        c.act(dir.path());
        // The files are text: their lines end with the platform's line end.
        std::vector<std::string> want;
        // platform_lines turns each "\n" in the expected bytes into the platform's line end.
        for (const auto& e : c.events) want.push_back(testsupport::platform_lines(e));
        // Only events naming this file are compared, so other writes in the process, such as the
        // test program's own log, do not interfere.
        EXPECT_EQ(t.lines_about(c.file), want);
    }
}

TEST(FileObserver, TheLogFileIsCreatedLevelByLevelAndAppendedToThroughTheLayer) {
    TempDir dir;
    const fs::path fn = dir / "log" / "day" / "tool.log";
    std::vector<std::string> seen;
    {
        Transcript t(dir.path());
        // The missing directories are made one level at a time. The file is opened for appending
        // twice, and only the first opening is closed. After the flush the entry is written, and
        // the log stays open, so exactly 6 events are expected.
        kyrlib::logging_setup("INFO", fn, false);
        kyrlib::log::info("first entry");
        kyrlib::log::flush();
        seen = t.lines();
    }
    ASSERT_GE(seen.size(), 5u) << ::testing::PrintToString(seen);
    EXPECT_EQ(seen[0], "mkdir log");
    EXPECT_EQ(seen[1], "mkdir log/day");
    // The set-up tries the file first, then the output opens it for good.
    EXPECT_EQ(seen[2], "append log/day/tool.log");
    EXPECT_EQ(seen[3], "close log/day/tool.log");
    EXPECT_EQ(seen[4], "append log/day/tool.log");
    ASSERT_EQ(seen.size(), 6u) << ::testing::PrintToString(seen);
    EXPECT_TRUE(seen[5].starts_with("write log/day/tool.log ")) << seen[5];
    EXPECT_TRUE(seen[5].ends_with(": INFO: first entry" + eol)) << seen[5];
}

TEST(FileObserver, TheLogRollsOverThroughTheLayer) {
    TempDir dir;
    const fs::path fn = dir / "roll.log";
    // The first 60-byte entry goes to the file before the watch starts, so only the rollover
    // caused by the second entry is seen.
    kyrlib::logging_setup("INFO", fn, false, kyrlib::LogRotation{120, 1});
    kyrlib::log::info(std::string(60, 'a'));
    std::vector<std::string> seen;
    {
        Transcript t(dir.path());
        // Past 120 bytes with this entry: the file becomes roll.1.log and a new one is begun.
        kyrlib::log::info(std::string(60, 'b'));
        seen = t.lines_about("roll");
    }
    // The file's descriptor was opened before the watch began: its close names no file here.
    ASSERT_EQ(seen.size(), 3u) << ::testing::PrintToString(seen);
    EXPECT_EQ(seen[0], "rename roll.log roll.1.log");
    // Opened for appending, not created: nothing that stands under the name is ever emptied.
    EXPECT_EQ(seen[1], "append roll.log");
    EXPECT_TRUE(seen[2].starts_with("write roll.log ")) << seen[2];
    EXPECT_TRUE(seen[2].ends_with(": INFO: " + std::string(60, 'b') + eol)) << seen[2];
    // The earlier content, ending with the entry of 'a's, now lies under roll.1.log.
    EXPECT_TRUE(testsupport::read_file(dir / "roll.1.log")
                    .ends_with(": INFO: " + std::string(60, 'a') + eol));
}

}  // namespace
