// The I/O-control contract as the pod link sees it in user mode, next to the
// platform's own headers: the codes are the platform's CTL_CODE of the same
// index, and the transfer header reads as the packed layout it promises.
#include <windows.h>
#include <winioctl.h>

#include <cstring>

#include <gtest/gtest.h>

#include "UsbDriverInterface.h"

namespace {

TEST(UsbDriverInterface, CodesAreBufferedAnyAccessCodesOfTheirIndex)
{
    const uint32_t codes[usbdrv::kIoctlCount] = {
        IOCTL_USBDRV_GET_DRIVER_VERSION,  IOCTL_USBDRV_GET_USBDI_VERSION,
        IOCTL_USBDRV_GET_ALT_SETTING,     IOCTL_USBDRV_SELECT_ALT_SETTING,
        IOCTL_USBDRV_GET_INSTANCE_NUMBER, IOCTL_USBDRV_GET_PIPE_COUNT,
        IOCTL_USBDRV_GET_POWER_STATE,     IOCTL_USBDRV_SET_POWER_STATE,
        IOCTL_USBDRV_CONTROL_TRANSFER,    IOCTL_USBDRV_PIPE_TRANSFER,
        IOCTL_USBDRV_CYCLE_PORT,          IOCTL_USBDRV_RESET_PIPE,
        IOCTL_USBDRV_RESET_PORT,          IOCTL_USBDRV_GET_TRANSFER_SIZE,
        IOCTL_USBDRV_SET_TRANSFER_SIZE,   IOCTL_USBDRV_GET_LOCATION,
        IOCTL_USBDRV_GET_FRIENDLY_NAME,   IOCTL_USBDRV_ABORT_PIPE,
    };
    for (uint32_t index = 0; index < usbdrv::kIoctlCount; ++index) {
        EXPECT_EQ(codes[index], static_cast<uint32_t>(CTL_CODE(FILE_DEVICE_UNKNOWN, index,
                                                               METHOD_BUFFERED, FILE_ANY_ACCESS)))
            << "index " << index;
    }
    EXPECT_EQ(usbdrv::IoctlCode(usbdrv::kIoctlCount), 0x220048u) << "the first code that is none";
}

// A pipe transfer header of two isochronous packets, as bytes on the wire.
TEST(UsbDriverInterface, HeaderFieldsSitAtTheirOffsets)
{
    UsbTransferHeader header{};
    header.bmRequestType = 0xC0;
    header.TimeoutSeconds = 0x04030201;
    header.EndpointAddress = 0x82;
    header.IsoPacketOffset = usbdrv::kHeaderSize;
    header.IsoPacketLength = 2 * sizeof(UsbIsoPacketEntry);
    header.DataOffset = usbdrv::kHeaderSize + header.IsoPacketLength;
    header.DataLength = 0x0A0B0C0D;
    unsigned char bytes[sizeof header];
    std::memcpy(bytes, &header, sizeof header);
    EXPECT_EQ(bytes[0], 0xC0);
    EXPECT_EQ(bytes[8], 0x01);
    EXPECT_EQ(bytes[11], 0x04);
    EXPECT_EQ(bytes[13], 0x82);
    EXPECT_EQ(bytes[22], 38);
    EXPECT_EQ(bytes[26], 16);
    EXPECT_EQ(bytes[30], 54);
    EXPECT_EQ(bytes[34], 0x0D);
    EXPECT_EQ(bytes[37], 0x0A);
}

} // namespace
