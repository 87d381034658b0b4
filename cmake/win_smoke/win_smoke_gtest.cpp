// One test under GoogleTest's own main: proves that gtest and gmock link statically for Windows
// and that ctest runs the binary through Wine.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <msgpack.hpp>
#include <string>
#include <vector>

TEST(WinSmoke, MessagePackRoundTripUnderWine) {
    msgpack::sbuffer buffer;
    msgpack::pack(buffer, std::vector<std::string>{"Cement1", "Water0"});
    const auto handle = msgpack::unpack(buffer.data(), buffer.size());
    const auto back = handle.get().as<std::vector<std::string>>();
    EXPECT_THAT(back, ::testing::ElementsAre("Cement1", "Water0"));
    EXPECT_EQ(fmt::format("{}|{}", back.at(0), back.size()), "Cement1|2");
}
