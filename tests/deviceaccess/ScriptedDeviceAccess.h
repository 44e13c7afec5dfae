// A device-access table for tests: scripted USB devices that answer the USB
// driver's I/O controls with exact Win32 semantics (completed at once: TRUE
// with the event set; pending: FALSE with ERROR_IO_PENDING, completed later;
// failed at once: FALSE with the error and no completion), a record of every
// call, knobs for failing calls, and a log of protocol violations (a request
// asked about that failed at once, an I/O control without an OVERLAPPED,
// a request left pending).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "UsbDriverInterface.h"
#include "deviceaccess/DeviceAccessTable.h"

namespace scripted {

// NT and USBD status values the scripted driver writes.
namespace status {
constexpr std::uint32_t Success = 0;
constexpr std::uint32_t Pending = 0x103;
constexpr std::uint32_t Unsuccessful = 0xC0000001;
constexpr std::uint32_t InvalidParameter = 0xC000000D;
constexpr std::uint32_t Cancelled = 0xC0000120;
constexpr std::uint32_t InvalidDeviceState = 0xC0000184;
constexpr std::uint32_t UsbdStall = 0xC0000004;
constexpr std::uint32_t UsbdCanceled = 0xC0010000;
} // namespace status

enum class How {
    AtOnce,     // the driver completes the request before it returns
    Pend,       // it pends: completed after `delayMs`, or by an abort or unplug
    FailAtOnce, // the driver fails it at once with `error`
};

// How a device answers one transfer (control or pipe).
struct TransferAnswer {
    How how = How::AtOnce;
    DWORD error = ERROR_GEN_FAILURE;    // FailAtOnce
    DWORD delayMs = INFINITE;           // Pend: INFINITE waits for an abort or unplug
    std::vector<std::uint8_t> data;     // IN data
    std::optional<std::uint32_t> count; // bytes moved; default IN data size, OUT length
    std::uint32_t ntStatus = status::Success;
    std::uint32_t usbdStatus = status::Success;
    std::optional<DWORD> information; // bytes returned; default 38 + count

    static TransferAnswer Stall();
    static TransferAnswer In(std::vector<std::uint8_t> bytes);
    static TransferAnswer Silent(); // pends until aborted
    static TransferAnswer Failing(DWORD error);
};

// One I/O control as the device saw it.
struct IoCall {
    int device = -1;
    DWORD code = 0;
    std::vector<std::uint8_t> input;
    DWORD outputSize = 0;
    bool overlapped = false;
    How answered = How::AtOnce;

    // The transfer header of a control or pipe transfer.
    UsbTransferHeader Header() const;
    // The data after the header.
    std::vector<std::uint8_t> Data() const;
};

// A scripted device: its interface, descriptors and driver answers, and
// hooks for the transfers it serves.
struct Device {
    GUID guid{};
    std::string serial = "SCRIPT";
    std::uint16_t productId = 0xF105;
    std::vector<std::uint8_t> deviceDescriptor;
    std::vector<std::vector<std::uint8_t>> configurations;
    std::vector<std::uint8_t> languages{4, 3, 0x09, 0x04};
    std::map<std::uint8_t, std::vector<std::uint8_t>> strings; // string descriptors by index
    std::uint8_t instanceNumber = 1;
    std::string location = "Port_#0001.Hub_#0001";
    std::string friendlyName = "Scripted pod";
    std::uint32_t driverVersion = 0x01040380;
    std::uint32_t usbdiVersion = 0x00000600;
    std::optional<std::uint8_t> alternateSetting = 0; // none: the request fails
    bool present = true;
    bool removed = false; // unplugged: every request fails at once

    // Vendor and class requests (descriptors are answered from above).
    std::function<TransferAnswer(const UsbTransferHeader& setup, std::span<const std::uint8_t> out)>
        control;
    // Pipe transfers: the endpoint address, OUT data or the IN length.
    std::function<TransferAnswer(std::uint8_t endpoint, std::span<const std::uint8_t> out,
                                 std::uint32_t length)>
        pipe;
    // Sees every I/O control first; an answer given here is final.
    std::function<std::optional<TransferAnswer>(const IoCall& call)> intercept;
};

// Builders for descriptors.
namespace descriptors {
std::vector<std::uint8_t> DeviceDescriptor(std::uint16_t vendor, std::uint16_t product,
                                           std::uint8_t configurations = 1,
                                           std::uint8_t maxPacket0 = 64);
std::vector<std::uint8_t> String(const std::wstring& text);
std::vector<std::uint8_t> Endpoint(std::uint8_t address, std::uint8_t attributes = 2,
                                   std::uint16_t maxPacket = 64);
std::vector<std::uint8_t> Interface(std::uint8_t number, std::uint8_t alternate,
                                    std::uint8_t endpoints);
// A configuration descriptor around `body`, wTotalLength = 9 + its size.
std::vector<std::uint8_t> Configuration(const std::vector<std::uint8_t>& body,
                                        std::uint8_t interfaces = 1);
std::vector<std::uint8_t> Concat(std::initializer_list<std::vector<std::uint8_t>> parts);
} // namespace descriptors

class ScriptedDeviceAccess {
public:
    ScriptedDeviceAccess();
    ScriptedDeviceAccess(const ScriptedDeviceAccess&) = delete;
    ScriptedDeviceAccess& operator=(const ScriptedDeviceAccess&) = delete;
    // Waits for its timers; what still pends is left alone.
    ~ScriptedDeviceAccess();

