// Kernel host: what a function driver asks of Plug and Play and power about
// its device: WDM versions, device properties, device interfaces, the
// capabilities record, power states and the remove lock.
#pragma once

#include "kernelhost/Irp.h"

BOOLEAN IoIsWdmVersionAvailable(UCHAR major, UCHAR minor);

// Plug and Play and power minor codes.
#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS 0x07
#define IRP_MN_QUERY_CAPABILITIES 0x09
#define IRP_MN_SURPRISE_REMOVAL 0x17
#define IRP_MN_WAIT_WAKE 0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

enum DEVICE_REGISTRY_PROPERTY {
    DevicePropertyDeviceDescription = 0,
    DevicePropertyHardwareID = 1,
    DevicePropertyFriendlyName = 9,
    DevicePropertyLocationInformation = 10,
    DevicePropertyAddress = 16,
};

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT physicalDevice, DEVICE_REGISTRY_PROPERTY property,
                             ULONG bufferLength, PVOID buffer, PULONG resultLength,
                             std::source_location place = std::source_location::current());

// The symbolic-link name is allocated for the caller, who frees it with
// RtlFreeUnicodeString.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDevice, const GUID* interfaceClass,
                                   PUNICODE_STRING referenceString,
                                   PUNICODE_STRING symbolicLinkName,
                                   std::source_location place = std::source_location::current());
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable,
                                   std::source_location place = std::source_location::current());

POWER_STATE PoSetPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state);
// Every driver calls it once for each set or query power request, while the
// request's current stack location is its own; the power manager sends the
// device's next such request only then.
void PoStartNextPowerIrp(PIRP irp, std::source_location place = std::source_location::current());
// Power requests go down the stack only through this call.
NTSTATUS PoCallDriver(PDEVICE_OBJECT device, PIRP irp,
                      std::source_location place = std::source_location::current());

// Called once the power request that PoRequestPowerIrp made has come back;
// the power manager frees the request afterwards.
using REQUEST_POWER_COMPLETE = void(PDEVICE_OBJECT device, UCHAR minorFunction,
                                    POWER_STATE powerState, PVOID context,
                                    PIO_STATUS_BLOCK ioStatus);
using PREQUEST_POWER_COMPLETE = REQUEST_POWER_COMPLETE*;

// A set, query or wait-wake request for the stack of the physical device,
// sent from the top of the stack; *irp (when given) names it before it is
// sent. STATUS_PENDING when it was sent.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT physicalDevice, UCHAR minorFunction,
                           POWER_STATE powerState, PREQUEST_POWER_COMPLETE completion,
                           PVOID context, PIRP* irp,
                           std::source_location place = std::source_location::current());

// The remove lock: a count of references and the event that the final
// release-and-wait waits on.
struct IO_REMOVE_LOCK {
    BOOLEAN Removed;
    BOOLEAN Reserved[3];
    LONG IoCount;
    KEVENT RemoveEvent;
    ULONG Tag;
    ULONG MaxLockedMinutes;
    ULONG HighWatermark;
};
using PIO_REMOVE_LOCK = IO_REMOVE_LOCK*;

void IoInitializeRemoveLockEx(PIO_REMOVE_LOCK lock, ULONG tag, ULONG maxLockedMinutes,
                              ULONG highWatermark, ULONG lockSize,
                              std::source_location place = std::source_location::current());
NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK lock, PVOID tag, PCSTR file, ULONG line,
                               ULONG lockSize,
                               std::source_location place = std::source_location::current());
void IoReleaseRemoveLockEx(PIO_REMOVE_LOCK lock, PVOID tag, ULONG lockSize,
                           std::source_location place = std::source_location::current());
void IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK lock, PVOID tag, ULONG lockSize,
                                  std::source_location place = std::source_location::current());
#define IoInitializeRemoveLock(lock, tag, minutes, highWatermark)                                  \
    IoInitializeRemoveLockEx((lock), (tag), (minutes), (highWatermark), sizeof(IO_REMOVE_LOCK))
#define IoAcquireRemoveLock(lock, tag)                                                             \
    IoAcquireRemoveLockEx((lock), (tag), __FILE__, __LINE__, sizeof(IO_REMOVE_LOCK))
#define IoReleaseRemoveLock(lock, tag) IoReleaseRemoveLockEx((lock), (tag), sizeof(IO_REMOVE_LOCK))
#define IoReleaseRemoveLockAndWait(lock, tag)                                                      \
    IoReleaseRemoveLockAndWaitEx((lock), (tag), sizeof(IO_REMOVE_LOCK))
