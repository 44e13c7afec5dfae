// The parallel-port factory on the simulated pod: opening LPT1 with the exact
// pod log, port names, every failure, and the simulation switched off.
#include <algorithm>
#include <chrono>
#include <thread>

#include "LptTestSupport.h"
#include "PodLinkErrors.h"
#include "lpt/LptTransport.h"
#include "winsupport/Registry.h"

namespace {

using namespace lpttest;
using simtest::EventsOf;
using simtest::ProgramFolder;
using simtest::Records;
using simtest::ThreadCount;

// Opens parallel-port links through the factory on a simulated pod and judges each open by its
// result code, its failure text and the pod log. A test sets the knobs, clears the log where
// earlier events would disturb it, calls Create and then compares the logged steps with the
// expected ones. The log and the knobs are shared state outside the fixture, so the order of
// setting, clearing and opening matters. The fixture's link_ owns the open transport; resetting it
// closes the port, after which the shared check looks for devices, threads or port accesses left
// over.
class LptFactoryTest : public simtest::SimulatedPodTest {
protected:
    LptFactoryTest() : SimulatedPodTest(WithPorts("LPT1,LPT2,LPT3")) {}

    // Static because it runs as an argument to the base class constructor, before any member of
    // this fixture exists.
    static portkit::SimulationSettings WithPorts(const char* ports)
    {
        portkit::SimulationSettings settings;
        settings.parallelPortPods = ports;
        return settings;
    }

    // After a failed or finished link: no kit device left open, no thread
    // left, and nobody touches the port any more.
    void ExpectEverythingClosed(std::size_t threadsBefore)
    {
        const auto log = portkit::SimulationLog();
        // Closed and freed devices are compared with the number opened, not with 1. An open that
        // never got a device therefore passes with 0, 0 and 0.
        const auto opened = EventsOf(log, {PodEventKind::KitDeviceOpened}).size();
        EXPECT_EQ(EventsOf(log, {PodEventKind::KitDeviceClosed}).size(), opened);
        EXPECT_EQ(EventsOf(log, {PodEventKind::KitDeviceFreed}).size(), opened);
        EXPECT_EQ(simtest::ThreadCountSettled(threadsBefore), threadsBefore);
        // Two readings 20 ms apart must be equal. A polling thread left behind reads the port
        // every 2 ms and would add about ten accesses in between. The counters are those of port
        // 0, so this part of the check speaks for LPT1.
        const auto accesses = portkit::SimulatedPortCounters(0).accesses;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(portkit::SimulatedPortCounters(0).accesses, accesses);
        EXPECT_EQ(simtest::Violations(log), std::vector<std::string>{});
    }

