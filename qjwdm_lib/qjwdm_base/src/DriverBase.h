// The driver base: the build's configuration block, the driver-wide record,
// the device extension with its state words, the hook slots through which
// the device layer plugs in, and the base's services (forwarding, states,
// instance numbers, registry values, the idle wait, deferred work).
#pragma once

#include "KernelApi.h"

// A pool tag as it reads in memory.
constexpr ULONG PoolTagOf(const char (&text)[5])
{
    return static_cast<ULONG>(static_cast<unsigned char>(text[0])) |
           static_cast<ULONG>(static_cast<unsigned char>(text[1])) << 8 |
           static_cast<ULONG>(static_cast<unsigned char>(text[2])) << 16 |
           static_cast<ULONG>(static_cast<unsigned char>(text[3])) << 24;
}

using DEVICE_LAYER_INIT = NTSTATUS(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// One per driver build.
struct DRIVER_CONFIG {
    DEVICE_LAYER_INIT* DeviceLayerInit;
    UCHAR RegisterInterface;
    GUID DefaultInterfaceGuid;
    ULONG PoolTag;
    USHORT MajorVersion;
    USHORT MinorVersion;
    ULONG DerivedExtensionSize;
    UCHAR SystemPowerQuery;
    // 1: the older Windows line's build (no remove lock, lowest free
    // instance numbers, the interface disabled while stopping and flushing,
    // no time-out status of its own, one pool tag, failures of transfers
    // that do not start in the I/O control's own status).
    UCHAR OlderLine;
};

// The pool tag of the USBDI version record, and of every allocation of the
// older line's build but the serial number.
constexpr ULONG kWdmTag = PoolTagOf("Wdm ");

using DEVICE_HOOK = NTSTATUS(PDEVICE_OBJECT device);
using EVENT_HOOK = NTSTATUS(PDEVICE_OBJECT device, PIRP irp);
// Ends what a handle has pending before its cleanup goes on down.
using CLEANUP_HOOK = void(PDEVICE_OBJECT device, PFILE_OBJECT file);

// Slots the device layer fills at driver entry; an empty slot takes the
// base's default.
struct DISPATCH_HOOKS {
    DEVICE_HOOK* AddDevice;
    PDRIVER_DISPATCH Create;
    PDRIVER_DISPATCH Close;
    PDRIVER_DISPATCH Read;
    PDRIVER_DISPATCH Write;
    PDRIVER_DISPATCH DeviceControl;
    PDRIVER_UNLOAD Unload;
    PDRIVER_DISPATCH DefaultDispatch;
    PDRIVER_DISPATCH DefaultPnp;
    PDRIVER_DISPATCH DefaultPower;
    PDRIVER_DISPATCH SystemControl;
    DEVICE_HOOK* IdleTimeout;
    CLEANUP_HOOK* Cleanup;
};

constexpr ULONG kPnpEventHooks = 14;
constexpr ULONG kPowerEventHooks = 24;

// Points of Plug and Play processing where the device layer is called.
enum PNP_EVENT : ULONG {
    PnpEventStart = 0,
    PnpEventQueryStop = 1,
    PnpEventStop = 2,
    PnpEventCancelStop = 3,
    PnpEventQueryRemove = 4,
    PnpEventRemove = 5,
    PnpEventSurpriseRemoval = 6,
    PnpEventCancelRemove = 7,
    PnpEventQueryCapabilities = 8,
    PnpEventQueryRelations = 9,
};

constexpr ULONG kInstanceNumbers = 255;

// The driver-wide record: everything driver-wide that changes lives here,
// so that a driver loaded again starts afresh.
struct DRIVER_GLOBALS {
    ULONG Version;
    UNICODE_STRING RegistryPath;
    ULONG WdmLevel;
    ULONG PoolTag;
    // The tag the driver's allocations carry.
    ULONG AllocationTag;
    KSPIN_LOCK Lock;
    UCHAR UsedInstances[kInstanceNumbers];
    const DRIVER_CONFIG* Config;
    DISPATCH_HOOKS Hooks;
    EVENT_HOOK* PnpHooks[kPnpEventHooks];
    EVENT_HOOK* PowerHooks[kPowerEventHooks];
    // The device layer's driver-wide data (freed by its unload hook).
    PVOID DeviceLayerData;
    // Threads of deferred steps (below WDM level 2), waited for at unload.
    LIST_ENTRY DeferredThreads;
    KSPIN_LOCK DeferredThreadsLock;
};

enum DEVICE_PNP_STATE : ULONG {
    PnpStateNew = 1,
    PnpStateStopped,
    PnpStateStarted,
    PnpStateStopPending,
    PnpStateRemovePending,
    PnpStateSurpriseRemoved,
    PnpStateRemoved
};
enum DEVICE_IO_STATE : ULONG { IoStateHold = 1, IoStateAccept, IoStateReject };
enum DEVICE_POWER_TRANSITION : ULONG {
    PowerStatePowered = 1,
    PowerStateNotPowered,
    PowerStateTransition
};

using MINOR_HANDLER = NTSTATUS(PDEVICE_OBJECT device, PIRP irp);

constexpr ULONG kPnpMinors = 0x18;
constexpr ULONG kPowerMinors = 4;

// A request the device layer holds while the I/O state is hold.
struct HELD_REQUEST {
    LIST_ENTRY Links;
    PIRP Irp;
    void (*Accept)(HELD_REQUEST* entry);
    void (*Reject)(HELD_REQUEST* entry);
};

struct FDO_EXTENSION {
    ULONG Signature1;
    ULONG Signature2;
    UCHAR HookFlag;
    PDEVICE_OBJECT LowerDevice;
    PDEVICE_OBJECT PhysicalDevice;
    PDEVICE_OBJECT Self;
    DRIVER_GLOBALS* Globals;
    MINOR_HANDLER* PnpHandlers[kPnpMinors];
    MINOR_HANDLER* PowerHandlers[kPowerMinors];
    DEVICE_CAPABILITIES Capabilities;
    ULONG DevicePowerState;
    ULONG TargetDevicePowerState;
    ULONG PnpState;
    ULONG IoState;
    ULONG PowerTransitionState;
    ULONG SystemPowerPhase;
    ULONG PreviousPnpState;
    ULONG PreviousIoState;
    ULONG PreviousPowerTransitionState;
    KEVENT ThreadWakeEvent;
    KEVENT ThreadExitEvent;
    PVOID ThreadObject;
    KSPIN_LOCK WaitWakeLock;
    // The device's own wait-wake request while it may be cancelled; who
    // takes it out (interlocked) finishes with it.
    PIRP PendingWaitWake;
    // The request a canceller took out, and the hand-off between the
    // canceller and the request's completion: the second of the two to set
    // it finishes the request.
    PIRP CancellingWaitWake;
    LONG WaitWakeHandOff;
    // A wait-wake request of the device's own is out (from its arming to
    // its callback); the event is signalled while none is.
    UCHAR WaitWakeArmed;
    KEVENT WaitWakeEnded;
    // Bit 5 of the selected configuration's attributes: the device can
    // wake the system (each device's own).
    UCHAR RemoteWakeup;
    NTSTATUS SavedPowerStatus;
    LONG OpenHandles;
    UNICODE_STRING InterfaceName;
    GUID InterfaceGuid;
    LIST_ENTRY HeldRequests;
    KSPIN_LOCK HeldRequestsLock;
    // The outstanding-transfer count and the idle event change together
    // under this lock; the notification event is signalled exactly while
    // the count is 0.
    KSPIN_LOCK IdleLock;
    ULONG OutstandingTransfers;
    KEVENT IdleEvent;
    IO_REMOVE_LOCK RemoveLock;
    LIST_ENTRY Children;
    UNICODE_STRING SerialNumber;
    UCHAR InstanceNumber;
    // Whether the instance number is claimed in the table (and so released).
    UCHAR InstanceClaimed;
};

constexpr ULONG kSignature1 = PoolTagOf("QJX!");
constexpr ULONG kSignature2 = PoolTagOf("FDO!");

inline FDO_EXTENSION* ExtensionOf(PDEVICE_OBJECT device)
{
    return static_cast<FDO_EXTENSION*>(device->DeviceExtension);
}

// The device layer's part of the extension, right behind the base's.
template <typename T> T* DerivedPartOf(PDEVICE_OBJECT device)
{
    return reinterpret_cast<T*>(ExtensionOf(device) + 1);
}

// The record of the loaded driver, null before entry and after unload.
DRIVER_GLOBALS* DriverGlobals();

// The tag of the driver's allocations.
inline ULONG AllocationTag()
{
    return DriverGlobals()->AllocationTag;
}

inline bool OlderLine(const FDO_EXTENSION* extension)
{
    return extension->Globals->Config->OlderLine != 0;
}

// The first entry of an interlocked list, taken off it; null when the list
// is empty. Wine's kernel answers the head itself for an empty list where the
// platform answers null: both mean empty here.
inline PLIST_ENTRY PopListHead(PLIST_ENTRY head, PKSPIN_LOCK lock)
{
    PLIST_ENTRY link = ExInterlockedRemoveHeadList(head, lock);
    return link == head ? nullptr : link;
}

// The remove lock guards power requests and removal from WDM 1.10 on, on
// the NT line's build.
inline bool UsesRemoveLock(const FDO_EXTENSION* extension)
{
    return extension->Globals->WdmLevel >= 4 && !OlderLine(extension);
}

NTSTATUS QjwdmDriverEntry(const DRIVER_CONFIG& config, PDRIVER_OBJECT driver,
                          PUNICODE_STRING registryPath);
void DriverUnload(PDRIVER_OBJECT driver);
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice);

