// Kernel host: the USB driver interface as a client driver sees it: the
// standard descriptors, request blocks (URBs) with their function codes and
// status values, pipe and interface records, the internal requests of the
// bus and the USBD library calls.
#pragma once

#include "kernelhost/Irp.h"
#include "kernelhost/Pool.h"

#pragma pack(push, 1)
// The prefix that every descriptor starts with; a walk over a configuration reads it, then steps
// on by bLength. The descriptors are packed to match the bytes on the bus: without packing, an
// endpoint descriptor would take 8 bytes instead of 7.
struct USB_COMMON_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
};
struct USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
};
struct USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    // Covers the configuration descriptor and all the interface and endpoint descriptors that
    // follow it, so a driver usually reads the 9-byte header first, then asks again for this many
    // bytes.
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower;
};
struct USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    // Descriptors with the same bInterfaceNumber but different values here are alternatives, of
    // which one is active at a time.
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
};
struct USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    // Bit 7 is the direction and the low four bits are the number: 0x81 is IN endpoint 1, 0x01 is
    // OUT endpoint 1.
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
};
// The text runs on past bString and has no terminator; its length in characters is (bLength - 2) /
// 2, so a bLength of 10 means four.
struct USB_STRING_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    WCHAR bString[1];
};
#pragma pack(pop)
using PUSB_COMMON_DESCRIPTOR = USB_COMMON_DESCRIPTOR*;
using PUSB_DEVICE_DESCRIPTOR = USB_DEVICE_DESCRIPTOR*;
using PUSB_CONFIGURATION_DESCRIPTOR = USB_CONFIGURATION_DESCRIPTOR*;
using PUSB_INTERFACE_DESCRIPTOR = USB_INTERFACE_DESCRIPTOR*;
using PUSB_ENDPOINT_DESCRIPTOR = USB_ENDPOINT_DESCRIPTOR*;
using PUSB_STRING_DESCRIPTOR = USB_STRING_DESCRIPTOR*;

#define USB_DEVICE_DESCRIPTOR_TYPE 0x01
#define USB_CONFIGURATION_DESCRIPTOR_TYPE 0x02
#define USB_STRING_DESCRIPTOR_TYPE 0x03
#define USB_INTERFACE_DESCRIPTOR_TYPE 0x04
#define USB_ENDPOINT_DESCRIPTOR_TYPE 0x05

#define USB_ENDPOINT_DIRECTION_MASK 0x80
// Applied to an endpoint's bmAttributes, this leaves 0 to 3, in the same order as USBD_PIPE_TYPE:
// 2 is bulk in both.
#define USB_ENDPOINT_TYPE_MASK 0x03
#define USB_CONFIG_REMOTE_WAKEUP 0x20

// USBD status values: the high bits say success, pending or error.
using USBD_STATUS = LONG;
// The shift binds tighter than the comparison, so this checks that both top bits are clear.
#define USBD_SUCCESS(status) ((ULONG)(status) >> 30 == 0)
#define USBD_PENDING(status) ((ULONG)(status) >> 30 == 1)
// Tests only the sign bit, so codes starting with 0x8 count as errors too, whereas NT_ERROR needs
// both top bits set.
#define USBD_ERROR(status) ((USBD_STATUS)(status) < 0)
#define USBD_STATUS_SUCCESS ((USBD_STATUS)0x00000000L)
// Positive as a signed number, so USBD_ERROR rejects it, and so does USBD_SUCCESS; a check for one
// is not the opposite of the other.
#define USBD_STATUS_PENDING ((USBD_STATUS)0x40000000L)
#define USBD_STATUS_STALL_PID ((USBD_STATUS)0xC0000004L)
#define USBD_STATUS_DEV_NOT_RESPONDING ((USBD_STATUS)0xC0000005L)
#define USBD_STATUS_ENDPOINT_HALTED ((USBD_STATUS)0xC0000030L)
#define USBD_STATUS_INVALID_URB_FUNCTION ((USBD_STATUS)0x80000200L)
#define USBD_STATUS_INVALID_PARAMETER ((USBD_STATUS)0x80000300L)
#define USBD_STATUS_INVALID_PIPE_HANDLE ((USBD_STATUS)0x80000600L)
#define USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR ((USBD_STATUS)0x80000F00L)
#define USBD_STATUS_DEVICE_GONE ((USBD_STATUS)0xC0007000L)
#define USBD_STATUS_CANCELED ((USBD_STATUS)0xC0010000L)

