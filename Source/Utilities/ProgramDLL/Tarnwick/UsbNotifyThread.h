// The process-wide watcher of the USB pods: a thread with a hidden window that
// receives device-change messages, keeps the present pods' names in the port
// list, refuses pod lists while a pod boots, and tells the open USB transport
// when its pod goes away.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <windows.h>

#include <dbt.h>

#include "UsbInstanceId.h"
#include "deviceaccess/DeviceAccess.h"
#include "winsupport/CriticalSection.h"
#include "winsupport/Registry.h"
#include "winsupport/UniqueHandle.h"

// What the notify thread calls on an open USB link it watches. Both calls
// come on the notify thread, outside its lock, and must not wait for the
// link's running calls.
class CUsbNotifyClient {
public:
    // A pod was removed; the link closes itself when the name is its own.
    virtual void OnDeviceRemoved(const std::string& portName) = 0;
    // The link's own device handle was removed.
    virtual void Close() = 0;

protected:
    ~CUsbNotifyClient() = default;
};

// One device interface of a pod interface GUID, with its position in the
// enumeration (the index CUsbDevice::Open counts).
struct UsbDeviceInterface {
    std::string path;
    std::string instanceId;
    std::uint32_t index = 0;
};

// A present pod: its port name and the position of its interface.
struct UsbPodPort {
    std::string name;
    std::uint32_t index = 0;

    bool operator==(const UsbPodPort&) const = default;
};

// The device enumeration, clock and notice registration the thread uses: the
// system's (through the device-access table the simulation setting selects)
// by default, replaceable in tests.
struct UsbNotifyEnvironment {
    // The device interfaces of a GUID: of present devices only, or all known.
    std::function<std::vector<UsbDeviceInterface>(const GUID& guid, bool presentOnly)>
        listInterfaces;
    // Seconds on a monotonic clock.
    std::function<double()> now;
    // The table notices are registered through; none given: Win32.
    std::function<const DeviceAccessTable&()> table;
    // Whether the table follows the simulation setting: the thread then
    // watches the setting, and when it selects a table the thread has not
    // used yet, registers its own and the client windows through it.
    bool followsSetting = false;

    // Through the table the simulation setting selects at each call.
    static UsbNotifyEnvironment System();
    // Through one table (null: as System), on the performance counter.
    static UsbNotifyEnvironment OverTable(const DeviceAccessTable* table);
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

    // The present pods of one interface GUID running their firmware, each
    // with its position among all present interfaces of the GUID;
    // ICE_E_DEVICEBOOTING while a pod boots. The port list is left alone.
    HRESULT ListPods(const GUID& guid, std::vector<UsbPodPort>& pods);
    // Appends the port names of the present pods of one interface GUID to the
    // list and to the port list; ICE_E_DEVICEBOOTING while a pod boots.
    HRESULT GetDeviceNames(const GUID& guid, std::vector<std::string>& names);
    // Clears the list and the port list and fills both with the present pods
    // of every pod interface GUID; the failure of the last GUID that failed.
    HRESULT Refresh(std::vector<std::string>& names);

    // Watches an open link: it hears of every pod removal, and of the removal
    // of its device handle (registered through the table that opened it).
    void Watch(CUsbNotifyClient& client, const DeviceAccessTable& table, HANDLE device);
    // Stops watching the link and unregisters its handle notice. With
    // `waitForCalls`, also waits until no call of the thread is inside the
    // link (never on the notify thread itself).
    void Unwatch(CUsbNotifyClient& client, bool waitForCalls);
    std::size_t WatchCount();

    // One device-change message, seen for one pod interface GUID.
    void OnDeviceChange(const GUID& guid, WPARAM event, const DEV_BROADCAST_HDR* data);

    // Whether the simulation setting names pods that cannot be listed, since
    // the library that serves them is missing (never for a table of its own).
    bool SimulationUnavailable() const;

    // Guards the lists, the boot count and the registrations; re-entrant.
    winsupport::CriticalSection& Lock() noexcept { return lock_; }
    // The table the pods are listed through; null: the one the simulation
    // setting selects.
    const DeviceAccessTable* DeviceTable() const
    {
        return environment_.table ? &environment_.table() : nullptr;
    }
    HWND Window();

private:
    static DWORD WINAPI ThreadMain(void* parameter);
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    // An open link, its device handle and the handle's removal notice.
    struct LinkWatch {
        CUsbNotifyClient* client = nullptr;
        HANDLE device = nullptr;
        deviceaccess::Notification notice;
        int calls = 0; // calls of the thread inside the client
    };
    using WatchList = std::vector<std::shared_ptr<LinkWatch>>;

    void Run();
    winsupport::UniqueWindow CreateNotifyWindow();
    // Registers the window for both pod GUIDs through the environment's
    // table, once for each table the simulation setting chooses (the earlier
    // ones stay registered: the setting may choose them again). True when
    // the table is new.
    bool RegisterInterfaceNotifications();
    // On the thread: takes the table the setting selects now, registers the
    // client windows through every table the thread uses, and tells each
    // window newly registered of the pods the table already has.
    void FollowSetting();
    // Arms the watch of the simulation setting; false when its key is missing.
    bool WatchSetting();
    void AnnouncePresentPods(const DeviceAccessTable& table, const std::vector<HWND>& windows);
    // The pod behind an interface path, among all interfaces of the GUID.
    bool FindPod(const GUID& guid, const char* path, UsbPodInstance& pod);
    // The watches to call, each held against Unwatch until `EndCalls`.
    WatchList BeginCalls(HANDLE device);
    void EndCalls(const WatchList& watches);
    void TellRemoved(const std::string& portName);
    void CloseRemovedHandle(HANDLE device);
    static void UnregisterQuietly(deviceaccess::Notification& notice) noexcept;

    std::vector<std::string>* portList_;
    UsbNotifyEnvironment environment_;
    winsupport::CriticalSection lock_;
    long bootCount_ = 0;
    double lastChange_ = 0.0;
    HWND window_ = nullptr;
    std::vector<const DeviceAccessTable*> noticeTables_;
    winsupport::UniqueKernelHandle settingChanged_; // on the thread only
    winsupport::UniqueRegKey settingKey_;           // on the thread only
    std::vector<deviceaccess::Notification> interfaceNotifications_;
    WatchList watches_;
    // Guards the call counts only; taken after lock_, never before it.
    std::mutex callsLock_;
    std::condition_variable callsEnded_;

    HMODULE library_ = nullptr; // the reference the running thread drops
    winsupport::UniqueKernelHandle thread_;
    DWORD threadId_ = 0;
    winsupport::UniqueKernelHandle ready_;
    // The running thread's own reference, handed over at start.
    std::shared_ptr<CUsbNotifyThread> running_;
};
