// Endpoint transfers against the scripted table: the transfer header of each
// kind, the outcome of a request whatever the thread's last error held, byte
// counts within the buffer, and a time-out that aborts and waits.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "UsbTestBench.h"
#include "usb/UsbEndpoint.h"

namespace {

using scripted::How;
using scripted::TransferAnswer;

// Opens one scripted device whose pipes and control endpoint both reply with the member answer.
// The handlers read that member when a request arrives, so a test can change it between transfers
// without adding a new device.
class UsbEndpointTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        scripted::Device device;
        device.pipe = [this](std::uint8_t, std::span<const std::uint8_t>, std::uint32_t) {
            return answer;
        };
        device.control = [this](const UsbTransferHeader&, std::span<const std::uint8_t>) {
            return answer;
        };
        access.Add(device);
        handle = usbtest::OpenScripted(access, GUID{});
        ASSERT_TRUE(handle.IsOpen());
    }
    void TearDown() override
    {
        // A request still pending here would mean that a transfer returned while the driver could
        // still write to its buffer.
        EXPECT_EQ(access.PendingRequests(), 0);
        EXPECT_TRUE(access.Violations().empty()) << access.Violations().front();
    }

    // Searches from the oldest call and returns the first control or pipe transfer, passing over
    // other requests such as aborts. A test that makes several transfers must therefore call
    // ClearCalls before each one it wants to look at. With no transfer on record it returns an
    // empty call.
    scripted::IoCall LastTransfer() const
    {
        for (const auto& call : access.Calls()) {
            if (call.code == IOCTL_USBDRV_CONTROL_TRANSFER ||
                call.code == IOCTL_USBDRV_PIPE_TRANSFER) {
                return call;
            }
        }
        return {};
    }

    // Members are destroyed in reverse order: the handle goes first, while the scripted access it
    // was opened on still exists, and the answer used by the handlers goes last.
    TransferAnswer answer;
    scripted::ScriptedDeviceAccess access;
    deviceaccess::Device handle;
};

// Address 0 always makes a control endpoint, whatever the attributes, and keeps only the low byte
// of the packet size. Other addresses go by the low two bits of the attributes: 1 is isochronous,
// 3 interrupt, and the rest bulk.
std::unique_ptr<CUsbEndpoint> Make(const deviceaccess::Device& device, std::uint8_t address,
                                   std::uint8_t attributes, std::uint16_t maxPacket)
{
    if (address == 0) {
        return std::make_unique<CUsbControlEndpoint>(device, static_cast<std::uint8_t>(maxPacket));
    }
    // In descriptor order: length 7, type 5 (endpoint), address, attributes, packet size and
    // interval 0.
    const UsbEndpointDescriptor descriptor{7, 5, address, attributes, maxPacket, 0};
    switch (attributes & 3) {
    case 1:
        return std::make_unique<CUsbIsochronousEndpoint>(device, descriptor);
    case 3:
        return std::make_unique<CUsbInterruptEndpoint>(device, descriptor);
    default:
        return std::make_unique<CUsbBulkEndpoint>(device, descriptor);
    }
}

struct HeaderCase {
    const char* name;
    std::uint8_t address;
    std::uint8_t attributes;
    std::uint16_t maxPacket;
    std::uint32_t timeoutMs;
    std::uint32_t length;
    // Expected.
    DWORD code;
    std::uint8_t endpointAddress;
    // Whole seconds, filled in for control transfers only. Pipe transfers expect 0 here even with
    // a time-out of 2000 ms.
    std::uint32_t timeoutSeconds;
    std::uint32_t isoOffset;
    std::uint32_t isoLength;
    // Where the caller's data begins: 38 bytes of header, plus the packet array if there is one.
    std::uint32_t dataOffset;
    std::size_t bufferSize;
};

