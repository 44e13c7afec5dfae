// The device library and the USB core on the simulated pods of the kernel
// host (ZelmUsbSim.dll beside this test, the real driver over the pods):
// several pods under one GUID, what each declares, the language choice,
// ranges and block reads against the pod model, failures that end in time,
// and the FPGA load of each pod kind with its own bitstream.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <set>

#include "PodInterfaceGuids.h"
#include "PodLinkErrors.h"
#include "SimulatedPodTest.h"
#include "TarnwickTestSupport.h"
#include "UsbSimControl.h"
#include "bitstreams/SimBitstreams.h"
#include "usb/UsbCore.h"
#include "usb/UsbDevice.h"
#include "usb/UsbTransportFactory.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarnwick_test::Thrown;
using zelmsim::BitstreamKind;

constexpr std::uint32_t kShortTimeoutMs = 200;
constexpr std::uint32_t kFpgaTimeoutMs = 20000;

class PodsOnTheKernelHost : public ::testing::Test {
protected:
    // The pods named now are there before the test starts.
    void SetUp() override { Settle(); }
    void TearDown() override
    {
        for (const std::string& violation : usbsim::SimulationViolations()) {
            ADD_FAILURE() << violation;
        }
    }

    // Takes the knobs just set (once the library is loaded; before that it
    // reads them when it loads).
    void Settle() { usbsim::SettleSimulation(); }

    usbsim::UsbPodsScope setting{"F105:P1,F105:P2,F105:P3,F107:V1"};
};

std::vector<std::uint8_t> EndpointAddresses(const CUsbDevice& device)
{
    std::vector<std::uint8_t> addresses;
    for (const CUsbEndpoint* endpoint : device.EndpointList()) {
        addresses.push_back(endpoint ? endpoint->Address() : 0xEE); // 0xEE: an empty entry
    }
    return addresses;
}

// The code ReadPodStatus throws; 0 when it answers.
std::uint32_t StatusFailure(CUSBCore& core)
{
    try {
        core.ReadPodStatus();
    } catch (const CUSBCoreException& failure) {
        return failure.Code();
    }
    return 0;
}

// Write records putting `values` at consecutive addresses of a space.
ByteVector WriteRecords(std::uint8_t space, std::uint16_t start, const ByteVector& values)
{
    ByteVector records;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto address = static_cast<std::uint16_t>(start + i);
        records.insert(records.end(), {space, static_cast<std::uint8_t>(address >> 8),
                                       static_cast<std::uint8_t>(address), values[i]});
    }
    return records;
}

// Each pod under a GUID as the device library finds it: its place in the
// list, its descriptors and strings, the driver's instance number, location
// and friendly name, and the endpoints of its interface; no pod past the
// last.
TEST_F(PodsOnTheKernelHost, DeviceLibraryFindsEachPodAsItDeclaresItself)
{
    struct Expected {
        const GUID* guid;
        std::vector<std::wstring> serials;
        std::uint16_t product;
        std::wstring productText;
        std::vector<std::uint8_t> endpoints;
    };
    const Expected kinds[] = {
        {&kOlderPodInterfaceGuid,
         {L"P1", L"P2", L"P3"},
         0xF105,
         L"Zelm USB pod",
         {0x00, 0x01, 0x81, 0x02, 0x04, 0x86}},
        {&kVornPodInterfaceGuid,
         {L"V1"},
         0xF107,
         L"Zelm Vorn pod",
         {0x00, 0x01, 0x81, 0x02, 0x04, 0x86, 0x88}},
    };
    std::set<std::uint8_t> instances;
    for (const Expected& kind : kinds) {
        CUsbDevice device(nullptr, *kind.guid);
        ASSERT_EQ(device.CountPresentDevices(), kind.serials.size());
        for (std::size_t index = 0; index < kind.serials.size(); ++index) {
            SCOPED_TRACE(index);
            ASSERT_TRUE(device.Open(static_cast<std::uint8_t>(index)));
            EXPECT_EQ(device.OpenIndex(), index);
            EXPECT_EQ(device.SerialNumber(), kind.serials[index]);
            const std::array<std::uint8_t, 18> descriptor{18,
                                                          1,
                                                          0x10,
                                                          0x01,
                                                          0,
                                                          0,
                                                          0,
                                                          64,
                                                          0xC3,
                                                          0xA7,
                                                          static_cast<std::uint8_t>(kind.product),
                                                          0xF1,
                                                          0x00,
                                                          0x01,
                                                          1,
                                                          2,
                                                          3,
                                                          1};
            EXPECT_EQ(device.DeviceDescriptor(), descriptor);
            EXPECT_EQ(device.VendorId(), 0xA7C3);
            EXPECT_EQ(device.ProductId(), kind.product);
            EXPECT_EQ(device.LanguageId(), 0x0409);
            EXPECT_EQ(device.Manufacturer(), L"Varnhet");
            EXPECT_EQ(device.Product(), kind.productText);
            EXPECT_EQ(device.ConfigurationCount(), 1);
            EXPECT_EQ(device.InterfaceCount(), 1);
            EXPECT_EQ(device.InterfaceClass(), 0xFF);
            EXPECT_EQ(device.ConfigurationAttributes(), 0x80);
            EXPECT_EQ(EndpointAddresses(device), kind.endpoints);

            // The driver numbers its instances by bus address, which the
            // location shows.
            char location[32];
            std::snprintf(location, sizeof location, "Port_#%04u.Hub_#0001",
                          unsigned{device.InstanceNumber()});
            EXPECT_NE(device.InstanceNumber(), 0);
            EXPECT_EQ(device.Location(), location);
            EXPECT_TRUE(instances.insert(device.InstanceNumber()).second) << "one per pod";
            EXPECT_EQ(device.FriendlyName(), ToSystemText(kind.productText));
        }
        EXPECT_FALSE(device.Open(static_cast<std::uint8_t>(kind.serials.size())));
        EXPECT_FALSE(device.IsOpen());
        EXPECT_TRUE(device.SerialNumber().empty()) << "nothing kept of the last pod";
    }

    CUSBCore third;
    ASSERT_EQ(third.Open(2, kOlderPodInterfaceGuid, "", ""), S_OK);
    EXPECT_EQ(third.SerialNumber(), "P3");
    CUSBCore none;
    EXPECT_EQ(none.Open(3, kOlderPodInterfaceGuid, "", ""), E_FAIL);
}