    std::unique_ptr<CIceTransport> link_;
};

TEST_F(LptFactoryTest, OpeningLpt1LoadsTheFpgaAndTestsTheLink)
{
    const std::size_t threads = ThreadCount();
    ASSERT_EQ(CLptTransportFactory().Create("LPT1", ProgramFolder(), link_), S_OK);
    ASSERT_NE(link_, nullptr);
    // Counted without waiting for the number to settle, so the polling thread must already be
    // running when Create returns.
    EXPECT_EQ(ThreadCount(), threads + 1) << "one polling thread per open device";

    const auto log = portkit::SimulationLog();
    // Events of other kinds, such as records and ended routines, are filtered out here, so the
    // list below fixes the order of these steps but not what lies between them.
    const auto steps = EventsOf(log, {PodEventKind::KitPortPrepared, PodEventKind::KitDeviceOpened,
                                      PodEventKind::KitDeviceStarted, PodEventKind::NInitLow,
                                      PodEventKind::NInitHigh, PodEventKind::FpgaBytesClocked,
                                      PodEventKind::FpgaDone, PodEventKind::StrobeAfterDone});
    std::vector<std::string> described;
    for (const auto& e : steps) {
        described.push_back(e.Describe());
    }
    // The count must be the size of the prepared bitstream, not that of the file in the install
    // folder.
    const std::string clocked =
        "LPT1 bytes clocked " + std::to_string(Prepared().size()) + " (as expected)";
    ASSERT_EQ(described, (std::vector<std::string>{
                             "LPT1 port prepared 1", "LPT1 device opened DriverX_ParPort0",
                             "LPT1 device started", "LPT1 nINIT low", "LPT1 nINIT high", clocked,
                             "LPT1 done", "LPT1 strobe after done 1", "LPT1 strobe after done 2"}))
        << simtest::Dump(log);
    // The records come after done, and they are the integrity test's, once.
    EXPECT_EQ(Records(log), IntegrityTraffic());
    // Both pointers go into the same log vector, so the lower address is the earlier event. The
    // assertion above has already shown that a done event exists.
    EXPECT_LT(&*std::find_if(log.begin(), log.end(),
                             [](auto& e) { return e.kind == PodEventKind::FpgaDone; }),
              &*std::find_if(log.begin(), log.end(), [](auto& e) { return e.IsRecord(); }));
    ExpectControlAtRest(log);
    EXPECT_EQ(simtest::Violations(log), std::vector<std::string>{});

    // The log is not cleared here; its present length marks where the traffic of the following
    // calls begins.
    const std::size_t opened = log.size();
    EXPECT_TRUE(link_->IsLinkOpen());
    EXPECT_TRUE(link_->IsFPGAProgrammed());
    EXPECT_EQ(link_->TransportIntegrity(), S_OK);
    EXPECT_EQ(link_->IsIceAlive(), S_OK);
    // TransportIntegrity repeats its 18 records: 0x39 written and read, then eight walking-one
    // pairs. IsIceAlive adds two writes and one read that must return 0x37. The two state queries
    // before them add no record.
    auto expected = IntegrityTraffic();
    expected.insert(expected.end(), {simtest::WriteRecordText(0, 0x122, 0x37),
                                     simtest::WriteRecordText(0, 0x100, 0x43),
                                     simtest::ReadRecordText(0, 0x122, 0x37)});
    const auto after = portkit::SimulationLog();
    EXPECT_EQ(Records({after.begin() + static_cast<std::ptrdiff_t>(opened), after.end()}),
              expected);

    // The transport must go first, since an open link keeps its device and polling thread and
    // would fail the check below.
    link_.reset();
    ExpectEverythingClosed(threads);
}

// The name is matched without regard to case, and a number outside 1 to 3 falls back to the first
// port: LPT9 opens the same device as LPT1. A name of another kind is refused.
TEST_F(LptFactoryTest, PortNamesPickTheKitDevice)
{
    const std::pair<const char*, const char*> cases[] = {{"lpt2", "DriverX_ParPort1"},
                                                         {"LPT3", "DriverX_ParPort2"},
                                                         {"LPT9", "DriverX_ParPort0"},
                                                         {"Lpt1", "DriverX_ParPort0"}};
    for (const auto& [name, device] : cases) {
        SCOPED_TRACE(name);
        // Cleared in each round so that the count of one opened device below belongs to this name
        // alone.
        portkit::ClearSimulationLog();
        EXPECT_EQ(CLptTransportFactory().Create(name, ProgramFolder(), link_), S_OK);
        const auto opened = EventsOf(portkit::SimulationLog(), {PodEventKind::KitDeviceOpened});
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0].text, device);
        // Released before the next round, because LPT9 and Lpt1 share the first port and must not
        // hold it at the same time.
        link_.reset();
    }

    portkit::ClearSimulationLog();
    // A live transport goes into link_ beforehand, so the null check below proves that a refused
    // name also drops what the caller held.
    link_ = std::make_unique<CLptTransport>("x");
    EXPECT_EQ(CLptTransportFactory().Create("COM1", ProgramFolder(), link_), ICE_E_BADPORT);
    EXPECT_EQ(link_, nullptr);
    EXPECT_TRUE(EventsOf(portkit::SimulationLog(), {PodEventKind::KitDeviceOpened}).size() == 1)
        << "only the transport made above opened a device";

    // The list starts with an entry of another kind to show that GetPorts appends and leaves
    // earlier entries in place.
    std::vector<std::string> ports{"USB/X"};
    EXPECT_EQ(CLptTransportFactory().GetPorts(ports), S_OK);
    EXPECT_EQ(ports, (std::vector<std::string>{"USB/X", "LPT1", "LPT2", "LPT3"}));
}

// How far an open got, as the pod log shows it.
enum class Reached { Nothing, DeviceOpened, NInitLow, NInitHigh, Done, Records };

