// For tests of what a program does with what other programs left: a process
// held at its start (never run), which a test may kill as a user's kill ends
// a program, and the tag that a HEX file copy's name gives its program.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <windows.h>

#include <winsupport/UniqueHandle.h>

// "<process id>-<start>", as a copy's name holds it.
inline std::string ProcessTag(DWORD id, HANDLE process)
{
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    EXPECT_TRUE(::GetProcessTimes(process, &created, &exited, &kernel, &user));
    char start[17] = {};
    std::snprintf(start, sizeof(start), "%016llX",
                  (static_cast<unsigned long long>(created.dwHighDateTime) << 32) |
                      created.dwLowDateTime);
    return std::to_string(id) + "-" + start;
}

// A process of this test program, held at its start; never run.
class HeldProcess {
public:
    HeldProcess()
    {
        wchar_t self[MAX_PATH] = {};
        ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring commandLine = L"\"" + std::wstring(self) + L"\" --gtest_list_tests";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        if (::CreateProcessW(self, commandLine.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                             nullptr, nullptr, &startup, &info)) {
            process_.Reset(info.hProcess);
            thread_.Reset(info.hThread);
            id_ = info.dwProcessId;
        }
    }
    ~HeldProcess() { Kill(); }
    HeldProcess(const HeldProcess&) = delete;
    HeldProcess& operator=(const HeldProcess&) = delete;

    explicit operator bool() const noexcept { return static_cast<bool>(process_); }
    DWORD Id() const noexcept { return id_; }
    std::string Tag() const { return ProcessTag(id_, process_.Get()); }
    // Ended as a killed program ends; its handle stays open, so no later
    // process gets its id while the test runs.
    void Kill()
    {
        if (process_) {
            ::TerminateProcess(process_.Get(), 1);
            ::WaitForSingleObject(process_.Get(), 10000);
        }
    }

private:
    winsupport::UniqueKernelHandle process_;
    winsupport::UniqueKernelHandle thread_;
    DWORD id_ = 0;
};
