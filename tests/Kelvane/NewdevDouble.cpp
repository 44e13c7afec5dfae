// Test double of the system's newdev.dll, loaded only by the installer probe
// (through its per-program DLL override): UpdateDriverForPlugAndPlayDevicesA
// answers each hardware id as the test asks, which Wine's own newdev never
// does (it answers success for every call).
//
// KELVANE_NEWDEV_ANSWERS: "id=answer;id=answer", answer "restart", "ok" or an
// error code ("0xE000020B"); ids not named succeed. KELVANE_NEWDEV_LOG: a
// file that gets one line "id|INF path|flags" per call.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <windows.h>

namespace {

std::string Environment(const char* name)
{
    char value[4096];
    const DWORD length = ::GetEnvironmentVariableA(name, value, sizeof(value));
    return length > 0 && length < sizeof(value) ? std::string(value, length) : std::string();
}

std::string AnswerFor(const std::string& hardwareId)
{
    const std::string answers = Environment("KELVANE_NEWDEV_ANSWERS");
    std::size_t start = 0;
    while (start < answers.size()) {
        std::size_t end = answers.find(';', start);
        if (end == std::string::npos) {
            end = answers.size();
        }
        const std::string entry = answers.substr(start, end - start);
        const std::size_t equals = entry.find('=');
        if (equals != std::string::npos &&
            ::lstrcmpiA(entry.substr(0, equals).c_str(), hardwareId.c_str()) == 0) {
            return entry.substr(equals + 1);
        }
        start = end + 1;
    }
    return "ok";
}

void LogCall(const char* hardwareId, const char* infPath, DWORD flags)
{
    const std::string log = Environment("KELVANE_NEWDEV_LOG");
    if (log.empty()) {
        return;
    }
    if (FILE* file = std::fopen(log.c_str(), "a")) {
        std::fprintf(file, "%s|%s|%lu\n", hardwareId ? hardwareId : "(null)",
                     infPath ? infPath : "(null)", flags);
        std::fclose(file);
    }
}

} // namespace

extern "C" __declspec(dllexport) BOOL WINAPI
    UpdateDriverForPlugAndPlayDevicesA(HWND, LPCSTR hardwareId, LPCSTR fullInfPath,
                                       DWORD installFlags, PBOOL rebootRequired)
{
    LogCall(hardwareId, fullInfPath, installFlags);
    const std::string answer = AnswerFor(hardwareId ? hardwareId : "");
    if (rebootRequired) {
        *rebootRequired = answer == "restart";
    }
    if (answer == "ok" || answer == "restart") {
        return TRUE;
    }
    ::SetLastError(static_cast<DWORD>(std::strtoul(answer.c_str(), nullptr, 0)));
    return FALSE;
}
