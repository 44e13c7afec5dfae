// Tarnwick.dll as registered in the prefix, on the simulated USB pods that
// the simulation library beside it serves: the port list as pods come and
// go, opening both pod kinds by name, the failures of an open, every link
// operation with the cache on and off against the pod's memory, a second
// process (cscript) meeting the port of a pod this process holds, failed
// transfers and link tests, pods unplugged under open links (also in the
// middle of a call), two objects on two pods, and the final release.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "PodInterfaceGuids.h"
#include "PodLinkErrors.h"
#include "RunProgram.h"
#include "SimulatedPodTest.h"
#include "Tarnwick.h"
#include "TarnwickTestSupport.h"
#include "UsbSimControl.h"
#include "bitstreams/SimBitstreams.h"
#include "portkit/Simulation.h"
#include "winsupport/Bstr.h"
#include "winsupport/ComPtr.h"
#include "winsupport/Variant.h"

namespace {

using namespace tarnwick_test;
using winsupport::Bstr;
using winsupport::ComPtr;
using Names = std::vector<std::string>;

const Names kLptPorts{"LPT1", "LPT2", "LPT3"};
const Names kAllPorts{"LPT1", "LPT2", "LPT3", "USB/AB12", "USB/X1"};

Bytes GuidBytes(const GUID& guid)
{
    Bytes bytes(sizeof guid);
    std::memcpy(bytes.data(), &guid, sizeof guid);
    return bytes;
}

class TarnwickOnUsbPods : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        object_ = CreateIceHighWay();
        ASSERT_TRUE(object_);
        // The pods of the setting on the bus before the test starts (once
        // the object has loaded the simulation, from the second test on).
        usbsim::SettleSimulation();
    }
    void TearDown() override
    {
        object_.Reset();
        for (const std::string& violation : usbsim::SimulationViolations()) {
            ADD_FAILURE() << violation;
        }
        ::CoUninitialize();
    }

    Names PortList()
    {
        HRESULT hr = E_FAIL;
        Names names = Ports(object_.Get(), hr);
        EXPECT_EQ(hr, S_OK);
        return names;
    }

    HRESULT Open(const std::string& port, const std::string& folder = simtest::ProgramFolder())
    {
        return OpenOn(*object_.Get(), port, folder);
    }

    static HRESULT OpenOn(IIceHighWay& object, const std::string& port,
                          const std::string& folder = simtest::ProgramFolder())
    {
        Bstr name(port);
        Bstr install(folder);
        return object.SetIceInterface(name.Get(), install.Get());
    }

    // Plugs and unplugs pods and waits until the simulation shows it.
    void Plug(const std::string& pods)
    {
        setting_.SetPods(pods);
        usbsim::SettleSimulation();
    }

    // Sets or clears a knob and waits until every pod has taken it.
    void Knob(const char* name, std::optional<DWORD> value)
    {
        if (value) {
            setting_.SetKnob(name, *value);
        } else {
            setting_.ClearKnob(name);
        }
        usbsim::SettleSimulation();
    }

    simtest::BitstreamKeyScope key_{std::string(zelmsim::kTestBitstreamKey)};
    usbsim::UsbPodsScope setting_{"F105:AB12,F107:X1"};
    ComPtr<IIceHighWay> object_;
};

TEST_F(TarnwickOnUsbPods, PortListFollowsThePodsPresent)
{
    EXPECT_EQ(PortList(), kAllPorts);
    Plug("F107:X1");
    EXPECT_EQ(PortList(), (Names{"LPT1", "LPT2", "LPT3", "USB/X1"}));
    Plug("F105:AB12,F107:X1");
    EXPECT_EQ(PortList(), kAllPorts);

    setting_.SetPods("");
    EXPECT_EQ(PortList(), kLptPorts);
    EXPECT_EQ(Open("USB/AB12"), ICE_E_BADPORT);
}

// Names are taken in any case; each pod kind loads its own bitstream (and
// the Vorn pod its firmware first) and reports its interface GUID.
TEST_F(TarnwickOnUsbPods, BothPodKindsOpenByName)
{
    const struct {
        const char* port;
        GUID guid;
    } kPods[] = {{"usb/ab12", kOlderPodInterfaceGuid}, {"USB/X1", kVornPodInterfaceGuid}};
    for (const auto& pod : kPods) {
        SCOPED_TRACE(pod.port);
        ASSERT_EQ(Open(pod.port), S_OK);
        EXPECT_EQ(object_->IsLinkOpen(), S_OK);
        EXPECT_EQ(object_->TransportIntegrity(), S_OK);
        EXPECT_EQ(object_->IsIceAlive(), S_OK);
        long programmed = 0;
        EXPECT_EQ(object_->IsFPGAProgrammed(&programmed), S_OK);
        EXPECT_EQ(programmed, 1);
        winsupport::Variant guid;
        EXPECT_EQ(object_->GetGuid(guid.Get()), S_OK);
        Bytes bytes;
        EXPECT_TRUE(ReadBytes(guid.Get(), bytes));
        EXPECT_EQ(bytes, GuidBytes(pod.guid));
        EXPECT_EQ(object_->CloseIceInterface(), S_OK);
    }
}

