// Kernel host: requests (IRPs) and their stack locations, device and driver
// objects, and the I/O manager's calls. The host checks the request rules:
// one completion, STATUS_PENDING only when marked, no touch after completion,
// reuse only after IoReuseIrp, a free stack location for every call.
#pragma once

#include "kernelhost/PnpTypes.h"
#include "kernelhost/Sync.h"

// Lays out I/O requests and the device and driver objects they travel between, with inline helpers
// that prepare a request for the next driver. A request carries a run of stack locations, used
// from the highest address down, one per driver. CurrentLocation and the CurrentStackLocation
// pointer describe the same position and must move together. A driver either copies its location
// to the next one and may set a completion routine there, or skips its own, and then calls
// IoCallDriver. Completion travels back up through the same locations.
struct IRP;
using PIRP = IRP*;
struct DEVICE_OBJECT;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
struct DRIVER_OBJECT;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
struct FILE_OBJECT;
using PFILE_OBJECT = FILE_OBJECT*;
struct MDL;
using PMDL = MDL*;

struct IO_STATUS_BLOCK {
    union {
        // Shares storage with Pointer, so in a 64-bit build writing Status leaves the upper half
        // of Pointer as it was.
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

using DRIVER_DISPATCH = NTSTATUS(PDEVICE_OBJECT device, PIRP irp);
using PDRIVER_DISPATCH = DRIVER_DISPATCH*;
using DRIVER_ADD_DEVICE = NTSTATUS(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice);
using PDRIVER_ADD_DEVICE = DRIVER_ADD_DEVICE*;
using DRIVER_UNLOAD = void(PDRIVER_OBJECT driver);
using PDRIVER_UNLOAD = DRIVER_UNLOAD*;
using DRIVER_INITIALIZE = NTSTATUS(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
using PDRIVER_INITIALIZE = DRIVER_INITIALIZE*;
using IO_COMPLETION_ROUTINE = NTSTATUS(PDEVICE_OBJECT device, PIRP irp, PVOID context);
using PIO_COMPLETION_ROUTINE = IO_COMPLETION_ROUTINE*;
using DRIVER_CANCEL = void(PDEVICE_OBJECT device, PIRP irp);
using PDRIVER_CANCEL = DRIVER_CANCEL*;

// Major function codes.
#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_PNP 0x1b
// Equals the highest major code, so the dispatch table in DRIVER_OBJECT has 0x1b + 1 = 28 entries.
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

// I/O-control codes.
#define CTL_CODE(deviceType, function, method, access)                                             \
    (((deviceType) << 16) | ((access) << 14) | ((function) << 2) | (method))
// The method fills the two lowest bits of a control code. For example, CTL_CODE(0x22, 0x800,
// METHOD_BUFFERED, FILE_ANY_ACCESS) is 0x220000 | 0x2000 = 0x222000, and FILE_READ_ACCESS would
// add 0x4000.
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 1
#define FILE_WRITE_ACCESS 2
#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_BUS_EXTENDER 0x0000002a
#define FILE_DEVICE_USB FILE_DEVICE_UNKNOWN

// Stack-location control bits.
#define SL_PENDING_RETURNED 0x01
// The three invoke bits are independent and can be combined; all of them together give 0xe0.
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    // The members overlay one another, so the major and minor codes decide which one may be read.
    union {
        struct {
            PVOID SecurityContext;
            ULONG Options;
            USHORT FileAttributes;
            USHORT ShareAccess;
            ULONG EaLength;
        } Create;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            DEVICE_RELATION_TYPE Type;
        } QueryDeviceRelations;
        struct {
            PDEVICE_CAPABILITIES Capabilities;
        } DeviceCapabilities;
        struct {
            SYSTEM_POWER_STATE PowerState;
        } WaitWake;
        struct {
            ULONG SystemContext;
            POWER_STATE_TYPE Type;
            POWER_STATE State;
            POWER_ACTION ShutdownType;
        } Power;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    // Field order matters here: IoCopyCurrentIrpStackLocationToNext copies everything before this
    // field and nothing from it on.
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;

struct IRP {
    CSHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    union {
        IRP* MasterIrp;
        LONG IrpCount;
        // For METHOD_BUFFERED requests one buffer holds both input and output, so the input must
        // be read before output is written over it.
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    CHAR StackCount;
    CHAR CurrentLocation;
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    CCHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    // The driver and a canceller may race for this pointer, so change it through
    // IoSetCancelRoutine, which swaps it atomically.
    volatile PDRIVER_CANCEL CancelRoutine;
    PVOID UserBuffer;
    union {
        struct {
            union {
                struct {
                    PVOID DriverContext[4];
                };
            };
            PVOID Thread;
            PCHAR AuxiliaryBuffer;
            struct {
                LIST_ENTRY ListEntry;
                union {
                    // Must step together with CurrentLocation, as the helpers below do.
                    IO_STACK_LOCATION* CurrentStackLocation;
                    ULONG PacketType;
                };
            };
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
    } Tail;
};

// An open file: the name below the device it was opened on, and the two
// words its driver keeps per handle.
struct FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVOID FsContext;
    PVOID FsContext2;
    UNICODE_STRING FileName;
};

struct DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    PDRIVER_OBJECT DriverObject;
    // Links the devices of one driver, whereas AttachedDevice leads up the device stack.
    PDEVICE_OBJECT NextDevice;
    PDEVICE_OBJECT AttachedDevice;
    PIRP CurrentIrp;
    ULONG Flags;
    ULONG Characteristics;
    PVOID DeviceExtension;
    ULONG DeviceType;
    // The number of stack locations a request needs when sent to this device, and so the least to
    // pass to IoAllocateIrp for it.
    CCHAR StackSize;
    ULONG AlignmentRequirement;
};

// Device-object flags and characteristics.
#define DO_BUFFERED_IO 0x00000004
#define DO_DIRECT_IO 0x00000010
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_POWER_PAGABLE 0x00002000
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080

struct DRIVER_EXTENSION {
    PDRIVER_OBJECT DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
};
using PDRIVER_EXTENSION = DRIVER_EXTENSION*;

struct DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PVOID FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PVOID DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    // Indexed directly by major function code, from IRP_MJ_CREATE to IRP_MJ_PNP.
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

// Stack-location helpers, inline as on the platform.
inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp)
{
    return irp->Tail.Overlay.CurrentStackLocation;
}

inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp)
{
    // No bounds check is made: in the last location this points below the request's locations.
    return irp->Tail.Overlay.CurrentStackLocation - 1;
}

inline void IoSkipCurrentIrpStackLocation(PIRP irp)
{
    // Undoes in advance the step down that IoCallDriver makes, so the next driver sees this same
    // location: from 3 up to 4, then back to 3. Setting a completion routine after a skip would
    // overwrite the one stored for the driver above.
    irp->CurrentLocation++;
    irp->Tail.Overlay.CurrentStackLocation++;
}

inline void IoSetNextIrpStackLocation(PIRP irp)
{
    // Moves one location down, for example from 3 to 2. A sender can use it on a request it
    // allocated to gain a location of its own.
    irp->CurrentLocation--;
    irp->Tail.Overlay.CurrentStackLocation--;
}

inline void IoCopyCurrentIrpStackLocationToNext(PIRP irp)
{
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    // Stops before CompletionRoutine and Context, so the routine of the driver above is not
    // carried down and run a second time.
    std::memcpy(next, current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    // Control lies in the copied range; without this reset the pending mark and invoke bits would
    // pass to the next driver's location.
    next->Control = 0;
}

inline void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                                   BOOLEAN onSuccess, BOOLEAN onError, BOOLEAN onCancel)
{
    // The routine is stored in the next driver's location, not the caller's, so that location must
    // be prepared first.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    // Drops earlier bits before the chosen ones are added. Success and error without cancel give
    // 0x40 | 0x80 = 0xc0. A copy made after this call would clear them again, so copy first.
    next->Control = 0;
    if (onSuccess) {
        next->Control |= SL_INVOKE_ON_SUCCESS;
    }
    if (onError) {
        next->Control |= SL_INVOKE_ON_ERROR;
    }
    if (onCancel) {
        next->Control |= SL_INVOKE_ON_CANCEL;
    }
}

inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine)
{
    // Returns the previous routine. When a driver clears the routine and gets null back though it
    // had set one, cancellation has already taken it, and the cancel routine will finish the
    // request.
    return (PDRIVER_CANCEL)InterlockedExchangePointer((PVOID volatile*)&irp->CancelRoutine,
                                                      (PVOID)routine);
}

