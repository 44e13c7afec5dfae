// The privilege check of the Windows 2000 line: the process's token must hold
// the built-in Administrators group, enabled.
#include "Kelvane.h"

#include <vector>

#include "DebugOutput.h"
#include "winsupport/UniqueHandle.h"

using kelvane::Trace;

namespace {

constexpr DWORD kAccountNameChars = 260;

// The token's group list, or an empty list after the error line.
std::vector<ULONGLONG> ReadTokenGroups(HANDLE token)
{
    // The first call passes no buffer, so it is expected to fail with ERROR_INSUFFICIENT_BUFFER
    // and leave the needed byte count in size. Any other error ends the read.
    DWORD size = 0;
    if (!::GetTokenInformation(token, TokenGroups, nullptr, 0, &size) &&
        ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        Trace("GetTokenInformation Error %u\n", static_cast<unsigned>(::GetLastError()));
        return {};
    }
    // ULONGLONG elements keep the group list aligned; zero-filled.
    std::vector<ULONGLONG> groups((size + sizeof(ULONGLONG) - 1) / sizeof(ULONGLONG) + 1);
    // The byte count is rounded up to whole elements plus one: 44 bytes give (44 + 7) / 8 + 1 = 7
    // elements, or 56 bytes. The vector therefore has at least one element, and an empty result
    // can only mean failure.
    if (!::GetTokenInformation(token, TokenGroups, groups.data(),
                               static_cast<DWORD>(groups.size() * sizeof(ULONGLONG)), &size)) {
        Trace("GetTokenInformation Error %u\n", static_cast<unsigned>(::GetLastError()));
        return {};
    }
    return groups;
}

// Writes the group's domain and name; false when the lookup fails otherwise
// than for want of a mapped name.
bool ReportGroup(PSID group)
{
    char name[kAccountNameChars] = {};
    char domain[kAccountNameChars] = {};
    DWORD nameChars = kAccountNameChars;
    DWORD domainChars = kAccountNameChars;
    SID_NAME_USE use{};
    if (!::LookupAccountSidA(nullptr, group, name, &nameChars, domain, &domainChars, &use)) {
        // Saved before Trace runs, since a later call may replace the thread's last error.
        const DWORD error = ::GetLastError();
        if (error != ERROR_NONE_MAPPED) {
            Trace("LookupAccountSid Error %u\n", static_cast<unsigned>(error));
            return false;
        }
        lstrcpynA(name, "NONE_MAPPED", kAccountNameChars);
    }
    Trace("Current user is a member of the %s\\%s group\n", domain, name);
    return true;
}

} // namespace

// Other values of m_osKind pass without a look at the token. On the 2000 line a failure at any
// step answers false, just as a missing group does.
bool CKelvane::IsPrivledgeOK() const
{
    if (m_osKind != KELVANE_OS_WINDOWS_2000_LINE) {
        return true;
    }
    winsupport::UniqueKernelHandle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.Put())) {
        Trace("OpenProcessToken Error %u\n", static_cast<unsigned>(::GetLastError()));
        return false;
    }
    // The Sid pointers in TOKEN_GROUPS point into this same buffer, so groupList must outlive the
    // loop below.
    const auto groupList = ReadTokenGroups(token.Get());
    if (groupList.empty()) {
        return false;
    }
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    winsupport::UniqueSid admins;
    // Comparing by SID rather than by name keeps the check independent of the system's language,
    // where the group's name may be translated.
    if (!::AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                    DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, admins.Put())) {
        return false;
    }
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(groupList.data());
    bool enabled = false;
    for (DWORD index = 0; index < groups->GroupCount; ++index) {
        const SID_AND_ATTRIBUTES& group = groups->Groups[index];
        if (!::EqualSid(group.Sid, admins.Get())) {
            continue;
        }
        // A failed lookup refuses the privilege even if the group is enabled; a SID that merely
        // has no name does not.
        if (!ReportGroup(group.Sid)) {
            return false;
        }
        // A token can list the group without having it enabled, for example for deny checks only.
        // Such an entry is logged but does not count.
        if (group.Attributes & SE_GROUP_ENABLED) {
            Trace("The group SID is enabled.\n");
            enabled = true;
        } else {
            Trace("The group SID is not enabled.\n");
        }
    }
    return enabled;
}
