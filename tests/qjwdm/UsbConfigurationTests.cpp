// Descriptors and configuration on the test device: the serial number's
// language, transfer sizes from packet sizes, hostile descriptors (each
// refused with its status, and never read outside its copy), interfaces
// with alternate settings, and a failed selection that keeps the previous
// configuration working.
#include "DriverFixture.h"

namespace {

using drivertest::Bytes;
using drivertest::DriverFixture;
using drivertest::EndpointBehaviour;
using drivertest::MakeStandardDevice;
using drivertest::TestDevice;
using namespace zelmsim::usb;

// Each test starts with the driver loaded; a failed load ends the test in SetUp, before its body
// runs.
class UsbConfiguration : public DriverFixture {
protected:
    void SetUp() override { ASSERT_EQ(Load(), STATUS_SUCCESS); }

    USB_PIPE_ENGINE* Engine(PDEVICE_OBJECT device) { return EngineOf(device); }

    // The result of FindPipe is dereferenced directly, so the address must belong to a pipe of the
    // setting selected at that moment.
    const USBD_PIPE_INFORMATION& Pipe(PDEVICE_OBJECT device, UCHAR address)
    {
        ULONG interfaceIndex = 0;
        ULONG pipeIndex = 0;
        return *FindPipe(device, address, &interfaceIndex, &pipeIndex);
    }
};

// The language of the string requests that follow the language list.
TEST_F(UsbConfiguration, SerialNumberIsReadInTheDevicesLanguage)
{
    // 0x0409 is expected wherever it stands in the list. A list without it, such as {0x0407},
    // gives its own entry instead.
    struct {
        std::vector<std::uint16_t> languages;
        std::uint16_t expected;
    } const cases[] = {
        {{0x0407, 0x0409}, 0x0409},
        {{0x0407}, 0x0407},
        {{0x0409, 0x0407}, 0x0409},
    };
    for (const auto& c : cases) {
        TestDevice& device = NewDevice();
        MakeStandardDevice(device);
        device.languages = LanguageList(c.languages);
        device.strings[{3, c.expected}] = StringDescriptor(u"SERIAL");
        PDEVICE_OBJECT fdo = PlugAndAdd(device);
        ASSERT_EQ(Configure(fdo), STATUS_SUCCESS);
        std::uint16_t asked = 0;
        for (const SetupPacket& setup : device.ControlRequests()) {
            // The value holds the descriptor type in its high byte and the string index in its low
            // byte, so 0x0303 is string 3. The request for the language list has index 0 and is
            // passed over. For a string request, the setup packet's index field carries the
            // language.
            if (setup.value == 0x0303) {
                asked = setup.index;
            }
        }
        EXPECT_EQ(asked, c.expected);
        // Six UTF-16 characters take 12 bytes; the length counted here is two bytes more.
        EXPECT_EQ(Engine(fdo)->SerialNumber.Length, 14u);
        Remove(fdo);
    }
}

// The transfer size follows the bytes a pipe can move per interval, not the bare packet field: 64
// * 16 = 1024 for the bulk pipes and 3072 * 16 = 49152 for the isochronous one.
TEST_F(UsbConfiguration, TransferSizeIsSixteenPackets)
{
    TestDevice& device = NewDevice();
    MakeStandardDevice(device);
    // Endpoint 0x82 exists only in alternate setting 1. Its packet field 0x1400 holds 1024 in bits
    // 0 to 10 and 2 in bits 11 and 12, so it stands for three transactions of 1024 bytes.
    device.configurations[0] =
        ConfigurationDescriptor({InterfaceDescriptor(0, 0, 2), EndpointDescriptor(0x01, 2, 64),
                                 EndpointDescriptor(0x81, 2, 64), InterfaceDescriptor(0, 1, 1),
                                 EndpointDescriptor(0x82, 1, 0x1400, 1)});
    PDEVICE_OBJECT fdo = PlugAndAdd(device);
    ASSERT_EQ(Configure(fdo), STATUS_SUCCESS);
    EXPECT_EQ(Pipe(fdo, 0x01).MaximumTransferSize, 1024u);
    EXPECT_EQ(Pipe(fdo, 0x81).MaximumPacketSize, 64u);

    // Pipe 0x82 can be looked up only after this selection, so a failure here has to end the test.
    ASSERT_EQ(host.Run([&] { return SelectAltSetting(fdo, 0, 1); }), STATUS_SUCCESS);
    EXPECT_EQ(Pipe(fdo, 0x82).MaximumPacketSize, 3072u) << "1024 bytes, two extra transactions";
    EXPECT_EQ(Pipe(fdo, 0x82).MaximumTransferSize, 49152u);
    EXPECT_EQ(Engine(fdo)->Interfaces[0].AlternateSetting, 1u);
    EXPECT_EQ(device.AlternateSetting(0), 1);
    Remove(fdo);
}

// One way to spoil a standard device and the status Configure must then return. The change is a
// plain function pointer, so the lambdas in the table can't capture anything.
struct Hostile {
    const char* name;
    void (*change)(TestDevice& device);
    NTSTATUS status;
};

// The interface claims `declared` endpoints, but the list holds exactly two, 0x01 and 0x81,
// whatever the claim. The descriptors in `between` go after the first endpoint, so a parser has to
// get past them to find the second.
Bytes WithEndpoints(std::uint8_t declared, std::vector<Bytes> between = {})
{
    std::vector<Bytes> parts{InterfaceDescriptor(0, 0, declared), EndpointDescriptor(0x01, 2, 64)};
    parts.insert(parts.end(), between.begin(), between.end());
    parts.push_back(EndpointDescriptor(0x81, 2, 64));
    return ConfigurationDescriptor(parts);
}

// The first byte is the descriptor's own length, 5, which lets a parser step over a type it does
// not know.
const Bytes kClassDescriptor{5, 0x24, 0x01, 0x02, 0x03};

// Broken device or configuration descriptors make Configure fail, while broken strings do not:
// those cases expect STATUS_SUCCESS, because a device can work without its serial number.
TEST_F(UsbConfiguration, HostileDescriptorsAreRefused)
{
    const Hostile cases[] = {
        {"wTotalLength 5",
         [](TestDevice& d) { d.configurations[0] = ConfigurationDescriptor({}, 0x80, 5); },
         STATUS_DEVICE_DATA_ERROR},
        {"configuration reply shorter than wTotalLength",
         [](TestDevice& d) { d.configurationReplyLimit[0] = 20; }, STATUS_DEVICE_DATA_ERROR},
        {"wTotalLength beyond what the device sends",
         [](TestDevice& d) {
             // The configuration and interface descriptors are 9 bytes each, so the device has 18
             // bytes to send while the total claims 64.
             d.configurations[0] =
                 ConfigurationDescriptor({InterfaceDescriptor(0, 0, 0)}, 0x80, 64);
         },
         STATUS_DEVICE_DATA_ERROR},
        {"bNumEndpoints 20 with 2 present",
         [](TestDevice& d) { d.configurations[0] = WithEndpoints(20); }, STATUS_DEVICE_DATA_ERROR},
        {"class descriptors between endpoints",
         [](TestDevice& d) {
             // The declared count matches here. The two extra descriptors must be skipped and not
             // counted as endpoints.
             d.configurations[0] = WithEndpoints(2, {kClassDescriptor, kClassDescriptor});
         },
         STATUS_SUCCESS},
        {"a zero-length descriptor",
         [](TestDevice& d) {
             // A length of zero would never move a walk forward, so it has to be refused rather
             // than stepped over.
             d.configurations[0] = WithEndpoints(2, {Bytes{0, 0x24, 0}});
         },
         STATUS_INVALID_PARAMETER},
        {"an endpoint cut off by wTotalLength",
         [](TestDevice& d) {
             Bytes bytes = WithEndpoints(2);
             // Byte 2 is the low byte of wTotalLength. The full set is 9 + 9 + 7 + 7 = 32 bytes,
             // so both the claim and the data become 30. The total agrees with what is sent, and
             // the one thing wrong is the last endpoint, which has 5 of its 7 bytes.
             bytes[2] = static_cast<std::uint8_t>(bytes.size() - 2);
             bytes.resize(bytes.size() - 2);
             d.configurations[0] = bytes;
         },
         STATUS_DEVICE_DATA_ERROR},
        {"an interface missing",
         [](TestDevice& d) { d.configurations[0] = ConfigurationDescriptor({}, 0x80, {}, 1); },
         STATUS_DEVICE_DATA_ERROR},
        {"no configuration", [](TestDevice& d) { d.deviceDescriptor[17] = 0; },
         STATUS_INVALID_PARAMETER},
        {"short device descriptor", [](TestDevice& d) { d.deviceDescriptor.resize(10); },
         STATUS_UNSUCCESSFUL},
        {"string bLength 3",
         [](TestDevice& d) {
             // After the two header bytes there is a single byte, half a UTF-16 character.
             d.strings[{3, 0x0409}] = Bytes{3, 3, 'A'};
         },
         STATUS_SUCCESS},
        {"odd string bLength",
         [](TestDevice& d) {
             // Seven bytes are the header, two whole characters and half of a third.
             d.strings[{3, 0x0409}] = Bytes{7, 3, 'A', 0, 'B', 0, 'C'};
         },
         STATUS_SUCCESS},
        {"language list bLength 3",
         [](TestDevice& d) {
             // A language identifier takes two bytes, and this list has room for only one.
             d.languages = Bytes{3, 3, 9};
         },
         STATUS_SUCCESS},
        {"string shorter than its bLength",
         [](TestDevice& d) {
             // The string claims 40 bytes and supplies 4, so the claimed length must not decide
             // how much is read.
             d.strings[{3, 0x0409}] = Bytes{40, 3, 'A', 0};
         },
         STATUS_SUCCESS},
    };
    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.name);
        TestDevice& device = NewDevice();
        MakeStandardDevice(device);
        c.change(device);
        PDEVICE_OBJECT fdo = PlugAndAdd(device);
        ASSERT_NE(fdo, nullptr);
        // The status check does not end the test on a mismatch, so the device is still removed and
        // the later cases still run. Removal must succeed after a refused configuration too.
        EXPECT_EQ(Configure(fdo), c.status);
        EXPECT_EQ(Remove(fdo), STATUS_SUCCESS);
    }
    // The driver is unloaded once after all the cases, so this check covers what any of the
    // refused devices left behind.
    UnloadExpectingNoLeaks();
}