TEST_F(TarnwickOnUsbPods, FailedOpensLeaveThePortFree)
{
    EXPECT_EQ(Open("USB/ZZ99"), ICE_E_BADPORT);
    simtest::TempFolder empty; // no bitstream in it
    EXPECT_EQ(Open("USB/AB12", empty.Path()), ICE_E_NOTOPEN);
    EXPECT_EQ(object_->IsLinkOpen(), E_FAIL);

    // Another object, as another client would, takes the port at once.
    ComPtr<IIceHighWay> other = CreateIceHighWay();
    ASSERT_TRUE(other);
    Bstr name(std::string("USB/AB12"));
    Bstr folder(simtest::ProgramFolder());
    EXPECT_EQ(other->SetIceInterface(name.Get(), folder.Get()), S_OK);
}

// LOG_FILE gets the lines of every port a process opens, parallel port and
// USB pod alike, after what the file held before.
TEST_F(TarnwickOnUsbPods, LogFileKeepsTheLinesOfEveryPortOpened)
{
    simtest::TempFolder folder;
    const std::string log = folder.Path() + "\\pods.log";
    std::ofstream(log) << "an earlier run's line\n";
    setting_.SetText(portkit::kParallelPortPods, "LPT1");
    setting_.SetText(portkit::kLogFile, log);
    usbsim::SettleSimulation();
    for (const char* port : {"LPT1", "USB/AB12"}) {
        ASSERT_EQ(Open(port), S_OK) << port;
        EXPECT_EQ(object_->CloseIceInterface(), S_OK);
    }
    const Names lines = portkit::ReadLogFile(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "an earlier run's line");
    for (const char* port : {"LPT1 ", "USB/AB12 "}) {
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.rfind(port, 0) == 0; }))
            << "no line of " << port;
    }
    Knob(portkit::kLogFile, std::nullopt); // closes the file before its folder goes
}

// A pod belongs to the process that holds its link: a script in another
// process is refused before it reaches the pod (the pods' log, which every
// process writes to the file the setting names, shows nothing from it), and
// gets it once released.
TEST_F(TarnwickOnUsbPods, SecondProcessMeetsTheHeldPort)
{
    ASSERT_EQ(Open("USB/AB12"), S_OK);
    simtest::TempFolder folder;
    const std::string log = folder.Path() + "\\pods.log";
    setting_.SetText(portkit::kLogFile, log);
    usbsim::SettleSimulation(); // this process has made the file
    const std::string script = folder.Path() + "\\open-ab12.vbs";
    std::ofstream(script) << "On Error Resume Next\n"
                          << "Set link = CreateObject(\"Tarnwick.IceHighWay\")\n"
                          << "link.SetIceInterface \"USB/AB12\", \"" << simtest::ProgramFolder()
                          << "\"\n"
                          << "code = Err.Number\n"
                          << "Set link = Nothing\n"
                          << "WScript.Quit code\n";
    const std::string command = "cscript.exe //nologo \"" + script + "\"";
    EXPECT_EQ(static_cast<HRESULT>(simtest::RunProgram(command, 60000)), ICE_E_PORTBUSY);
    EXPECT_EQ(portkit::ReadLogFile(log), Names{}) << "no traffic from the refused script";
    EXPECT_EQ(object_->IsLinkOpen(), S_OK) << "the holder's link is untouched";
    EXPECT_EQ(object_->TransportIntegrity(), S_OK);

    EXPECT_EQ(object_->CloseIceInterface(), S_OK);
    EXPECT_EQ(simtest::RunProgram(command, 60000), 0u);
    EXPECT_FALSE(portkit::ReadLogFile(log, "FPGA").empty())
        << "the script that got the pod loaded its FPGA, as the log shows";
    Knob(portkit::kLogFile, std::nullopt); // closes the file before its folder goes
}