// Takes the maximum over the log, so the order of the enumerators is the order of the opening
// steps, and a new step must be inserted at its place. Events that are no step count as Nothing
// and cannot lower the result: a device opened, nINIT low and then a device freed still gives
// NInitLow.
Reached FurthestStep(const std::vector<PodEvent>& log)
{
    Reached reached = Reached::Nothing;
    for (const auto& e : log) {
        const Reached step = e.IsRecord()                              ? Reached::Records
                             : e.kind == PodEventKind::FpgaDone        ? Reached::Done
                             : e.kind == PodEventKind::NInitHigh       ? Reached::NInitHigh
                             : e.kind == PodEventKind::NInitLow        ? Reached::NInitLow
                             : e.kind == PodEventKind::KitDeviceOpened ? Reached::DeviceOpened
                                                                       : Reached::Nothing;
        reached = std::max(reached, step);
    }
    return reached;
}

struct FailureCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*knobs)(portkit::SimulationSettings&);
    Bytes bitstreamFile; // empty: no trowel.vxd in the install folder
    Reached reached;     // the step where the open must stop
    const char* why;     // what the factory says, from its start
};

// The bitstream in the form the install folder holds, as opposed to Prepared(), which is what gets
// clocked into the FPGA.
Bytes TrowelFile()
{
    return zelmsim::BitstreamFile(zelmsim::BitstreamKind::Trowel);
}

// The factory reads the file with the same key and so gets these plain bytes back; 200 bytes of
// 0x41 then contain no 0xFF pair.
Bytes ScrambledWithTestKey(Bytes plain)
{
    return zelmsim::ScrambleBitstream(std::move(plain), zelmsim::kTestBitstreamKey);
}

// Another key, chosen so that the file read with the test key shows no 0xFF pair.
Bytes WithOtherKey(Bytes plain)
{
    return zelmsim::ScrambleBitstream(std::move(plain), "another-18-char-ky");
}