// A malformed serial number string is no serial number; the device works.
TEST_F(UsbConfiguration, BadStringsLeaveNoSerialNumber)
{
    TestDevice& device = NewDevice();
    MakeStandardDevice(device);
    // The table of hostile descriptors uses the same string but looks only at the status; here the
    // stored serial number is checked as well.
    device.strings[{3, 0x0409}] = Bytes{7, 3, 'A', 0, 'B', 0, 'C'};
    PDEVICE_OBJECT fdo = PlugAndAdd(device);
    ASSERT_EQ(Configure(fdo), STATUS_SUCCESS);
    EXPECT_EQ(Engine(fdo)->SerialNumber.Bytes, nullptr);
    Remove(fdo);
}

// Interface 0 has a second setting ahead of interface 1: both interfaces are
// selected, each once, in its first setting.
TEST_F(UsbConfiguration, EachInterfaceIsSelectedOnce)
{
    TestDevice& device = NewDevice();
    MakeStandardDevice(device);
    // Both settings of interface 0 use address 0x81 but with different packet sizes, so finding 64
    // rather than 512 later shows which setting was chosen. Counting interface descriptors instead
    // of interface numbers would give three interfaces.
    device.configurations[0] =
        ConfigurationDescriptor({InterfaceDescriptor(0, 0, 1), EndpointDescriptor(0x81, 2, 64),
                                 InterfaceDescriptor(0, 1, 1), EndpointDescriptor(0x81, 2, 512),
                                 InterfaceDescriptor(1, 0, 1), EndpointDescriptor(0x02, 2, 64)});
    PDEVICE_OBJECT fdo = PlugAndAdd(device);
    ASSERT_EQ(Configure(fdo), STATUS_SUCCESS);
    // Interfaces[1] is read below, so a wrong count has to stop the test here.
    ASSERT_EQ(Engine(fdo)->InterfaceCount, 2u);
    EXPECT_EQ(Engine(fdo)->Interfaces[0].Info->InterfaceNumber, 0);
    EXPECT_EQ(Engine(fdo)->Interfaces[0].Info->AlternateSetting, 0);
    EXPECT_EQ(Engine(fdo)->Interfaces[1].Info->InterfaceNumber, 1);
    EXPECT_EQ(Pipe(fdo, 0x81).MaximumPacketSize, 64u);
    Remove(fdo);
}