// The pod's first memory (64 KB): the test keeps its own copy of the regions
// it uses, and every answer must match it.
class PodMemory {
public:
    static constexpr char kSpace = 0x01;
    // 64 bytes from each base; 0xFFF0 wraps to 0x0030, 0x1FF0 crosses a block.
    static constexpr std::array<std::uint16_t, 4> kBases{0x0000, 0x1FF0, 0x7FF8, 0xFFF0};

    explicit PodMemory(IIceHighWay& link) : link_(link) {}

    std::uint8_t& At(unsigned address) { return bytes_[address & 0xFFFF]; }

    // Fills each region with fresh values through the link.
    void Fill(std::mt19937& random)
    {
        for (const std::uint16_t base : kBases) {
            Bytes bytes(64);
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                bytes[i] = static_cast<std::uint8_t>(random());
                At(base + i) = bytes[i];
            }
            winsupport::Variant data;
            SetBytes(data.Get(), bytes);
            ASSERT_EQ(link_.WriteRangesize(kSpace, static_cast<short>(base), 64, data.Get()), S_OK);
        }
    }

    Bytes Expected(unsigned start, std::size_t count)
    {
        Bytes bytes(count);
        for (std::size_t i = 0; i < count; ++i) {
            bytes[i] = At(start + i);
        }
        return bytes;
    }

private:
    IIceHighWay& link_;
    std::array<std::uint8_t, 0x10000> bytes_{};
};

Bytes ReadBack(winsupport::Variant& v)
{
    Bytes bytes;
    EXPECT_TRUE(ReadBytes(v.Get(), bytes));
    return bytes;
}

// One random link operation on the pod memory, checked against the copy.
void RandomOperation(IIceHighWay& link, PodMemory& memory, std::mt19937& random)
{
    const auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    const auto address = [&] { return PodMemory::kBases[pick(4)] + pick(32); };
    const char space = PodMemory::kSpace;
    const unsigned at = address();
    const auto value = static_cast<std::uint8_t>(random());
    const auto where = static_cast<short>(at);
    switch (pick(7)) {
    case 0:
        ASSERT_EQ(link.Write(space, where, static_cast<char>(value)), S_OK);
        memory.At(at) = value;
        break;
    case 1: {
        unsigned char read = 0;
        ASSERT_EQ(link.Read(space, where, &read), S_OK);
        ASSERT_EQ(read, memory.At(at)) << "Read at " << at;
        break;
    }
    case 2: {
        winsupport::Variant data;
        const std::size_t count = 1 + pick(32);
        SetBytes(data.Get(), Bytes(count));
        ASSERT_EQ(link.ReadRange(space, where, data.Get()), S_OK);
        ASSERT_EQ(ReadBack(data), memory.Expected(at, count)) << "ReadRange at " << at;
        break;
    }
    case 3: {
        winsupport::Variant data;
        const auto count = static_cast<short>(1 + pick(32));
        ASSERT_EQ(link.ReadRangesize(space, where, count, data.Get()), S_OK);
        ASSERT_EQ(ReadBack(data), memory.Expected(at, static_cast<std::size_t>(count)))
            << "ReadRangesize at " << at;
        break;
    }
    case 4: {
        const Bytes bytes{value, static_cast<std::uint8_t>(value ^ 0x5A),
                          static_cast<std::uint8_t>(value + 1)};
        winsupport::Variant data;
        SetBytes(data.Get(), bytes);
        ASSERT_EQ(link.WriteRange(space, where, data.Get()), S_OK);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            memory.At(at + i) = bytes[i];
        }
        break;
    }
    case 5: {
        const std::vector<std::uint16_t> list{static_cast<std::uint16_t>(at),
                                              static_cast<std::uint16_t>(address()),
                                              static_cast<std::uint16_t>(at)};
        winsupport::Variant addresses;
        winsupport::Variant values;
        SetUShorts(addresses.Get(), list);
        ASSERT_EQ(link.ReadIndirect(space, addresses.Get(), values.Get()), S_OK);
        ASSERT_EQ(ReadBack(values),
                  (Bytes{memory.At(list[0]), memory.At(list[1]), memory.At(list[2])}));
        break;
    }
    default: {
        // A write record, then a read record of the same byte, filled in.
        const auto high = static_cast<std::uint8_t>(at >> 8);
        const auto low = static_cast<std::uint8_t>(at);
        winsupport::Variant sequence;
        SetBytes(sequence.Get(), {0x01, high, low, value, 0x41, high, low, 0x00});
        ASSERT_EQ(link.RunCommand(sequence.Get()), S_OK);
        memory.At(at) = value;
        ASSERT_EQ(ReadBack(sequence), (Bytes{0x01, high, low, value, 0x41, high, low, value}));
    }
    }
}

