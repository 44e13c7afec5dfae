// The pod link's side of the device-access table: which table a process uses,
// and owning wrappers for what a table hands out (interface lists, device
// handles, notifications), each closed through the table that made it.
//
// Selection: the simulation setting, registry key
// HKEY_CURRENT_USER\Software\Varnhet\Zelm Simulation, string value USB_PODS.
// Missing or empty (the default): Win32. Otherwise the table comes from the
// simulation library ZelmUsbSim.dll in the folder of the module that holds
// this code (Tarnwick.dll, or a test program), through its export
// GetDeviceAccessTable; the library is loaded only then and, once loaded,
// stays for the process (and keeps following the setting, pods leaving as
// they are no longer named). Without a usable library every enumeration
// fails with ERROR_MOD_NOT_FOUND, so no real device is touched while the
// simulation is asked for.
#pragma once

#include <string>
#include <utility>

#include <windows.h>

#include "deviceaccess/DeviceAccessTable.h"
#include "winsupport/UniqueHandle.h"

namespace deviceaccess {

inline constexpr char kSimulationKey[] = "Software\\Varnhet\\Zelm Simulation";
inline constexpr char kUsbPodsValue[] = "USB_PODS";
inline constexpr char kSimulationLibrary[] = "ZelmUsbSim.dll";

// The table of Win32 itself.
const DeviceAccessTable& Win32Table() noexcept;
// The table the simulation setting selects at this moment (read afresh).
const DeviceAccessTable& SelectedTable();
// Whether the setting asks for the simulation.
bool SimulationSelected();
// The simulation library's table, loaded now when it is not yet; null when
// the library cannot serve (said once on the debugger output).
const DeviceAccessTable* SimulationTable();
// The simulation library's table when it has been loaded, else null.
const DeviceAccessTable* LoadedSimulationTable();
// Whether the setting names pods while the library that serves them is
// missing or unusable, so that no USB pod can be listed.
bool SimulationUnavailable();

// What an overlapped request did at submission, as its call answered.
enum class IoState {
    Completed, // TRUE: done, the event is set
    Pending,   // FALSE with ERROR_IO_PENDING: the event is set when it is done
    Failed,    // FALSE with any other error: it never completes
};

struct IoOutcome {
    IoState state = IoState::Failed;
    DWORD error = ERROR_SUCCESS; // the last error the call left; 0 when completed
};

// An OVERLAPPED with its own manual-reset event. It must stay in place while
// its request may still complete.
class OverlappedRequest {
public:
    OverlappedRequest();
    OverlappedRequest(const OverlappedRequest&) = delete;
    OverlappedRequest& operator=(const OverlappedRequest&) = delete;

    explicit operator bool() const noexcept { return static_cast<bool>(event_); }
    OVERLAPPED* get() noexcept { return &overlapped_; }
    HANDLE Event() const noexcept { return event_.Get(); }

private:
    winsupport::UniqueKernelHandle event_;
    OVERLAPPED overlapped_{};
};

// The device interfaces of a GUID, as one table lists them.
class InterfaceList {
public:
    InterfaceList(const DeviceAccessTable& table, const GUID& guid, bool presentOnly);
    InterfaceList(const InterfaceList&) = delete;
    InterfaceList& operator=(const InterfaceList&) = delete;
    ~InterfaceList();

    // False when the list could not be made; Error() tells why.
    explicit operator bool() const noexcept { return list_ != nullptr; }
    DWORD Error() const noexcept { return error_; }
    // Entry `index`; false with `error` ERROR_NO_MORE_ITEMS past the end.
    bool Get(DWORD index, DeviceInterfaceEntry& entry, DWORD& error) const;

private:
    const DeviceAccessTable& table_;
    GUID guid_;
    void* list_ = nullptr;
    DWORD error_ = ERROR_SUCCESS;
};

// An open device handle and the table it belongs to.
class Device {
public:
    Device() noexcept = default;
    Device(Device&& other) noexcept;
    Device& operator=(Device&& other) noexcept;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    ~Device();

    // Opens for reading and writing, shared, for overlapped I/O. A closed
    // Device and `error` set when it fails.
    static Device Open(const DeviceAccessTable& table, const char* path, DWORD& error);

    bool IsOpen() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE Handle() const noexcept { return handle_; }
    const DeviceAccessTable* Table() const noexcept { return table_; }

    // Issues an overlapped I/O control; `buffer` serves as input and output
    // and must live until the request is done.
    IoOutcome IoControl(DWORD code, void* buffer, DWORD inSize, DWORD outSize,
                        OVERLAPPED& overlapped) const noexcept;
    // The result of a request that completed or pended (never of one that
    // failed at once). False with `error` when it failed.
    bool OverlappedResult(OVERLAPPED& overlapped, DWORD& transferred, bool wait,
                          DWORD& error) const noexcept;
    // One I/O control with its own event and OVERLAPPED, waited for until it
    // is done: true with the bytes returned, or false with `error`.
    bool IoControlAndWait(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                          DWORD& returned, DWORD& error) const noexcept;

    // Registers a window for this handle's removal notices (null on failure).
    HDEVNOTIFY RegisterHandleNotification(HWND window) const noexcept;

    // Closes the handle; the device is closed afterwards either way. False
    // with `error` when the table's close failed.
    bool Close(DWORD& error) noexcept;

private:
    const DeviceAccessTable* table_ = nullptr;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// A device notification registered through a table.
class Notification {
public:
    Notification() noexcept = default;
    Notification(const DeviceAccessTable& table, HDEVNOTIFY handle) noexcept
        : table_(&table), handle_(handle)
    {
    }
    Notification(Notification&& other) noexcept;
    Notification& operator=(Notification&& other) noexcept;
    Notification(const Notification&) = delete;
    Notification& operator=(const Notification&) = delete;
    ~Notification();

    explicit operator bool() const noexcept { return handle_ != nullptr; }
    // Gives up the handle without unregistering it.
    HDEVNOTIFY Detach() noexcept { return std::exchange(handle_, nullptr); }
    // Unregisters what exists (nothing registered is no failure); false with
    // `error` when the table's unregistration failed. Gone either way.
    bool Unregister(DWORD& error) noexcept;

private:
    const DeviceAccessTable* table_ = nullptr;
    HDEVNOTIFY handle_ = nullptr;
};

// Registers a window for arrival and removal notices of a GUID's interfaces.
Notification RegisterInterfaceNotification(const DeviceAccessTable& table, HWND window,
                                           const GUID& guid);
// Registers a window for the removal notices of a handle the table opened.
Notification RegisterHandleNotification(const DeviceAccessTable& table, HWND window, HANDLE device);

} // namespace deviceaccess