// Control time-outs are cut to whole seconds, but a nonzero one never becomes 0, which stands for
// no time-out: 999 ms gives 1, 1999 gives 1 and 2000 gives 2. For the isochronous case, 100 bytes
// in 64-byte packets need 2 packets, with 8 bytes of array each: the array is 16 bytes at offset
// 38, data starts at 54 and the buffer is 154 long.
TEST_F(UsbEndpointTest, TransferHeaderOfEachKind)
{
    const DWORD control = IOCTL_USBDRV_CONTROL_TRANSFER;
    const DWORD pipe = IOCTL_USBDRV_PIPE_TRANSFER;
    const HeaderCase cases[] = {
        {"control, no time-out", 0, 0, 64, 0, 4, control, 0, 0, 0, 0, 38, 42},
        {"control 999 ms", 0, 0, 64, 999, 4, control, 0, 1, 0, 0, 38, 42},
        {"control 1000 ms", 0, 0, 64, 1000, 4, control, 0, 1, 0, 0, 38, 42},
        {"control 1999 ms", 0, 0, 64, 1999, 4, control, 0, 1, 0, 0, 38, 42},
        {"control 2000 ms", 0, 0, 64, 2000, 4, control, 0, 2, 0, 0, 38, 42},
        {"bulk OUT 300 bytes", 0x02, 2, 64, 2000, 300, pipe, 0x02, 0, 0, 0, 38, 338},
        {"interrupt IN", 0x83, 3, 8, 2000, 8, pipe, 0x83, 0, 0, 0, 38, 46},
        {"isochronous 100 bytes, 64-byte packets", 0x85, 1, 64, 2000, 100, pipe, 0x85, 0, 38, 16,
         54, 154},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed because LastTransfer returns the oldest transfer on record; without it each case
        // would be checked against the first one.
        access.ClearCalls();
        auto endpoint = Make(handle, c.address, c.attributes, c.maxPacket);
        endpoint->SetTimeout(c.timeoutMs);
        std::vector<std::uint8_t> data(c.length, 0x5A);
        // Only an output. The size requested comes from the data vector, as DataLength below
        // equals c.length although this starts at 0.
        std::uint32_t length = 0;
        endpoint->RunTransfer(data, length);
        const scripted::IoCall call = LastTransfer();
        const UsbTransferHeader header = call.Header();
        EXPECT_EQ(call.code, c.code);
        EXPECT_EQ(call.input.size(), c.bufferSize);
        EXPECT_EQ(call.outputSize, c.bufferSize) << "one buffer, input and output";
        EXPECT_TRUE(call.overlapped);
        EXPECT_EQ(header.EndpointAddress, c.endpointAddress);
        EXPECT_EQ(header.TimeoutSeconds, c.timeoutSeconds);
        EXPECT_EQ(header.IsoPacketOffset, c.isoOffset);
        EXPECT_EQ(header.IsoPacketLength, c.isoLength);
        EXPECT_EQ(header.DataOffset, c.dataOffset);
        EXPECT_EQ(header.DataLength, c.length);
        EXPECT_EQ(header.NtStatus, 0u);
        EXPECT_EQ(header.UsbdStatus, 0u);
        // Only a control transfer has a setup packet, which repeats the length in wLength. On a
        // pipe those fields must stay zero.
        if (c.code == control) {
            EXPECT_EQ(header.wLength, c.length);
        } else {
            EXPECT_EQ(header.bmRequestType, 0);
            EXPECT_EQ(header.wLength, 0);
        }
        // The caller's data follows the packet array, for either direction.
        EXPECT_EQ(call.Data(), data);
    }
}

TEST_F(UsbEndpointTest, ControlSetupBytes)
{
    CUsbControlEndpoint endpoint(handle, 64);
    endpoint.Setup(CUsbControlEndpoint::kDirectionIn, 0xB7, 0x0001, 0x0203);
    std::vector<std::uint8_t> data(64);
    std::uint32_t length = 0;
    endpoint.RunTransfer(data, length);
    UsbTransferHeader header = LastTransfer().Header();
    // 0xC0 is IN (0x80) with the vendor type (0x40) and the device as recipient (0). Neither type
    // nor recipient has been set by its own call yet.
    EXPECT_EQ(header.bmRequestType, 0xC0);
    EXPECT_EQ(header.bRequest, 0xB7);
    EXPECT_EQ(header.wValue, 0x0001);
    EXPECT_EQ(header.wIndex, 0x0203);

    access.ClearCalls();
    endpoint.SetRecipient(2);
    endpoint.SetRequestType(CUsbControlEndpoint::kRequestTypeStandard);
    // Write turns the direction to OUT although Setup chose IN, while the recipient and type just
    // set are kept: 0x00 + 0x00 + 2.
    endpoint.Write(data, length);
    header = LastTransfer().Header();
    EXPECT_EQ(header.bmRequestType, 0x02) << "OUT, standard, endpoint recipient";
}

