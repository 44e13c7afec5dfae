// The USB device library against the scripted table: what an open pod shows,
// choosing among several devices of a GUID, hostile descriptors and driver
// answers, the USBD status texts, and closing that never ends the process.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "UsbTestBench.h"
#include "usb/UsbCore.h"
#include "usb/UsbDevice.h"

namespace {

namespace d = scripted::descriptors;
using usbtest::PodKind;

// Gives one value per list entry, so a comparison with an expected vector checks positions and
// gaps as well as addresses. The control endpoint has address 0 and comes first in the list, which
// is why an empty entry needs a marker other than 0.
std::vector<std::uint8_t> Addresses(const CUsbDevice& device)
{
    std::vector<std::uint8_t> addresses;
    for (CUsbEndpoint* endpoint : device.EndpointList()) {
        addresses.push_back(endpoint ? endpoint->Address() : 0xEE); // 0xEE: an empty entry
    }
    return addresses;
}

TEST(UsbDevice, PodDeclaresItself)
{
    usbtest::UsbTestBench bench;
    bench.Add(PodKind::Vorn, "X1");
    // Set before the device is constructed, because the constructor already opens the first pod of
    // the GUID; no Open call follows in this test.
    bench.access.At(0).instanceNumber = 3;
    CUsbDevice device(nullptr, kVornPodInterfaceGuid, bench.Table());
    ASSERT_TRUE(device.IsOpen());
    EXPECT_EQ(device.VendorId(), 0xA7C3);
    EXPECT_EQ(device.ProductId(), 0xF107);
    EXPECT_EQ(device.ControlMaxPacketSize(), 64);
    EXPECT_EQ(device.LanguageId(), 0x0409);
    EXPECT_EQ(device.Manufacturer(), L"Varnhet");
    EXPECT_EQ(device.Product(), L"Vorn pod");
    EXPECT_EQ(device.SerialNumber(), L"X1");
    EXPECT_EQ(device.InstanceNumber(), 3);
    EXPECT_EQ(device.Location(), "Port_#0001.Hub_#0001");
    EXPECT_EQ(device.FriendlyName(), "Scripted pod");
    EXPECT_EQ(device.DriverVersion(), 0x01040380u);
    EXPECT_EQ(device.ConfigurationValue(), 1);
    EXPECT_EQ(device.InterfaceClass(), 0xFF);
    // The control endpoint leads the list and the interface's endpoints follow it. That order puts
    // 0x86 at index 5, which the lookup below relies on.
    EXPECT_EQ(Addresses(device),
              (std::vector<std::uint8_t>{0, 0x01, 0x81, 0x02, 0x04, 0x86, 0x88}));
    // Compares pointers, not addresses: the lookup must hand out the very object held in the list.
    // Address 0 finds the control endpoint in the same way, and an address the pod does not
    // declare, such as 0x87, gives null.
    EXPECT_EQ(device.FindEndpoint(0x86), device.EndpointList()[5]);
    EXPECT_EQ(device.FindEndpoint(0), device.ControlEndpoint());
    EXPECT_EQ(device.FindEndpoint(0x87), nullptr);
    // The streamed front() is evaluated only when the expectation fails, that is, when the list
    // has an element to show.
    EXPECT_TRUE(bench.access.Violations().empty()) << bench.access.Violations().front();
    for (const auto& call : bench.access.Calls()) {
        EXPECT_TRUE(call.overlapped) << "every request has its OVERLAPPED";
    }
}

// The constructor opens index 0, and a later Open moves the same object to another pod, replacing
// what it held of the first. Indexes count from 0, so with three pods 2 is the last that opens.
TEST(UsbDevice, IndexAmongThePresentDevices)
{
    usbtest::UsbTestBench bench;
    for (const char* serial : {"P0", "P1", "P2"}) {
        bench.Add(PodKind::Older, serial);
    }
    CUsbDevice device(nullptr, kOlderPodInterfaceGuid, bench.Table());
    EXPECT_EQ(device.SerialNumber(), L"P0");
    EXPECT_TRUE(device.Open(2));
    EXPECT_EQ(device.SerialNumber(), L"P2");
    EXPECT_EQ(device.PresentDeviceCount(), 3);
    // An Open that fails does not fall back to the pod that was open before. P2 is given up first,
    // so no handle remains and the endpoint list is empty, without even the control endpoint.
    EXPECT_FALSE(device.Open(3));
    EXPECT_FALSE(device.IsOpen());
    EXPECT_EQ(bench.access.OpenHandles(), 0);
    EXPECT_EQ(device.EndpointListSize(), 0);
}

// Uses the real Win32 table in place of the scripted one, so the outcome depends on the machine:
// it holds only where no pod is present under these two GUIDs. With none, the device stays closed
// without throwing and the core answers E_FAIL.
TEST(UsbDevice, Win32FindsNoPodUnderWine)
{
    CUsbDevice device(nullptr, kVornPodInterfaceGuid, &deviceaccess::Win32Table());
    EXPECT_FALSE(device.IsOpen());
    EXPECT_FALSE(device.Open(0));
    EXPECT_EQ(device.CountPresentDevices(), 0);
    CUSBCore core(&deviceaccess::Win32Table());
    EXPECT_EQ(core.Open(0, kOlderPodInterfaceGuid, "", ""), E_FAIL);
}

// Each list is a raw string descriptor: length, type 3, then language codes with the low byte
// first. In the first case 07 04 09 04 reads as 0x0407 and 0x0409, and English wins although it
// comes second. With 0x0407 alone, that one is taken. A list with no codes, a zero length or
// another type gives language 0.
TEST(UsbDevice, LanguageChoice)
{
    const struct {
        std::vector<std::uint8_t> list;
        std::uint16_t chosen;
    } cases[] = {
        {{6, 3, 0x07, 0x04, 0x09, 0x04}, 0x0409},
        {{4, 3, 0x07, 0x04}, 0x0407},
        {{2, 3}, 0},
        {{0, 3}, 0},
        {{6, 2, 0x07, 0x04, 0x09, 0x04}, 0}, // not a string descriptor
    };
    for (const auto& c : cases) {
        usbtest::UsbTestBench bench;
        bench.Add(PodKind::Older, "L");
        bench.access.At(0).languages = c.list;
        CUsbDevice device(nullptr, kOlderPodInterfaceGuid, bench.Table());
        EXPECT_EQ(device.LanguageId(), c.chosen);
    }
}

// An entry whose details cannot be read is skipped: it is not counted, and
// the pods after it keep their places and open.
TEST(UsbDevice, EnumerationFailuresAreSkipped)
{
    {
        usbtest::UsbTestBench bench;
        bench.Add(PodKind::Older, "A");
        // Here the listing as a whole fails, not a single entry. The result is the same as with no
        // pod at all: a count of 0 and a closed device, with no exception.
        bench.access.listFails = true;
        CUsbDevice device(nullptr, kOlderPodInterfaceGuid, bench.Table());
        EXPECT_FALSE(device.IsOpen());
        EXPECT_EQ(device.CountPresentDevices(), 0);
    }
    {
        usbtest::UsbTestBench bench;
        bench.Add(PodKind::Older, "A");
        bench.Add(PodKind::Older, "B");
        bench.access.entriesFailFrom = 1; // every entry from the second on fails
        CUsbDevice device(nullptr, kOlderPodInterfaceGuid, bench.Table());
        EXPECT_EQ(device.CountPresentDevices(), 1);
        EXPECT_FALSE(device.Open(1));
    }
    {
        usbtest::UsbTestBench bench;
        for (const char* serial : {"A", "B", "C"}) {
            bench.Add(PodKind::Older, serial);
        }
        // The count and the indexes part ways here: one pod is counted, yet it opens at index 2
        // and not at 0. A caller must therefore not take the count as the upper bound of the
        // indexes worth trying.
        bench.access.failingEntries = {0, 1};
        CUsbDevice device(nullptr, kOlderPodInterfaceGuid, bench.Table());
        EXPECT_EQ(device.CountPresentDevices(), 1);
        EXPECT_FALSE(device.Open(0));
        EXPECT_TRUE(device.Open(2)) << "the pod after the failing entries";
        EXPECT_EQ(device.SerialNumber(), L"C");
        EXPECT_FALSE(device.Open(3));
    }
    {
        // More devices than the 8-bit count can express. It has to stop at 255; plain narrowing
        // would turn 300 into 44 (300 - 256).
        scripted::ScriptedDeviceAccess access;
        for (int i = 0; i < 300; ++i) {
            access.Add(scripted::Device{});
        }
        CUsbDevice device(nullptr, GUID{}, &access.Table());
        EXPECT_EQ(device.CountPresentDevices(), 255) << "the count is 8-bit";
    }
}

// A device with the given configuration descriptor (and knobs), opened.
struct HostileCase {
    const char* name;
    // Runs on a plain device that already has one good configuration, so a case changes only what
    // it is about.
    std::function<void(scripted::Device&)> arrange;
    // What Open(0) must return. A case that does not open also expects an empty endpoint list.
    bool opens;
    std::vector<std::uint8_t> endpoints; // addresses in the list, 0xEE for empty entries
};

// Sets the device descriptor and string 3, the serial number. Tests that look at interfaces or
// endpoints put in their own configurations afterwards.
scripted::Device PlainDevice()
{
    scripted::Device device;
    device.deviceDescriptor = d::DeviceDescriptor(0xA7C3, 0xF105);
    device.strings[3] = d::String(L"SER");
    return device;
}

// Builds three-byte descriptors of type 0x24, which are neither interfaces nor endpoints, so the
// search for the next endpoint has to step over them. The cases below fix the limit: eleven in a
// row are passed over, while the twelfth ends the search and leaves the remaining entries empty.
std::vector<std::uint8_t> ClassDescriptors(int count)
{
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < count; ++i) {
        bytes.insert(bytes.end(), {3, 0x24, 0});
    }
    return bytes;
}