// Internal device-control requests of the bus.
#define IOCTL_INTERNAL_USB_SUBMIT_URB CTL_CODE(FILE_DEVICE_USB, 0, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_RESET_PORT CTL_CODE(FILE_DEVICE_USB, 1, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_CYCLE_PORT CTL_CODE(FILE_DEVICE_USB, 7, METHOD_NEITHER, FILE_ANY_ACCESS)

// URB function codes.
#define URB_FUNCTION_SELECT_CONFIGURATION 0x0000
#define URB_FUNCTION_SELECT_INTERFACE 0x0001
#define URB_FUNCTION_ABORT_PIPE 0x0002
#define URB_FUNCTION_CONTROL_TRANSFER 0x0008
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER 0x0009
#define URB_FUNCTION_ISOCH_TRANSFER 0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE 0x000B
#define URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE 0x000C
#define URB_FUNCTION_SET_FEATURE_TO_DEVICE 0x000D
#define URB_FUNCTION_SET_FEATURE_TO_INTERFACE 0x000E
#define URB_FUNCTION_SET_FEATURE_TO_ENDPOINT 0x000F
#define URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE 0x0010
#define URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE 0x0011
#define URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT 0x0012
#define URB_FUNCTION_GET_STATUS_FROM_DEVICE 0x0013
#define URB_FUNCTION_GET_STATUS_FROM_INTERFACE 0x0014
#define URB_FUNCTION_GET_STATUS_FROM_ENDPOINT 0x0015
#define URB_FUNCTION_VENDOR_DEVICE 0x0017
#define URB_FUNCTION_VENDOR_INTERFACE 0x0018
#define URB_FUNCTION_VENDOR_ENDPOINT 0x0019
#define URB_FUNCTION_CLASS_DEVICE 0x001A
#define URB_FUNCTION_CLASS_INTERFACE 0x001B
#define URB_FUNCTION_CLASS_ENDPOINT 0x001C
#define URB_FUNCTION_RESET_PIPE 0x001E
#define URB_FUNCTION_CLASS_OTHER 0x001F
#define URB_FUNCTION_VENDOR_OTHER 0x0020
#define URB_FUNCTION_GET_STATUS_FROM_OTHER 0x0021
#define URB_FUNCTION_CLEAR_FEATURE_TO_OTHER 0x0022
#define URB_FUNCTION_SET_FEATURE_TO_OTHER 0x0023
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT 0x0024
#define URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT 0x0025
#define URB_FUNCTION_GET_CONFIGURATION 0x0026
#define URB_FUNCTION_GET_INTERFACE 0x0027
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE 0x0028
#define URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE 0x0029

// Transfer flags.
#define USBD_TRANSFER_DIRECTION_OUT 0
// The direction is bit 0 and OUT is its absence, so test with a mask: an IN transfer that accepts
// short data has flags 3, not 1.
#define USBD_TRANSFER_DIRECTION_IN 1
// Lets an IN transfer that ends with less data than asked for succeed; the length field then tells
// how much arrived.
#define USBD_SHORT_TRANSFER_OK 2
#define USBD_START_ISO_TRANSFER_ASAP 4
#define USBD_DEFAULT_PIPE_TRANSFER 8

using USBD_PIPE_HANDLE = PVOID;
using USBD_CONFIGURATION_HANDLE = PVOID;
using USBD_INTERFACE_HANDLE = PVOID;

