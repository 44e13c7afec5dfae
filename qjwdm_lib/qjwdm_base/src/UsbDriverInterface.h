// What the USB driver and its user-mode client (the pod link) share: the 18
// device I/O-control codes, the packed transfer header in front of the data of
// a control or pipe transfer, the isochronous packet array and the
// transfer-size record. Plain integer types only, for kernel and user builds.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace usbdrv {

// Device type 0x22, function = index, buffered method, any access.
constexpr uint32_t IoctlCode(uint32_t index)
{
    return 0x00220000u + 4u * index;
}
constexpr uint32_t kIoctlCount = 18;

} // namespace usbdrv

constexpr uint32_t IOCTL_USBDRV_GET_DRIVER_VERSION = usbdrv::IoctlCode(0);
constexpr uint32_t IOCTL_USBDRV_GET_USBDI_VERSION = usbdrv::IoctlCode(1);
constexpr uint32_t IOCTL_USBDRV_GET_ALT_SETTING = usbdrv::IoctlCode(2);
constexpr uint32_t IOCTL_USBDRV_SELECT_ALT_SETTING = usbdrv::IoctlCode(3);
constexpr uint32_t IOCTL_USBDRV_GET_INSTANCE_NUMBER = usbdrv::IoctlCode(4);
constexpr uint32_t IOCTL_USBDRV_GET_PIPE_COUNT = usbdrv::IoctlCode(5);
constexpr uint32_t IOCTL_USBDRV_GET_POWER_STATE = usbdrv::IoctlCode(6);
constexpr uint32_t IOCTL_USBDRV_SET_POWER_STATE = usbdrv::IoctlCode(7);
constexpr uint32_t IOCTL_USBDRV_CONTROL_TRANSFER = usbdrv::IoctlCode(8);
constexpr uint32_t IOCTL_USBDRV_PIPE_TRANSFER = usbdrv::IoctlCode(9);
constexpr uint32_t IOCTL_USBDRV_CYCLE_PORT = usbdrv::IoctlCode(10);
constexpr uint32_t IOCTL_USBDRV_RESET_PIPE = usbdrv::IoctlCode(11);
constexpr uint32_t IOCTL_USBDRV_RESET_PORT = usbdrv::IoctlCode(12);
constexpr uint32_t IOCTL_USBDRV_GET_TRANSFER_SIZE = usbdrv::IoctlCode(13);
constexpr uint32_t IOCTL_USBDRV_SET_TRANSFER_SIZE = usbdrv::IoctlCode(14);
constexpr uint32_t IOCTL_USBDRV_GET_LOCATION = usbdrv::IoctlCode(15);
constexpr uint32_t IOCTL_USBDRV_GET_FRIENDLY_NAME = usbdrv::IoctlCode(16);
constexpr uint32_t IOCTL_USBDRV_ABORT_PIPE = usbdrv::IoctlCode(17);

#pragma pack(push, 1)

// One buffer, the request's input and output: this header, the packet array
// (isochronous pipes only), then the data.
struct UsbTransferHeader {
    uint8_t bmRequestType; // setup packet of a control transfer
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;        // data bytes of a control transfer
    uint32_t TimeoutSeconds; // control transfers; 0 waits without limit
    uint8_t Reserved;
    uint8_t EndpointAddress;  // pipe transfers; bit 7 set = IN
    uint32_t NtStatus;        // written by the driver
    uint32_t UsbdStatus;      // written by the driver: of the last chunk
    uint32_t IsoPacketOffset; // 38 with a packet array, else 0
    uint32_t IsoPacketLength; // 8 x packets, else 0
    uint32_t DataOffset;      // 38 + IsoPacketLength
    uint32_t DataLength;      // in: pipe transfer length; out: bytes moved
};

// One entry of the isochronous packet array, one per packet in order.
struct UsbIsoPacketEntry {
    uint32_t UsbdStatus;
    uint32_t Length;
};

// IOCTL_USBDRV_GET_TRANSFER_SIZE and IOCTL_USBDRV_SET_TRANSFER_SIZE.
struct UsbTransferSizeRecord {
    uint8_t EndpointAddress;
    uint32_t MaximumTransferSize;
};

#pragma pack(pop)

static_assert(sizeof(UsbTransferHeader) == 38);
static_assert(offsetof(UsbTransferHeader, wValue) == 2);
static_assert(offsetof(UsbTransferHeader, TimeoutSeconds) == 8);
static_assert(offsetof(UsbTransferHeader, EndpointAddress) == 13);
static_assert(offsetof(UsbTransferHeader, NtStatus) == 14);
static_assert(offsetof(UsbTransferHeader, UsbdStatus) == 18);
static_assert(offsetof(UsbTransferHeader, IsoPacketOffset) == 22);
static_assert(offsetof(UsbTransferHeader, IsoPacketLength) == 26);
static_assert(offsetof(UsbTransferHeader, DataOffset) == 30);
static_assert(offsetof(UsbTransferHeader, DataLength) == 34);
static_assert(sizeof(UsbIsoPacketEntry) == 8);
static_assert(sizeof(UsbTransferSizeRecord) == 5);
static_assert(IOCTL_USBDRV_CONTROL_TRANSFER == 0x220020);
static_assert(IOCTL_USBDRV_ABORT_PIPE == 0x220044);
