// kyrlib/src/platform/os_windows_security.cpp
//
// Who may change a file or folder on Windows, told from its security descriptor, and the account
// this process runs under. The descriptor is judged the way the system's access check reads it:
// ACE after ACE, the first that names a right deciding it.
#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "kyrlib/platform/os.hpp"
#include "os_windows_internal.hpp"

namespace kyrlib::os {

namespace {

using windows::narrow;
using windows::widen;

// The rights that change a file or folder, or what a folder holds, or who may do so.
constexpr DWORD kChangeRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;
// Read, write, execute and delete, as the system's "Modify" gives them; not WRITE_DAC.
constexpr DWORD kModifyRights =
    FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;

// SIDs whose ACEs do not reach the object itself: they pass rights on to what is created inside.
constexpr const char* kCreatorOwner = "S-1-3-0";
constexpr const char* kCreatorGroup = "S-1-3-1";
// The owner's rights, in place of the implicit right to change the DACL.
constexpr const char* kOwnerRights = "S-1-3-4";
constexpr const char* kEveryone = "S-1-1-0";

struct LocalFreer {
    void operator()(void* p) const { ::LocalFree(p); }
};
using LocalMemory = std::unique_ptr<void, LocalFreer>;

std::string sid_text(PSID sid) {
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return {};
    const LocalMemory freed(text);
    return narrow(text);
}

// "DOMAIN\name", the name alone for a well-known group without a domain ("Everyone"), else the
// SID's text.
std::string account_name(PSID sid) {
    wchar_t name[256], domain[256];
    DWORD name_size = 256, domain_size = 256;
    SID_NAME_USE use;
    if (!::LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use))
        return sid_text(sid);
    const std::string n = narrow(name), d = narrow(domain);
    return d.empty() ? n : d + "\\" + n;
}

std::string account_name(const std::string& sid_string) {
    PSID sid = nullptr;
    if (!::ConvertStringSidToSidW(widen(sid_string).c_str(), &sid)) return sid_string;
    const LocalMemory freed(sid);
    return account_name(sid);
}

// The rights of a mask with the generic ones made the file rights they stand for.
DWORD file_rights(DWORD mask) {
    GENERIC_MAPPING files{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
    ::MapGenericMask(&mask, &files);
    return mask;
}

// What the DACL grants one account so far, in the system's order of evaluation.
struct Grant {
    std::string sid;
    PSID psid = nullptr;
    DWORD denied = 0;
    DWORD granted = 0;
};

class Judgement {
public:
    Judgement(const std::string& own_sid, PSID owner) : own_(own_sid), owner_(owner) {
        if (owner) owner_sid_ = sid_text(owner);
    }

    // An ACE of the DACL, in its order.
    void take(const ACE_HEADER* ace) {
        if (ace->AceFlags & INHERIT_ONLY_ACE) return;
        const bool allow = ace->AceType == ACCESS_ALLOWED_ACE_TYPE ||
                           // A conditional grant may apply: taken as one that does.
                           ace->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
        const bool deny = ace->AceType == ACCESS_DENIED_ACE_TYPE;
        if (!allow && !deny) return;
        // The three types lay out the mask and the SID alike.
        const auto* body = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(ace);
        PSID psid = const_cast<DWORD*>(&body->SidStart);
        std::string sid = sid_text(psid);
        if (sid == kCreatorOwner || sid == kCreatorGroup) return;
        if (sid == kOwnerRights) {
            owner_rights_ = true;
            if (!owner_) return;
            sid = owner_sid_;
            psid = owner_;
        }
        const DWORD mask = file_rights(body->Mask);
        if (deny && sid == kEveryone) {
            denied_to_everyone_ |= mask;
            return;
        }
        Grant& g = grant_of(sid, psid);
        if (deny)
            g.denied |= mask & ~g.granted;
        else
            g.granted |= mask & ~(g.denied | denied_to_everyone_);
    }

    std::vector<std::string> accounts() const {
        std::vector<std::string> out;
        const auto add = [&](const std::string& sid, PSID psid) {
            if (trusted(sid)) return;
            std::string name = account_name(psid);
            if (std::find(out.begin(), out.end(), name) == out.end())
                out.push_back(std::move(name));
        };
        // The owner may change the DACL whatever it says, unless OWNER RIGHTS limits it.
        if (owner_ && !owner_rights_) add(owner_sid_, owner_);
        for (const Grant& g : grants_)
            if (g.granted & kChangeRights) add(g.sid, g.psid);
        return out;
    }

private:
    bool trusted(const std::string& sid) const {
        return sid == LOCAL_SYSTEM_SID || sid == ADMINISTRATORS_SID ||
               sid == TRUSTED_INSTALLER_SID || (!own_.empty() && sid == own_);
    }

    Grant& grant_of(const std::string& sid, PSID psid) {
        for (Grant& g : grants_)
            if (g.sid == sid) return g;
        grants_.push_back({sid, psid});
        return grants_.back();
    }

    std::string own_;
    PSID owner_;
    std::string owner_sid_;
    bool owner_rights_ = false;
    DWORD denied_to_everyone_ = 0;
    std::vector<Grant> grants_;
};

// The judgement of a descriptor read or converted with its owner and DACL.
std::vector<std::string> judge(PSECURITY_DESCRIPTOR sd, const std::string& own_sid) {
    PSID owner = nullptr;
    BOOL owner_defaulted = FALSE;
    if (!::GetSecurityDescriptorOwner(sd, &owner, &owner_defaulted)) owner = nullptr;
    BOOL present = FALSE, dacl_defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &dacl_defaulted)) present = FALSE;
    // No DACL: the object is open to everyone.
    if (!present || !dacl) return {account_name(std::string(kEveryone))};
    Judgement j(own_sid, owner);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (::GetAce(dacl, i, &ace)) j.take(static_cast<const ACE_HEADER*>(ace));
    }
    return j.accounts();
}