enum USBD_PIPE_TYPE {
    UsbdPipeTypeControl,
    UsbdPipeTypeIsochronous,
    UsbdPipeTypeBulk,
    UsbdPipeTypeInterrupt
};

// One endpoint of a selected interface. The bus fills in the handle and endpoint details when it
// handles the select request, and transfers then name the pipe by PipeHandle.
struct USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
};
using PUSBD_PIPE_INFORMATION = USBD_PIPE_INFORMATION*;

// Variable-length: NumberOfPipes pipe records start at Pipes. Length is the size of the whole
// record in bytes, so adding it to the record's address leads to the next interface in a
// select-configuration request.
struct USBD_INTERFACE_INFORMATION {
    USHORT Length;
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    USBD_PIPE_INFORMATION Pipes[1];
};
using PUSBD_INTERFACE_INFORMATION = USBD_INTERFACE_INFORMATION*;

// The list given to USBD_CreateConfigurationRequestEx ends with an entry whose InterfaceDescriptor
// is null. The call points Interface at the matching record inside the request it builds, so that
// pointer is valid only until the request is freed.
struct USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    PUSBD_INTERFACE_INFORMATION Interface;
};
using PUSBD_INTERFACE_LIST_ENTRY = USBD_INTERFACE_LIST_ENTRY*;

struct USBD_VERSION_INFORMATION {
    ULONG USBDI_Version;
    ULONG Supported_USB_Version;
};
using PUSBD_VERSION_INFORMATION = USBD_VERSION_INFORMATION*;

// Offset counts from the start of the transfer buffer. Each packet has its own Status, so one can
// fail while others succeed.
struct USBD_ISO_PACKET_DESCRIPTOR {
    ULONG Offset;
    ULONG Length;
    USBD_STATUS Status;
};

// Begins every request below, so UrbHeader can be read whatever the union holds. Function tells
// which member applies, and Length is the size of that request, including any trailing array.
struct _URB_HEADER {
    USHORT Length;
    USHORT Function;
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

struct _URB_HCD_AREA {
    PVOID Reserved8[8];
};

// Records for further interfaces follow Interface back to back, each found through the Length of
// the one before. A null ConfigurationDescriptor asks for the device to be unconfigured.
struct _URB_SELECT_CONFIGURATION {
    _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;
};

// Uses the ConfigurationHandle obtained from an earlier select-configuration request, and carries
// a single interface record.
struct _URB_SELECT_INTERFACE {
    _URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;
};

// Serves abort and reset of a pipe, which need nothing beyond the handle.
struct _URB_PIPE_REQUEST {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

// The fields from Hdr to hca sit at the same offsets in the isochronous and control requests
// below, so those parts must change together.
struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    // Holds the buffer size on the way in and the number of bytes transferred on completion.
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    // Describes the data when TransferBuffer is null; a request supplies one or the other.
    PMDL TransferBufferMDL;
    union URB* UrbLink;
    _URB_HCD_AREA hca;
};

// Starts like a bulk request, then adds the schedule and one IsoPacket entry for each of
// NumberOfPackets; GET_ISO_URB_SIZE gives the bytes to allocate.
struct _URB_ISOCH_TRANSFER {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union URB* UrbLink;
    _URB_HCD_AREA hca;
    ULONG StartFrame;
    ULONG NumberOfPackets;
    ULONG ErrorCount;
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

struct _URB_CONTROL_TRANSFER {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union URB* UrbLink;
    _URB_HCD_AREA hca;
    // The setup stage as raw bytes, with multi-byte fields in little-endian order. The control
    // requests below end in 8 bytes that line up with this one, with the parts the caller does not
    // set marked reserved.
    UCHAR SetupPacket[8];
};

struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union URB* UrbLink;
    _URB_HCD_AREA hca;
    USHORT Reserved1;
    // Index and DescriptorType are the low and high bytes of the setup packet's wValue, so their
    // order matters.
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};

struct _URB_CONTROL_GET_STATUS_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union URB* UrbLink;
    _URB_HCD_AREA hca;
    UCHAR Reserved1[4];
    // Lies 4 bytes into the tail, where the setup packet keeps wIndex: the interface or endpoint
    // asked about, or zero for the device.
    USHORT Index;
    USHORT Reserved2;
};