// The low 11 bits are the packet size, and bits 11 and 12 the extra transactions per microframe.
// 0x0A00 is 512 with one extra, so 512 * 2 = 1024; 0x1400 is 1024 with two extra, so 1024 * 3 =
// 3072.
TEST(UsbEndpointValues, MaxPacketSizeWithExtraTransactions)
{
    EXPECT_EQ(UsbMaxPacketSize(0x0A00), 1024);
    EXPECT_EQ(UsbMaxPacketSize(0x1400), 3072);
    EXPECT_EQ(UsbMaxPacketSize(64), 64);
}

struct OutcomeCase {
    const char* name;
    How how;
    DWORD staleError; // what the thread's last error holds after the call
    std::uint32_t ntStatus;
    // The byte count the driver reports, header included. When empty, no count is forced on the
    // answer.
    std::optional<DWORD> information;
    std::size_t inData;
    bool expected;
    std::uint32_t expectedCount;
};

// The count is the reported total less the 38 bytes of header, kept between 0 and the size of the
// caller's buffer. A report of 20 gives 0 and still succeeds; 38 + 4096 gives 16. An error in the
// NT status makes the transfer fail even though the request itself completed.
TEST_F(UsbEndpointTest, OutcomeAndCountOfABulkIn)
{
    const OutcomeCase cases[] = {
        {"38 + 10 bytes", How::AtOnce, 0, 0, std::nullopt, 10, true, 10},
        {"done at once, stale ERROR_NO_MORE_ITEMS", How::AtOnce, ERROR_NO_MORE_ITEMS, 0,
         std::nullopt, 16, true, 16},
        {"done at once, stale ERROR_IO_PENDING", How::AtOnce, ERROR_IO_PENDING, 0, std::nullopt, 16,
         true, 16},
        {"pends, then done", How::Pend, ERROR_NO_MORE_ITEMS, 0, std::nullopt, 16, true, 16},
        {"failed at once", How::FailAtOnce, 0, 0, std::nullopt, 16, false, 0},
        {"error status", How::AtOnce, 0, 0xC0000001, std::nullopt, 0, false, 0},
        {"returned below the header", How::AtOnce, 0, 0, 20, 16, true, 0},
        {"returned beyond the buffer", How::AtOnce, 0, 0, 38 + 4096, 16, true, 16},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The reply is filled with 0xA5 and the caller's buffer with 0, so counting 0xA5
        // afterwards shows exactly how many bytes were copied.
        answer = TransferAnswer::In(std::vector<std::uint8_t>(c.inData, 0xA5));
        answer.how = c.how;
        answer.delayMs = 20;
        answer.error = ERROR_BAD_COMMAND;
        answer.ntStatus = c.ntStatus;
        answer.information = c.information;
        CUsbBulkEndpoint endpoint(handle, {7, 5, 0x86, 2, 64, 0});
        std::vector<std::uint8_t> data(16, 0);
        std::uint32_t length = 0;
        // Last error means something only after a call that failed. A request done at once must
        // not be taken for a pending or failed one because of an older value left there.
        access.lastErrorOnSuccess = c.staleError;
        EXPECT_EQ(endpoint.RunTransfer(data, length), c.expected);
        EXPECT_EQ(length, c.expectedCount);
        EXPECT_EQ(endpoint.BytesTransferred(), c.expectedCount);
        EXPECT_EQ(std::count(data.begin(), data.end(), 0xA5), static_cast<long>(c.expectedCount))
            << "only the bytes counted reach the caller";
        EXPECT_EQ(endpoint.NtStatus(), c.how == How::FailAtOnce ? 0u : c.ntStatus);
    }
}

TEST_F(UsbEndpointTest, FailedAtOnceIsNeitherWaitedForNorAskedAbout)
{
    answer = TransferAnswer::Failing(ERROR_BAD_COMMAND);
    CUsbBulkEndpoint endpoint(handle, {7, 5, 0x86, 2, 64, 0});
    // A long time-out makes a mistaken wait visible: the call has to return within 5 seconds, not
    // 60. As nothing is pending, no abort may be sent either, and the driver's error is kept for
    // the caller.
    endpoint.SetTimeout(60000);
    std::vector<std::uint8_t> data(4);
    std::uint32_t length = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(endpoint.RunTransfer(data, length));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(endpoint.LastSystemError(), DWORD{ERROR_BAD_COMMAND});
    EXPECT_TRUE(access.CallsOf(IOCTL_USBDRV_ABORT_PIPE).empty());
}