    const DeviceAccessTable& Table() const noexcept { return table_; }

    // Adds a device; its index in the order of adding.
    int Add(Device device);
    Device& At(int index);
    // The device is gone: its pending requests complete as the driver's
    // removal aborts them, later ones fail at once, enumeration skips it
    // (it stays among the interfaces that are not present). Windows
    // registered for its GUID or for a handle to it get the removal notices,
    // sent outside the table's lock.
    void Unplug(int index);
    // Unplugs from another thread after a delay.
    void UnplugAfter(int index, DWORD delayMs);
    // Adds a device, or brings an unplugged one back, with the arrival
    // notice to the windows registered for its GUID; its index.
    int Plug(Device device);
    void Replug(int index);

    // Knobs.
    bool listFails = false;               // the interface list cannot be made
    std::optional<DWORD> entriesFailFrom; // GetInterface fails from this index on
    std::set<DWORD> failingEntries;       // GetInterface fails at these indexes
    DWORD entryError = ERROR_GEN_FAILURE;
    bool openFails = false;
    bool closeFails = false;
    bool unregisterFails = false;
    // The last error a call that succeeds leaves behind: Win32 does not
    // clear it on success, so it may hold anything an earlier call set.
    std::optional<DWORD> lastErrorOnSuccess;

    std::vector<IoCall> Calls() const;
    std::vector<IoCall> CallsOf(DWORD code) const;
    void ClearCalls();
    // Protocol violations seen; empty on a correct client.
    std::vector<std::string> Violations() const;
    int OpenHandles() const;
    int Registrations() const;
    // Requests still pending right now.
    int PendingRequests() const;

private:
    struct Pending {
        int device;
        DWORD code;
        std::uint8_t endpoint;
        OVERLAPPED* overlapped;
        std::uint8_t* output;
        DWORD outputSize;
        std::vector<std::uint8_t> input;
    };
    struct Completion {
        std::uint32_t status;
        std::vector<std::uint8_t> output;
        DWORD information;
    };

    static ScriptedDeviceAccess& Of(void* context);
    static void* OpenList(void* context, const GUID* guid, BOOL presentOnly);
    static BOOL GetInterface(void* context, void* list, const GUID* guid, DWORD index,
                             DeviceInterfaceEntry* entry);
    static void CloseList(void* context, void* list);
    static HANDLE OpenDevice(void* context, const char* path, DWORD, DWORD, DWORD flags);
    static BOOL CloseDevice(void* context, HANDLE device);
    static BOOL IoControl(void* context, HANDLE device, DWORD code, void* in, DWORD inSize,
                          void* out, DWORD outSize, DWORD* returned, OVERLAPPED* overlapped);
    static BOOL OverlappedResult(void* context, HANDLE device, OVERLAPPED* overlapped,
                                 DWORD* transferred, BOOL wait);
    static BOOL ReadFileCall(void* context, HANDLE, void*, DWORD, DWORD*, OVERLAPPED*);
    static BOOL WriteFileCall(void* context, HANDLE, const void*, DWORD, DWORD*, OVERLAPPED*);
    static HDEVNOTIFY Register(void* context, HANDLE recipient, void* filter, DWORD flags);
    static BOOL Unregister(void* context, HDEVNOTIFY notification);

    std::string PathOf(int index) const;
    // The scripted driver's answer to one I/O control (under the lock).
    TransferAnswer Answer(const IoCall& call, Device& device, Completion& completion);
    TransferAnswer TransferRequest(const IoCall& call, Device& device, Completion& completion);
    TransferAnswer Descriptor(const UsbTransferHeader& setup, Device& device);
    // Completes a pending request (under the lock).
    void Complete(const Pending& pending, const Completion& completion);
    void CompleteLater(std::shared_ptr<Pending> pending, Completion completion, DWORD delayMs);
    // Aborted requests come back with the cancelled status words.
    void AbortPending(int device, std::optional<std::uint8_t> endpoint);
    // The driver's answer to a transfer: the header with its status words and
    // count, IN data after it.
    static Completion TransferCompletion(DWORD code, const std::vector<std::uint8_t>& input,
                                         const TransferAnswer& answer);

    DeviceAccessTable table_;
    mutable std::recursive_mutex lock_;
    std::vector<Device> devices_;
    std::map<HANDLE, int> handles_;
    std::vector<std::unique_ptr<std::vector<int>>> lists_;
    // A window registered for a GUID's interfaces or for a handle.
    struct Registration {
        HWND window = nullptr;
        DWORD type = 0;
        GUID guid{};
        HANDLE handle = nullptr;
    };
    // One notice to send: to whom, which event, and the broadcast record.
    struct Notice {
        HWND window;
        WPARAM event;
        std::vector<DWORD> record;
    };
    std::vector<Notice> NoticesFor(int index, WPARAM event) const;
    static void Send(const std::vector<Notice>& notices);

    std::map<HDEVNOTIFY, Registration> registrations_;
    std::vector<std::shared_ptr<Pending>> pending_;
    // OVERLAPPEDs whose last request failed at once: never to be asked about.
    std::vector<OVERLAPPED*> failedAtOnce_;
    std::vector<IoCall> calls_;
    std::vector<std::string> violations_;
    std::vector<std::thread> timers_;
    std::uintptr_t nextHandle_ = 0x5C000;
};

} // namespace scripted