// On both pod kinds, with the cache on and off: the wrapping and crossing
// ranges, then a random sequence of every memory operation, each answer
// checked against the pod's memory; then the small operations.
TEST_F(TarnwickOnUsbPods, EveryLinkOperationAgreesWithThePodMemory)
{
    for (const char* port : {"USB/AB12", "USB/X1"}) {
        for (const bool cached : {true, false}) {
            SCOPED_TRACE(testing::Message() << port << (cached ? ", cache on" : ", cache off"));
            ASSERT_EQ(Open(port), S_OK);
            ASSERT_EQ(cached ? object_->Enable_Cache() : object_->Disable_Cache(), S_OK);
            std::mt19937 random(cached ? 5u : 9u);
            PodMemory memory(*object_.Get());
            memory.Fill(random);

            winsupport::Variant three;
            SetBytes(three.Get(), {0xA1, 0xA2, 0xA3});
            ASSERT_EQ(
                object_->WriteRange(PodMemory::kSpace, static_cast<short>(0xFFFF), three.Get()),
                S_OK);
            memory.At(0xFFFF) = 0xA1;
            memory.At(0x0000) = 0xA2;
            memory.At(0x0001) = 0xA3;
            winsupport::Variant wrapped;
            ASSERT_EQ(object_->ReadRangesize(PodMemory::kSpace, static_cast<short>(0xFFF0), 32,
                                             wrapped.Get()),
                      S_OK);
            EXPECT_EQ(ReadBack(wrapped), memory.Expected(0xFFF0, 32));
            winsupport::Variant crossing;
            SetBytes(crossing.Get(), Bytes(32));
            ASSERT_EQ(object_->ReadRange(PodMemory::kSpace, 0x1FF0, crossing.Get()), S_OK);
            EXPECT_EQ(ReadBack(crossing), memory.Expected(0x1FF0, 32));

            winsupport::Variant commands;
            SetBytes(commands.Get(), {0x01, 0x80, 0x10, 0xE1, 0x01, 0x80, 0x11, 0xE2});
            ASSERT_EQ(object_->WriteCmdSequence(commands.Get()), S_OK);
            winsupport::Variant written;
            ASSERT_EQ(object_->ReadRangesize(PodMemory::kSpace, static_cast<short>(0x8010), 2,
                                             written.Get()),
                      S_OK);
            EXPECT_EQ(ReadBack(written), (Bytes{0xE1, 0xE2}));
            memory.At(0x8010) = 0xE1;
            memory.At(0x8011) = 0xE2;

            for (int step = 0; step < 200 && !HasFatalFailure(); ++step) {
                SCOPED_TRACE(step);
                RandomOperation(*object_.Get(), memory, random);
            }
            EXPECT_EQ(object_->CloseIceInterface(), S_OK);
        }
    }
}

TEST_F(TarnwickOnUsbPods, SmallOperationsFollowThePod)
{
    for (const char* port : {"USB/AB12", "USB/X1"}) {
        SCOPED_TRACE(port);
        ASSERT_EQ(Open(port), S_OK);
        EXPECT_EQ(object_->SetTimeout(1500), 0) << "the previous time-out, none at first";
        EXPECT_EQ(object_->SetTimeout(2000), 1500);
        EXPECT_EQ(object_->SetRamPage(3), S_OK);
        ULONG page = 0;
        EXPECT_EQ(object_->GetRamPage(&page), S_OK);
        EXPECT_EQ(page, 3u);

        ASSERT_EQ(object_->Disable_Cache(), S_OK); // every poll reads the status afresh
        EXPECT_EQ(object_->TestInterruptFlag(), E_FAIL);
        setting_.SetKnob("POD_INTERRUPT_LOW", 1);
        usbsim::SettleSimulation();
        EXPECT_EQ(object_->TestInterruptFlag(), S_OK);
        setting_.ClearKnob("POD_INTERRUPT_LOW");
        usbsim::SettleSimulation();
        EXPECT_EQ(object_->ClearInterruptFlag(), S_OK);
        EXPECT_EQ(object_->TestInterruptFlag(), E_FAIL);
        EXPECT_EQ(object_->CloseIceInterface(), S_OK);
    }
}

// What a Read through the object ends in: the code of the exception it lets
// through, else its answer.
HRESULT ReadOutcome(IIceHighWay& link)
{
    unsigned char value = 0;
    HRESULT answered = E_UNEXPECTED;
    const HRESULT thrown = Thrown([&] { answered = link.Read(PodMemory::kSpace, 0x20, &value); });
    return FAILED(thrown) ? thrown : answered;
}

