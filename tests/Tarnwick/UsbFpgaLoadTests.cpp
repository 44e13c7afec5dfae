// The FPGA load through vendor requests and endpoint 2 on a test pod: the
// requests in order, the verdict from status byte 17, failing steps, a pod
// without endpoint 2, and a bitstream too short to announce.
#include <gtest/gtest.h>

#include "UsbTestBench.h"
#include "usb/UsbCore.h"
#include "usb/UsbCoreCommands.h"

namespace {

using usbtest::PodKind;
using usbtest::UsbTestPod;

// One request as the pod saw it: a vendor request, or "bulk" for endpoint 2.
struct Step {
    // Two upper-case hex digits of the request code, such as "B7", or the word "bulk" for a
    // transfer on endpoint 2.
    std::string what;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint32_t length = 0;

    // Compares all four fields, which both the whole-vector comparisons and std::count in the
    // tests rely on.
    bool operator==(const Step&) const = default;
};

// Lets gtest print a readable step when a comparison fails; it sits in the namespace of Step so
// that argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& out, const Step& step)
{
    return out << step.what << " v" << step.value << " i" << step.index << " n" << step.length;
}

// Reduces the recorded device calls to the steps of a load, in call order. Control transfers count
// only when bits 5 and 6 of the request type say vendor (0x40), so standard requests drop out, as
// do pipe transfers on endpoints other than 2. The length is wLength for a request and the data
// length for a bulk transfer.
std::vector<Step> Steps(const scripted::ScriptedDeviceAccess& access)
{
    std::vector<Step> steps;
    for (const auto& call : access.Calls()) {
        const UsbTransferHeader h = call.Header();
        if (call.code == IOCTL_USBDRV_CONTROL_TRANSFER && (h.bmRequestType & 0x60) == 0x40) {
            char name[8];
            std::snprintf(name, sizeof name, "%02X", h.bRequest);
            steps.push_back({name, h.wValue, h.wIndex, h.wLength});
        } else if (call.code == IOCTL_USBDRV_PIPE_TRANSFER && h.EndpointAddress == 0x02) {
            steps.push_back({"bulk", 0, 0, h.DataLength});
        }
    }
    return steps;
}

class UsbFpgaLoadTest : public ::testing::Test {
protected:
    // Opens the core on a pod of the older kind, with the given endpoint list if there is one.
    // Calls are cleared last, so the steps a test sees begin with the load and not with the open.
    UsbTestPod& AddPod(std::optional<std::vector<std::uint8_t>> endpoints = std::nullopt)
    {
        UsbTestPod& pod = bench.Add(PodKind::Older, "F", endpoints);
        core = std::make_unique<CUSBCore>(bench.Table());
        EXPECT_EQ(core->Open(0, kOlderPodInterfaceGuid, "", ""), S_OK);
        core->SetTimeout(20000);
        bench.access.ClearCalls();
        return pod;
    }
    void TearDown() override
    {
        EXPECT_EQ(bench.access.PendingRequests(), 0);
        // front() is evaluated only when the check fails, because gtest skips the streamed message
        // on success; an empty list is therefore not touched.
        EXPECT_TRUE(bench.access.Violations().empty()) << bench.access.Violations().front();
    }

    // Bytes run 7, 38, 69 and so on modulo 256. As 31 is odd, the pattern repeats only after 256
    // bytes, so a part sent from a slightly wrong offset would not compare equal.
    static std::vector<std::uint8_t> Bitstream(std::size_t size)
    {
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
        }
        return bytes;
    }

    // Declared before core so that it is destroyed after it; the core works on the table it got
    // from this bench.
    usbtest::UsbTestBench bench;
    std::unique_ptr<CUSBCore> core;
};