NTSTATUS ForwardRequest(PDEVICE_OBJECT device, PIRP irp, BOOLEAN wait);
NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);

void SetDeviceStates(PDEVICE_OBJECT device, ULONG pnpState, ULONG ioState,
                     ULONG powerTransitionState);
void RestorePnpState(PDEVICE_OBJECT device);

UCHAR ClaimInstanceNumber(PDEVICE_OBJECT device, ULONG number);
UCHAR ClaimFreeInstanceNumber(PDEVICE_OBJECT device);
void ReleaseInstanceNumber(PDEVICE_OBJECT device, ULONG number);

NTSTATUS QueryRegistryString(PDEVICE_OBJECT device, PCWSTR subkey, ULONG valueType,
                             PCWSTR valueName, PUNICODE_STRING destination);

// The outstanding-transfer count: a transfer counts from its start to its end.
void CountTransferStart(PDEVICE_OBJECT device);
void CountTransferEnd(PDEVICE_OBJECT device);
ULONG OutstandingTransfers(PDEVICE_OBJECT device);
NTSTATUS WaitForIdle(PDEVICE_OBJECT device);

void DrainHeldRequests(PDEVICE_OBJECT device);
void QueueDrain(PDEVICE_OBJECT device);

// A step run once the device is idle; the record is pool memory that the
// base frees after the step.
struct IDLE_WORK {
    PDEVICE_OBJECT Device;
    void (*Callback)(PDEVICE_OBJECT device, PVOID context);
    PVOID Context;
    PIO_WORKITEM WorkItem;
};
NTSTATUS QueueIdleWork(PDEVICE_OBJECT device, IDLE_WORK* record);
// Waits until every deferred step's thread has ended (at unload).
void WaitForDeferredThreads(DRIVER_GLOBALS* globals);
NTSTATUS StartSystemThread(PDEVICE_OBJECT device, PKSTART_ROUTINE routine, PVOID context,
                           PVOID* threadObject);