bool IsPodLinkCode(HRESULT code)
{
    return (static_cast<unsigned long>(code) & 0xFFFFFF00ul) == 0xC0045A00ul;
}

// A link-test register that always reads 0x22, or one with bit 5 stuck at 0,
// on either pod kind: the link test names each, and closes nothing.
TEST_F(TarnwickOnUsbPods, LinkTestFindsABadLinkAndAStuckBit)
{
    const struct {
        const char* knob;
        DWORD value;
        HRESULT code;
        std::uint8_t lastRead; // 0x122 after the test
    } kFaults[] = {{portkit::kKnobLinkTestReads22, 1, ICE_E_INTEGRITY, 0x22},
                   {portkit::kKnobLinkTestStuckBit, 5, ICE_E_INTEGRITYMISMATCH, 0x00}};
    for (const char* port : {"USB/AB12", "USB/X1"}) {
        ASSERT_EQ(Open(port), S_OK);
        ASSERT_EQ(object_->Disable_Cache(), S_OK);
        for (const auto& fault : kFaults) {
            SCOPED_TRACE(testing::Message() << port << ", " << fault.knob);
            Knob(fault.knob, fault.value);
            EXPECT_EQ(object_->TransportIntegrity(), fault.code);
            unsigned char value = 0xFF;
            EXPECT_EQ(object_->Read(0x00, 0x0122, &value), S_OK);
            EXPECT_EQ(value, fault.lastRead) << "0x122 as the link test left it";
            EXPECT_EQ(object_->IsLinkOpen(), S_OK);
            Knob(fault.knob, std::nullopt);
            EXPECT_EQ(object_->TransportIntegrity(), S_OK);
        }
    }
}

// A silent pod fails the liveness test or a read, and a write the pod does
// not take fails: each closes the link and frees its port, and every later
// call on the closed link says why it closed.
TEST_F(TarnwickOnUsbPods, SilentPodAndFailedWriteCloseTheLink)
{
    enum class Call { Liveness, Read, Write };
    const struct {
        const char* knob;
        DWORD value;
        Call call;
        const char* closed; // what a call on the closed link then says
    } kFaults[] = {
        {usbsim::kKnobSilent, 1, Call::Liveness,
         "The USB link is not open: the pod stopped answering (a write was not taken)."},
        {usbsim::kKnobShortReply, 3, Call::Read,
         "The USB link is not open: the pod stopped answering (a read got no reply)."},
        {usbsim::kKnobFailPipeStart, 0x02, Call::Write,
         "The USB link is not open: the pod stopped answering (a write was not taken)."},
    };
    for (const auto& fault : kFaults) {
        SCOPED_TRACE(fault.knob);
        ASSERT_EQ(Open("USB/AB12"), S_OK);
        object_->SetTimeout(200); // a silent pod is given up on at once
        Knob(fault.knob, fault.value);
        if (fault.call == Call::Liveness) {
            EXPECT_EQ(object_->IsIceAlive(), E_FAIL);
        } else if (fault.call == Call::Read) {
            EXPECT_EQ(ReadOutcome(*object_.Get()), ICE_E_READFAILED);
        } else {
            EXPECT_EQ(Thrown([&] { object_->Write(PodMemory::kSpace, 0x20, 0x5A); }),
                      ICE_E_WRITEFAILED);
        }
        EXPECT_EQ(object_->IsLinkOpen(), E_FAIL);
        std::string text;
        EXPECT_EQ(Thrown([&] { object_->Write(PodMemory::kSpace, 0x20, 0x5A); }, &text),
                  ICE_E_NOTOPEN);
        EXPECT_EQ(text, fault.closed);
        EXPECT_EQ(ReadOutcome(*object_.Get()), ICE_E_NOTOPEN);
        Knob(fault.knob, std::nullopt);

        ComPtr<IIceHighWay> other = CreateIceHighWay();
        ASSERT_TRUE(other);
        EXPECT_EQ(OpenOn(*other.Get(), "USB/AB12"), S_OK) << "the port is free";
    }
}

