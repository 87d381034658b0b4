// Who may change a file or folder, judged from its security descriptor as the system's access
// check reads it: descriptors in their text form against the accounts they let change the
// object, then folders whose DACL the test sets, and a right granted to an account.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kyrlib/platform/os.hpp"
#include "test_support.hpp"

using namespace kyrlib;
using testsupport::TempDir;
using Accounts = std::vector<std::string>;

namespace {

// An account of this test's own, trusted as the service's own account is, and one that is
// nobody's on this computer (its SID resolves to no name).
const std::string kOwn = "S-1-5-21-1000-2000-3000-1001";
const std::string kStranger = "S-1-5-21-1000-2000-3000-1002";

const std::string kUsers = "BUILTIN\\Users";
const std::string kAuthenticated = "NT AUTHORITY\\Authenticated Users";
const std::string kEveryone = "Everyone";

struct DescriptorCase {
    const char* what;
    std::string sddl;
    Accounts may_change;
};

const DescriptorCase kDescriptors[] = {
    {"the safe folder", "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)", {}},
    {"modify for Authenticated Users", "D:(A;OICI;0x1301bf;;;AU)", {kAuthenticated}},
    {"a deny before the allow", "D:(D;;FA;;;BU)(A;;FA;;;BU)", {}},
    {"a deny after the allow comes too late", "D:(A;;FA;;;BU)(D;;FA;;;BU)", {kUsers}},
    {"a deny of some rights leaves the others", "D:(D;;0x6;;;BU)(A;;FA;;;BU)", {kUsers}},
    {"a deny to Everyone counts for every account", "D:(D;;0xd0046;;;WD)(A;;0x1301bf;;;BU)", {}},
    {"an inherit-only allow", "D:(A;OICIIO;FA;;;BU)(A;;FA;;;SY)", {}},
    // "D:NO_ACCESS_CONTROL" is converted to a NULL DACL by Windows, to an empty one (nobody may
    // do anything) by Wine; a NULL DACL is set on a folder below.
    {"no DACL at all", "O:BA", {kEveryone}},
    {"an empty DACL", "O:BAD:", {}},
    {"generic write for Everyone", "D:(A;;GW;;;WD)", {kEveryone}},
    {"generic all for Users", "D:(A;;GA;;;BU)", {kUsers}},
    {"a user that resolves to no name", "D:(A;;FW;;;" + kStranger + ")", {kStranger}},
    {"the own account", "D:(A;;FA;;;" + kOwn + ")", {}},
    {"TrustedInstaller",
     "D:(A;;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)",
     {}},
    {"read and execute only", "D:(A;;FR;;;BU)(A;;FX;;;WD)(A;;GR;;;AU)", {}},
    {"append (a folder: add a subfolder)", "D:(A;;0x4;;;BU)", {kUsers}},
    {"delete what a folder holds", "D:(A;;0x40;;;BU)", {kUsers}},
    {"delete", "D:(A;;SD;;;BU)", {kUsers}},
    {"change the permissions", "D:(A;;WD;;;BU)", {kUsers}},
    {"take the ownership", "D:(A;;WO;;;BU)", {kUsers}},
    {"CREATOR OWNER passes rights on only", "D:(A;;FA;;;CO)(A;;FA;;;CG)", {}},
    {"an owner that is not trusted", "O:BUD:(A;;FA;;;SY)", {kUsers}},
    {"a trusted owner", "O:BAD:(A;;FA;;;SY)", {}},
    {"OWNER RIGHTS limits the owner", "O:" + kStranger + "D:(A;;FR;;;S-1-3-4)", {}},
    {"OWNER RIGHTS that let the owner write",
     "O:" + kStranger + "D:(A;;FW;;;S-1-3-4)",
     {kStranger}},
    {"the owner first, then in the DACL's order",
     "O:" + kStranger + "D:(A;;0x1301bf;;;AU)(A;;FA;;;SY)(A;;FA;;;BU)(A;;FW;;;AU)",
     {kStranger, kAuthenticated, kUsers}},
};

}  // namespace

TEST(WhoMayChange, DescriptorsGiveTheAccountsThatMayChangeTheObject) {
    for (const auto& c : kDescriptors) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.sddl);
        std::error_code ec;
        EXPECT_EQ(os::who_may_change_descriptor(c.sddl, kOwn, ec), c.may_change);
        EXPECT_FALSE(ec) << ec.message();
    }
}