TEST(UsbDevice, HostileDescriptors)
{
    // Wraps a configuration as an arrange step. The inner lambda holds its own copy of the bytes,
    // because the parameter is gone by the time the step runs.
    const auto config = [](std::vector<std::uint8_t> bytes) {
        return [bytes](scripted::Device& device) { device.configurations = {bytes}; };
    };
    // Declares endpoints 1 to 16, one more than fits. The list has 16 entries and the control
    // endpoint takes the first, so 1 to 15 are kept and address 16 is dropped.
    std::vector<std::uint8_t> sixteen = d::Interface(0, 0, 16);
    for (std::uint8_t n = 1; n <= 16; ++n) {
        const auto endpoint = d::Endpoint(n);
        sixteen.insert(sixteen.end(), endpoint.begin(), endpoint.end());
    }
    // Nine interfaces with one endpoint each, numbered 1 to 9. Only the endpoint of the first
    // interface is expected in the list, so the expected addresses are 0 and 1.
    std::vector<std::uint8_t> nine;
    for (std::uint8_t n = 0; n < 9; ++n) {
        const auto object =
            d::Concat({d::Interface(n, 0, 1), d::Endpoint(static_cast<std::uint8_t>(n + 1))});
        nine.insert(nine.end(), object.begin(), object.end());
    }
    // Byte 2 is the low byte of wTotalLength. The real total is 25: 9 for the configuration, 9 for
    // the interface and 7 for the endpoint. A claim of 8 does not even cover the configuration
    // descriptor's own 9 bytes, so the open fails. A claim of 200 is too long but harmless to the
    // result, as the parser goes by the bytes that came.
    auto shortTotal = d::Configuration(d::Concat({d::Interface(0, 0, 1), d::Endpoint(0x81)}));
    shortTotal[2] = 8;
    auto overTotal = d::Configuration(d::Concat({d::Interface(0, 0, 1), d::Endpoint(0x81)}));
    overTotal[2] = 200; // claims bytes that never come

    // An interface reserves an entry for each endpoint it declares, and an entry that cannot be
    // filled stays empty. With the zero bLength, three endpoints are declared and 0x81 is read;
    // the walk cannot advance past a length of 0, so it ends there. The list is then 0, 0x81 and
    // two empty entries, although a good descriptor for 0x83 follows. The endpoint cut short to 4
    // bytes likewise leaves its entry empty, and the device still opens.
    const HostileCase cases[] = {
        {"wTotalLength below 9", config(shortTotal), false, {}},
        {"wTotalLength beyond the bytes sent", config(overTotal), true, {0, 0x81}},
        {"not a configuration descriptor",
         [](scripted::Device& device) {
             device.configurations = {d::Configuration(d::Interface(0, 0, 0))};
             // Byte 1 is the descriptor type. The value 4 marks an interface where a configuration
             // (2) is required.
             device.configurations[0][1] = 4;
         },
         false, {}},
        {"zero bLength inside", config(d::Configuration(d::Concat({d::Interface(0, 0, 3),
                                                                   d::Endpoint(0x81), {0, 5, 0x82},
                                                                   d::Endpoint(0x83)}))),
         true, {0, 0x81, 0xEE, 0xEE}},
        {"11 class descriptors between endpoints",
         config(d::Configuration(d::Concat({d::Interface(0, 0, 2), d::Endpoint(0x81),
                                            ClassDescriptors(11), d::Endpoint(0x02)}))),
         true, {0, 0x81, 0x02}},
        {"12 class descriptors between endpoints",
         config(d::Configuration(d::Concat({d::Interface(0, 0, 3), d::Endpoint(0x81),
                                            ClassDescriptors(12), d::Endpoint(0x02),
                                            d::Endpoint(0x03)}))),
         true, {0, 0x81, 0xEE, 0xEE}},
        {"16 endpoints declared", config(d::Configuration(sixteen)), true,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        {"9 interfaces", config(d::Configuration(nine, 9)), true, {0, 1}},
        {"endpoint descriptor cut short", config(d::Configuration(d::Concat({d::Interface(0, 0, 1), {4, 5, 0x81, 2}}))),
         true, {0, 0xEE}},
        {"three configurations",
         [](scripted::Device& device) {
             // Byte 17 is bNumConfigurations. The three are identical, and the list must show the
             // endpoint once, not once per configuration.
             device.deviceDescriptor[17] = 3;
             const auto one = d::Configuration(d::Concat({d::Interface(0, 0, 1), d::Endpoint(0x81)}));
             device.configurations = {one, one, one};
         },
         true, {0, 0x81}},
        {"no configuration",
         [](scripted::Device& device) { device.deviceDescriptor[17] = 0; }, false, {}},
        {"device descriptor of 8 bytes",
         [](scripted::Device& device) { device.deviceDescriptor.resize(8); }, false, {}},
        {"failing GET_ALT_SETTING",
         [](scripted::Device& device) {
             // With no current setting to go by, the first interface descriptor is taken whatever
             // its alternate number. Here that is setting 1 with 0x81, not setting 2 with 0x82.
             device.alternateSetting.reset();
             device.configurations = {d::Configuration(d::Concat(
                 {d::Interface(0, 1, 1), d::Endpoint(0x81), d::Interface(0, 2, 1), d::Endpoint(0x82)}))};
         },
         true, {0, 0x81}},
        {"alternate setting 1 reported",
         [](scripted::Device& device) {
             // The reported setting picks the interface descriptor with the same alternate number,
             // so the second one and its endpoint 0x82 are used, not simply the first.
             device.alternateSetting = 1;
             device.configurations = {d::Configuration(d::Concat(
                 {d::Interface(0, 0, 1), d::Endpoint(0x81), d::Interface(0, 1, 1), d::Endpoint(0x82)}))};
         },
         true, {0, 0x82}},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        scripted::ScriptedDeviceAccess access;
        scripted::Device device = PlainDevice();
        // A good configuration for the cases that alter only the device descriptor, so that their
        // failure to open comes from that change alone.
        device.configurations = {
            d::Configuration(d::Concat({d::Interface(0, 0, 1), d::Endpoint(0x81)}))};
        c.arrange(device);
        access.Add(device);
        CUsbDevice usb(nullptr, GUID{}, &access.Table());
        // The constructor has already tried index 0. Opening again gives a return value to
        // compare, and for the cases that open it also shows that a reopen does not add endpoints
        // to the old list.
        EXPECT_EQ(usb.Open(0), c.opens);
        EXPECT_EQ(Addresses(usb), c.endpoints);
        EXPECT_LE(usb.EndpointListSize(), CUsbInterface::kEndpointEntries);
        EXPECT_TRUE(access.Violations().empty());
    }
}

// The transfer type is in the low two bits of bmAttributes; the bits above must not disturb it.
// For 0x05, 0x05 & 3 = 1, which is isochronous. The flag given to FirstEndpoint is the direction,
// true for IN, so 0x04 with type 3 is found as interrupt OUT.
TEST(UsbDevice, KindsOfEndpoints)
{
    scripted::ScriptedDeviceAccess access;
    scripted::Device device = PlainDevice();
    device.configurations = {
        d::Configuration(d::Concat({d::Interface(0, 0, 4), d::Endpoint(0x81), d::Endpoint(0x82),
                                    d::Endpoint(0x83, 0x05), d::Endpoint(0x04, 3)}))};
    access.Add(device);
    CUsbDevice usb(nullptr, GUID{}, &access.Table());
    ASSERT_TRUE(usb.IsOpen());
    EXPECT_EQ(usb.FirstEndpoint(UsbTransferType::Bulk, true)->Address(), 0x81)
        << "the first bulk IN; the second stays in the list";
    EXPECT_EQ(usb.EndpointList()[2]->Address(), 0x82);
    CUsbEndpoint* iso = usb.FirstEndpoint(UsbTransferType::Isochronous, true);
    ASSERT_NE(iso, nullptr);
    EXPECT_NE(dynamic_cast<CUsbIsochronousEndpoint*>(iso), nullptr) << "bmAttributes 0x05";
    EXPECT_NE(
        dynamic_cast<CUsbInterruptEndpoint*>(usb.FirstEndpoint(UsbTransferType::Interrupt, false)),
        nullptr);
    // The interface has bulk endpoints, but both are IN. The direction has to match too, otherwise
    // the answer is null.
    EXPECT_EQ(usb.FirstEndpoint(UsbTransferType::Bulk, false), nullptr);
}

// 126 characters and one odd byte: the most a string descriptor holds.
std::vector<std::uint8_t> LongestString()
{
    // The length byte cannot go above 255: 2 bytes of header, 126 characters of 2 bytes (252) and
    // one byte left over. The trailing 'y' is half a character and must not appear in the serial.
    std::vector<std::uint8_t> bytes{255, 3};
    for (int i = 0; i < 126; ++i) {
        bytes.insert(bytes.end(), {'x', 0});
    }
    bytes.push_back('y');
    return bytes;
}

// A string is limited both by its bLength and by the bytes that really came, and only whole 16-bit
// characters count. A bLength of 7 leaves 5 bytes after the header, so two characters are taken
// and 'C' is dropped. A bLength of 40 with 6 bytes sent also gives two. A length below the header
// or a wrong type gives an empty string, not an error.
TEST(UsbDevice, HostileStrings)
{
    const struct {
        const char* name;
        std::vector<std::uint8_t> descriptor;
        std::wstring serial;
    } cases[] = {
        {"bLength 0", {0, 3, 'A', 0}, L""},
        {"bLength 1", {1, 3, 'A', 0}, L""},
        {"odd bLength", {7, 3, 'A', 0, 'B', 0, 'C'}, L"AB"},
        {"wrong type", {6, 2, 'A', 0, 'B', 0}, L""},
        {"longer than it is", {40, 3, 'A', 0, 'B', 0}, L"AB"},
        {"bLength 255", LongestString(), std::wstring(126, L'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted::ScriptedDeviceAccess access;
        scripted::Device device = PlainDevice();
        device.configurations = {d::Configuration(d::Interface(0, 0, 0))};
        device.strings[3] = c.descriptor;
        access.Add(device);
        CUsbDevice usb(nullptr, GUID{}, &access.Table());
        EXPECT_EQ(usb.SerialNumber(), c.serial);
    }
    // String index 0 is no string: nothing is asked for it.
    scripted::ScriptedDeviceAccess access;
    scripted::Device device = PlainDevice();
    // Byte 16 is iSerialNumber, the index of the serial's string.
    device.deviceDescriptor[16] = 0;
    access.Add(device);
    CUsbDevice usb(nullptr, GUID{}, &access.Table());
    EXPECT_EQ(usb.SerialNumber(), L"");
    // A wValue of 0x0300 means string descriptor 0, the language list, which is rightly asked for
    // with wIndex 0. The same wValue with a language in wIndex would mean that index 0 had been
    // requested as if it were a string, so only that combination is refused.
    for (const auto& call : access.CallsOf(IOCTL_USBDRV_CONTROL_TRANSFER)) {
        const auto header = call.Header();
        EXPECT_FALSE(header.wValue == 0x0300 && header.wIndex != 0)
            << "language list asked as a string";
    }
}

TEST(UsbDevice, DriverAnswersOutsideTheBuffer)
{
    scripted::ScriptedDeviceAccess access;
    scripted::Device device = PlainDevice();
    device.configurations = {
        d::Configuration(d::Concat({d::Interface(0, 0, 1), d::Endpoint(0x81)}))};
    // Longer than the space for the location: the text is expected to be cut to 255 characters,
    // not refused.
    device.location = std::string(400, 'L');
    // Steps in for a single request, the control transfer with wValue 0x0303 (descriptor type 3,
    // index 3), which is the serial. For all other calls it returns no answer of its own, so the
    // device opens as usual.
    device.intercept = [](const scripted::IoCall& call) -> std::optional<scripted::TransferAnswer> {
        if (call.code != IOCTL_USBDRV_CONTROL_TRANSFER || call.Header().wValue != 0x0303) {
            return std::nullopt;
        }
        // The serial's descriptor, with Information claiming far more.
        scripted::TransferAnswer answer = scripted::TransferAnswer::In(d::String(L"SER"));
        // Claims 65536 bytes for a descriptor of 8 (2 of header and 3 characters). The serial
        // still has to come out as SER, with nothing read past the buffer.
        answer.information = 0x10000;
        return answer;
    };
    access.Add(device);
    CUsbDevice usb(nullptr, GUID{}, &access.Table());
    ASSERT_TRUE(usb.IsOpen());
    EXPECT_EQ(usb.Location(), std::string(255, 'L'));
    EXPECT_EQ(usb.SerialNumber(), L"SER");
}

// The top two bits give the state: 11 STALLED, 10 ERROR, 01 PENDING. The code is looked up apart
// from them, so 0xC0000004 and 0x80000004 name the same status. SUCCESS is shown for 0; 0x20000001
// also has both top bits clear but is not zero, so it gets no state part at all. The spacing is
// part of the expected text.
TEST(UsbDevice, StatusTexts)
{
    const struct {
        std::uint32_t status;
        const char* text;
    } cases[] = {
        {0xC0000004, " [state=STALLED status=USBD_STATUS_STALL_PID]"},
        {0x80000004, " [state=ERROR   status=USBD_STATUS_STALL_PID]"},
        {0x80000300, " [state=ERROR   status=USBD_STATUS_INVALID_PARAMETER]"},
        {0xC0010000, " [state=STALLED status=USBD_STATUS_CANCELED]"},
        {0x80000E00, " [state=ERROR   status=UNKNOWN]"},
        {0x00000000, "[state=SUCCESS status=USBD_STATUS_SUCCESS]"},
        {0x40000030, " [state=PENDING status=USBD_STATUS_ENDPOINT_HALTED]"},
        {0x20000001, "status=UNKNOWN]"}, // no state part; bit 29 is no code's
    };
    for (const auto& c : cases) {
        std::string text;
        CUsbDevice::UsbdStatusText(c.status, text);
        EXPECT_EQ(text, c.text);
    }
}

TEST(UsbDevice, CloseFailuresNeverEndTheProcess)
{
    scripted::ScriptedDeviceAccess access;
    scripted::Device device = PlainDevice();
    device.configurations = {
        d::Configuration(d::Concat({d::Interface(0, 0, 1), d::Endpoint(0x81)}))};
    access.Add(device);
    const HWND window = ::GetDesktopWindow(); // the table only keeps it
    {
        // Held by pointer so that the destructor can be run at a chosen moment, after the failures
        // are switched on. An exception leaving a destructor would end the process.
        auto usb = std::make_unique<CUsbDevice>(window, GUID{}, &access.Table());
        ASSERT_TRUE(usb->IsOpen());
        EXPECT_EQ(access.Registrations(), 2) << "the interface and the handle";
        access.closeFails = true;
        access.unregisterFails = true;
        usb.reset(); // failures go to the debugger output
    }
    // Both counts reach zero although both calls were made to fail, so a failure of one step must
    // not keep the other from being carried out.
    EXPECT_EQ(access.OpenHandles(), 0);
    EXPECT_EQ(access.Registrations(), 0);

    // Switched off so that the second device opens normally, then closeFails is set again for the
    // Close alone.
    access.closeFails = false;
    access.unregisterFails = false;
    CUsbDevice usb(nullptr, GUID{}, &access.Table());
    access.closeFails = true;
    // Unlike the destructor, an explicit Close reports the failure by throwing. ADD_FAILURE is
    // reached only if it does not throw.
    try {
        usb.Close();
        ADD_FAILURE() << "a failing close is told";
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(), "Failed to close handle to driver.");
    }
    // The device counts as closed even though Close threw. That is why the second Close passes
    // while closeFails is still set: no handle is left for it to close.
    EXPECT_FALSE(usb.IsOpen());
    EXPECT_EQ(usb.EndpointListSize(), 0);
    EXPECT_NO_THROW(usb.Close()) << "closing a closed device does nothing";
    EXPECT_TRUE(access.Violations().empty()) << access.Violations().front();
}

TEST(UsbDevice, WithoutAWindowNothingIsRegistered)
{
    usbtest::UsbTestBench bench;
    bench.Add(PodKind::Older, "A");
    // Set so that a needless attempt to unregister would meet a failure instead of passing
    // unnoticed. With a null window there is nothing to take back.
    bench.access.unregisterFails = true;
    {
        CUsbDevice device(nullptr, kOlderPodInterfaceGuid, bench.Table());
        EXPECT_EQ(bench.access.Registrations(), 0);
        EXPECT_NO_THROW(device.Close());
    }
    EXPECT_TRUE(bench.access.Violations().empty()) << bench.access.Violations().front();
}

} // namespace
