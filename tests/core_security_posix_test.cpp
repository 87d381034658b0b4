// Who may change a path, where files carry no Windows security descriptor: the layer has nothing
// to say, so that the service's checks of its ground stay silent there rather than guess.
#include <gtest/gtest.h>

#include "kyrlib/platform/os.hpp"
#include "test_support.hpp"

using namespace kyrlib;

TEST(WhoMayChange, NothingToSayWithoutWindowsDescriptors) {
    testsupport::TempDir d;
    std::error_code ec;
    EXPECT_TRUE(os::who_may_change_descriptor("D:NO_ACCESS_CONTROL", "", ec).empty());
    EXPECT_FALSE(ec);
    EXPECT_TRUE(os::who_may_change(d.path(), "", ec).empty());
    EXPECT_FALSE(ec);
    EXPECT_FALSE(os::process_account().has_value());
    os::grant_modify(d.path(), "S-1-5-32-545", ec);
    EXPECT_EQ(ec, std::errc::not_supported);
}
