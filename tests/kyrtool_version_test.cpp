// `kyr --version`, run as an operator runs it: the version of the build, the one the service
// reports as well.
#include <gtest/gtest.h>

#include "kyr_version.hpp"
#include "test_support.hpp"

namespace {

using testsupport::run_process;
using testsupport::TempDir;

TEST(KyrVersion, PrintsTheVersionOfTheBuild) {
    TempDir cwd;
    auto r = run_process({KYR_EXE, "--version"}, cwd.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.raw_out, testsupport::platform_lines(KYR_VERSION "\n"));
    EXPECT_EQ(r.err, "");

    // The usage names the option; its lines end as the platform's do.
    auto help = run_process({KYR_EXE, "--help"}, cwd.path());
    EXPECT_EQ(help.exit_code, 0) << help.err;
    EXPECT_NE(help.out.find("kyr --version"), std::string::npos) << help.out;
    EXPECT_TRUE(testsupport::ends_lines_once(help.raw_out)) << help.raw_out;
}

}  // namespace