TEST(WhoMayChange, TextThatIsNoDescriptorIsAnError) {
    for (const char* text : {"no descriptor", "D:(Q;;FA;;;BU)", "D:(A;;FA;;;no such account)"}) {
        SCOPED_TRACE(text);
        std::error_code ec;
        EXPECT_TRUE(os::who_may_change_descriptor(text, kOwn, ec).empty());
        EXPECT_EQ(ec, std::errc::invalid_argument);
    }
}

TEST(WhoMayChange, FoldersAreJudgedByTheirOwnDacl) {
    TempDir d;
    const struct {
        const char* name;
        std::string sddl;
        Accounts may_change;
        // Whether the case stands also where the system keeps only the mode bits (Wine).
        bool in_mode_bits;
    } cases[] = {
        {"safe", "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", {}, true},
        {"everyone", "D:P(A;OICI;FA;;;SY)(A;OICI;0x1301bf;;;WD)", {kEveryone}, true},
        {"no DACL", "D:NO_ACCESS_CONTROL", {kEveryone}, true},
        {"users write", "D:P(A;OICI;FA;;;SY)(A;OICI;0x1301bf;;;BU)", {kUsers}, false},
    };
    const std::string own = os::process_account().value().sid;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dir = d.path() / c.name;
        std::filesystem::create_directory(dir);
        testsupport::set_dacl(dir, c.sddl);
        if (!c.in_mode_bits && testsupport::dacl_text(dir).find(";;;BU)") == std::string::npos)
            continue;  // Wine: the DACL is not kept
        std::error_code ec;
        EXPECT_EQ(os::who_may_change(dir, own, ec), c.may_change);
        EXPECT_FALSE(ec) << os::error_message(ec);
    }
    std::error_code ec;
    EXPECT_TRUE(os::who_may_change(d.path() / "missing", own, ec).empty());
    EXPECT_TRUE(os::means_missing(ec)) << os::error_message(ec);
}

// The rights a granted ACE gives: an allow for `sid_alias` ("WD") inherited by folders and
// files, with its mask; 0 when there is none.
unsigned long granted_mask(const std::string& dacl, const std::string& sid_alias) {
    const std::string end = ";;;" + sid_alias + ")";
    const size_t at = dacl.find(end);
    const size_t start = dacl.rfind("(A;OICI;", at);
    if (at == std::string::npos || start == std::string::npos) return 0;
    const std::string mask = dacl.substr(start + 8, at - start - 8);
    return mask.starts_with("0x") ? std::stoul(mask, nullptr, 16) : 0;
}

// Granted to Everyone, which Wine keeps too; by a SID's text and by a name.
TEST(WhoMayChange, AGrantedModifyIsPassedOnAndLeavesThePermissionsAlone) {
    TempDir d;
    const std::string own = os::process_account().value().sid;
    for (const std::string account : {"S-1-1-0", "Everyone"}) {
        SCOPED_TRACE(account);
        const auto dir = d.path() / ("by " + account);
        std::filesystem::create_directory(dir);
        testsupport::set_dacl(dir, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
        std::error_code ec;
        ASSERT_TRUE(os::who_may_change(dir, own, ec).empty());

        os::grant_modify(dir, account, ec);
        ASSERT_FALSE(ec) << os::error_message(ec);
        EXPECT_EQ(os::who_may_change(dir, own, ec), Accounts{kEveryone});
        // Read, write and delete, passed on to folders and files; never the right to change the
        // permissions or the owner.
        const unsigned long mask = granted_mask(testsupport::dacl_text(dir), "WD");
        const unsigned long modify = 0x1301bf, write_dac = 0x40000, write_owner = 0x80000;
        EXPECT_EQ(mask & modify, modify) << testsupport::dacl_text(dir);
        EXPECT_EQ(mask & (write_dac | write_owner), 0u) << testsupport::dacl_text(dir);
    }
    std::error_code ec;
    os::grant_modify(d.path(), "NO SUCH DOMAIN\\nobody at all", ec);
    EXPECT_TRUE(ec);
}

TEST(WhoMayChange, TheProcessKnowsItsAccount) {
    const std::optional<os::ProcessAccount> a = os::process_account();
    ASSERT_TRUE(a.has_value());
    EXPECT_TRUE(a->sid.starts_with("S-1-")) << a->sid;
    EXPECT_FALSE(a->name.empty());
    EXPECT_EQ(a->local_system, a->sid == os::LOCAL_SYSTEM_SID);
    // Whatever else it is, the local system account holds the system's full rights.
    EXPECT_TRUE(!a->local_system || a->privileged);
}
