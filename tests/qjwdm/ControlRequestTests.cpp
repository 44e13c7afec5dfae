// Control requests built from a transfer header: the request-to-URB table,
// refused requests that send nothing, time-outs in virtual time (a
// descriptor request gives up after 5 s whatever the header says, a vendor
// request without limit waits until the device goes), short replies, and a
// reply that lands exactly at the time-out, seen from both sides.
#include <atomic>
#include <thread>

#include "DriverFixture.h"

namespace {

using drivertest::Bytes;
using drivertest::DriverFixture;
using drivertest::TestDevice;
using kernelhost::Seconds;
using namespace zelmsim::usb;

// The three result fields (NtStatus, UsbdStatus, DataLength) start at zero, so a test that finds
// NtStatus still zero afterwards knows that nothing was written there. The time-out defaults to 0,
// which for a vendor request means no limit.
UsbTransferHeader Header(std::uint8_t requestType, std::uint8_t request, std::uint16_t value = 0,
                         std::uint16_t index = 0, std::uint16_t length = 0, ULONG timeout = 0)
{
    UsbTransferHeader header{};
    header.bmRequestType = requestType;
    header.bRequest = request;
    header.wValue = value;
    header.wIndex = index;
    header.wLength = length;
    header.TimeoutSeconds = timeout;
    return header;
}

TEST(SetupToUrbFunction, EveryTypeRecipientAndRequest)
{
    // bmRequestType packs direction (bit 7), type (bits 5 and 6) and recipient (low bits): 0xC1 is
    // 0x80 + 0x40 + 1, a vendor request to an interface that reads. For class and vendor types the
    // request code plays no part, so 0xC1 with request 6 is not taken for a descriptor request. A
    // function of 0 marks a combination the driver must refuse, such as a reserved type (0x60) or
    // a descriptor request to recipient 3.
    struct {
        std::uint8_t requestType;
        std::uint8_t request;
        USHORT function;
    } const cases[] = {
        {0x80, 0, URB_FUNCTION_GET_STATUS_FROM_DEVICE},
        {0x81, 0, URB_FUNCTION_GET_STATUS_FROM_INTERFACE},
        {0x82, 0, URB_FUNCTION_GET_STATUS_FROM_ENDPOINT},
        {0x83, 0, URB_FUNCTION_GET_STATUS_FROM_OTHER},
        {0x00, 1, URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE},
        {0x01, 1, URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE},
        {0x02, 1, URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT},
        {0x03, 1, URB_FUNCTION_CLEAR_FEATURE_TO_OTHER},
        {0x00, 3, URB_FUNCTION_SET_FEATURE_TO_DEVICE},
        {0x01, 3, URB_FUNCTION_SET_FEATURE_TO_INTERFACE},
        {0x02, 3, URB_FUNCTION_SET_FEATURE_TO_ENDPOINT},
        {0x03, 3, URB_FUNCTION_SET_FEATURE_TO_OTHER},
        {0x80, 6, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE},
        {0x81, 6, URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE},
        {0x82, 6, URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT},
        {0x83, 6, 0},
        {0x00, 7, URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE},
        {0x01, 7, URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE},
        {0x02, 7, URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT},
        {0x03, 7, 0},
        {0x80, 8, URB_FUNCTION_GET_CONFIGURATION},
        {0x81, 8, 0},
        {0x81, 10, URB_FUNCTION_GET_INTERFACE},
        {0x80, 10, 0},
        {0x00, 5, 0},  // SET_ADDRESS
        {0x00, 9, 0},  // SET_CONFIGURATION
        {0x01, 11, 0}, // SET_INTERFACE
        {0x82, 12, 0}, // SYNCH_FRAME
        {0x20, 0x42, URB_FUNCTION_CLASS_DEVICE},
        {0xA1, 0x01, URB_FUNCTION_CLASS_INTERFACE},
        {0x22, 0xFF, URB_FUNCTION_CLASS_ENDPOINT},
        {0xA3, 0x00, URB_FUNCTION_CLASS_OTHER},
        {0x40, 0xB4, URB_FUNCTION_VENDOR_DEVICE},
        {0xC1, 0x06, URB_FUNCTION_VENDOR_INTERFACE},
        {0x42, 0xA0, URB_FUNCTION_VENDOR_ENDPOINT},
        {0xC3, 0x00, URB_FUNCTION_VENDOR_OTHER},
        {0x60, 0x00, 0},
        {0xE1, 0x06, 0},
    };
    for (const auto& c : cases) {
        // The message casts both bytes to int because a std::uint8_t would be streamed as a
        // character.
        EXPECT_EQ(SetupToUrbFunction(Header(c.requestType, c.request)), c.function)
            << "bmRequestType 0x" << std::hex << int(c.requestType) << ", bRequest 0x"
            << int(c.request);
    }
}

// Each test begins with a configured device in fdo and device, and with a bus log emptied after
// start-up.
class ControlRequests : public drivertest::StartedDeviceFixture {
protected:
    // The driver call goes through the host's Run, and the header is passed by reference, so the
    // caller can check the status fields and DataLength afterwards.
    NTSTATUS Send(UsbTransferHeader& header, void* data, ULONG* transferred = nullptr)
    {
        return host.Run([&] { return SendControlRequest(fdo, header, data, transferred); });
    }
};

// Both headers map to function 0 in the table above: the first is SET_CONFIGURATION, the second
// has the reserved type 0x60.
TEST_F(ControlRequests, SetConfigurationIsRefusedWithNoTraffic)
{
    UsbTransferHeader header = Header(0x00, 9, 1);
    EXPECT_EQ(Send(header, nullptr), STATUS_UNSUCCESSFUL);
    UsbTransferHeader reserved = Header(0x60, 1);
    EXPECT_EQ(Send(reserved, nullptr), STATUS_UNSUCCESSFUL);
    // Start-up traffic was cleared in SetUp, so an entry here could come only from these two
    // requests.
    EXPECT_TRUE(host.Bus().Log().empty());
    EXPECT_EQ(header.NtStatus, 0u) << "nothing written: the I/O-control layer reports it";
}

TEST_F(ControlRequests, ShortVendorReplyGivesTheBytesReceived)
{
    // The device answers a 64-byte request with 3 bytes. Both DataLength and the transferred count
    // must then give 3, not the length asked for.
    device->controlRules.push_back({0xC0, 0xB7, {}, {}, {ControlReply::Kind::Data, {1, 2, 3}, 0}});
    UsbTransferHeader header = Header(0xC0, 0xB7, 0, 0, 64, 1);
    Bytes data(64, 0);
    ULONG transferred = 0;
    EXPECT_EQ(Send(header, data.data(), &transferred), STATUS_SUCCESS);
    EXPECT_EQ(header.DataLength, 3u);
    EXPECT_EQ(transferred, 3u);
    EXPECT_EQ(data[2], 3);
    ASSERT_EQ(Logged(URB_FUNCTION_VENDOR_DEVICE).size(), 1u);
    const auto setup = Logged(URB_FUNCTION_VENDOR_DEVICE)[0].setup;
    EXPECT_EQ(setup[0], 0xC0);
    EXPECT_EQ(setup[1], 0xB7);
    // Byte 6 of the setup packet is the low byte of wLength. It stays 64, since the short reply
    // changes what is reported and not what was asked.
    EXPECT_EQ(setup[6], 64);
}

TEST_F(ControlRequests, FeatureRequestLeavesDataLength)
{
    // Clears a feature on endpoint 0x81, which wIndex names. The request has no data stage.
    UsbTransferHeader header = Header(0x02, 1, 0, 0x81);
    // A value other than zero tells a field left alone from one that was overwritten with 0.
    header.DataLength = 77;
    ULONG transferred = 0;
    EXPECT_EQ(Send(header, nullptr, &transferred), STATUS_SUCCESS);
    EXPECT_EQ(header.DataLength, 77u);
    EXPECT_EQ(transferred, 0u) << "no data stage moves nothing";
}

TEST_F(ControlRequests, StallIsAFailureWithItsStatusPair)
{
    device->controlRules.push_back({0x40, 0xB3, {}, {}, {ControlReply::Kind::Stall, {}, 0}});
    UsbTransferHeader header = Header(0x40, 0xB3, 0, 0, 0, 1);
    EXPECT_EQ(Send(header, nullptr), STATUS_UNSUCCESSFUL);
    // The pair differs in detail: NtStatus holds the general failure that the call also returns,
    // while UsbdStatus keeps the stall itself. Both header fields are unsigned, hence the casts.
    EXPECT_EQ(header.NtStatus, static_cast<std::uint32_t>(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(header.UsbdStatus, static_cast<std::uint32_t>(USBD_STATUS_STALL_PID));
}

// A descriptor request gives up after 5 s even when the header says no limit.
TEST_F(ControlRequests, SilentDescriptorRequestGivesUpAfterFiveSeconds)
{
    // The rule fixes the value 0x0302 and leaves the index open, so the header's index 0x0409
    // still matches it.
    device->controlRules.push_back({0x80, 6, 0x0302, {}, {ControlReply::Kind::NakForever, {}, 0}});
    UsbTransferHeader header = Header(0x80, 6, 0x0302, 0x0409, 64, 0);
    Bytes data(64, 0);
    const auto start = host.Now();
    const NTSTATUS status = Send(header, data.data());
    // The clock is virtual, so the elapsed time can be compared exactly, without a tolerance.
    EXPECT_EQ(host.Now() - start, Seconds(5));
    EXPECT_NE(status, STATUS_SUCCESS);
    EXPECT_EQ(header.NtStatus, static_cast<std::uint32_t>(status));
    EXPECT_EQ(header.UsbdStatus, static_cast<std::uint32_t>(USBD_STATUS_CANCELED));
}

// A reply that lands at the very instant the time-out runs out: whichever
// the host wakes first, the request is never touched once freed, and a
// request that lost the race is a time-out on this build.
TEST_F(ControlRequests, ReplyExactlyAtTheTimeOut)
{
    // The reply is due after 2 s, the same as the time-out in the header below, so both fall on
    // one instant of virtual time.
    device->controlRules.push_back(
        {0xC0, 0x11, {}, {}, {ControlReply::Kind::Data, {9, 8, 7, 6}, Seconds(2)}});
    // The tie order decides the outcome. With timers first the reply counts and its 4 bytes are
    // reported; with waits first the time-out wins and the length stays 0.
    struct {
        kernelhost::TieOrder order;
        NTSTATUS status;
        std::uint32_t length;
    } const cases[] = {
        {kernelhost::TieOrder::TimersFirst, STATUS_SUCCESS, 4},
        {kernelhost::TieOrder::WaitsFirst, STATUS_TIMEOUT, 0},
    };
    for (const auto& c : cases) {
        host.SetTieOrder(c.order);
        // A new header for each round keeps the length 4 of the first round from showing up in the
        // second, where 0 is expected.
        UsbTransferHeader header = Header(0xC0, 0x11, 0, 0, 4, 2);
        Bytes data(4, 0);
        const auto start = host.Now();
        EXPECT_EQ(Send(header, data.data()), c.status);
        EXPECT_EQ(host.Now() - start, Seconds(2));
        EXPECT_EQ(header.DataLength, c.length);
    }
}

// No time-out: the request waits, however long, until the device goes.
TEST_F(ControlRequests, VendorRequestWithoutLimitWaitsUntilUnplug)
{
    device->controlRules.push_back({0x40, 0x22, {}, {}, {ControlReply::Kind::NakForever, {}, 0}});
    // Atomic because the started call sets it while this thread reads it. The plain status is read
    // only after JoinStarted.
    std::atomic<bool> returned = false;
    NTSTATUS status = STATUS_PENDING;
    UsbTransferHeader header = Header(0x40, 0x22, 0, 0, 0, 0);
    host.Start([&] {
        status = SendControlRequest(fdo, header, nullptr, nullptr);
        returned = true;
    });
    // The request must be on the bus before the clock moves; otherwise the hour could pass before
    // the wait had begun and would prove nothing.
    WaitUntilOnBus(fdo);
    host.Advance(Seconds(3600));
    EXPECT_FALSE(returned);
    // Unplugging takes the physical device object, which the extension of the driver's own device
    // keeps.
    host.Unplug(ExtensionOf(fdo)->PhysicalDevice);
    host.JoinStarted();
    // Removal ends the request with a status of its own, distinct from a time-out, and the
    // header's UsbdStatus tells the same.
    EXPECT_EQ(status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(header.UsbdStatus, static_cast<std::uint32_t>(USBD_STATUS_DEVICE_GONE));
}

} // namespace
