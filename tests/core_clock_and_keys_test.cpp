// The platform layer's local time and the key under which one file is known by every spelling.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "kyrlib/platform/os.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
namespace os = kyrlib::os;

TEST(LocalTime, AgreesWithTheCLibraryOnEitherSideOfDaylightSaving) {
    // Midwinter and midsummer of 2024, and the epoch.
    for (std::time_t t : {std::time_t{0}, std::time_t{1705320000}, std::time_t{1721044800}}) {
        const std::tm want = *std::localtime(&t);
        const std::tm got = os::local_time(t);
        EXPECT_EQ(got.tm_year, want.tm_year) << t;
        EXPECT_EQ(got.tm_yday, want.tm_yday) << t;
        EXPECT_EQ(got.tm_hour, want.tm_hour) << t;
        EXPECT_EQ(got.tm_min, want.tm_min) << t;
        EXPECT_EQ(got.tm_isdst, want.tm_isdst) << t;
    }
}

TEST(FileKey, EverySpellingOfOneFileSharesIt) {
    testsupport::TempDir d;
    testsupport::write_file(d / "app.log", "x");
    fs::create_directory(d / "sub");
    const fs::path key = os::file_key(d / "app.log");
    EXPECT_EQ(os::file_key(d / "." / "app.log"), key);
    EXPECT_EQ(os::file_key(d / "sub" / ".." / "app.log"), key);
    EXPECT_NE(os::file_key(d / "sub" / "app.log"), key);
    // A file not yet there has a key all the same, the same for each spelling.
    EXPECT_EQ(os::file_key(d / "sub" / ".." / "new.log"), os::file_key(d / "new.log"));
}
