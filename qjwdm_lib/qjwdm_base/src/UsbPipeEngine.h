// The USB part of the driver: the device's descriptors, the selected
// configuration and alternate settings with their pipes, control requests
// and request blocks sent down the stack, and the chunked transfer engine.
#pragma once

#include "DriverBase.h"
#include "UsbDriverInterface.h"

// Pending transfers per pipe of one interface setting. A transfer holds a
// reference from its start to its end, so the counters outlive a switch.
struct PIPE_COUNTERS {
    LONG References;
    ULONG PipeCount;
    LONG Pending[1];
};

// Drops one reference; the last frees the counters.
void ReleaseCounters(PIPE_COUNTERS* counters);

// One interface of the selected configuration, in its current setting.
struct USB_INTERFACE_ENTRY {
    PUSBD_INTERFACE_INFORMATION Info;
    PIPE_COUNTERS* Counters;
    ULONG AlternateSetting;
    // A switch of this interface is under way; no transfer starts on it.
    BOOLEAN Switching;
};

// A descriptor copy with the number of bytes the device sent.
struct DESCRIPTOR_COPY {
    PUCHAR Bytes;
    ULONG Length;
};

struct USB_PIPE_ENGINE {
    PUSB_DEVICE_DESCRIPTOR DeviceDescriptor;
    DESCRIPTOR_COPY* Configurations;
    ULONG ConfigurationCount;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    ULONG CurrentConfiguration;
    USB_INTERFACE_ENTRY* Interfaces;
    ULONG InterfaceCount;
    DESCRIPTOR_COPY SerialNumber;
    // Guards the interface entries against transfers starting and ending.
    KSPIN_LOCK Lock;
    // Serialises selections (a synchronisation event used as a lock).
    KEVENT SelectionLock;
    BOOLEAN Reconfiguring;
    // The running transfers, and what a cancel shares with each (their
    // chunk in flight), under a lock of their own.
    LIST_ENTRY Transfers;
    KSPIN_LOCK TransfersLock;
};

// The device layer's part of the extension.
struct USB_DEVICE_EXTENSION {
    USB_PIPE_ENGINE Engine;
    PDRIVER_DISPATCH IoctlHandlers[usbdrv::kIoctlCount];
    PUSBD_VERSION_INFORMATION UsbdiVersion;
};

inline USB_PIPE_ENGINE* EngineOf(PDEVICE_OBJECT device)
{
    return &DerivedPartOf<USB_DEVICE_EXTENSION>(device)->Engine;
}

void InitializePipeEngine(PDEVICE_OBJECT device);

// Request blocks down the stack.
NTSTATUS SubmitUrbSync(PDEVICE_OBJECT device, PURB urb, ULONG timeoutSeconds);
NTSTATUS GetDescriptor(PDEVICE_OBJECT device, UCHAR type, UCHAR index, USHORT language,
                       PVOID buffer, ULONG length, PULONG transferred, USBD_STATUS* usbdStatus);

// Descriptors and configuration.
NTSTATUS ReadDescriptors(PDEVICE_OBJECT device);
NTSTATUS ConfigureDevice(PDEVICE_OBJECT device);
NTSTATUS SelectConfiguration(PDEVICE_OBJECT device, ULONG index);
NTSTATUS DeconfigureDevice(PDEVICE_OBJECT device);
void FreeConfiguration(PDEVICE_OBJECT device);
NTSTATUS SelectAltSetting(PDEVICE_OBJECT device, UCHAR interfaceNumber, UCHAR alternateSetting);
PUSB_CONFIGURATION_DESCRIPTOR CurrentConfigurationDescriptor(PDEVICE_OBJECT device);
ULONG InterfaceIndexOf(PDEVICE_OBJECT device, UCHAR interfaceNumber);

