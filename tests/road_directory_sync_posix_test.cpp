// A file system that refuses to sync a directory (some network file systems, and /proc, which
// says so as they do): nothing that changed there is known to survive a power cut, so the plant
// is told once per directory, and a watcher of the file operations is never told of a sync that
// did not happen.
#include <gtest/gtest.h>

#include "kyrlib/files/files.hpp"
#include "kyrlib/platform/os.hpp"
#include "plant_fixture.hpp"

using namespace testsupport;

namespace {

class Syncs : public kyrlib::os::FileObserver {
public:
    Syncs() { previous_ = kyrlib::os::set_file_observer(this); }
    ~Syncs() override { kyrlib::os::set_file_observer(previous_); }
    void on_file_event(const kyrlib::os::FileEvent& e) override {
        if (e.kind == kyrlib::os::FileEvent::Kind::sync_directory) ++count;
    }
    int count = 0;

private:
    kyrlib::os::FileObserver* previous_;
};

}  // namespace

TEST(DirectorySync, ARefusedSyncIsAWarningOncePerDirectoryAndNoSync) {
    const std::string refusing = "/proc/self";
    std::error_code ec;
    Syncs syncs;
    EXPECT_FALSE(kyrlib::os::sync_directory(refusing, ec));
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(syncs.count, 0);

    LogCapture log;
    for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(kyrlib::files::sync_directory(refusing));
    EXPECT_NO_THROW(kyrlib::files::sync_directory("/proc"));
    EXPECT_EQ(log.count("WARNING: the file system of " + refusing + " refuses to sync"), 1u)
        << log.text();
    EXPECT_EQ(log.count("WARNING: the file system of /proc refuses to sync"), 1u) << log.text();
    EXPECT_NE(log.text().find("the guarantees across a power cut do not hold there"),
              std::string::npos);
    EXPECT_EQ(syncs.count, 0);

    // A directory that syncs is synced and seen, and a missing one is an error.
    TempDir tmp;
    EXPECT_NO_THROW(kyrlib::files::sync_directory(tmp.path()));
    EXPECT_EQ(syncs.count, 1);
    EXPECT_THROW(kyrlib::files::sync_directory(tmp.path() / "none"), kyrlib::FileError);
}