// English when the pod offers it, else the pod's first language; its strings
// are read in that language.
TEST_F(PodsOnTheKernelHost, LanguageChoice)
{
    const struct {
        DWORD list; // low word first
        std::uint16_t chosen;
    } cases[] = {{0x04090407, 0x0409}, {0x00000407, 0x0407}, {0x04070409, 0x0409}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        setting.SetKnob(usbsim::kKnobLanguages, c.list);
        Settle();
        CUsbDevice device(nullptr, kOlderPodInterfaceGuid);
        ASSERT_TRUE(device.IsOpen());
        EXPECT_EQ(device.LanguageId(), c.chosen);
        EXPECT_EQ(device.SerialNumber(), L"P1");
        EXPECT_EQ(device.Manufacturer(), L"Varnhet");
    }
}

TEST_F(PodsOnTheKernelHost, NoPodWithTheSettingOff)
{
    setting.SetPods("");
    Settle();
    CUsbDevice device(nullptr, kOlderPodInterfaceGuid);
    EXPECT_EQ(device.CountPresentDevices(), 0);
    EXPECT_FALSE(device.Open(0));
    EXPECT_FALSE(device.IsOpen());
    EXPECT_TRUE(device.SerialNumber().empty());
}

// A range past 0xFFFF goes on at 0x0000, as the pod model holds it.
TEST_F(PodsOnTheKernelHost, RangeWrapsPast0xFFFF)
{
    CUSBCore core;
    ASSERT_EQ(core.Open(0, kOlderPodInterfaceGuid, "", ""), S_OK);
    ByteVector write = WriteRecords(0x01, 0xFFFF, {0xA1, 0xA2});
    ASSERT_EQ(core.RunCommand(write), S_OK);
    ByteVector out(2);
    std::uint32_t count = 0;
    ASSERT_TRUE(core.ReadRange(0x01, 0xFFFF, out, count));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(out, (ByteVector{0xA1, 0xA2}));
}

// The Vorn pod's block read brings 300 bytes on 0x88 in several packets;
// space 0x20 goes by records, so a silent 0x88 leaves it working and fails
// the block read.
TEST_F(PodsOnTheKernelHost, VornBlockReadAndRecordRead)
{
    setting.SetKnob(usbsim::kKnobVornFirmwareRunning, 1);
    Settle();
    CVornUSBCore core;
    ASSERT_EQ(core.Open(0, kVornPodInterfaceGuid, "", ""), S_OK);
    ByteVector values(300);
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    ByteVector write = WriteRecords(0x20, 0x0100, values);
    ASSERT_EQ(core.RunCommand(write), S_OK);

    ByteVector out(300);
    std::uint32_t count = 300; // the bytes to read on 0x88, as the cache passes them
    ASSERT_TRUE(core.ReadRange(0xA0, 0x0100, out, count));
    EXPECT_EQ(count, 300u);
    EXPECT_EQ(out, values);

    setting.SetKnob(usbsim::kKnobSilentEndpoint, 0x88);
    Settle();
    core.SetTimeout(kShortTimeoutMs);
    ByteVector ram(2);
    ASSERT_TRUE(core.ReadRange(0x20, 0x0100, ram, count));
    EXPECT_EQ(ram, (ByteVector{values[0], values[1]}));
    EXPECT_EQ(Thrown([&] { core.ReadRange(0xA0, 0x0100, out, count); }), ICE_E_READFAILED);
}

