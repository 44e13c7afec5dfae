// What all IceHighWay objects of a process share: the one USB notify thread,
// the port list it keeps, the count of live objects and of objects holding a
// USB link (the thread must outlive every USB transport, which borrows it).
#pragma once

#include <memory>
#include <string>
#include <vector>
#include <windows.h>

#include "UsbNotifyThread.h"
#include "winsupport/CriticalSection.h"

class PodLinkProcessState {
public:
    // How long stopping the notify thread waits for it to end.
    static constexpr DWORD kNotifyThreadStopMs = 1000;

    static PodLinkProcessState& Instance();

    void ObjectCreated();
    // True when the last live object is gone.
    bool ObjectDestroyed();
    void UsbLinkOpened();
    void UsbLinkClosed();
    bool AnyUsbLink();

    // The running notify thread, started when none runs; null when it cannot
    // be started.
    std::shared_ptr<CUsbNotifyThread> EnsureNotifyThread();
    // The running notify thread or null.
    std::shared_ptr<CUsbNotifyThread> NotifyThread();
    // Tests: the device enumeration and clock of the next notify thread started.
    void SetNotifyEnvironmentForTesting(UsbNotifyEnvironment environment);
    // Asks the thread to end and waits a bounded time; a thread that does not
    // end is left to finish on its own.
    void StopNotifyThread();

    // The port list; while the notify thread exists it is read and changed
    // only under that thread's lock, since the thread refills it.
    std::vector<std::string>& PortList() noexcept { return portList_; }
    void ClearPortList();

private:
    PodLinkProcessState() = default;

    winsupport::CriticalSection lock_;
    std::shared_ptr<CUsbNotifyThread> notifyThread_;
    UsbNotifyEnvironment notifyEnvironment_ = UsbNotifyEnvironment::System();
    std::vector<std::string> portList_;
    long liveObjects_ = 0;
    long usbLinks_ = 0;
};
