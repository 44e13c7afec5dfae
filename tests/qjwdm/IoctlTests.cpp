// The I/O-control codes on a started device, sent as the I/O manager sends
// them: the gate, each code's lengths, control and pipe transfers with their
// headers (hostile ones refused before anything is sent or allocated), the
// texts, transfer sizes and the power code, on both driver builds where
// they differ. The host asserts that Information never passes the output.
#include <cstring>

#include "DriverFixture.h"

namespace {

using drivertest::Bytes;
using drivertest::DriverFixture;
using drivertest::EndpointBehaviour;
using drivertest::kDriverPoolTag;
using drivertest::MakeStandardDevice;
using drivertest::TestDevice;
using kernelhost::PlugOptions;
using kernelhost::RequestResult;
using zelmsim::usb::ControlReply;

// Sends byte buffers through the simulated I/O manager and compares status, Information and
// returned bytes with what each driver build should answer. Start plugs a fresh device and has the
// driver loaded with the chosen configuration; Stop removes the device and expects the driver to
// be gone, so a test can go round again with the other build. Small helpers turn headers and
// numbers into bytes and back. Transfer codes use one buffer both ways: the header goes in with
// the request and comes back with the status words and length filled in.
constexpr ULONG kHeader = usbdrv::kHeaderSize;

// The data size of a control transfer goes into wLength, while DataLength stays zero until the
// driver answers. The time-out of one second bounds a request the device does not answer, and the
// data is placed directly behind the header.
UsbTransferHeader ControlSetup(UCHAR type, UCHAR request, USHORT value = 0, USHORT index = 0,
                               USHORT length = 0)
{
    UsbTransferHeader header{};
    header.bmRequestType = type;
    header.bRequest = request;
    header.wValue = value;
    header.wIndex = index;
    header.wLength = length;
    header.TimeoutSeconds = 1;
    header.DataOffset = kHeader;
    return header;
}

// The isochronous fields stay zero. A test that wants a packet array sets them afterwards and has
// to move DataOffset behind the array.
UsbTransferHeader PipeHeader(UCHAR endpoint, ULONG length)
{
    UsbTransferHeader header{};
    header.EndpointAddress = endpoint;
    header.DataOffset = kHeader;
    header.DataLength = length;
    return header;
}

// One buffer as the client sends it: the header, then the data, in total bytes.
Bytes Buffer(const UsbTransferHeader& header, const Bytes& data = {}, std::size_t total = 0)
{
    // The total can only enlarge the buffer, with zeros: a header alone with total 50 gives 50
    // bytes, while a total below header plus data changes nothing. To test a buffer that is too
    // short, let the header claim more than the bytes hold.
    Bytes bytes(std::max<std::size_t>(total, kHeader + data.size()));
    std::memcpy(bytes.data(), &header, kHeader);
    std::copy(data.begin(), data.end(), bytes.begin() + kHeader);
    return bytes;
}

// An output shorter than the header leaves the remaining fields zero. A zero NtStatus could
// therefore also mean that nothing came back, so check the status of the I/O control as well.
UsbTransferHeader HeaderOf(const Bytes& bytes)
{
    UsbTransferHeader header{};
    std::memcpy(&header, bytes.data(), std::min<std::size_t>(bytes.size(), kHeader));
    return header;
}

// Gives the bytes in memory order, lowest first: 1 becomes 1, 0, 0, 0.
Bytes Dword(ULONG value)
{
    Bytes bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

// Missing bytes count as zero, so a short or empty output reads as a smaller number instead of
// running past its end.
ULONG DwordOf(const Bytes& bytes)
{
    ULONG value = 0;
    std::memcpy(&value, bytes.data(), std::min<std::size_t>(bytes.size(), 4));
    return value;
}

// Holds the device under test at both ends: the physical device object takes Plug and Play
// requests and the removal, the function device object takes the I/O controls. The TestDevice is
// the simulated hardware, where a test sets replies and reads what arrived.
class Ioctls : public DriverFixture {
protected:
    // Each call makes a new device, so replies set on an earlier one have to be set again. Arrive
    // uses the configuration only when no driver is loaded, so a second Start needs a Stop before
    // it, or the new configuration would have no effect.
    void Start(const DRIVER_CONFIG& config = QjUsbDriverConfig, const PlugOptions& options = {})
    {
        device = &NewDevice();
        MakeStandardDevice(*device);
        const kernelhost::Arrival arrival = Arrive(*device, options, config);
        ASSERT_EQ(arrival.status, STATUS_SUCCESS);
        pdo = arrival.physical;
        fdo = arrival.function;
        // Drops the traffic of the device's arrival, so that whatever the log holds later was
        // caused by the test itself.
        host.Bus().ClearLog();
    }

    // Removing the one device should also unload the driver. That check is what lets a loop over
    // both configurations trust that the next Start loads the other build.
    void Stop()
    {
        EXPECT_EQ(host.RemoveOrderly(pdo), STATUS_SUCCESS);
        EXPECT_EQ(host.Driver(), nullptr);
    }

    // Input and output lengths are set independently, which lets the length tests be wrong on one
    // side at a time.
    RequestResult Ioctl(ULONG code, const Bytes& input, ULONG output)
    {
        kernelhost::Request request;
        request.ioControlCode = code;
        request.input = input;
        request.outputLength = output;
        return host.Send(fdo, request);
    }

    // A transfer code with one buffer for input and output, as the client sends it.
    RequestResult Transfer(ULONG code, const Bytes& buffer)
    {
        return Ioctl(code, buffer, static_cast<ULONG>(buffer.size()));
    }

    TestDevice* device = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
};

// An I/O-control code packs the device type from bit 16, the access in bits 14 and 15, the
// function from bit 2 and the method in the lowest two bits. A wrong type, access or method is an
// invalid parameter. A code of the right form with an unknown function is not supported:
// 0x00220048 is function 0x12, and 0x00223FFC is 0xFFF, the highest.
TEST_F(Ioctls, GateTakesOnlyTheDriversCodesWhileAccepting)
{
    Start();
    const struct {
        ULONG code;
        NTSTATUS status;
    } cases[] = {
        {IOCTL_USBDRV_GET_DRIVER_VERSION, STATUS_SUCCESS},
        {IOCTL_USBDRV_GET_DRIVER_VERSION | METHOD_IN_DIRECT, STATUS_INVALID_PARAMETER},
        {IOCTL_USBDRV_GET_DRIVER_VERSION | METHOD_NEITHER, STATUS_INVALID_PARAMETER},
        {IOCTL_USBDRV_GET_DRIVER_VERSION | FILE_READ_ACCESS << 14, STATUS_INVALID_PARAMETER},
        {IOCTL_USBDRV_GET_DRIVER_VERSION | FILE_WRITE_ACCESS << 14, STATUS_INVALID_PARAMETER},
        {0x00230000, STATUS_INVALID_PARAMETER},
        {0x00220048, STATUS_NOT_SUPPORTED},
        {0x00223FFC, STATUS_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        // The output of 4 bytes is right for the version code, so a refusal comes from the code
        // and not from its lengths.
        const RequestResult result = Ioctl(c.code, {}, 4);
        EXPECT_EQ(result.status, c.status) << std::hex << c.code;
        if (!NT_SUCCESS(c.status)) {
            EXPECT_EQ(result.information, 0u);
        }
    }
    // The same request is sent while stopped and after the restart, so the device's state is the
    // one thing that differs. The restart also brings the device back to normal before Stop
    // removes it.
    EXPECT_EQ(host.SendPnp(pdo, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(host.SendPnp(pdo, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(Ioctl(IOCTL_USBDRV_GET_DRIVER_VERSION, {}, 4).status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(host.SendPnp(pdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(Ioctl(IOCTL_USBDRV_GET_DRIVER_VERSION, {}, 4).status, STATUS_SUCCESS);
    Stop();
}

// Each simple code with its exact lengths, and one length off.
TEST_F(Ioctls, LengthsAreExact)
{
    // The bus address is chosen so that the instance number read back below can be told from a
    // default.
    Start(QjUsbDriverConfig, {.busAddress = 6});
    // The rows run in order on one device and leave their effects behind. Setting endpoint 0x01 to
    // the bytes 0, 2, 0, 0 means 512, and the two refused sizes after it must not disturb that
    // value, which is read back below. Power state 1 is D0, so that row keeps the device awake for
    // the rows that follow. The two transfer codes are tried with 37 bytes on one side, one short
    // of the header.
    const struct {
        ULONG code;
        Bytes input;
        ULONG output;
        NTSTATUS status;
        ULONG_PTR information;
    } cases[] = {
        {IOCTL_USBDRV_GET_DRIVER_VERSION, {}, 4, STATUS_SUCCESS, 4},
        {IOCTL_USBDRV_GET_DRIVER_VERSION, {}, 8, STATUS_INVALID_PARAMETER, 0},
        {IOCTL_USBDRV_GET_USBDI_VERSION, {}, 4, STATUS_SUCCESS, 4},
        {IOCTL_USBDRV_GET_USBDI_VERSION, {}, 3, STATUS_INVALID_PARAMETER, 0},
        {IOCTL_USBDRV_GET_ALT_SETTING, {0}, 1, STATUS_SUCCESS, 1},
        {IOCTL_USBDRV_GET_ALT_SETTING, {0, 0}, 1, STATUS_INVALID_PARAMETER, 0},
        {IOCTL_USBDRV_SELECT_ALT_SETTING, {0}, 0, STATUS_SUCCESS, 0},
        {IOCTL_USBDRV_SELECT_ALT_SETTING, {}, 0, STATUS_INVALID_PARAMETER, 0},
        {IOCTL_USBDRV_GET_INSTANCE_NUMBER, {}, 1, STATUS_SUCCESS, 1},
        {IOCTL_USBDRV_GET_INSTANCE_NUMBER, {}, 2, STATUS_INVALID_PARAMETER, 0},
        {IOCTL_USBDRV_GET_PIPE_COUNT, {}, 1, STATUS_SUCCESS, 1},
        {IOCTL_USBDRV_GET_POWER_STATE, {}, 4, STATUS_SUCCESS, 4},
        {IOCTL_USBDRV_GET_POWER_STATE, {}, 1, STATUS_INVALID_PARAMETER, 0},
        {IOCTL_USBDRV_SET_POWER_STATE, Dword(1), 0, STATUS_SUCCESS, 0},
        {IOCTL_USBDRV_SET_POWER_STATE, {1, 0}, 0, STATUS_INVALID_PARAMETER, 0},
        {IOCTL_USBDRV_CONTROL_TRANSFER, Bytes(37), 38, STATUS_INVALID_PARAMETER, 0},
        {IOCTL_USBDRV_PIPE_TRANSFER, Bytes(38), 37, STATUS_INVALID_PARAMETER, 0},
        {IOCTL_USBDRV_RESET_PIPE, {0x81}, 0, STATUS_SUCCESS, 0},
        {IOCTL_USBDRV_RESET_PIPE, {0x83}, 0, STATUS_INVALID_PARAMETER, 0},
        {IOCTL_USBDRV_ABORT_PIPE, {0x81}, 0, STATUS_SUCCESS, 0},
        {IOCTL_USBDRV_ABORT_PIPE, {0x81, 0}, 0, STATUS_INVALID_PARAMETER, 0},
        {IOCTL_USBDRV_RESET_PORT, {}, 0, STATUS_SUCCESS, 0},
        {IOCTL_USBDRV_CYCLE_PORT, {}, 0, STATUS_SUCCESS, 0},
        {IOCTL_USBDRV_GET_TRANSFER_SIZE, {0, 0, 0, 0, 0}, 5, STATUS_SUCCESS, 5},
        {IOCTL_USBDRV_GET_TRANSFER_SIZE, {0, 0, 0, 0}, 5, STATUS_BUFFER_TOO_SMALL, 0},
        {IOCTL_USBDRV_SET_TRANSFER_SIZE, {0x01, 0, 2, 0, 0}, 0, STATUS_SUCCESS, 0},
        {IOCTL_USBDRV_SET_TRANSFER_SIZE, {0x01, 0, 0, 0, 0}, 0, STATUS_INVALID_PARAMETER, 0},
        {IOCTL_USBDRV_SET_TRANSFER_SIZE, {0x00, 0, 2, 0, 0}, 0, STATUS_INVALID_PARAMETER, 0},
        {IOCTL_USBDRV_GET_LOCATION, {}, 0, STATUS_INVALID_PARAMETER, 0},
    };
    for (const auto& c : cases) {
        const RequestResult result = Ioctl(c.code, c.input, c.output);
        EXPECT_EQ(result.status, c.status) << "code " << std::hex << c.code << std::dec << ", in "
                                           << c.input.size() << ", out " << c.output;
        // A refused request must report zero, so a caller does not take stale bytes for an answer.
        EXPECT_EQ(result.information, c.information) << std::hex << c.code;
    }
    EXPECT_EQ(DwordOf(Ioctl(IOCTL_USBDRV_GET_DRIVER_VERSION, {}, 4).output), 0x01040380u);
    EXPECT_EQ(DwordOf(Ioctl(IOCTL_USBDRV_GET_USBDI_VERSION, {}, 4).output), 0x600u);
    EXPECT_EQ(Ioctl(IOCTL_USBDRV_GET_INSTANCE_NUMBER, {}, 1).output, Bytes{6});
    // The standard device has three endpoints: 0x01, 0x81 and 0x82.
    EXPECT_EQ(Ioctl(IOCTL_USBDRV_GET_PIPE_COUNT, {}, 1).output, Bytes{3});
    // The value 1 is PowerDeviceD0.
    EXPECT_EQ(DwordOf(Ioctl(IOCTL_USBDRV_GET_POWER_STATE, {}, 4).output), 1u);
    const Bytes sizes = Ioctl(IOCTL_USBDRV_GET_TRANSFER_SIZE, {0x01, 0, 0, 0, 0}, 5).output;
    EXPECT_EQ(sizes, (Bytes{0x01, 0, 2, 0, 0})) << "the size set above";
    // Address 0 can be read but not set: the table above expects the same address to be refused
    // for a new size.
    EXPECT_EQ(Ioctl(IOCTL_USBDRV_GET_TRANSFER_SIZE, {0, 0, 0, 0, 0}, 5).output,
              (Bytes{0, 0x00, 0x10, 0, 0}))
        << "address 0 answers 4096";
    // The device has no endpoint 0x83. This code answers that with a general failure, whereas
    // resetting the same pipe in the table is an invalid parameter.
    EXPECT_EQ(Ioctl(IOCTL_USBDRV_GET_TRANSFER_SIZE, {0x83, 0, 0, 0, 0}, 5).status,
              STATUS_UNSUCCESSFUL);
    Stop();
}

TEST_F(Ioctls, VersionByBuild)
{
    // Stop at the end of each round unloads the driver; otherwise the second round would read the
    // first build's version again.
    for (const DRIVER_CONFIG* config : {&QjUsbDriverConfig, &ZlmUsbMeDriverConfig}) {
        Start(*config);
        EXPECT_EQ(DwordOf(Ioctl(IOCTL_USBDRV_GET_DRIVER_VERSION, {}, 4).output),
                  config->OlderLine ? 0x01020360u : 0x01040380u);
        Stop();
    }
}

TEST_F(Ioctls, VendorRequestsReachTheDevice)
{
    Start();
    // Type 0xC0 is a vendor request from the device and 0x40 one to the device. The value and
    // index are left open in both rules, so the request below with value 1 and index 0x86A0 still
    // finds its reply.
    device->controlRules.push_back(
        {0xC0, 0xB7, {}, {}, {ControlReply::Kind::Data, Bytes{1, 2, 3, 4, 5}, 0}});
    device->controlRules.push_back({0x40, 0xB4, {}, {}, {ControlReply::Kind::Data, {}, 0}});
    const RequestResult out = Transfer(IOCTL_USBDRV_CONTROL_TRANSFER,
                                       Buffer(ControlSetup(0x40, 0xB4, 1, 0x86A0, 3), {7, 8, 9}));
    EXPECT_EQ(out.status, STATUS_SUCCESS);
    // Information counts the header and the data sent: 38 + 3 = 41.
    EXPECT_EQ(out.information, kHeader + 3);
    const auto requests = device->ControlRequests();
    ASSERT_FALSE(requests.empty());
    // The device's list may also hold requests from its configuration, so the last one is
    // examined.
    EXPECT_EQ(requests.back().request, 0xB4);
    EXPECT_EQ(requests.back().value, 1);
    EXPECT_EQ(requests.back().index, 0x86A0);

    // Asks for 64 bytes where the device has 5. The driver must report what came, 38 + 5 = 43, and
    // not the size asked for.
    const RequestResult in = Transfer(IOCTL_USBDRV_CONTROL_TRANSFER,
                                      Buffer(ControlSetup(0xC0, 0xB7, 0, 0, 64), Bytes(64)));
    EXPECT_EQ(in.status, STATUS_SUCCESS);
    // Stops on a mismatch because the data is then taken from behind the header, which needs an
    // output at least that long.
    ASSERT_EQ(in.information, kHeader + 5);
    EXPECT_EQ(HeaderOf(in.output).DataLength, 5u);
    EXPECT_EQ(Bytes(in.output.begin() + kHeader, in.output.end()), (Bytes{1, 2, 3, 4, 5}));

    // This is the standard request to clear the halt of endpoint 0x81: type 0x02 addresses an
    // endpoint, request 1 clears a feature and value 0 names the halt.
    const RequestResult feature = Transfer(IOCTL_USBDRV_CONTROL_TRANSFER,
                                           Buffer(ControlSetup(0x02, 1, 0, 0x81), {}, kHeader));
    EXPECT_EQ(feature.information, kHeader) << "a feature request moves no data";

    // Request 9 of type 0 is SET_CONFIGURATION. The I/O control itself succeeds and the refusal
    // shows in NtStatus alone, with UsbdStatus left at zero, so a client that looks only at the
    // I/O control's status would miss it.
    const RequestResult setConfiguration =
        Transfer(IOCTL_USBDRV_CONTROL_TRANSFER, Buffer(ControlSetup(0x00, 9, 1)));
    EXPECT_EQ(setConfiguration.status, STATUS_SUCCESS);
    EXPECT_EQ(HeaderOf(setConfiguration.output).NtStatus,
              static_cast<uint32_t>(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(HeaderOf(setConfiguration.output).UsbdStatus, 0u);
    Stop();
}

// QjUsb reports a stall in the header of a successful I/O control; the
// older line's build fails the I/O control itself.
TEST_F(Ioctls, StalledControlTransferByBuild)
{
    for (const DRIVER_CONFIG* config : {&QjUsbDriverConfig, &ZlmUsbMeDriverConfig}) {
        Start(*config);
        // The rule belongs to the device made by this round's Start and has to be added in each
        // round.
        device->controlRules.push_back({0x40, 0xB3, {}, {}, {ControlReply::Kind::Stall, {}, 0}});
        const RequestResult result =
            Transfer(IOCTL_USBDRV_CONTROL_TRANSFER, Buffer(ControlSetup(0x40, 0xB3)));
        // With Information 0 the older build hands back no header, so the status words are
        // examined for the other build only.
        if (config->OlderLine) {
            EXPECT_EQ(result.status, STATUS_UNSUCCESSFUL);
            EXPECT_EQ(result.information, 0u);
        } else {
            EXPECT_EQ(result.status, STATUS_SUCCESS);
            EXPECT_EQ(result.information, kHeader);
            EXPECT_EQ(HeaderOf(result.output).NtStatus, static_cast<uint32_t>(STATUS_UNSUCCESSFUL));
            EXPECT_EQ(HeaderOf(result.output).UsbdStatus,
                      static_cast<uint32_t>(USBD_STATUS_STALL_PID));
        }
        Stop();
    }
}

// A control transfer the device never answers within its time-out: QjUsb
// reports the time-out in the header of a successful I/O control; the older
// line's build fails the I/O control with the cancelled request's status.
TEST_F(Ioctls, TimedOutControlTransferByBuild)
{
    for (const DRIVER_CONFIG* config : {&QjUsbDriverConfig, &ZlmUsbMeDriverConfig}) {
        SCOPED_TRACE(config->OlderLine ? "ZLMUsbME" : "QjUsb");
        Start(*config);
        device->controlRules.push_back(
            {0xC0, 0x22, {}, {}, {ControlReply::Kind::NakForever, {}, 0}});
        // The device answers this request with NAK without end, so the time-out is what finishes
        // it. The line below repeats the value from ControlSetup because the test depends on it.
        UsbTransferHeader setup = ControlSetup(0xC0, 0x22, 0, 0, 4);
        setup.TimeoutSeconds = 1;
        const RequestResult result =
            Transfer(IOCTL_USBDRV_CONTROL_TRANSFER, Buffer(setup, Bytes(4)));
        if (config->OlderLine) {
            EXPECT_EQ(result.status, STATUS_CANCELLED);
            EXPECT_EQ(result.information, 0u);
        } else {
            EXPECT_EQ(result.status, STATUS_SUCCESS);
            // None of the four bytes asked for arrived, so the header alone is counted.
            EXPECT_EQ(result.information, kHeader);
            EXPECT_EQ(HeaderOf(result.output).NtStatus, static_cast<uint32_t>(STATUS_TIMEOUT));
            // The two words tell different parts of the story: NtStatus says why the transfer
            // ended, UsbdStatus that the request on the bus was cancelled.
            EXPECT_EQ(HeaderOf(result.output).UsbdStatus,
                      static_cast<uint32_t>(USBD_STATUS_CANCELED));
        }
        Stop();
    }
}

// Headers from any caller: the data range and the packet array must lie in
// both lengths, after the header. Nothing is sent or allocated otherwise.
TEST_F(Ioctls, HostileHeadersAreRefusedBeforeAnything)
{
    Start();
    auto withOffset = [](UsbTransferHeader header, ULONG offset) {
        header.DataOffset = offset;
        return header;
    };
    // Builds a consistent layout, with the data directly behind the packet array; each case then
    // breaks one thing in it.
    auto withPackets = [](UsbTransferHeader header, ULONG offset, ULONG length) {
        header.IsoPacketOffset = offset;
        header.IsoPacketLength = length;
        header.DataOffset = kHeader + length;
        return header;
    };
    // Its 16 bytes at offset 38 end at 54. Buffers of 64 would do, so the cases with 50 on one
    // side fail for that side alone.
    const UsbTransferHeader vendorIn = ControlSetup(0xC0, 0xB7, 0, 0, 16);
    // Some values are picked to wrap in 32 bits: offset 0xFFFFFFF8 plus 16 gives 8, and length
    // 0xFFFFFFFF plus 38 gives 37, both of which look harmless to a check that simply adds. Others
    // miss by position: 38 + 64 = 102 passes an output of 80, an array of 7 bytes is no whole
    // 8-byte entry, and data at 46 lies inside an array that runs from 38 to 62.
    const struct {
        const char* name;
        ULONG code;
        Bytes buffer;
        ULONG output;
    } cases[] = {
        {"control data inside the header", IOCTL_USBDRV_CONTROL_TRANSFER,
         Buffer(withOffset(vendorIn, 20), {}, 64), 64},
        {"control data past the input", IOCTL_USBDRV_CONTROL_TRANSFER, Buffer(vendorIn, {}, 50),
         64},
        {"control data past the output", IOCTL_USBDRV_CONTROL_TRANSFER, Buffer(vendorIn, {}, 64),
         50},
        {"control offset far away", IOCTL_USBDRV_CONTROL_TRANSFER,
         Buffer(withOffset(vendorIn, 0xFFFFFFF8u), {}, 64), 64},
        {"pipe data inside the header", IOCTL_USBDRV_PIPE_TRANSFER,
         Buffer(withOffset(PipeHeader(0x81, 4), 30), {}, 64), 64},
        {"pipe data past the output", IOCTL_USBDRV_PIPE_TRANSFER,
         Buffer(PipeHeader(0x81, 64), {}, 102), 80},
        {"pipe DataLength 0xFFFFFFFF", IOCTL_USBDRV_PIPE_TRANSFER,
         Buffer(PipeHeader(0x01, 0xFFFFFFFFu), {}, 64), 64},
        {"packet array not at 38", IOCTL_USBDRV_PIPE_TRANSFER,
         Buffer(withPackets(PipeHeader(0x82, 8), 40, 16), {}, 128), 128},
        {"packet array of 7 bytes", IOCTL_USBDRV_PIPE_TRANSFER,
         Buffer(withPackets(PipeHeader(0x82, 8), kHeader, 7), {}, 128), 128},
        {"packet array past the buffer", IOCTL_USBDRV_PIPE_TRANSFER,
         Buffer(withPackets(PipeHeader(0x82, 0), kHeader, 800), {}, 128), 128},
        {"data over the packet array", IOCTL_USBDRV_PIPE_TRANSFER,
         Buffer(withOffset(withPackets(PipeHeader(0x82, 8), kHeader, 24), kHeader + 8), {}, 128),
         128},
    };
    // Taken after Start, whose own allocations must not count against the cases.
    const auto allocations = host.Pool(kDriverPoolTag).allocations;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RequestResult result = Ioctl(c.code, c.buffer, c.output);
        EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(result.information, 0u);
    }
    // An empty log proves something here because Start cleared it after the device had arrived.
    EXPECT_TRUE(host.Bus().Log().empty()) << "nothing sent";
    EXPECT_TRUE(device->Received(0x01).empty());
    EXPECT_EQ(host.Pool(kDriverPoolTag).allocations, allocations) << "nothing allocated";
    Stop();
}

TEST_F(Ioctls, PipeTransfers)
{
    Start();
    // 5000 bytes are more than the 4096 reported for address 0 and no multiple of the 64-byte
    // packet: 78 full packets and one of 8 bytes.
    Bytes data(5000);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The pattern repeats only after 256 bytes, so a lost or swapped 64-byte packet shows in
        // the comparison.
        data[i] = static_cast<std::uint8_t>(i * 3);
    }
    const RequestResult out =
        Transfer(IOCTL_USBDRV_PIPE_TRANSFER, Buffer(PipeHeader(0x01, 5000), data));
    EXPECT_EQ(out.status, STATUS_SUCCESS);
    EXPECT_EQ(HeaderOf(out.output).NtStatus, 0u);
    EXPECT_EQ(HeaderOf(out.output).DataLength, 5000u);
    EXPECT_EQ(device->Received(0x01), data);

    // An IN the device ends early: Information counts what came.
    device->endpoints[0x81] = {EndpointBehaviour::Kind::Source, 100};
    const RequestResult in =
        Transfer(IOCTL_USBDRV_PIPE_TRANSFER, Buffer(PipeHeader(0x81, 4096), Bytes(4096)));
    EXPECT_EQ(in.status, STATUS_SUCCESS);
    EXPECT_EQ(HeaderOf(in.output).DataLength, 100u);
    EXPECT_EQ(in.information, kHeader + 100);
    Stop();
}

// A pipe transfer that does not start: the NT line answers success with
// the status words and the whole buffer; the older line fails the I/O
// control. Either way one completion, no broken rule, nothing left.
TEST_F(Ioctls, PipeTransferThatDoesNotStart)
{
    for (const DRIVER_CONFIG* config : {&QjUsbDriverConfig, &ZlmUsbMeDriverConfig}) {
        Start(*config);
        // The two builds allocate under different pool tags, and both the forced failure and the
        // leak check must watch the right one.
        const ULONG tag = config->OlderLine ? drivertest::kUsbdiPoolTag : kDriverPoolTag;
        // The allocation numbers follow the order in which the driver allocates for one transfer:
        // the first is the data buffer, the fourth the engine's request block. A new allocation
        // earlier on that path shifts them, and the table has to follow.
        const struct {
            const char* name;
            UCHAR endpoint;
            unsigned failAllocation; // 0: none
            NTSTATUS status;
        } cases[] = {
            {"unknown endpoint", 0x05, 0, STATUS_INVALID_PARAMETER},
            {"no data buffer", 0x01, 1, STATUS_INSUFFICIENT_RESOURCES},
            {"no request block in the engine", 0x01, 4, STATUS_NO_MEMORY},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Counted anew for each case, so that a leak is pinned to the case that caused it.
            const auto live = host.Pool(tag).liveBlocks;
            if (c.failAllocation) {
                host.FailPoolAllocation(tag, c.failAllocation);
            }
            const Bytes buffer = Buffer(PipeHeader(c.endpoint, 8), Bytes(8, 1));
            const RequestResult result = Transfer(IOCTL_USBDRV_PIPE_TRANSFER, buffer);
            if (config->OlderLine) {
                EXPECT_EQ(result.status, c.status);
                EXPECT_EQ(result.information, 0u);
            } else {
                EXPECT_EQ(result.status, STATUS_SUCCESS);
                // The whole buffer is 38 + 8 = 46 bytes, although no data moved. The failure is
                // visible in the two status words.
                EXPECT_EQ(result.information, buffer.size());
                EXPECT_EQ(HeaderOf(result.output).NtStatus, static_cast<uint32_t>(c.status));
                EXPECT_EQ(HeaderOf(result.output).UsbdStatus,
                          static_cast<uint32_t>(USBD_STATUS_CANCELED));
            }
            // The fourth allocation fails after earlier ones succeeded, so this checks that those
            // were given back.
            EXPECT_EQ(host.Pool(tag).liveBlocks, live);
        }
        // Disarms the forced failure, so that it cannot strike during the removal or the next
        // build's start.
        host.FailPoolAllocation(tag, 0);
        Stop();
    }
}

TEST_F(Ioctls, IsochronousTransferFillsItsPacketArray)
{
    Start();
    // The second packet is shorter than the endpoint's 192 bytes, so the total differs from the
    // size asked for: 192 + 100 + 192 = 484 out of 576.
    device->endpoints[0x82].isoPackets = {{0, 192}, {0, 100}, {0, 192}};
    UsbTransferHeader header = PipeHeader(0x82, 576);
    header.IsoPacketOffset = kHeader;
    // Three packets at 8 bytes for each entry; the data then starts at 38 + 24 = 62.
    header.IsoPacketLength = 24;
    header.DataOffset = kHeader + 24;
    const RequestResult result =
        Transfer(IOCTL_USBDRV_PIPE_TRANSFER, Buffer(header, Bytes(24 + 576)));
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    const UsbTransferHeader back = HeaderOf(result.output);
    EXPECT_EQ(back.DataLength, 484u);
    // The packet array counts as returned bytes too: 38 + 24 + 484 = 546.
    EXPECT_EQ(result.information, kHeader + 24 + 484);
    ULONG second = 0;
    // Skips the header and the first entry, then the first four bytes of the second entry, to
    // reach its length.
    std::memcpy(&second, result.output.data() + kHeader + 8 + 4, 4);
    EXPECT_EQ(second, 100u);
    Stop();
}

// Texts come back cut to the output with their zero; Information counts
// them and the zero. A missing friendly name gives the description.
TEST_F(Ioctls, TextsAreZeroTerminatedWithinTheOutput)
{
    // Longer than the 256-byte output used below, to force a cut.
    const std::wstring longName(300, L'N');
    Start(QjUsbDriverConfig,
          {.properties = {{DevicePropertyLocationInformation, L"Port_#0002.Hub_#0001"},
                          {DevicePropertyDeviceDescription, L"Zelm USB pod"}}});
    // The zero takes one byte of the output: 5 bytes hold "Port" and its zero, and 1 byte holds
    // just the zero. The last row has no friendly name to find and expects the description.
    const struct {
        ULONG code;
        ULONG output;
        std::string text;
    } cases[] = {
        {IOCTL_USBDRV_GET_LOCATION, 256, "Port_#0002.Hub_#0001"},
        {IOCTL_USBDRV_GET_LOCATION, 5, "Port"},
        {IOCTL_USBDRV_GET_LOCATION, 1, ""},
        {IOCTL_USBDRV_GET_FRIENDLY_NAME, 256, "Zelm USB pod"},
    };
    for (const auto& c : cases) {
        const RequestResult result = Ioctl(c.code, {}, c.output);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.information, c.text.size() + 1);
        // Building the string from a pointer reads up to a zero, so this relies on the terminator
        // being inside the output.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(result.output.data())), c.text);
    }
    Stop();
    // Properties are given when a device is plugged, so the long name needs a second device.
    Start(QjUsbDriverConfig, {.properties = {{DevicePropertyFriendlyName, longName}}});
    const RequestResult result = Ioctl(IOCTL_USBDRV_GET_FRIENDLY_NAME, {}, 256);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    // The output is filled exactly: 255 characters and the zero.
    EXPECT_EQ(result.information, 256u);
    EXPECT_EQ(result.output.back(), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(result.output.data())),
              std::string(255, 'N'));
    // This device was given no location. Unlike the friendly name, the location has no substitute
    // and the request fails.
    EXPECT_EQ(Ioctl(IOCTL_USBDRV_GET_LOCATION, {}, 256).status, STATUS_OBJECT_NAME_NOT_FOUND);
    Stop();
}

// D2 holds I/O until D0 again; other states are refused; a device set-power
// the bus fails fails the I/O control and keeps the device working.
TEST_F(Ioctls, SetPowerState)
{
    Start();
    FDO_EXTENSION* extension = ExtensionOf(fdo);
    // The numbers are those of DEVICE_POWER_STATE: 1 is D0, 3 is D2 and 4 is D3.
    EXPECT_EQ(Ioctl(IOCTL_USBDRV_SET_POWER_STATE, Dword(3), 0).status, STATUS_SUCCESS);
    EXPECT_EQ(extension->DevicePowerState, static_cast<ULONG>(PowerDeviceD2));
    EXPECT_EQ(extension->IoState, static_cast<ULONG>(IoStateHold));
    EXPECT_EQ(Transfer(IOCTL_USBDRV_PIPE_TRANSFER, Buffer(PipeHeader(0x01, 4), Bytes(4))).status,
              STATUS_INVALID_DEVICE_STATE);
    // Even reading the power state is refused while I/O is held, which is why the test looks into
    // the extension instead.
    EXPECT_EQ(Ioctl(IOCTL_USBDRV_GET_POWER_STATE, {}, 4).status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(Ioctl(IOCTL_USBDRV_SET_POWER_STATE, Dword(1), 0).status, STATUS_SUCCESS)
        << "the one code that can bring the device back";
    EXPECT_EQ(extension->DevicePowerState, static_cast<ULONG>(PowerDeviceD0));
    EXPECT_EQ(extension->IoState, static_cast<ULONG>(IoStateAccept));
    // 0 and 5 lie just outside the range from D0 to D3, and 0xFFFFFFFF would be -1, below the
    // range, in a signed comparison.
    for (ULONG state : {0u, 5u, 0xFFFFFFFFu}) {
        EXPECT_EQ(Ioctl(IOCTL_USBDRV_SET_POWER_STATE, Dword(state), 0).status,
                  STATUS_INVALID_PARAMETER)
            << state;
    }
    host.FailDeviceSetPower(true);
    EXPECT_EQ(Ioctl(IOCTL_USBDRV_SET_POWER_STATE, Dword(4), 0).status, STATUS_UNSUCCESSFUL);
    // After the failed change both fields must be back at their working values; a hold left in
    // place would block later I/O on a device that still has power.
    EXPECT_EQ(extension->DevicePowerState, static_cast<ULONG>(PowerDeviceD0));
    EXPECT_EQ(extension->IoState, static_cast<ULONG>(IoStateAccept));
    host.FailDeviceSetPower(false);
    // A power request that cannot even be asked for fails at once, with
    // the code's Information of 4 when the output buffer holds it.
    for (ULONG output : {4u, 0u}) {
        host.FailIrpAllocation(2); // the I/O control's own request is the first
        // The refused request asks for D2, a valid state, so the missing memory is the sole cause
        // of the failure.
        const RequestResult refused = Ioctl(IOCTL_USBDRV_SET_POWER_STATE, Dword(3), output);
        EXPECT_EQ(refused.status, STATUS_INSUFFICIENT_RESOURCES);
        // An exception to the zero Information of the other failures in these tests: 4 with an
        // output of 4 bytes, 0 with none.
        EXPECT_EQ(refused.information, output) << "output buffer of " << output;
        EXPECT_EQ(extension->DevicePowerState, static_cast<ULONG>(PowerDeviceD0));
    }
    Stop();
}

} // namespace