struct _URB_CONTROL_FEATURE_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved2;
    ULONG Reserved3;
    PVOID Reserved4;
    PMDL Reserved5;
    union URB* UrbLink;
    _URB_HCD_AREA hca;
    USHORT Reserved0;
    // Falls on wValue, 2 bytes into the tail, and Index after it on wIndex.
    USHORT FeatureSelector;
    USHORT Index;
    USHORT Reserved1;
};

struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union URB* UrbLink;
    _URB_HCD_AREA hca;
    UCHAR RequestTypeReservedBits;
    // Becomes bRequest; Value and Index become wValue and wIndex, and the length comes from
    // TransferBufferLength.
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

struct _URB_CONTROL_GET_INTERFACE_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union URB* UrbLink;
    _URB_HCD_AREA hca;
    UCHAR Reserved1[4];
    // Placed at wIndex, after 4 reserved bytes that cover the request type, the request code and
    // wValue.
    USHORT Interface;
    USHORT Reserved2;
};

struct _URB_CONTROL_GET_CONFIGURATION_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    union URB* UrbLink;
    _URB_HCD_AREA hca;
    // Nothing here is for the caller to set, so the whole 8-byte tail is reserved.
    UCHAR Reserved1[8];
};

// Its size is that of the largest fixed member, which does not cover extra pipes or packets;
// requests with longer arrays must be allocated with the size macros below.
union URB {
    _URB_HEADER UrbHeader;
    _URB_SELECT_INTERFACE UrbSelectInterface;
    _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
    _URB_PIPE_REQUEST UrbPipeRequest;
    _URB_CONTROL_TRANSFER UrbControlTransfer;
    _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
    _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
    _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
    _URB_CONTROL_GET_STATUS_REQUEST UrbControlGetStatusRequest;
    _URB_CONTROL_FEATURE_REQUEST UrbControlFeatureRequest;
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
    _URB_CONTROL_GET_INTERFACE_REQUEST UrbControlGetInterfaceRequest;
    _URB_CONTROL_GET_CONFIGURATION_REQUEST UrbControlGetConfigurationRequest;
};
using PURB = URB*;

// Sizes of an interface record and of a select-interface request with n pipes.
#define GET_USBD_INTERFACE_SIZE(pipes)                                                             \
    (sizeof(USBD_INTERFACE_INFORMATION) +                                                          \
     sizeof(USBD_PIPE_INFORMATION) * ((pipes) == 0 ? 0 : (pipes)-1))
// The structure already contains one pipe, so only the rest are added, and 0 pipes costs the same
// as 1. With 8-byte pointers, three pipes take 80 + 2 * 24 = 128 bytes.
#define GET_SELECT_INTERFACE_REQUEST_SIZE(pipes)                                                   \
    (sizeof(_URB_SELECT_INTERFACE) + sizeof(USBD_PIPE_INFORMATION) * ((pipes) == 0 ? 0 : (pipes)-1))
// Needs at least one packet, since there is no case for 0 as in the pipe macros. Eight packets add
// 7 * 12 = 84 bytes to the base structure.
#define GET_ISO_URB_SIZE(packets)                                                                  \
    (sizeof(_URB_ISOCH_TRANSFER) + sizeof(USBD_ISO_PACKET_DESCRIPTOR) * ((packets)-1))

void USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION version,
                          std::source_location place = std::source_location::current());
// Builds a select-configuration request for the listed interfaces; the
// caller frees it with ExFreePool. Null when it cannot be built.
PURB USBD_CreateConfigurationRequestEx(
    PUSB_CONFIGURATION_DESCRIPTOR configuration, PUSBD_INTERFACE_LIST_ENTRY interfaces,
    std::source_location place = std::source_location::current());