// The SID of a well-known account.
std::vector<BYTE> well_known_sid(WELL_KNOWN_SID_TYPE type) {
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    if (!::CreateWellKnownSid(type, nullptr, sid.data(), &size)) return {};
    sid.resize(size);
    return sid;
}

// Whether the Administrators group counts in this process's token: it does in an elevated one,
// and is there for denying only in the filtered token of an administrator who did not elevate.
bool administrators_count() {
    std::vector<BYTE> admins = well_known_sid(WinBuiltinAdministratorsSid);
    BOOL member = FALSE;
    return !admins.empty() && ::CheckTokenMembership(nullptr, admins.data(), &member) && member;
}

}  // namespace

std::optional<ProcessAccount> process_account() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
    std::vector<BYTE> buffer(256);
    DWORD size = 0;
    BOOL read = ::GetTokenInformation(token, TokenUser, buffer.data(),
                                      static_cast<DWORD>(buffer.size()), &size);
    if (!read && ::GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        buffer.resize(size);
        read = ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    }
    ::CloseHandle(token);
    if (!read) return std::nullopt;
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    ProcessAccount a;
    a.sid = sid_text(sid);
    a.name = account_name(sid);
    a.local_system = a.sid == LOCAL_SYSTEM_SID;
    a.privileged = a.local_system || administrators_count();
    return a;
}

std::vector<std::string> who_may_change_descriptor(std::string_view sddl,
                                                   const std::string& own_sid,
                                                   std::error_code& ec) {
    ec.clear();
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl).c_str(),
                                                                SDDL_REVISION_1, &sd, nullptr)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    const LocalMemory freed(sd);
    return judge(sd, own_sid);
}

std::vector<std::string> who_may_change(const path& p, const std::string& own_sid,
                                        std::error_code& ec) {
    ec.clear();
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring name = windows::win_path(p);
    const DWORD err = ::GetNamedSecurityInfoW(
        name.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        nullptr, nullptr, nullptr, nullptr, &sd);
    if (err != ERROR_SUCCESS) {
        ec = windows::error_of(err);
        return {};
    }
    const LocalMemory freed(sd);
    return judge(sd, own_sid);
}

void grant_modify(const path& dir, const std::string& account, std::error_code& ec) {
    ec.clear();
    std::wstring name = windows::win_path(dir);
    PACL old_dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD err = ::GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, &old_dacl, nullptr, &sd);
    if (err != ERROR_SUCCESS) {
        ec = windows::error_of(err);
        return;
    }
    const LocalMemory freed_sd(sd);
    std::wstring trustee = widen(account);
    PSID sid = nullptr;
    // A SID's text is taken as the SID; anything else as a name the system looks up.
    const bool by_sid =
        account.starts_with("S-") && ::ConvertStringSidToSidW(trustee.c_str(), &sid);
    const LocalMemory freed_sid(sid);
    EXPLICIT_ACCESS_W access{};
    access.grfAccessPermissions = kModifyRights;
    access.grfAccessMode = GRANT_ACCESS;
    access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    access.Trustee.TrusteeForm = by_sid ? TRUSTEE_IS_SID : TRUSTEE_IS_NAME;
    access.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    access.Trustee.ptstrName = by_sid ? static_cast<LPWSTR>(sid) : trustee.data();
    PACL new_dacl = nullptr;
    err = ::SetEntriesInAclW(1, &access, old_dacl, &new_dacl);
    if (err != ERROR_SUCCESS) {
        ec = windows::error_of(err);
        return;
    }
    const LocalMemory freed_dacl(new_dacl);
    // Setting the DACL passes its inheritable entries on to what the folder holds.
    err = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, new_dacl, nullptr);
    if (err != ERROR_SUCCESS) ec = windows::error_of(err);
}

}  // namespace kyrlib::os