// The host records each mark, so that it can check what the dispatch returns.
void IoMarkIrpPending(PIRP irp, std::source_location place = std::source_location::current());

// The caller gives up the request here and may not touch it afterwards unless its completion
// routine keeps it.
NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp,
                      std::source_location place = std::source_location::current());
void IoCompleteRequest(PIRP irp, CCHAR priorityBoost,
                       std::source_location place = std::source_location::current());

PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota,
                   std::source_location place = std::source_location::current());
void IoFreeIrp(PIRP irp, std::source_location place = std::source_location::current());
void IoReuseIrp(PIRP irp, NTSTATUS status,
                std::source_location place = std::source_location::current());
// TRUE means a cancel routine was found and called, not that the request has completed.
BOOLEAN IoCancelIrp(PIRP irp, std::source_location place = std::source_location::current());
PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT device, PVOID inputBuffer,
                                   ULONG inputBufferLength, PVOID outputBuffer,
                                   ULONG outputBufferLength, BOOLEAN internalDeviceIoControl,
                                   PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock,
                                   std::source_location place = std::source_location::current());

// A cancel routine is entered with this lock held and must release it with the request's
// CancelIrql.
void IoAcquireCancelSpinLock(PKIRQL irql,
                             std::source_location place = std::source_location::current());
void IoReleaseCancelSpinLock(KIRQL irql,
                             std::source_location place = std::source_location::current());

// Device objects and the device stack.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING name,
                        ULONG deviceType, ULONG characteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* device,
                        std::source_location place = std::source_location::current());
void IoDeleteDevice(PDEVICE_OBJECT device,
                    std::source_location place = std::source_location::current());
// Returns the device that source now sits directly on, which may be higher than target if others
// were attached already. Requests are passed down to that one. Null means the attach failed.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target);
// Takes the lower device, the one the attach returned, not the caller's own.
void IoDetachDevice(PDEVICE_OBJECT target,
                    std::source_location place = std::source_location::current());