// A Read or Write that fails on the wire closes the link and names what the
// transfer met: a stall, a short reply, a transfer the driver did not start.
TEST_F(TarnwickOnUsbPods, AFailedReadOrWriteNamesWhatItsTransferMet)
{
    const struct {
        const char* knob;
        DWORD value;
        bool write;
        const char* text;
    } kFaults[] = {
        {usbsim::kKnobStallEndpoint, 0x86, false,
         "A read failed: the pod stalled endpoint 0x86; the link is closed."},
        {usbsim::kKnobStallEndpoint, 0x04, false,
         "A read failed: the pod stalled endpoint 0x04; the link is closed."},
        {usbsim::kKnobShortReply, 3, false,
         "A read failed: the pod's reply on endpoint 0x86 was short (3 of 4 bytes); the link is "
         "closed."},
        {usbsim::kKnobFailPipeStart, 0x86, false,
         "A read failed: the transfer on endpoint 0x86 did not start (status 0xC000009A); the link "
         "is closed."},
        {usbsim::kKnobFailPipeStart, 0x02, true,
         "A write failed: the pod did not take the records: the transfer on endpoint 0x02 did "
         "not start (status 0xC000009A); the link is closed."},
    };
    for (const auto& fault : kFaults) {
        SCOPED_TRACE(testing::Message() << fault.knob << " " << std::hex << fault.value);
        ASSERT_EQ(Open("USB/AB12"), S_OK);
        ASSERT_EQ(object_->Disable_Cache(), S_OK);
        object_->SetTimeout(200); // a stalled request pipe leaves its reply waited for
        Knob(fault.knob, fault.value);
        std::string text;
        unsigned char value = 0;
        if (fault.write) {
            EXPECT_EQ(Thrown([&] { object_->Write(PodMemory::kSpace, 0x20, 0x5A); }, &text),
                      ICE_E_WRITEFAILED);
        } else {
            EXPECT_EQ(Thrown([&] { object_->Read(PodMemory::kSpace, 0x20, &value); }, &text),
                      ICE_E_READFAILED);
        }
        EXPECT_EQ(text, fault.text);
        EXPECT_EQ(object_->IsLinkOpen(), E_FAIL);
        Knob(fault.knob, std::nullopt);
    }
}

// A pipe transfer that never starts answers no bytes: every read fails with
// the read code, never with filler, whether the replies (0x86) or the
// cache's status read (0x81) fail; the range reads leave the link open, a
// failed Read closes it.
TEST_F(TarnwickOnUsbPods, ReadsWhosePipeTransferDoesNotStartFail)
{
    const struct {
        DWORD endpoint;
        bool cached;
    } kCases[] = {{0x86, true}, {0x86, false}, {0x81, true}};
    for (const auto& [endpoint, cached] : kCases) {
        SCOPED_TRACE(testing::Message() << "endpoint " << std::hex << endpoint
                                        << (cached ? ", cache on" : ", cache off"));
        ASSERT_EQ(Open("USB/AB12"), S_OK);
        ASSERT_EQ(cached ? object_->Enable_Cache() : object_->Disable_Cache(), S_OK);
        Knob(usbsim::kKnobFailPipeStart, endpoint);

        winsupport::Variant range;
        SetBytes(range.Get(), Bytes(8));
        EXPECT_EQ(Thrown([&] { object_->ReadRange(PodMemory::kSpace, 0x100, range.Get()); }),
                  ICE_E_READFAILED);
        winsupport::Variant addresses;
        winsupport::Variant values;
        SetUShorts(addresses.Get(), {0x101, 0x102});
        EXPECT_EQ(Thrown([&] {
                      object_->ReadIndirect(PodMemory::kSpace, addresses.Get(), values.Get());
                  }),
                  ICE_E_READFAILED);
        EXPECT_EQ(object_->IsLinkOpen(), S_OK);
        EXPECT_EQ(ReadOutcome(*object_.Get()), ICE_E_READFAILED);
        EXPECT_EQ(object_->IsLinkOpen(), E_FAIL);
        EXPECT_EQ(ReadOutcome(*object_.Get()), ICE_E_NOTOPEN);
        Knob(usbsim::kKnobFailPipeStart, std::nullopt);
    }
}

// Unplugging the linked pod closes the link; unplugging another leaves it;
// once back, the pod opens again.
TEST_F(TarnwickOnUsbPods, UnpluggingThePodClosesItsLinkOnly)
{
    ASSERT_EQ(Open("USB/AB12"), S_OK);
    Plug("F105:AB12");
    EXPECT_EQ(object_->IsLinkOpen(), S_OK) << "another pod left";
    EXPECT_EQ(ReadOutcome(*object_.Get()), S_OK);

    Plug("F107:X1");
    EXPECT_EQ(object_->IsLinkOpen(), E_FAIL);
    EXPECT_EQ(ReadOutcome(*object_.Get()), ICE_E_NOTOPEN);

    Plug("F105:AB12,F107:X1");
    ComPtr<IIceHighWay> other = CreateIceHighWay();
    ASSERT_TRUE(other);
    EXPECT_EQ(OpenOn(*other.Get(), "USB/AB12"), S_OK);
    EXPECT_EQ(ReadOutcome(*other.Get()), S_OK);
}

