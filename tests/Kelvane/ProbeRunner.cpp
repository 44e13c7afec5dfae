// Starting the installer probe under a per-program Windows version, with the
// newdev double or a restricted token.
#include "ProbeRunner.h"

#include <cstdio>
#include <stdexcept>

#include <windows.h>

#include "PrefixFiles.h"
#include "winsupport/Registry.h"
#include "winsupport/UniqueHandle.h"

namespace kelvane_test {

namespace {

// Runs the probe as a child process and returns its exit code, its debug output and the logged
// newdev calls. RunProbe first puts the settings in place through scope objects: a registry key
// for the Windows version and DLL override, and environment variables the child inherits. It then
// starts the probe with the plain or the restricted token, waits, and collects. The key, the
// variables and the log file are shared by all runs, so runs must follow one another, not overlap.
constexpr const char* kProbeName = "KelvaneProbe.exe";
// Wine picks these settings by the program's file name, so the last part must stay equal to
// kProbeName.
constexpr const char* kAppDefaultsKey = "Software\\Wine\\AppDefaults\\KelvaneProbe.exe";
constexpr DWORD kProbeTimeoutMs = 120000;

// The probe's per-program settings for one run; the key is the probe's own
// and goes again afterwards.
class AppDefaultsScope {
public:
    // The key is deleted before it is filled, so a Version or override left by a cut-short run
    // cannot leak into this one.
    explicit AppDefaultsScope(const ProbeRun& run)
    {
        ::RegDeleteTreeA(HKEY_CURRENT_USER, kAppDefaultsKey);
        const auto key = winsupport::CreateRegKey(HKEY_CURRENT_USER, kAppDefaultsKey);
        // An empty version writes no value, which leaves the prefix's own version in force.
        if (!run.version.empty() &&
            !winsupport::WriteRegString(key.Get(), "Version", run.version)) {
            throw std::runtime_error("cannot set the probe's Windows version");
        }
        if (run.newdevDouble) {
            const auto overrides = winsupport::CreateRegKey(
                HKEY_CURRENT_USER, std::string(kAppDefaultsKey) + "\\DllOverrides");
            // "native" makes Wine load a newdev DLL from disk in place of its built-in one.
            if (!winsupport::WriteRegString(overrides.Get(), "newdev", "native")) {
                throw std::runtime_error("cannot set the probe's newdev override");
            }
        }
    }
    ~AppDefaultsScope() { ::RegDeleteTreeA(HKEY_CURRENT_USER, kAppDefaultsKey); }
    AppDefaultsScope(const AppDefaultsScope&) = delete;
    AppDefaultsScope& operator=(const AppDefaultsScope&) = delete;
};

// An environment variable of this process (and so of the probe) for one run.
class EnvironmentScope {
public:
    // An empty value removes the variable, so the probe finds it unset and not merely empty.
    EnvironmentScope(const char* name, const std::string& value) : name_(name)
    {
        ::SetEnvironmentVariableA(name, value.empty() ? nullptr : value.c_str());
    }
    ~EnvironmentScope() { ::SetEnvironmentVariableA(name_, nullptr); }
    EnvironmentScope(const EnvironmentScope&) = delete;
    EnvironmentScope& operator=(const EnvironmentScope&) = delete;

private:
    // Just the pointer is kept, so the name must outlive the scope; RunProbe passes string
    // literals.
    const char* name_;
};

// This process's token with BUILTIN\Administrators made deny-only.
winsupport::UniqueKernelHandle RestrictedToken()
{
    winsupport::UniqueKernelHandle token;
    // The restricted token's handle gets the same access rights as this one, and
    // CreateProcessAsUserA needs all three.
    if (!::OpenProcessToken(::GetCurrentProcess(),
                            TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY, token.Put())) {
        throw std::runtime_error("cannot open the test's token");
    }
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    winsupport::UniqueSid admins;
    if (!::AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                    DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, admins.Put())) {
        throw std::runtime_error("cannot build the Administrators SID");
    }
    SID_AND_ATTRIBUTES denyOnly{admins.Get(), 0};
    winsupport::UniqueKernelHandle restricted;
    // One SID is disabled, with no privileges removed and no restricting SIDs. The group stays
    // listed in the token but no longer grants access.
    if (!::CreateRestrictedToken(token.Get(), 0, 1, &denyOnly, 0, nullptr, 0, nullptr,
                                 restricted.Put())) {
        throw std::runtime_error("cannot create the restricted token");
    }
    return restricted;
}

} // namespace

ProbeOutcome RunProbe(DebugOutputListener& listener, const ProbeRun& run)
{
    const std::string probe =
        TestFolder() + (run.newdevDouble ? "\\probe-newdev-double\\" : "\\probe\\") + kProbeName;
    // The old log is deleted so that earlier calls are not counted; without the double no log path
    // is handed over and newdevCalls stays empty.
    const std::string log = TestFolder() + "\\newdev-calls.log";
    ::DeleteFileA(log.c_str());
    const AppDefaultsScope appDefaults(run);
    const EnvironmentScope answers("KELVANE_NEWDEV_ANSWERS", run.newdevAnswers);
    const EnvironmentScope calls("KELVANE_NEWDEV_LOG", run.newdevDouble ? log : std::string());

    // An empty folder becomes a pair of quotes and no folder becomes -null, so the probe can tell
    // the two apart. The string is not const because the process calls take a writable buffer.
    std::string commandLine =
        "\"" + probe + "\" " + (run.folder ? "\"" + *run.folder + "\"" : "-null");
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    // Both calls must come before the start, or lines of the new probe could be thrown away.
    listener.Drain();
    listener.Clear();
    BOOL started = FALSE;
    if (run.restrictedToken) {
        const auto token = RestrictedToken();
        started = ::CreateProcessAsUserA(token.Get(), probe.c_str(), commandLine.data(), nullptr,
                                         nullptr, FALSE, 0, nullptr, nullptr, &startup, &process);
    } else {
        started = ::CreateProcessA(probe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                                   nullptr, nullptr, &startup, &process);
    }
    if (!started) {
        throw std::runtime_error("cannot start " + probe + ", error " +
                                 std::to_string(::GetLastError()));
    }
    // Owning both handles from here on closes them on the timeout exception too.
    const winsupport::UniqueKernelHandle processHandle(process.hProcess);
    const winsupport::UniqueKernelHandle threadHandle(process.hThread);
    // A failed wait counts like a timeout; the probe is ended so that it does not outlive its run.
    if (::WaitForSingleObject(process.hProcess, kProbeTimeoutMs) != WAIT_OBJECT_0) {
        ::TerminateProcess(process.hProcess, 1);
        throw std::runtime_error("the probe did not end");
    }
    DWORD exitCode = 0;
    ::GetExitCodeProcess(process.hProcess, &exitCode);
    listener.Drain();

    ProbeOutcome outcome;
    // The cast brings negative answers back: exit code 0xFFFFFFFD becomes -3.
    outcome.result = static_cast<int>(exitCode);
    outcome.transcript = listener.LinesOf(process.dwProcessId);
    outcome.newdevCalls = ReadLines(log);
    // For a look at what the installer wrote: KELVANE_TEST_TRANSCRIPT=1.
    if (::GetEnvironmentVariableA("KELVANE_TEST_TRANSCRIPT", nullptr, 0) > 0) {
        for (const auto& line : outcome.transcript) {
            std::printf("| %s\n", line.c_str());
        }
    }
    return outcome;
}

} // namespace kelvane_test
