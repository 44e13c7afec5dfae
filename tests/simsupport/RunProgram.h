// Runs a program of this machine (such as reg.exe, or a probe beside the
// test) for a test and waits for it.
#pragma once

#include <string>

#include <windows.h>

namespace simtest {

// Its exit code; 0x80000000 with the error when it cannot be started. A
// program still running after timeoutMs is ended, and the answer is
// STILL_ACTIVE.
inline DWORD RunProgram(std::string commandLine, DWORD timeoutMs = 30000)
{
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // Wine on a loaded machine now and then fails a start with
    // ERROR_INTERNAL_ERROR; the same start a moment later goes through.
    for (int attempt = 1;; ++attempt) {
        if (::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                             CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
            break;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_INTERNAL_ERROR || attempt == 3) {
            return error | 0x80000000u;
        }
        ::Sleep(100);
    }
    DWORD code = STILL_ACTIVE;
    if (::WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0) {
        ::GetExitCodeProcess(process.hProcess, &code);
    } else {
        ::TerminateProcess(process.hProcess, STILL_ACTIVE);
        ::WaitForSingleObject(process.hProcess, INFINITE);
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return code;
}

} // namespace simtest
