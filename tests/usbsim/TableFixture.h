// A simulated device-access table in the test's own process, with pods put
// on it directly, and the Win32 side of a client: interface lists, handles,
// overlapped requests and a window that collects device-change notices.
// Every broken driver rule the kernel host found fails the test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "SimulatedDeviceAccess.h"
#include "UsbDriverInterface.h"

namespace tabletest {

using Bytes = std::vector<std::uint8_t>;

extern const GUID kOlderPod;
extern const GUID kVornPod;

// What a device-change notice carried.
struct Notice {
    WPARAM event = 0;
    DWORD type = 0;
    std::string path;
    HANDLE handle = nullptr;
};

// A message-only window on a thread of its own that keeps every
// WM_DEVICECHANGE it receives.
class NoticeWindow {
public:
    NoticeWindow();
    ~NoticeWindow();
    HWND Handle() const noexcept { return window_; }
    // Waits (real time, at most 10 s) until count notices have come.
    std::vector<Notice> WaitFor(std::size_t count);
    std::vector<Notice> Seen();

    void Add(const Notice& notice);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Notice> notices_;
    HWND window_ = nullptr;
    DWORD threadId_ = 0;
    std::thread thread_;
};

// One request's outcome as the client sees it.
struct Outcome {
    BOOL returned = FALSE;
    DWORD error = 0;       // GetLastError after the call, when it returned FALSE
    bool eventSet = false; // the OVERLAPPED's event right after the call
    BOOL finished = FALSE; // GetOverlappedResult (waiting) when the call did not fail at once
    DWORD finalError = 0;
    DWORD bytes = 0;
    Bytes buffer; // the one buffer after the request
};

class TableFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    usbsim::PodBench& Bench() { return access->Bench(); }
    const DeviceAccessTable& Table() { return access->Table(); }

    std::vector<DeviceInterfaceEntry> Interfaces(const GUID& guid, bool presentOnly = true);
    HANDLE Open(const std::string& path);
    void Close(HANDLE handle);
    // One I/O control with one buffer of max(in, out) bytes for both, as the
    // pod link sends it, waited for when it does not fail at once.
    Outcome Ioctl(HANDLE handle, DWORD code, const Bytes& input, DWORD output);

    std::unique_ptr<usbsim::SimulatedDeviceAccess> access;

private:
    std::vector<HANDLE> open_;
};

// A transfer header in front of its data, as the client builds it.
Bytes ControlBuffer(std::uint8_t type, std::uint8_t request, std::uint16_t value,
                    std::uint16_t index, const Bytes& data, std::uint16_t length);
Bytes PipeBuffer(std::uint8_t endpoint, const Bytes& data, std::uint32_t length);
UsbTransferHeader HeaderOf(const Bytes& buffer);
Bytes DataOf(const Bytes& buffer);

} // namespace tabletest