// Unplugged in the middle of a long range read: the call ends with a pod
// link code, long before its time-out (a minute, so that a slow machine
// cannot pass for one that waited it out); the link is closed and the pod, once
// back, opens again. The pod leaves after a varied number of bytes, or from
// another thread while its replies are held back (the Vorn pod's block read
// too).
TEST_F(TarnwickOnUsbPods, UnpluggingDuringALongReadEndsTheCall)
{
    using Clock = std::chrono::steady_clock;
    const auto readUnplugged = [&](char space, const std::function<void()>& unplug) {
        object_->SetTimeout(60000);
        winsupport::Variant data;
        SetBytes(data.Get(), Bytes(4096));
        const auto start = Clock::now();
        std::thread unplugger(unplug);
        const HRESULT code = Thrown([&] { object_->ReadRange(space, 0, data.Get()); });
        unplugger.join();
        EXPECT_TRUE(IsPodLinkCode(code)) << std::hex << code;
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(30))
            << "the time-out, not the removal, ended the call";
        usbsim::SettleSimulation();
        EXPECT_EQ(object_->IsLinkOpen(), E_FAIL);
        EXPECT_EQ(ReadOutcome(*object_.Get()), ICE_E_NOTOPEN);
    };
    for (const DWORD bytes : {0u, 64u, 700u, 3000u}) {
        SCOPED_TRACE(testing::Message() << "unplugged after " << bytes << " bytes");
        ASSERT_EQ(Open("USB/AB12"), S_OK);
        ASSERT_EQ(object_->Disable_Cache(), S_OK);
        Knob(usbsim::kKnobUnplugAfterBytes, bytes);
        readUnplugged(PodMemory::kSpace, [] {});
        Knob(usbsim::kKnobUnplugAfterBytes, std::nullopt); // the pod comes back
    }
    const struct {
        const char* port;
        const char* left; // the pods present once it has gone
        char space;
        const char* silence; // replies come only with the removal
        DWORD endpoint;
        bool cached;
    } kReads[] = {
        {"USB/AB12", "F107:X1", PodMemory::kSpace, usbsim::kKnobSilentEndpoint, 0x86, false},
        {"USB/AB12", "F107:X1", PodMemory::kSpace, usbsim::kKnobSilentEndpoint, 0x86, true},
        {"USB/X1", "F105:AB12", static_cast<char>(0x81), usbsim::kKnobSilent, 1, true}};
    for (const auto& read : kReads) {
        for (const DWORD delayMs : {0u, 5u, 20u, 40u}) {
            SCOPED_TRACE(testing::Message() << read.port << " unplugged after " << delayMs << " ms"
                                            << (read.cached ? ", cache on" : ""));
            ASSERT_EQ(Open(read.port), S_OK);
            ASSERT_EQ(read.cached ? object_->Enable_Cache() : object_->Disable_Cache(), S_OK);
            Knob(read.silence, read.endpoint);
            readUnplugged(read.space, [&] {
                ::Sleep(delayMs); // where the removal lands in the call
                setting_.SetPods(read.left);
                usbsim::SettleSimulation();
            });
            Knob(read.silence, std::nullopt);
            Plug("F105:AB12,F107:X1");
        }
    }
}

// The pod goes while its object closes the link or is released: whichever
// comes first, the link closes once, nothing crashes or hangs, and the port
// is free afterwards.
TEST_F(TarnwickOnUsbPods, UnpluggingWhileTheObjectLetsGoFreesThePortOnce)
{
    for (const bool release : {false, true}) {
        for (const DWORD delayMs : {0u, 1u, 3u, 10u}) {
            SCOPED_TRACE(testing::Message() << (release ? "final release" : "CloseIceInterface")
                                            << ", unplugged after " << delayMs << " ms");
            ASSERT_EQ(Open("USB/AB12"), S_OK);
            std::thread unplugger([&] {
                ::Sleep(delayMs); // where the removal lands in the letting go
                setting_.SetPods("F107:X1");
                usbsim::SettleSimulation();
            });
            if (release) {
                object_.Reset();
                object_ = CreateIceHighWay();
            } else {
                EXPECT_EQ(object_->CloseIceInterface(), S_OK);
            }
            unplugger.join();
            ASSERT_TRUE(object_);
            Plug("F105:AB12,F107:X1");
            EXPECT_EQ(Open("USB/AB12"), S_OK);
            EXPECT_EQ(object_->CloseIceInterface(), S_OK);
        }
    }
}