// What a caller outside the engine needs of a pipe or an interface entry,
// copied under the engine's lock (the records change with every switch).
struct PIPE_SNAPSHOT {
    USBD_PIPE_HANDLE Handle;
    USBD_PIPE_TYPE Type;
    UCHAR Address;
    ULONG PacketSize;
    ULONG TransferSize;
};
struct INTERFACE_SNAPSHOT {
    UCHAR Number;
    ULONG Pipes;
    ULONG AlternateSetting;
};
bool SnapshotPipe(PDEVICE_OBJECT device, UCHAR endpointAddress, PIPE_SNAPSHOT* pipe);
bool SnapshotPipeByHandle(PDEVICE_OBJECT device, USBD_PIPE_HANDLE handle, PIPE_SNAPSHOT* pipe);
// Entry `slot` of the configuration's interfaces; false when there is none.
bool SnapshotInterface(PDEVICE_OBJECT device, ULONG slot, INTERFACE_SNAPSHOT* entry);
// The first entry with that interface number; false when none has it.
bool SnapshotInterfaceNumber(PDEVICE_OBJECT device, UCHAR number, INTERFACE_SNAPSHOT* entry);
// The chunk size of a pipe's transfers from now on; false for no such pipe.
bool SetTransferSize(PDEVICE_OBJECT device, UCHAR endpointAddress, ULONG size);

// Pipes. The pipe records belong to the engine and change with a switch:
// callers copy what they need under the engine's lock.
PUSBD_PIPE_INFORMATION FindPipe(PDEVICE_OBJECT device, UCHAR endpointAddress, PULONG interfaceIndex,
                                PULONG pipeIndex);
PUSBD_PIPE_INFORMATION FindPipeByHandle(PDEVICE_OBJECT device, USBD_PIPE_HANDLE pipe);
NTSTATUS SendResetPipe(PDEVICE_OBJECT device, USBD_PIPE_HANDLE pipe);
NTSTATUS SendAbortPipe(PDEVICE_OBJECT device, USBD_PIPE_HANDLE pipe);
NTSTATUS ResetPort(PDEVICE_OBJECT device);
NTSTATUS CyclePort(PDEVICE_OBJECT device);

// Control requests from a transfer header's setup fields.
USHORT SetupToUrbFunction(const UsbTransferHeader& header);
NTSTATUS SendControlRequest(PDEVICE_OBJECT device, UsbTransferHeader& header, PVOID data,
                            PULONG transferred);

// The chunked transfer engine.
// What a transfer reports to its caller; the engine writes the first three.
struct TRANSFER_RECORD {
    NTSTATUS NtStatus;
    USBD_STATUS UsbdStatus;
    ULONG BytesTransferred;
    UsbTransferHeader* Header;
    UCHAR PipeTransfer;
    PIRP ClientRequest;
    PVOID DataBuffer;
    // The transfer's direction, taken when it started.
    UCHAR In;
    // Written by the engine: the transfer ended early because its client
    // request was cancelled or its handle cleaned up.
    UCHAR Cancelled;
};

using TRANSFER_CALLBACK = void(PDEVICE_OBJECT device, PVOID unused, PVOID context);

enum TRANSFER_OWNERSHIP : ULONG {
    OwnDataBuffer = 1,
    OwnCallbackContext = 2,
    OwnSecondBuffer = 8,
};

// STATUS_PENDING once the first chunk is queued: the engine then calls the
// callback once and frees what the flags give it. Any other answer leaves
// the caller's buffers and record with the caller. headerBufferLength is
// the length of the buffer the header starts, which bounds the packet array.
// A record that names a client request (marked pending by the caller) makes
// the transfer cancellable through it: its cancel routine is set until the
// callback, and a cancel ends the chunk in flight and the transfer.
NTSTATUS StartTransfer(PDEVICE_OBJECT device, UCHAR endpointAddress, PVOID data, PVOID second,
                       ULONG totalLength, UsbTransferHeader* header, ULONG headerBufferLength,
                       TRANSFER_CALLBACK* callback, PVOID callbackContext, ULONG ownership);
// The idle time-out hook: aborts every pipe with a transfer pending.
NTSTATUS AbortBusyPipes(PDEVICE_OBJECT device);
// The cleanup hook: cancels the transfers of the handle's client requests
// and returns once they have ended (passive level).
void CancelTransfersOf(PDEVICE_OBJECT device, PFILE_OBJECT file);