// The base's file routines: a file by object-manager path, opened for
// synchronous reading with a kernel handle (the write mode is not used).
NTSTATUS OpenKernelFile(PUNICODE_STRING path, BOOLEAN write, PHANDLE file);
// The low 32 bits of its end of file; 0 when that cannot be had.
ULONG KernelFileSize(HANDLE file);
// length bytes from the start; read gets the count.
NTSTATUS ReadKernelFile(HANDLE file, PVOID buffer, ULONG length, PULONG read);
void CloseKernelFile(HANDLE file);

NTSTATUS CallPnpEventHook(PDEVICE_OBJECT device, PIRP irp, ULONG index);
NTSTATUS CallPowerEventHook(PDEVICE_OBJECT device, PIRP irp, ULONG index);

// Plug and Play and power dispatch, by minor code.
NTSTATUS PnpDispatch(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS PowerDispatch(PDEVICE_OBJECT device, PIRP irp);
void InitializePnpHandlers(FDO_EXTENSION* extension);
void InitializePowerHandlers(FDO_EXTENSION* extension);
// The end of a device object: its instance number, strings, interface link,
// attachment and the object itself.
void DeleteFunctionDevice(PDEVICE_OBJECT device);

// The per-device system thread of WDM levels below 4: started at start when
// wait-wake was armed; stopping and flushing wakes it, and it ends once the
// device is surprise-removed or removed.
NTSTATUS StartDeviceThread(PDEVICE_OBJECT device);
void WakeDeviceThread(PDEVICE_OBJECT device);
// Waits for the thread's end and drops its object (before the device goes).
void EndDeviceThread(PDEVICE_OBJECT device);

// Power: what a driver's own device power request serves.
struct POWER_CONTEXT {
    PDEVICE_OBJECT Device;
    PIRP SystemRequest;
    PIRP IoctlRequest;
};
// A context in pool memory, or null.
POWER_CONTEXT* NewPowerContext(PDEVICE_OBJECT device, PIRP systemRequest, PIRP ioctlRequest);
// Asks the power manager for a device set-power request; the callback
// completes what the context names and frees it. A failure to ask leaves
// the context with the caller.
NTSTATUS RequestDevicePower(PDEVICE_OBJECT device, ULONG state, POWER_CONTEXT* context);
NTSTATUS ArmWaitWake(PDEVICE_OBJECT device);
NTSTATUS CancelWaitWake(PDEVICE_OBJECT device);
// Ends a system power transition that changes nothing more: the I/O state
// back to accept when the device is started and in D0.
void EndPowerTransition(PDEVICE_OBJECT device);
