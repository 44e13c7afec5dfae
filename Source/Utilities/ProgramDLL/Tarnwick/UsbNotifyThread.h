// The process-wide watcher of the USB pods: a thread with a hidden window that
// receives device-change messages, keeps the present pods' names in the port
// list, refuses pod lists while a pod boots, and tells the open USB transport
// when its pod goes away.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include <dbt.h>

#include "UsbInstanceId.h"
#include "winsupport/CriticalSection.h"
#include "winsupport/UniqueHandle.h"

// What the notify thread calls on the USB transport whose device handle is
// registered with it. Both calls come on the notify thread.
class CUsbNotifyClient {
public:
    // A pod was removed; the transport closes itself when the name is its own.
    virtual void OnDeviceRemoved(const std::string& portName) = 0;
    // The registered device handle was removed.
    virtual void Close() = 0;

protected:
    ~CUsbNotifyClient() = default;
};

// One device interface of a pod interface GUID.
struct UsbDeviceInterface {
    std::string path;
    std::string instanceId;
};

// The device enumeration and clock the thread uses: the system's by default,
// replaceable in tests.
struct UsbNotifyEnvironment {
    // The device interfaces of a GUID: of present devices only, or all known.
    std::function<std::vector<UsbDeviceInterface>(const GUID& guid, bool presentOnly)>
        listInterfaces;
    // Seconds on a monotonic clock.
    std::function<double()> now;

    static UsbNotifyEnvironment System();
};

class CUsbNotifyThread : public std::enable_shared_from_this<CUsbNotifyThread> {
public:
    static constexpr const char* kWindowName = "ZELM USB Notify Thread Wnd";
    // While a pod boots, pod lists are refused for this long after the last
    // device change.
    static constexpr double kBootWindowSeconds = 10.0;

    // portList: the process-wide port list, which the thread refills with the
    // present pods; may be null.
    explicit CUsbNotifyThread(std::vector<std::string>* portList,
                              UsbNotifyEnvironment environment = UsbNotifyEnvironment::System());
    CUsbNotifyThread(const CUsbNotifyThread&) = delete;
    CUsbNotifyThread& operator=(const CUsbNotifyThread&) = delete;
    ~CUsbNotifyThread();

    // Starts the thread and returns once its window is registered for pod
    // notices. The running thread holds a module lock and a reference to this
    // object. False when the thread could not be started.
    bool Start();
    // Posts WM_QUIT and waits up to the time-out for the thread to end. A
    // thread that does not end in time is left running, never killed. True
    // when no thread runs any more.
    bool Stop(DWORD timeoutMs);

    // Appends the port names of the present pods of one interface GUID to the
    // list and to the port list; ICE_E_DEVICEBOOTING while a pod boots.
    HRESULT GetDeviceNames(const GUID& guid, std::vector<std::string>& names);
    // Clears the list and the port list and fills both with the present pods
    // of every pod interface GUID; the failure of the last GUID that failed.
    HRESULT Refresh(std::vector<std::string>& names);

    // Watches an open pod's device handle for its removal.
    void RegisterHandle(HANDLE device);
    void UnregisterHandle();
    // The transport told about removals (null: none); set with the handle.
    void SetRegisteredTransport(CUsbNotifyClient* transport);

    // One device-change message, seen for one pod interface GUID.
    void OnDeviceChange(const GUID& guid, WPARAM event, const DEV_BROADCAST_HDR* data);

    // Guards the lists, the boot count and the registrations; re-entrant.
    winsupport::CriticalSection& Lock() noexcept { return lock_; }
    HWND Window();

private:
    static DWORD WINAPI ThreadMain(void* parameter);
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    void Run();
    winsupport::UniqueWindow CreateNotifyWindow();
    std::vector<winsupport::UniqueDeviceNotify> RegisterInterfaceNotifications(HWND window);
    // The pod behind an interface path, among all interfaces of the GUID.
    bool FindPod(const GUID& guid, const char* path, UsbPodInstance& pod);

    std::vector<std::string>* portList_;
    UsbNotifyEnvironment environment_;
    winsupport::CriticalSection lock_;
    long bootCount_ = 0;
    double lastChange_ = 0.0;
    HWND window_ = nullptr;
    winsupport::UniqueDeviceNotify handleNotification_;
    HANDLE device_ = nullptr;
    CUsbNotifyClient* registeredTransport_ = nullptr;

    HMODULE library_ = nullptr; // the reference the running thread drops
    winsupport::UniqueKernelHandle thread_;
    DWORD threadId_ = 0;
    winsupport::UniqueKernelHandle ready_;
    // The running thread's own reference, handed over at start.
    std::shared_ptr<CUsbNotifyThread> running_;
};
