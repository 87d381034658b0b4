// Who may change a file or folder, judged from its security descriptor as the system's access
// check reads it: descriptors in their text form against the accounts they let change the
// object, then folders whose DACL the test sets, and a right granted to an account.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kyrlib/os.hpp"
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
    {"no DACL at all", "D:NO_ACCESS_CONTROL", {kEveryone}},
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
    for (const char* text : {"D:(A;;FA;;;", "no descriptor", "D:(Q;;FA;;;BU)"}) {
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
    } cases[] = {
        {"safe", "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", {}},
        {"users write", "D:P(A;OICI;FA;;;SY)(A;OICI;0x1301bf;;;BU)", {kUsers}},
        {"everyone", "D:P(A;;FA;;;SY)(A;;GA;;;WD)", {kEveryone}},
    };
    const std::string own = os::process_account().value().sid;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dir = d.path() / c.name;
        std::filesystem::create_directory(dir);
        testsupport::set_dacl(dir, c.sddl);
        std::error_code ec;
        EXPECT_EQ(os::who_may_change(dir, own, ec), c.may_change);
        EXPECT_FALSE(ec) << os::error_message(ec);
    }
    std::error_code ec;
    EXPECT_TRUE(os::who_may_change(d.path() / "missing", own, ec).empty());
    EXPECT_TRUE(os::means_missing(ec)) << os::error_message(ec);
}

TEST(WhoMayChange, AGrantedModifyReachesTheFolderAndWhatItHolds) {
    TempDir d;
    const auto dir = d.path() / "work";
    std::filesystem::create_directory(dir);
    std::filesystem::create_directory(dir / "held");
    testsupport::set_dacl(dir, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    const std::string own = os::process_account().value().sid;
    std::error_code ec;
    ASSERT_TRUE(os::who_may_change(dir, own, ec).empty());

    // By a SID's text and by a name; the entries the folder had stay.
    for (const std::string& account : {std::string("S-1-5-32-545"), kAuthenticated}) {
        SCOPED_TRACE(account);
        os::grant_modify(dir, account, ec);
        ASSERT_FALSE(ec) << os::error_message(ec);
    }
    const Accounts both{kUsers, kAuthenticated};
    EXPECT_EQ(os::who_may_change(dir, own, ec), both);
    EXPECT_EQ(os::who_may_change(dir / "held", own, ec), both);
    // Modify, passed on to folders and files: read, write, execute and delete, never the
    // right to change the permissions or the owner.
    const std::string dacl = testsupport::dacl_text(dir);
    EXPECT_NE(dacl.find("(A;OICI;0x1301bf;;;BU)"), std::string::npos) << dacl;
    EXPECT_NE(dacl.find("(A;OICI;0x1301bf;;;AU)"), std::string::npos) << dacl;

    os::grant_modify(dir, "NO SUCH DOMAIN\\nobody at all", ec);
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