// Whatever goes wrong, the caller sees the same code, ICE_E_NOTOPEN; the cause is told apart by
// the text and by how far the pod log got.
TEST_F(LptFactoryTest, EveryFailureGivesNotOpenSaysWhyAndLeavesNothingBehind)
{
    const auto none = [](portkit::SimulationSettings&) {};
    // The first three cases share the start of their message and differ in the file. The short
    // bitstream has ten bytes after its 0xFF pair and is refused before nINIT is pulled low, hence
    // DeviceOpened. The two link test cases get as far as Records, because the FPGA is loaded by
    // then; stuck bit 3 shows at the walking value 1 << 3, which is 0x08.
    const FailureCase cases[] = {
        {"missing file", none, {}, Reached::DeviceOpened, "the FPGA bitstream file "},
        {"no 0xFF pair", none, ScrambledWithTestKey(Bytes(200, 0x41)), Reached::DeviceOpened,
         "the FPGA bitstream file "},
        {"wrong key", none,
         WithOtherKey(zelmsim::PlainBitstreamFile(zelmsim::BitstreamKind::Trowel)),
         Reached::DeviceOpened, "the FPGA bitstream file "},
        {"nINIT never low", [](auto& s) { s.pod.nInitNeverLow = true; }, TrowelFile(),
         Reached::DeviceOpened, "no pod answers: the FPGA's nINIT line does not follow"},
        {"nINIT never high", [](auto& s) { s.pod.nInitNeverHigh = true; }, TrowelFile(),
         Reached::NInitLow, "the pod's FPGA did not get ready for its bitstream"},
        {"done never rises", [](auto& s) { s.pod.doneNeverRises = true; }, TrowelFile(),
         Reached::NInitHigh, "the pod's FPGA is not configured: its done line never rose"},
        {"bitstream under 20 bytes", none,
         ScrambledWithTestKey({'h', 'e', 'a', 'd', 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}),
         Reached::DeviceOpened, "the FPGA bitstream is shorter than 20 bytes"},
        {"0x122 reads 0x22", [](auto& s) { s.pod.linkTestReads22 = true; }, TrowelFile(),
         Reached::Records, "the pod failed the link test: register 0x122 read 0x22 after 0x39"},
        {"stuck bit", [](auto& s) { s.pod.linkTestStuckBit = 3; }, TrowelFile(), Reached::Records,
         "the pod failed the link test: register 0x122 read 0x00 after 0x08"},
        {"both opens fail", [](auto& s) { s.kit.openFailures = 2; }, TrowelFile(),
         Reached::Nothing, "no pod answers: the port kit cannot open the port"},
        {"device start fails", [](auto& s) { s.kit.startFails = true; }, TrowelFile(),
         Reached::DeviceOpened, "the port kit cannot start the port's device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so the knobs of one failure do not carry over into the next.
        auto settings = settings_;
        c.knobs(settings);
        SetKnobs(settings);
        // A new folder for each case, so the missing file case cannot find a bitstream written by
        // another one.
        simtest::TempFolder folder;
        if (!c.bitstreamFile.empty()) {
            folder.Write("trowel.vxd", c.bitstreamFile);
        }
        portkit::ClearSimulationLog();
        const std::size_t threads = ThreadCount();
        std::string why;
        EXPECT_EQ(CLptTransportFactory().Create("LPT1", folder.Path(), link_, &why),
                  ICE_E_NOTOPEN);
        // Searching backwards from position 0 can match at the very start only, so this is a
        // prefix test. The rest of the text may vary.
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
        EXPECT_EQ(link_, nullptr);
        const auto log = portkit::SimulationLog();
        EXPECT_EQ(FurthestStep(log), c.reached) << simtest::Dump(log);
        ExpectEverythingClosed(threads);
    }

    SCOPED_TRACE("no bitstream key");
    // The last case left the device start failing. The good knobs go back first, so the missing
    // key is the one fault that remains.
    SetKnobs(settings_);
    // Stays in force until the end of the test, so nothing that needs the key may be added below.
    simtest::BitstreamKeyScope noKey{std::nullopt};
    std::string why;
    EXPECT_EQ(CLptTransportFactory().Create("LPT1", ProgramFolder(), link_, &why), ICE_E_NOTOPEN);
    EXPECT_EQ(why.rfind("no FPGA bitstream key: the installation setting FPGA_BITSTREAM_KEY under "
                        "HKEY_LOCAL_MACHINE\\Software\\Varnhet\\Zelm Programmer\\Pod Link",
                        0),
              0u)
        << why;
}

TEST_F(LptFactoryTest, TransportsOwnIntegrityCodes)
{
    // Built directly, because the factory would turn a failed link test into ICE_E_NOTOPEN and
    // hide the transport's own code.
    CLptTransport link("LPT1");
    const Bytes bitstream = Prepared();
    // The FPGA must be loaded first. After a failed load TransportIntegrity answers
    // ICE_E_INTEGRITYMISMATCH as well, and the stuck bit check below would then prove nothing.
    ASSERT_EQ(link.ProgramFPGA(bitstream.data(), static_cast<std::uint32_t>(bitstream.size())),
              S_OK);
    auto settings = settings_;
    settings.pod.linkTestReads22 = true;
    SetKnobs(settings);
    EXPECT_EQ(link.TransportIntegrity(), ICE_E_INTEGRITY);
    // Clears the 0x22 knob, so the stuck bit alone shapes the answer. A read of 0x22 has its own
    // code, ICE_E_INTEGRITY.
    settings.pod = {};
    settings.pod.linkTestStuckBit = 7;
    settings.pod.linkTestStuckHigh = true;
    SetKnobs(settings);
    EXPECT_EQ(link.TransportIntegrity(), ICE_E_INTEGRITYMISMATCH);
    // The same link passes again without a reload, so a failed integrity test leaves no lasting
    // mark on it.
    SetKnobs(settings_);
    EXPECT_EQ(link.TransportIntegrity(), S_OK);
}

TEST_F(LptFactoryTest, RecoverableKitAndPodQuirksStillOpen)
{
    {
        SCOPED_TRACE("a first open that fails is retried");
        auto settings = settings_;
        // One failure is covered by the single retry; with two the open fails, as the failure
        // table shows.
        settings.kit.openFailures = 1;
        SetKnobs(settings);
        portkit::ClearSimulationLog();
        ASSERT_EQ(CLptTransportFactory().Create("LPT1", ProgramFolder(), link_), S_OK);
        const auto opens = EventsOf(portkit::SimulationLog(), {PodEventKind::KitDeviceOpenFailed,
                                                               PodEventKind::KitDeviceOpened});
        ASSERT_EQ(opens.size(), 2u);
        EXPECT_EQ(opens[0].kind, PodEventKind::KitDeviceOpenFailed);
        EXPECT_EQ(opens[1].kind, PodEventKind::KitDeviceOpened);
        // Each block gives its link back, so the next one opens a free port.
        link_.reset();
    }
    {
        SCOPED_TRACE("an absent kit driver gets one installation call");
        auto settings = settings_;
        settings.kit.driverAbsent = true;
        SetKnobs(settings);
        portkit::ClearSimulationLog();
        ASSERT_EQ(CLptTransportFactory().Create("LPT1", ProgramFolder(), link_), S_OK);
        EXPECT_EQ(EventsOf(portkit::SimulationLog(), {PodEventKind::KitDriverInstalled}).size(),
                  1u);
        link_.reset();
    }
    {
        SCOPED_TRACE("done rising early in the last 20 bytes stops the byte loop");
        auto settings = settings_;
        // The position counts from 0 within the last 20 bytes, so position 5 is the sixth of them.
        settings.pod.doneEarlyAt = 5;
        SetKnobs(settings);
        portkit::ClearSimulationLog();
        ASSERT_EQ(CLptTransportFactory().Create("LPT1", ProgramFolder(), link_), S_OK);
        const auto log = portkit::SimulationLog();
        const auto clocked = EventsOf(log, {PodEventKind::FpgaBytesClocked});
        ASSERT_EQ(clocked.size(), 1u);
        // Everything before the last 20 bytes plus six of those. A bitstream of 1000 bytes would
        // stop after 986.
        EXPECT_EQ(clocked[0].count, Prepared().size() - 20 + 6);
        EXPECT_EQ(EventsOf(log, {PodEventKind::StrobeAfterDone}).size(), 2u)
            << "the two final strobe cycles, and not one strobe more";
        link_.reset();
    }
    {
        SCOPED_TRACE("done after further strobes, and a slow pod");
        auto settings = settings_;
        // The 300 strobes come before done and so do not enter the count below. A delay of 9000
        // status reads stays under the 10000 after which a wait gives up.
        settings.pod.doneExtraStrobes = 300;
        settings.pod.ackDelayReads = 9000;
        SetKnobs(settings);
        portkit::ClearSimulationLog();
        ASSERT_EQ(CLptTransportFactory().Create("LPT1", ProgramFolder(), link_), S_OK);
        EXPECT_EQ(EventsOf(portkit::SimulationLog(), {PodEventKind::StrobeAfterDone}).size(), 2u);
        link_.reset();
    }
}

// A plain test without the fixture, because the fixture would switch the simulation on.
TEST(LptSimulationOffTest, Lpt1FailsAndNothingChanges)
{
    portkit::SimulationScope off(std::nullopt);
    // The key is present, so a missing key cannot be the reason for the failure.
    simtest::BitstreamKeyScope key{std::string(zelmsim::kTestBitstreamKey)};
    const std::size_t threads = ThreadCount();
    std::unique_ptr<CIceTransport> link;
    std::string why;
    EXPECT_EQ(CLptTransportFactory().Create("LPT1", ProgramFolder(), link, &why), ICE_E_NOTOPEN);
    EXPECT_EQ(why, "no pod answers: the port kit cannot open the port");
    EXPECT_EQ(link, nullptr);
    EXPECT_EQ(simtest::ThreadCountSettled(threads), threads);
    const auto log = portkit::SimulationLog();
    // Even a failed open would leave an event on a simulated port, so an empty result shows that
    // the simulation took no part in the open.
    EXPECT_TRUE(EventsOf(log, {PodEventKind::KitDeviceOpened, PodEventKind::KitDeviceOpenFailed,
                               PodEventKind::KitRoutineEnded})
                    .empty())
        << simtest::Dump(log);
    EXPECT_EQ(EventsOf(log, {PodEventKind::KitDriverInstalled}).size(), 1u)
        << "the kit driver is missing, so it is installed once (which changes nothing)";
    EXPECT_FALSE(winsupport::OpenRegKey(HKEY_CURRENT_USER, portkit::kSimulationKey))
        << "the kit wrote no setting";
    EXPECT_EQ(portkit::SimulatedPortCounters(0).accesses, 0u);
}

} // namespace