// The pod goes while its link is being opened (the Vorn pod's open includes
// its firmware download): the open fails, or the link it opened is closed
// once the pod has gone; never a link left open on a pod that is not there,
// holding its port.
TEST_F(TarnwickOnUsbPods, UnpluggingDuringAnOpenLeavesNoLinkToAGonePod)
{
    const std::pair<const char*, const char*> kPods[] = {{"USB/AB12", "F107:X1"},
                                                         {"USB/X1", "F105:AB12"}};
    for (const auto& [port, left] : kPods) {
        for (const DWORD delayMs : {0u, 2u, 8u, 32u, 64u, 128u, 200u, 250u}) {
            SCOPED_TRACE(testing::Message() << port << " unplugged after " << delayMs << " ms");
            std::thread unplugger([&] {
                ::Sleep(delayMs); // where the removal lands in the open
                setting_.SetPods(left);
                usbsim::SettleSimulation();
            });
            const HRESULT opened = Open(port);
            unplugger.join();
            usbsim::SettleSimulation();
            EXPECT_TRUE(opened == S_OK || IsPodLinkCode(opened)) << std::hex << opened;
            EXPECT_EQ(object_->IsLinkOpen(), E_FAIL);
            EXPECT_EQ(PortList(), (Names{"LPT1", "LPT2", "LPT3", std::string("USB/") + &left[5]}));
            Plug("F105:AB12,F107:X1");
            EXPECT_EQ(Open(port), S_OK) << "the port is free once the pod is back";
            EXPECT_EQ(object_->CloseIceInterface(), S_OK);
        }
    }
}

// Two objects, each linked to its own pod: a removal closes only its pod's
// link, and once one object lets go (CloseHighway, or its final release),
// the other's link still closes when its pod goes.
TEST_F(TarnwickOnUsbPods, TwoObjectsKeepTheirOwnRemovalHandling)
{
    ComPtr<IIceHighWay> other = CreateIceHighWay();
    ASSERT_TRUE(other);
    ASSERT_EQ(Open("USB/AB12"), S_OK);
    ASSERT_EQ(OpenOn(*other.Get(), "USB/X1"), S_OK);
    Plug("F105:AB12");
    EXPECT_EQ(other->IsLinkOpen(), E_FAIL);
    EXPECT_EQ(object_->IsLinkOpen(), S_OK);
    Plug("F105:AB12,F107:X1");
    ASSERT_EQ(OpenOn(*other.Get(), "USB/X1"), S_OK);
    Plug("F107:X1");
    EXPECT_EQ(object_->IsLinkOpen(), E_FAIL);
    EXPECT_EQ(other->IsLinkOpen(), S_OK);
    Plug("F105:AB12,F107:X1");

    for (const bool release : {false, true}) {
        SCOPED_TRACE(release ? "final release" : "CloseHighway");
        ASSERT_EQ(Open("USB/AB12"), S_OK);
        ASSERT_EQ(OpenOn(*other.Get(), "USB/X1"), S_OK);
        if (release) {
            object_.Reset();
        } else {
            EXPECT_EQ(object_->CloseHighway(), S_OK);
        }
        Plug("F105:AB12");
        EXPECT_EQ(other->IsLinkOpen(), E_FAIL);
        EXPECT_EQ(ReadOutcome(*other.Get()), ICE_E_NOTOPEN);
        Plug("F105:AB12,F107:X1");
        if (release) {
            object_ = CreateIceHighWay();
            ASSERT_TRUE(object_);
        }
    }
}

// The final release closes a link left open, ends the notify thread and
// frees the port: a new object opens it at once.
TEST_F(TarnwickOnUsbPods, FinalReleaseClosesAnOpenLinkAndFreesItsPort)
{
    for (const char* port : {"USB/AB12", "USB/X1"}) {
        SCOPED_TRACE(port);
        ASSERT_EQ(Open(port), S_OK);
        const std::size_t threads = simtest::ThreadCount();
        object_.Reset();
        EXPECT_EQ(simtest::ThreadCountSettled(threads - 1), threads - 1)
            << "the notify thread ended";
        object_ = CreateIceHighWay();
        ASSERT_TRUE(object_);
        EXPECT_EQ(Open(port), S_OK);
        EXPECT_EQ(ReadOutcome(*object_.Get()), S_OK);
    }
}

} // namespace