// The test compares the index and handle from before and after two failed selections, then moves
// data to show that the old pipes still work and not just the bookkeeping.
TEST_F(UsbConfiguration, FailedSelectionKeepsThePreviousConfiguration)
{
    TestDevice& device = NewDevice();
    MakeStandardDevice(device);
    // Byte 17 of the device descriptor is the number of configurations.
    device.deviceDescriptor[17] = 2;
    Bytes second =
        ConfigurationDescriptor({InterfaceDescriptor(0, 0, 1), EndpointDescriptor(0x03, 2, 64)});
    // Byte 5 is the configuration value that SetConfiguration sends. It is 2 here although the
    // driver's index for this configuration is 1, so the stall rule below matches this
    // configuration and leaves the first one alone.
    second[5] = 2;
    device.configurations[1] = second;
    device.controlRules.push_back(
        {0x00, request::SetConfiguration, 2, {}, {ControlReply::Kind::Stall, {}, 0}});
    PDEVICE_OBJECT fdo = PlugAndAdd(device);
    ASSERT_EQ(Configure(fdo), STATUS_SUCCESS);
    const USBD_CONFIGURATION_HANDLE first = Engine(fdo)->ConfigurationHandle;

    // Index 1 is described properly and fails only when the device stalls the request. Index 2
    // lies past the two configurations, hence the different status.
    EXPECT_EQ(host.Run([&] { return SelectConfiguration(fdo, 1); }), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(host.Run([&] { return SelectConfiguration(fdo, 2); }), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Engine(fdo)->CurrentConfiguration, 0u);
    EXPECT_EQ(Engine(fdo)->ConfigurationHandle, first);
    Bytes data(100, 0x5A);
    // The second configuration has only endpoint 0x03, so a transfer on 0x01 needs the first
    // configuration's pipes.
    const TRANSFER_RECORD record = Transfer(fdo, 0x01, data.data(), 100);
    EXPECT_EQ(record.NtStatus, STATUS_SUCCESS);
    EXPECT_EQ(record.BytesTransferred, 100u);
    EXPECT_EQ(device.Received(0x01), data);
    Remove(fdo);
    UnloadExpectingNoLeaks();
}

} // namespace