// Failures of an exchange through the real driver, each with its code, on a
// pod of its own (a reply left behind would answer the next exchange).
TEST_F(PodsOnTheKernelHost, FailuresOfAnExchange)
{
    const struct {
        const char* pod;
        const char* knob;
        DWORD value;
        std::optional<HRESULT> thrown; // else the answer
        HRESULT answer;
    } cases[] = {
        {"F105:F1", usbsim::kKnobSilent, 1, ICE_E_READFAILED, S_OK},
        {"F105:F2", usbsim::kKnobShortReply, 3, ICE_E_READFAILED, S_OK},
        {"F105:F3", usbsim::kKnobFailPipeStart, 0x86, std::nullopt, E_FAIL},
        // The records never left, so no reply comes either.
        {"F105:F4", usbsim::kKnobFailPipeStart, 0x04, ICE_E_READFAILED, S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pod);
        setting.SetPods(c.pod);
        setting.SetKnob(c.knob, c.value);
        Settle();
        CUSBCore core;
        ASSERT_EQ(core.Open(0, kOlderPodInterfaceGuid, "", ""), S_OK);
        core.SetTimeout(kShortTimeoutMs);
        ByteVector records{0x40, 0x01, 0x22, 0x00};
        if (c.thrown) {
            EXPECT_EQ(Thrown([&] { core.RunCommand(records); }), *c.thrown);
        } else {
            EXPECT_EQ(core.RunCommand(records), c.answer);
        }
        core.Close();
        setting.ClearKnob(c.knob);
    }
}

// The pod leaves the bus while the reply is awaited: the removal ends the
// wait long before the time-out, and every later exchange fails at once.
TEST_F(PodsOnTheKernelHost, UnplugDuringAnExchangeEndsIt)
{
    setting.SetPods("F105:U1");
    setting.SetKnob(usbsim::kKnobSilentEndpoint, 0x86);
    Settle();
    CUSBCore core;
    ASSERT_EQ(core.Open(0, kOlderPodInterfaceGuid, "", ""), S_OK);
    constexpr std::uint32_t kLongTimeoutMs = 60000;
    core.SetTimeout(kLongTimeoutMs);
    setting.SetKnob(usbsim::kKnobUnplugAfterBytes, 4);
    Settle();
    ByteVector records{0x40, 0x01, 0x22, 0x00};
    const auto start = Clock::now();
    EXPECT_EQ(Thrown([&] { core.RunCommand(records); }), ICE_E_READFAILED);
    EXPECT_EQ(Thrown([&] { core.RunCommand(records); }), ICE_E_READFAILED);
    ByteVector stream{0x02, 0x00, 0x10, 0x99};
    std::uint32_t length = 4;
    EXPECT_EQ(Thrown([&] { core.WriteBuffer(stream, length); }), ICE_E_WRITEFAILED);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kLongTimeoutMs / 2))
        << "ended by the removal, not by the time-out";
    core.Close();
}

// Each pod kind takes its own bitstream and refuses the other's: status byte
// 17 shows the logic version only after a good load. The Vorn pod runs its
// downloaded firmware, then loads and exchanges records.
TEST_F(PodsOnTheKernelHost, EachPodLoadsItsOwnBitstream)
{
    const std::string folder = simtest::ProgramFolder();
    const struct {
        const GUID* guid;
        BitstreamKind own;
        BitstreamKind other;
        bool download;
    } pods[] = {{&kOlderPodInterfaceGuid, BitstreamKind::Trowel, BitstreamKind::Linden, false},
                {&kVornPodInterfaceGuid, BitstreamKind::Linden, BitstreamKind::Trowel, true}};
    for (const auto& pod : pods) {
        SCOPED_TRACE(zelmsim::BitstreamFileName(pod.own));
        std::unique_ptr<CUSBCore> core =
            pod.download ? std::make_unique<CVornUSBCore>() : std::make_unique<CUSBCore>();
        ASSERT_EQ(core->Open(0, *pod.guid, "", ""), S_OK);
        if (pod.download) {
            EXPECT_EQ(core->DownloadFirmware(folder + UsbPodFiles::kVornBaseFirmware,
                                             folder + UsbPodFiles::kVornFirmware),
                      0)
                << "serial confirmed by the running firmware";
        }
        core->SetTimeout(kFpgaTimeoutMs);
        EXPECT_EQ(core->ProgramFPGA(zelmsim::PreparedBitstream(pod.other)), E_FAIL);
        EXPECT_EQ(StatusFailure(*core), CUSBCore::kStatusReadFailed) << "no logic loaded";
        EXPECT_EQ(core->ProgramFPGA(zelmsim::PreparedBitstream(pod.own)), S_OK);
        EXPECT_EQ(core->ReadPodStatus()[PodStatusByte::LogicVersion], 0x37);

        core->SetTimeout(CUSBCore::kInitialTimeoutMs);
        ByteVector records = WriteRecords(0x01, 0x0222, {0x5A});
        ASSERT_EQ(core->RunCommand(records), S_OK);
        ByteVector read{0x01, 0x02, 0x22, 0x00};
        std::uint32_t length = 4;
        ASSERT_TRUE(core->Read(read, length));
        EXPECT_EQ(read, (ByteVector{0x41, 0x02, 0x22, 0x5A}));
    }
}

} // namespace
