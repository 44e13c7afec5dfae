// The contract between the USB driver and its client, the pod link: the 18
// device I/O-control codes, the packed transfer header that travels in front
// of the data of a control or pipe transfer, the isochronous packet array,
// the transfer-size record and the status values they carry. Included by the
// driver (kernel builds) and by the pod link (user mode); only <stdint.h>.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace usbdrv {

// code = 0x220000 + 4 x index: device type 0x22, buffered, any access.
constexpr uint32_t kIoctlBase = 0x00220000;
constexpr uint32_t kIoctlCount = 18;
constexpr uint32_t IoctlCode(uint32_t index)
{
    return kIoctlBase + 4 * index;
}
constexpr uint32_t IoctlIndex(uint32_t code)
{
    return (code >> 2) & 0xFFF;
}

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

// In front of the data of IOCTL_USBDRV_CONTROL_TRANSFER and
// IOCTL_USBDRV_PIPE_TRANSFER; one buffer is the request's input and output.
struct UsbTransferHeader {
    uint8_t bmRequestType; // setup packet (control transfers)
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;        // data bytes of a control transfer
    uint32_t TimeoutSeconds; // control transfers; 0 waits without limit
    uint8_t Reserved;
    uint8_t EndpointAddress;  // pipe transfers; bit 7 set = IN
    uint32_t NtStatus;        // out
    uint32_t UsbdStatus;      // out: of the last chunk
    uint32_t IsoPacketOffset; // 38 with a packet array, else 0
    uint32_t IsoPacketLength; // 8 x packets, else 0
    uint32_t DataOffset;      // 38 + IsoPacketLength
    uint32_t DataLength;      // in: pipe transfer length; out: bytes moved
};

// One entry of the isochronous packet array, per packet in order.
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
static_assert(offsetof(UsbTransferHeader, bmRequestType) == 0);
static_assert(offsetof(UsbTransferHeader, bRequest) == 1);
static_assert(offsetof(UsbTransferHeader, wValue) == 2);
static_assert(offsetof(UsbTransferHeader, wIndex) == 4);
static_assert(offsetof(UsbTransferHeader, wLength) == 6);
static_assert(offsetof(UsbTransferHeader, TimeoutSeconds) == 8);
static_assert(offsetof(UsbTransferHeader, Reserved) == 12);
static_assert(offsetof(UsbTransferHeader, EndpointAddress) == 13);
static_assert(offsetof(UsbTransferHeader, NtStatus) == 14);
static_assert(offsetof(UsbTransferHeader, UsbdStatus) == 18);
static_assert(offsetof(UsbTransferHeader, IsoPacketOffset) == 22);
static_assert(offsetof(UsbTransferHeader, IsoPacketLength) == 26);
static_assert(offsetof(UsbTransferHeader, DataOffset) == 30);
static_assert(offsetof(UsbTransferHeader, DataLength) == 34);
static_assert(sizeof(UsbIsoPacketEntry) == 8);
static_assert(sizeof(UsbTransferSizeRecord) == 5);
static_assert(offsetof(UsbTransferSizeRecord, MaximumTransferSize) == 1);

// Every code: device type 0x22, function = index, buffered method, any access.
static_assert(IOCTL_USBDRV_GET_DRIVER_VERSION == 0x220000);
static_assert(IOCTL_USBDRV_CONTROL_TRANSFER == 0x220020);
static_assert(IOCTL_USBDRV_PIPE_TRANSFER == 0x220024);
static_assert(IOCTL_USBDRV_ABORT_PIPE == 0x220044);
static_assert([] {
    for (uint32_t index = 0; index < usbdrv::kIoctlCount; ++index) {
        const uint32_t code = usbdrv::IoctlCode(index);
        if (code >> 16 != 0x22 || (code & 3) != 0 || ((code >> 14) & 3) != 0 ||
            usbdrv::IoctlIndex(code) != index) {
            return false;
        }
    }
    return true;
}());

namespace usbdrv {

constexpr uint32_t kHeaderSize = sizeof(UsbTransferHeader);
// The chunk size a GET_TRANSFER_SIZE for address 0 answers.
constexpr uint32_t kDefaultPipeTransferSize = 4096;

// Status values that travel in the header (NT and USBD numbers).
namespace status {
constexpr uint32_t Success = 0x00000000;
constexpr uint32_t Timeout = 0x00000102;
constexpr uint32_t Pending = 0x00000103;
constexpr uint32_t Unsuccessful = 0xC0000001;
constexpr uint32_t InvalidParameter = 0xC000000D;
constexpr uint32_t NoMemory = 0xC0000017;
constexpr uint32_t BufferTooSmall = 0xC0000023;
constexpr uint32_t InsufficientResources = 0xC000009A;
constexpr uint32_t NotSupported = 0xC00000BB;
constexpr uint32_t Cancelled = 0xC0000120;
constexpr uint32_t InvalidDeviceState = 0xC0000184;
constexpr uint32_t UsbdCanceled = 0xC0010000;
} // namespace status

} // namespace usbdrv