TEST_F(UsbFpgaLoadTest, RequestsOfALoad)
{
    UsbTestPod& pod = AddPod();
    const auto bitstream = Bitstream(100020);
    pod.acceptedBitstream = bitstream;
    EXPECT_EQ(core->ProgramFPGA(bitstream), S_OK);
    // The last 20 bytes travel with B5 and the rest goes in bulk: 100020 - 20 = 100000. B4
    // announces that bulk size split over two 16-bit fields: 100000 is 0x186A0, so the value holds
    // 1 and the index 0x86A0. A size above 65535 is needed to see the upper half at work.
    const std::vector<Step> expected{
        {"B7", 1, 0, 64},  {"B2", 0, 0, 0},  {"B7", 1, 0, 64},      {"B7", 1, 0, 64},
        {"B3", 0, 0, 0},   {"B7", 1, 0, 64}, {"B4", 1, 0x86A0, 10}, {"bulk", 0, 0, 100000},
        {"B5", 0, 20, 20}, {"B7", 0, 0, 64}, {"B7", 0, 0, 64},
    };
    EXPECT_EQ(Steps(bench.access), expected);
    const auto calls = bench.access.Calls();
    const auto announce = std::find_if(calls.begin(), calls.end(), [](const auto& call) {
        return call.code == IOCTL_USBDRV_CONTROL_TRANSFER && call.Header().bRequest == 0xB4;
    });
    EXPECT_EQ(announce->Data(), (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(announce->Header().bmRequestType, 0x40);
    // The header counts whole seconds, so a timeout below one second has to arrive as 1 and not be
    // cut down to 0.
    EXPECT_EQ(announce->Header().TimeoutSeconds, 1u) << "100 ms";
    EXPECT_EQ(pod.bitstreamReceived,
              std::vector<std::uint8_t>(bitstream.begin(), bitstream.end() - 20));
    const auto finish = std::find_if(calls.begin(), calls.end(), [](const auto& call) {
        return call.code == IOCTL_USBDRV_CONTROL_TRANSFER && call.Header().bRequest == 0xB5;
    });
    EXPECT_EQ(finish->Data(), std::vector<std::uint8_t>(bitstream.end() - 20, bitstream.end()));
    EXPECT_EQ(finish->Header().TimeoutSeconds, 1u) << "255 ms";
}

TEST_F(UsbFpgaLoadTest, VerdictFromStatusByte17)
{
    // No step is made to fail here; only the version the pod reports differs, and both 0x00 and
    // 0xFF must turn the load into E_FAIL.
    for (const auto& [version, expected] :
         {std::pair{std::uint8_t{0x37}, S_OK}, std::pair{std::uint8_t{0x00}, E_FAIL},
          std::pair{std::uint8_t{0xFF}, E_FAIL}}) {
        // Each version gets its own bench and core, so no status from the round before can
        // influence the verdict.
        usbtest::UsbTestBench local;
        UsbTestPod& pod = local.Add(PodKind::Older, "F");
        pod.knobs.logicVersion = version;
        CUSBCore loader(local.Table());
        ASSERT_EQ(loader.Open(0, kOlderPodInterfaceGuid, "", ""), S_OK);
        // The int conversion makes a failure message show a number; a uint8_t would be streamed as
        // a character.
        EXPECT_EQ(loader.ProgramFPGA(Bitstream(64)), expected) << int{version};
    }
}

TEST_F(UsbFpgaLoadTest, FailingB3EndsTheLoadBeforeTheBitstream)
{
    UsbTestPod& pod = AddPod();
    pod.knobs.stalledRequests = {0xB3};
    EXPECT_EQ(core->ProgramFPGA(Bitstream(100)), E_FAIL);
    // The load breaks off right at B3, with neither B4 nor bulk data following, yet the B7 with
    // value 0 is still sent, as it is at the end of a complete load.
    const std::vector<Step> expected{{"B7", 1, 0, 64}, {"B2", 0, 0, 0}, {"B7", 1, 0, 64},
                                     {"B7", 1, 0, 64}, {"B3", 0, 0, 0}, {"B7", 0, 0, 64}};
    EXPECT_EQ(Steps(bench.access), expected);
    EXPECT_TRUE(pod.bitstreamReceived.empty());
}

TEST_F(UsbFpgaLoadTest, FailingStepsEndTheLoad)
{
    // Both requests come before the bulk transfer, so a stall in either must leave the pod without
    // a single bitstream byte.
    for (const std::uint8_t request : {0xB2, 0xB4}) {
        usbtest::UsbTestBench local;
        UsbTestPod& pod = local.Add(PodKind::Older, "F");
        pod.knobs.stalledRequests = {request};
        CUSBCore loader(local.Table());
        ASSERT_EQ(loader.Open(0, kOlderPodInterfaceGuid, "", ""), S_OK);
        EXPECT_EQ(loader.ProgramFPGA(Bitstream(100)), E_FAIL) << int{request};
        EXPECT_TRUE(pod.bitstreamReceived.empty());
    }
    UsbTestPod& pod = AddPod();
    // The announcement now succeeds and the transfer on endpoint 2 is what fails. B5 must then not
    // follow, or the pod would get the last 20 bytes without those before them.
    pod.knobs.failToStart = {0x02};
    EXPECT_EQ(core->ProgramFPGA(Bitstream(100)), E_FAIL) << "bulk part fails";
    const auto steps = Steps(bench.access);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), Step{"B5", 0, 20, 20}), 0);
}

TEST_F(UsbFpgaLoadTest, PodWithoutEndpoint2SkipsTheBulkPart)
{
    UsbTestPod& pod = AddPod(std::vector<std::uint8_t>{0x01, 0x81, 0x04, 0x86});
    const auto bitstream = Bitstream(60);
    // With no endpoint 2 only the 20 bytes carried by B5 reach the pod. The first 40 of the 60 are
    // never sent and the load still reports success.
    pod.acceptedBitstream = std::vector<std::uint8_t>(bitstream.end() - 20, bitstream.end());
    EXPECT_EQ(core->ProgramFPGA(bitstream), S_OK);
    const auto steps = Steps(bench.access);
    EXPECT_EQ(
        std::count_if(steps.begin(), steps.end(), [](const Step& s) { return s.what == "bulk"; }),
        0);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), Step{"B5", 0, 20, 20}), 1);
}

TEST_F(UsbFpgaLoadTest, ShortBitstreamIsRefusedUnsent)
{
    AddPod();
    // One byte less than the 20 that B5 carries. The refusal comes before any device call, so the
    // call list stays as empty as AddPod left it.
    EXPECT_EQ(core->ProgramFPGA(Bitstream(19)), E_INVALIDARG);
    EXPECT_EQ(core->ProgramFPGA({}), E_INVALIDARG);
    EXPECT_TRUE(bench.access.Calls().empty());
}

TEST_F(UsbFpgaLoadTest, NoVerdictFromAStatusOlderThanTheLoad)
{
    UsbTestPod& pod = AddPod();
    pod.SetVersion(0x37); // loaded before: the last status shows a good version
    // Puts the good version into the last status the core has read. The status requests after B5
    // then stall, so S_OK could only come from this old status.
    core->Commands().ReadStatusByRequest(0);
    pod.knobs.stallStatusAfterFinish = true; // unplugged during the load, say
    pod.acceptedBitstream = {1, 2, 3};       // and this load would not have taken
    EXPECT_EQ(core->ProgramFPGA(Bitstream(64)), E_FAIL);
}

} // namespace