// Until the request completes, the driver may still write to the buffer and the OVERLAPPED, so
// giving up after 50 ms is not enough. The endpoint sends one abort carrying its address, then
// waits for the request to come back. The cancelled status can be read only because it waited.
TEST_F(UsbEndpointTest, TimeOutAbortsAndWaitsForTheRequest)
{
    answer = TransferAnswer::Silent();
    CUsbBulkEndpoint endpoint(handle, {7, 5, 0x86, 2, 64, 0});
    endpoint.SetTimeout(50);
    std::vector<std::uint8_t> data(4);
    std::uint32_t length = 0;
    EXPECT_FALSE(endpoint.RunTransfer(data, length));
    const auto aborts = access.CallsOf(IOCTL_USBDRV_ABORT_PIPE);
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(aborts[0].input, std::vector<std::uint8_t>{0x86});
    EXPECT_EQ(access.PendingRequests(), 0) << "the request came back before the buffer went";
    EXPECT_EQ(endpoint.UsbdStatus(), scripted::status::UsbdCanceled);
}

TEST_F(UsbEndpointTest, NothingIsSentOnAClosedDevice)
{
    CUsbBulkEndpoint endpoint(handle, {7, 5, 0x02, 2, 64, 0});
    DWORD error = 0;
    // Closed after the endpoint was made, so the endpoint has to notice the state of the device at
    // each transfer. The length starts at 7 to show that a refused transfer resets it to 0.
    handle.Close(error);
    std::vector<std::uint8_t> data(4);
    std::uint32_t length = 7;
    EXPECT_FALSE(endpoint.RunTransfer(data, length));
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(access.CallsOf(IOCTL_USBDRV_PIPE_TRANSFER).empty());
}

TEST_F(UsbEndpointTest, IsochronousWithoutPacketsIsRefused)
{
    // Either value alone leaves no packets to describe: a packet size of 0 cannot divide the 100
    // bytes, and 0 bytes fill no packet. Both are refused before anything reaches the driver.
    for (const auto& [maxPacket, size] : {std::pair{0, 100}, std::pair{64, 0}}) {
        CUsbIsochronousEndpoint endpoint(handle,
                                         {7, 5, 0x85, 1, static_cast<std::uint16_t>(maxPacket), 0});
        std::vector<std::uint8_t> data(size);
        std::uint32_t length = 0;
        EXPECT_FALSE(endpoint.RunTransfer(data, length));
    }
    EXPECT_TRUE(access.CallsOf(IOCTL_USBDRV_PIPE_TRANSFER).empty());
}

// Reset and abort send just the address byte. The two size requests send five bytes, the address
// and a 32-bit value with the low byte first, which is zero when asking. Setting 100 on 64-byte
// packets takes two packets, so 128 is sent.
TEST_F(UsbEndpointTest, PipeRequestsCarryTheAddress)
{
    CUsbBulkEndpoint endpoint(handle, {7, 5, 0x86, 2, 64, 0});
    EXPECT_TRUE(endpoint.ResetPipe());
    EXPECT_TRUE(endpoint.AbortPipe());
    EXPECT_EQ(endpoint.GetMaximumTransferSize(), 4096u);
    EXPECT_TRUE(endpoint.SetMaximumTransferSize(100));
    const auto calls = access.Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].code, DWORD{IOCTL_USBDRV_RESET_PIPE});
    EXPECT_EQ(calls[0].input, std::vector<std::uint8_t>{0x86});
    EXPECT_EQ(calls[1].code, DWORD{IOCTL_USBDRV_ABORT_PIPE});
    EXPECT_EQ(calls[2].input, (std::vector<std::uint8_t>{0x86, 0, 0, 0, 0}));
    EXPECT_EQ(calls[3].input, (std::vector<std::uint8_t>{0x86, 128, 0, 0, 0}))
        << "rounded up to whole packets";
}

} // namespace
