// The service as the Windows service manager runs it: the command line it is registered with
// (every path made absolute, so that it means the same from the service's own working folder)
// and, on platforms without that manager, the service options refusing to do anything.
#include <gtest/gtest.h>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/platform/os.hpp"
#include "plant_fixture.hpp"
#include "selvo_bridge/service/service_mode.hpp"

using namespace testsupport;

namespace {
std::string fake_absolute(const std::string& p) {
    return "C:\\work\\" + p;
}
}  // namespace

TEST(ServiceMode, TheRegisteredCommandLineHasEveryPathMadeAbsolute) {
    const struct {
        std::vector<std::string> given, registered;
    } cases[] = {
        {{"--install-service"}, {"--service"}},
        {{"--install-service", "-c", "conf.hjson"}, {"--service", "-c", "C:\\work\\conf.hjson"}},
        {{"-cconf.hjson", "--install-service"}, {"--service", "-cC:\\work\\conf.hjson"}},
        {{"--install-service", "--from-selvo=in", "--to-selvo", "out", "--plant-prefix", "P1"},
         {"--service", "--from-selvo=C:\\work\\in", "--to-selvo", "C:\\work\\out", "--plant-prefix",
          "P1"}},
        {{"--to-manager", "m", "--from-manager", "f", "--tarnel-material-list", "a.ini",
          "--tarnel-recipe-list=r.ini", "--install-service"},
         {"--service", "--to-manager", "C:\\work\\m", "--from-manager", "C:\\work\\f",
          "--tarnel-material-list", "C:\\work\\a.ini", "--tarnel-recipe-list=C:\\work\\r.ini"}},
        // An empty value leaves the setting to the configuration, also for the service.
        {{"--install-service", "--from-selvo="}, {"--service", "--from-selvo="}},
        // A prefix is no path, whatever it looks like.
        {{"--install-service", "--plant-prefix=a b"}, {"--service", "--plant-prefix=a b"}},
        // The account is the registration's, not the service's.
        {{"--install-service", "--account", "virtual", "-c", "c.hjson"},
         {"--service", "-c", "C:\\work\\c.hjson"}},
        {{"--account=localsystem", "--install-service", "--plant-prefix", "P1"},
         {"--service", "--plant-prefix", "P1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.given));
        EXPECT_EQ(selvo_bridge::service_arguments(c.given, fake_absolute), c.registered);
    }
}

TEST(ServiceMode, TheAccountIsLocalSystemOrTheVirtualOne) {
    using selvo_bridge::ServiceAccount;
    const struct {
        std::vector<std::string> given;
        std::optional<ServiceAccount> account;
    } cases[] = {
        {{"--install-service"}, std::nullopt},
        {{"--install-service", "--account", "virtual"}, ServiceAccount::virtual_account},
        {{"--account=Virtual", "--install-service"}, ServiceAccount::virtual_account},
        {{"--install-service", "--account", "LocalSystem"}, ServiceAccount::local_system},
        {{"--account=localsystem"}, ServiceAccount::local_system},
        // Another option's value "virtual" names no account.
        {{"-c", "x.hjson", "--plant-prefix", "virtual"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.given));
        EXPECT_EQ(selvo_bridge::account_option(c.given), c.account);
    }
    for (const char* wrong : {"admin", "", "NT SERVICE\\selvo_bridge"}) {
        SCOPED_TRACE(wrong);
        try {
            selvo_bridge::account_option({"--install-service", "--account", wrong});
            ADD_FAILURE() << "taken";
        } catch (const kyrlib::ValueError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "--account is localsystem (the default) or virtual, not '" +
                          std::string(wrong) + "'");
        }
    }
    EXPECT_EQ(selvo_bridge::virtual_account_name(), "NT SERVICE\\selvo_bridge");
}

// The parser takes --account with the service options; where there is no service manager they
// refuse as ever.
TEST(ServiceMode, TheAccountOptionIsTakenWithTheServiceOptions) {
    if (kyrlib::os::is_windows()) GTEST_SKIP() << "the service manager is there";
    Plant p;
    const ProcessResult r = p.run({"--install-service", "--account", "virtual"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("--install-service is for the Windows service manager"), std::string::npos)
        << r.err;
}

TEST(ServiceMode, TheServiceOptionsExistOnlyOnWindows) {
    if (kyrlib::os::is_windows()) GTEST_SKIP() << "the service manager is there";
    Plant p;
    for (const char* option : {"--install-service", "--uninstall-service", "--service"}) {
        SCOPED_TRACE(option);
        const ProcessResult r = p.run({option});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find(std::string(option) + " is for the Windows service manager and "
                                                   "exists only on Windows"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(log_messages(r.err).empty()) << r.err;
    }
}
