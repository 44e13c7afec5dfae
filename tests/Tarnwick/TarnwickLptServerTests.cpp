// Tarnwick.dll as registered in the prefix, on "LPT1" with a simulated pod:
// opening, the wire traffic of every link operation through the vtable, the
// base answers, failures reaching the caller, a failed FPGA reload, the
// interrupt flag, closing, link calls racing a close on another thread, and
// the simulation switched off. The pod lives in Tarnwick.dll's own copy of the
// port kit, so the test reads its log from the file the simulation setting
// names.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PodLinkErrors.h"
#include "SimulatedPodTest.h"
#include "Tarnwick.h"
#include "TarnwickTestSupport.h"
#include "ZelmException.h"
#include "bitstreams/SimBitstreams.h"
#include "portkit/Simulation.h"
#include "winsupport/Bstr.h"
#include "winsupport/ComPtr.h"
#include "winsupport/ErrorObject.h"
#include "winsupport/Registry.h"
#include "winsupport/Variant.h"

namespace {

using namespace tarnwick_test;
using simtest::ReadRecordText;
using simtest::WriteRecordText;
using winsupport::Bstr;
using winsupport::ComPtr;
using Lines = std::vector<std::string>;

// A pod log line as a record ("W 10:00F7=00"), or nothing.
std::optional<std::string> RecordOf(const std::string& line)
{
    char kind[8] = "";
    unsigned space = 0, address = 0, value = 0;
    if (std::sscanf(line.c_str(), "LPT1 %7s 0x%x:0x%x=0x%x", kind, &space, &address, &value) != 4) {
        return std::nullopt;
    }
    const std::string text(kind);
    if (text == "write") {
        return WriteRecordText(static_cast<std::uint8_t>(space),
                               static_cast<std::uint16_t>(address),
                               static_cast<std::uint8_t>(value));
    }
    if (text == "read") {
        return ReadRecordText(static_cast<std::uint8_t>(space), static_cast<std::uint16_t>(address),
                              static_cast<std::uint8_t>(value));
    }
    return std::nullopt;
}

bool Contains(const std::string& line, const char* part)
{
    return line.find(part) != std::string::npos;
}

Lines IntegrityTraffic()
{
    Lines records{WriteRecordText(0, 0x122, 0x39), ReadRecordText(0, 0x122, 0x39)};
    for (int bit = 0; bit < 8; ++bit) {
        const auto v = static_cast<std::uint8_t>(1 << bit);
        records.push_back(WriteRecordText(0, 0x122, v));
        records.push_back(ReadRecordText(0, 0x122, v));
    }
    return records;
}

class TarnwickOnLpt1 : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        settings_.logFile = folder_.Path() + "\\pod-log.txt";
        simulation_.emplace(settings_);
        threadsBefore_ = simtest::ThreadCount();
        object_ = Create();
        ASSERT_TRUE(object_);
        // The port list starts the process's notify thread, so that thread
        // counts below see only the device's polling thread.
        winsupport::Variant ports;
        ASSERT_EQ(object_->GetIcePorts(ports.Get()), S_OK);
    }
    void TearDown() override
    {
        object_.Reset();
        simulation_.reset();
        ::CoUninitialize();
    }

    HRESULT Open()
    {
        Bstr name(std::string("LPT1"));
        Bstr folder(simtest::ProgramFolder());
        return object_->SetIceInterface(name.Get(), folder.Get());
    }

    // Changes the pod's knobs; Tarnwick.dll's kit takes them within a few ms.
    void Knobs(const std::function<void(portkit::SimulationSettings&)>& change)
    {
        change(settings_);
        simulation_->Update(settings_);
        ::Sleep(20);
    }

    Lines Log() const { return portkit::ReadLogFile(settings_.logFile); }
    // The records the pod applied from log line `from` on.
    Lines RecordsSince(std::size_t from) const
    {
        Lines records;
        const Lines log = Log();
        for (std::size_t i = from; i < log.size(); ++i) {
            if (auto record = RecordOf(log[i])) {
                records.push_back(*record);
            }
        }
        return records;
    }
    // The kit routine calls from log line `from` on, as "routine/input bytes".
    Lines RoutinesSince(std::size_t from) const
    {
        Lines routines;
        const Lines log = Log();
        for (std::size_t i = from; i < log.size(); ++i) {
            unsigned routine = 0, bytes = 0;
            if (std::sscanf(log[i].c_str(), "LPT1 routine ended %u (%u bytes)", &routine, &bytes) ==
                2) {
                routines.push_back(std::to_string(routine) + "/" + std::to_string(bytes));
            }
        }
        return routines;
    }
    Lines LinesWith(const char* part, std::size_t from = 0) const
    {
        Lines found;
        const Lines log = Log();
        for (std::size_t i = from; i < log.size(); ++i) {
            if (Contains(log[i], part)) {
                found.push_back(log[i]);
            }
        }
        return found;
    }

    IIceHighWay& Link() { return *object_.Get(); }

    static ComPtr<IIceHighWay> Create() { return CreateIceHighWay(); }

    simtest::TempFolder folder_;
    simtest::BitstreamKeyScope key_{std::string(zelmsim::kTestBitstreamKey)};
    portkit::SimulationSettings settings_;
    std::optional<portkit::SimulationScope> simulation_;
    ComPtr<IIceHighWay> object_;
    std::size_t threadsBefore_ = 0; // before the object and its notify thread
};

TEST_F(TarnwickOnLpt1, OpeningLoadsTheFpgaAndTestsTheLinkTwice)
{
    const std::size_t threads = simtest::ThreadCount();
    ASSERT_EQ(Open(), S_OK) << testing::PrintToString(Log());
    EXPECT_EQ(simtest::ThreadCount(), threads + 1) << "the device's polling thread";

    Lines steps;
    for (const auto& line : Log()) {
        for (const char* step : {"device opened", "nINIT", "bytes clocked", "LPT1 done",
                                 "strobe after done", "VIOLATION"}) {
            if (Contains(line, step)) {
                steps.push_back(line);
            }
        }
    }
    const std::string clocked =
        "LPT1 bytes clocked " +
        std::to_string(zelmsim::PreparedBitstream(zelmsim::BitstreamKind::Trowel).size()) +
        " (as expected)";
    EXPECT_EQ(steps, (Lines{"LPT1 device opened DriverX_ParPort0", "LPT1 nINIT low",
                            "LPT1 nINIT high", clocked, "LPT1 done", "LPT1 strobe after done 1",
                            "LPT1 strobe after done 2"}));
    // The factory's integrity test, then the object's own.
    Lines twice = IntegrityTraffic();
    const Lines once = IntegrityTraffic();
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(RecordsSince(0), twice);

    const std::size_t opened = Log().size();
    EXPECT_EQ(Link().IsLinkOpen(), S_OK);
    EXPECT_EQ(Link().TransportIntegrity(), S_OK);
    EXPECT_EQ(Link().IsIceAlive(), S_OK);
    long programmed = 0;
    EXPECT_EQ(Link().IsFPGAProgrammed(&programmed), S_OK);
    EXPECT_EQ(programmed, 1);
    Lines expected = IntegrityTraffic();
    expected.insert(expected.end(),
                    {WriteRecordText(0, 0x122, 0x37), WriteRecordText(0, 0x100, 0x43),
                     ReadRecordText(0, 0x122, 0x37)});
    EXPECT_EQ(RecordsSince(opened), expected);
    EXPECT_EQ(LinesWith("VIOLATION"), Lines{});
}

// LOG_FILE is added to, never cut: what an earlier run (or another port or
// process) wrote stays in front of this link's lines, also after a reopen.
TEST_F(TarnwickOnLpt1, TheLogFileKeepsWhatItHeld)
{
    std::ofstream(settings_.logFile) << "an earlier run's line\n";
    ASSERT_EQ(Open(), S_OK);
    ASSERT_EQ(Link().CloseIceInterface(), S_OK);
    const std::size_t closed = Log().size();
    ASSERT_EQ(Open(), S_OK);
    const Lines log = Log();
    ASSERT_GT(log.size(), closed);
    EXPECT_EQ(log.front(), "an earlier run's line");
    EXPECT_EQ(log[1], "LPT1 device opened DriverX_ParPort0");
    EXPECT_EQ(std::count(log.begin(), log.end(), "LPT1 device opened DriverX_ParPort0"), 2);
}

// Each operation through the vtable, in every space, at high addresses with
// high data: its records in order, and its kit routine calls (one block per
// write or read request, one read strobe per byte read).
TEST_F(TarnwickOnLpt1, EveryLinkOperationThroughTheObjectMakesExactlyItsTraffic)
{
    ASSERT_EQ(Open(), S_OK);
    for (const std::uint8_t space : {0x00, 0x01, 0x02, 0x10, 0x20, 0x30}) {
        SCOPED_TRACE(testing::Message() << "space 0x" << std::hex << int(space));
        const auto loc = static_cast<char>(space);
        const auto at = [](unsigned address) { return static_cast<short>(address); };
        const auto data = [](unsigned value) { return static_cast<char>(value); };
        // Values the reads below must find.
        for (const auto& [address, value] : {std::pair{0x8456u, 0xC3u},
                                             {0xFFFEu, 0xA1u},
                                             {0xFFFFu, 0xA2u},
                                             {0x0000u, 0xA3u},
                                             {0x9100u, 0xB0u},
                                             {0x8201u, 0xB1u}}) {
            ASSERT_EQ(Link().Write(loc, at(address), data(value)), S_OK);
        }
        struct Operation {
            const char* name;
            std::function<void()> run;
            Lines records;
            Lines routines; // kit routine calls: "routine/input bytes"
        };
        const std::string record = "4/4", request = "4/3", strobe = "3/0";
        const Operation operations[] = {
            {"Write",
             [&] { EXPECT_EQ(Link().Write(loc, at(0x8123), data(0x9A)), S_OK); },
             {WriteRecordText(space, 0x8123, 0x9A)},
             {record}},
            {"Read",
             [&] {
                 unsigned char byte = 0;
                 EXPECT_EQ(Link().Read(loc, at(0x8456), &byte), S_OK);
                 EXPECT_EQ(byte, 0xC3);
             },
             {ReadRecordText(space, 0x8456, 0xC3)},
             {request, strobe}},
            {"WriteRange across 0xFFFF",
             [&] {
                 winsupport::Variant bytes;
                 SetBytes(bytes.Get(), {0x81, 0x82, 0x83});
                 EXPECT_EQ(Link().WriteRange(space, at(0xFFFF), bytes.Get()), S_OK);
             },
             {WriteRecordText(space, 0xFFFF, 0x81), WriteRecordText(space, 0x0000, 0x82),
              WriteRecordText(space, 0x0001, 0x83)},
             {"4/12"}},
            {"ReadRange",
             [&] {
                 winsupport::Variant bytes;
                 SetBytes(bytes.Get(), Bytes(3));
                 EXPECT_EQ(Link().ReadRange(loc, at(0xFFFE), bytes.Get()), S_OK);
                 Bytes read;
                 EXPECT_TRUE(ReadBytes(bytes.Get(), read));
                 EXPECT_EQ(read, (Bytes{0xA1, 0x81, 0x82}));
             },
             {ReadRecordText(space, 0xFFFE, 0xA1), ReadRecordText(space, 0xFFFF, 0x81),
              ReadRecordText(space, 0x0000, 0x82)},
             {request, strobe, request, strobe, request, strobe}},
            {"ReadRangesize",
             [&] {
                 winsupport::Variant bytes;
                 EXPECT_EQ(Link().ReadRangesize(loc, at(0x9100), 2, bytes.Get()), S_OK);
                 Bytes read;
                 EXPECT_TRUE(ReadBytes(bytes.Get(), read));
                 EXPECT_EQ(read, (Bytes{0xB0, 0x00}));
             },
             {ReadRecordText(space, 0x9100, 0xB0), ReadRecordText(space, 0x9101, 0x00)},
             {request, strobe, request, strobe}},
            {"ReadIndirect in list order",
             [&] {
                 winsupport::Variant addresses;
                 winsupport::Variant values;
                 SetUShorts(addresses.Get(), {0x9100, 0x8201, 0x9100});
                 EXPECT_EQ(Link().ReadIndirect(space, addresses.Get(), values.Get()), S_OK);
                 Bytes read;
                 EXPECT_TRUE(ReadBytes(values.Get(), read));
                 EXPECT_EQ(read, (Bytes{0xB0, 0xB1, 0xB0}));
             },
             {ReadRecordText(space, 0x9100, 0xB0), ReadRecordText(space, 0x8201, 0xB1),
              ReadRecordText(space, 0x9100, 0xB0)},
             {request, strobe, request, strobe, request, strobe}},
            {"WriteCmdSequence",
             [&] {
                 winsupport::Variant sequence;
                 SetBytes(sequence.Get(), {space, 0x80, 0x10, 0xE1, space, 0xC0, 0x20, 0xE2});
                 EXPECT_EQ(Link().WriteCmdSequence(sequence.Get()), S_OK);
             },
             {WriteRecordText(space, 0x8010, 0xE1), WriteRecordText(space, 0xC020, 0xE2)},
             {"4/8"}},
            {"RunCommand fills its reads in",
             [&] {
                 winsupport::Variant sequence;
                 const auto read = static_cast<std::uint8_t>(space | 0x40);
                 SetBytes(sequence.Get(), {space, 0x81, 0x22, 0x95, read, 0x81, 0x22, 0x00, 0x10,
                                           0x00, 0xF7, 0x00});
                 EXPECT_EQ(Link().RunCommand(sequence.Get()), S_OK);
                 Bytes after;
                 EXPECT_TRUE(ReadBytes(sequence.Get(), after));
                 EXPECT_EQ(after, (Bytes{space, 0x81, 0x22, 0x95, read, 0x81, 0x22, 0x95, 0x10,
                                         0x00, 0xF7, 0x00}));
             },
             {WriteRecordText(space, 0x8122, 0x95), ReadRecordText(space, 0x8122, 0x95),
              WriteRecordText(0x10, 0x00F7, 0x00)},
             {record, request, strobe, record}},
        };
        for (const auto& operation : operations) {
            SCOPED_TRACE(operation.name);
            const std::size_t from = Log().size();
            operation.run();
            EXPECT_EQ(RecordsSince(from), operation.records);
            EXPECT_EQ(RoutinesSince(from), operation.routines);
            for (const auto& line : LinesWith("routine ended", from)) {
                EXPECT_TRUE(Contains(line, "control 0x04")) << line;
            }
        }
    }
    EXPECT_EQ(LinesWith("VIOLATION"), Lines{});
}

TEST_F(TarnwickOnLpt1, OperationsWithoutTrafficGiveTheBaseAnswers)
{
    ASSERT_EQ(Open(), S_OK);
    const std::size_t from = Log().size();
    winsupport::Variant guid;
    EXPECT_EQ(Link().GetGuid(guid.Get()), S_OK);
    Bytes bytes;
    EXPECT_TRUE(ReadBytes(guid.Get(), bytes));
    EXPECT_EQ(bytes, Bytes(16, 0));
    ULONG page = 0x55;
    EXPECT_EQ(Link().SetRamPage(1), E_FAIL);
    EXPECT_EQ(Link().GetRamPage(&page), E_FAIL);
    EXPECT_EQ(Link().SetTimeout(100), E_FAIL);
    EXPECT_EQ(Link().Disable_Cache(), S_OK);
    EXPECT_EQ(Link().Enable_Cache(), S_OK);
    winsupport::Variant parameters;
    SetBytes(parameters.Get(), {1, 2, 3, 4});
    EXPECT_EQ(Link().SetCacheParameters(parameters.Get()), S_OK);
    EXPECT_EQ(RecordsSince(from), Lines{});
}

// A transfer failure passes through the object to a C++ caller as the pod
// link's exception; the link test answers E_FAIL; the port reopens once the
// pod answers again.
TEST_F(TarnwickOnLpt1, FailuresAfterOpeningReachTheCaller)
{
    ASSERT_EQ(Open(), S_OK);
    Knobs([](auto& s) { s.pod.silentAfterBytes = 0; });
    unsigned char byte = 0x5A;
    EXPECT_EQ(Thrown([&] { return Link().Write(0x10, 0x00F7, 0); }), ICE_E_WRITEFAILED);
    EXPECT_EQ(Thrown([&] { return Link().Read(0x10, 0x00F7, &byte); }), ICE_E_WRITEFAILED);
    EXPECT_EQ(Link().IsIceAlive(), E_FAIL);
    for (const auto& line : LinesWith("routine ended")) {
        EXPECT_TRUE(Contains(line, "control 0x04")) << "control back at rest: " << line;
    }

    Knobs([](auto& s) {
        s.pod.silentAfterBytes.reset();
        s.pod.readStrobesUnanswered = true;
    });
    EXPECT_EQ(Thrown([&] { return Link().Read(0x10, 0x00F7, &byte); }), ICE_E_READFAILED);

    Knobs([](auto& s) { s.pod.readStrobesUnanswered = false; });
    ASSERT_EQ(Open(), S_OK);
    EXPECT_EQ(Link().Read(0x00, 0x0122, &byte), S_OK);
    EXPECT_EQ(LinesWith("VIOLATION"), Lines{});
}

TEST_F(TarnwickOnLpt1, AFailedFpgaReloadClosesTheLinkUntilTheRightBitstreamLoads)
{
    ASSERT_EQ(Open(), S_OK);
    const Bytes right = zelmsim::PreparedBitstream(zelmsim::BitstreamKind::Trowel);
    Bytes neverDone = right;
    neverDone[right.size() / 2] ^= 0x10;
    const auto load = [&](const Bytes& bytes) {
        winsupport::Variant bitstream;
        SetBytes(bitstream.Get(), bytes);
        return Link().ProgramFPGA(bitstream.Get());
    };
    unsigned char byte = 0;
    long programmed = 0;
    for (const auto& [name, bitstream] :
         {std::pair{"10 bytes", Bytes(10, 0x55)}, {"bytes that never raise done", neverDone}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(load(bitstream), E_FAIL);
        EXPECT_EQ(Link().IsFPGAProgrammed(&programmed), S_OK);
        EXPECT_EQ(programmed, 0);
        const std::size_t from = Log().size();
        EXPECT_EQ(Thrown([&] { return Link().Write(0x00, 0x0130, 1); }), ICE_E_NOTOPEN);
        EXPECT_EQ(Thrown([&] { return Link().Read(0x00, 0x0100, &byte); }), ICE_E_NOTOPEN);
        EXPECT_EQ(Link().IsIceAlive(), E_FAIL);
        EXPECT_EQ(LinesWith("routine ended 4", from), Lines{}) << "nothing reached the wire";
    }
    EXPECT_EQ(load(right), S_OK);
    EXPECT_EQ(Link().IsFPGAProgrammed(&programmed), S_OK);
    EXPECT_EQ(programmed, 1);
    EXPECT_EQ(Link().Write(0x01, 0x0100, 0x77), S_OK);
    EXPECT_EQ(Link().Read(0x01, 0x0100, &byte), S_OK);
    EXPECT_EQ(byte, 0x77);
    EXPECT_EQ(Link().TransportIntegrity(), S_OK);
}

TEST_F(TarnwickOnLpt1, TheInterruptFlagLatchesTheLineUntilCleared)
{
    using namespace std::chrono;
    ASSERT_EQ(Open(), S_OK);
    EXPECT_EQ(Link().TestInterruptFlag(), E_FAIL);
    Knobs([](auto& s) { s.pod.interruptLow = true; });
    // The polling thread latches it once the pod has taken the setting; the
    // bound only tells a flag never seen from a slow machine.
    const auto deadline = steady_clock::now() + seconds(30);
    while (Link().TestInterruptFlag() != S_OK && steady_clock::now() < deadline) {
        ::Sleep(1);
    }
    EXPECT_EQ(Link().TestInterruptFlag(), S_OK) << "the polling thread never latched the line";
    Knobs([](auto& s) { s.pod.interruptLow = false; });
    EXPECT_EQ(Link().TestInterruptFlag(), S_OK) << "latched after the line went high";
    EXPECT_EQ(Link().ClearInterruptFlag(), S_OK);
    EXPECT_EQ(Link().TestInterruptFlag(), E_FAIL);
}

TEST_F(TarnwickOnLpt1, ClosingReopeningAndReleasingEndThePollingThreadFirst)
{
    using namespace std::chrono;
    const std::size_t threads = simtest::ThreadCount();
    const auto expectClosedOnce = [&](const char* how, std::size_t from) {
        SCOPED_TRACE(how);
        Lines tail;
        const Lines log = Log();
        for (std::size_t i = from; i < log.size(); ++i) {
            for (const char* step :
                 {"device stopped", "device closed", "device freed", "VIOLATION"}) {
                if (Contains(log[i], step)) {
                    tail.push_back(log[i]);
                }
            }
        }
        EXPECT_EQ(tail, (Lines{"LPT1 device stopped", "LPT1 device closed", "LPT1 device freed"}));
    };

    ASSERT_EQ(Open(), S_OK);
    std::size_t from = Log().size();
    EXPECT_EQ(Link().CloseIceInterface(), S_OK);
    EXPECT_EQ(simtest::ThreadCountSettled(threads), threads);
    expectClosedOnce("CloseIceInterface", from);
    const std::size_t closed = Log().size();
    ::Sleep(30);
    EXPECT_EQ(Log().size(), closed) << "no kit call on the freed device";

    ASSERT_EQ(Open(), S_OK);
    from = Log().size();
    ASSERT_EQ(Open(), S_OK);
    expectClosedOnce("reopening", from);
    EXPECT_EQ(simtest::ThreadCountSettled(threads + 1), threads + 1);

    from = Log().size();
    object_.Reset();
    EXPECT_EQ(simtest::ThreadCountSettled(threadsBefore_), threadsBefore_)
        << "the polling and the notify thread ended";
    expectClosedOnce("the final release", from);
}

// The application calls one object from two threads, and a close can come
// while the other thread is inside a transfer. Each call must either run whole
// on a link or find none; it never works on a deleted transport.
TEST_F(TarnwickOnLpt1, LinkCallsRacingACloseAndReopenRunWholeOrFindNoLink)
{
    constexpr int kRounds = 40;
    // Outcome of one call: "ran", "no link", or what went wrong.
    using Call = std::function<std::string(IIceHighWay&)>;
    const Call writeThenRead = [](IIceHighWay& link) -> std::string {
        winsupport::Variant sequence;
        SetBytes(sequence.Get(), {0x20, 0x01, 0x00, 0xA5, 0x60, 0x01, 0x00, 0x00, 0x20, 0x01, 0x01,
                                  0x5A, 0x60, 0x01, 0x01, 0x00});
        const HRESULT hr = link.RunCommand(sequence.Get());
        Bytes after;
        if (hr == E_FAIL) {
            return "no link";
        }
        if (hr != S_OK || !ReadBytes(sequence.Get(), after) || after.size() != 16 ||
            after[7] != 0xA5 || after[15] != 0x5A) {
            return "RunCommand answered " + std::to_string(hr) + " with wrong reads";
        }
        return "ran";
    };
    const Call integrity = [](IIceHighWay& link) -> std::string {
        const HRESULT hr = link.TransportIntegrity();
        if (hr == E_FAIL) {
            return "no link";
        }
        return hr == S_OK ? "ran" : "TransportIntegrity answered " + std::to_string(hr);
    };
    for (const auto& [name, call] :
         {std::pair{"RunCommand", writeThenRead}, std::pair{"TransportIntegrity", integrity}}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(Open(), S_OK);
        std::atomic<bool> stop{false};
        std::atomic<int> ran{0};
        std::map<std::string, int> outcomes;
        std::thread caller([&] {
            while (!stop) {
                try {
                    const std::string outcome = call(Link());
                    ran += outcome == "ran";
                    ++outcomes[outcome];
                } catch (const CZelmException& failure) {
                    ++outcomes["threw " + std::to_string(failure.Code()) + ": " + failure.Text()];
                }
            }
        });
        int reopened = 0;
        for (int round = 0; round < kRounds; ++round) {
            EXPECT_EQ(Link().CloseIceInterface(), S_OK);
            reopened += Open() == S_OK;
        }
        // The link is open now: the caller gets a call through however few
        // it managed while the rounds ran (bounded).
        for (int i = 0; i < 1000 && ran == 0; ++i) {
            ::Sleep(10);
        }
        stop = true;
        caller.join();
        EXPECT_EQ(reopened, kRounds);
        EXPECT_GT(outcomes["ran"], 0);
        outcomes.erase("ran");
        outcomes.erase("no link");
        EXPECT_EQ(outcomes, (std::map<std::string, int>{}));
        EXPECT_EQ(LinesWith("VIOLATION"), Lines{});
    }
}

// A parallel port is one link's while it is open: another object of the
// process is refused whatever it calls the port, before it touches the pod,
// and opens it once the first link has closed.
TEST_F(TarnwickOnLpt1, AnOpenPortIsRefusedToEveryOtherLinkUntilItCloses)
{
    ASSERT_EQ(Open(), S_OK);
    ComPtr<IIceHighWay> second = Create();
    ASSERT_TRUE(second);
    Bstr folder(simtest::ProgramFolder());
    const std::size_t before = Log().size();
    for (const char* name : {"LPT1", "lpt1", "LPT9"}) { // "LPT9" opens the first port
        EXPECT_EQ(second->SetIceInterface(Bstr(std::string(name)).Get(), folder.Get()),
                  ICE_E_PORTBUSY)
            << name;
        EXPECT_EQ(second->IsLinkOpen(), E_FAIL) << name;
    }
    EXPECT_EQ(LinesWith("device", before), Lines{}) << "no kit device was opened";
    EXPECT_EQ(Link().IsLinkOpen(), S_OK) << "the first link stays open";

    EXPECT_EQ(Link().CloseIceInterface(), S_OK);
    EXPECT_EQ(second->SetIceInterface(Bstr(std::string("LPT1")).Get(), folder.Get()), S_OK);
    EXPECT_EQ(second->IsLinkOpen(), S_OK);
    EXPECT_EQ(Open(), ICE_E_PORTBUSY);
}

TEST(TarnwickWithoutSimulation, Lpt1IsNotOpenAndLeavesNothingBehind)
{
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    {
        portkit::SimulationScope off(std::nullopt);
        simtest::BitstreamKeyScope key{std::string(zelmsim::kTestBitstreamKey)};
        ComPtr<IIceHighWay> object;
        ASSERT_EQ(::CoCreateInstance(__uuidof(IceHighWay), nullptr, CLSCTX_INPROC_SERVER,
                                     __uuidof(IIceHighWay), object.PutVoid()),
                  S_OK);
        winsupport::Variant ports;
        ASSERT_EQ(object->GetIcePorts(ports.Get()), S_OK); // starts the notify thread
        const std::size_t threads = simtest::ThreadCount();
        Bstr name(std::string("LPT1"));
        Bstr folder(simtest::ProgramFolder());
        EXPECT_EQ(object->SetIceInterface(name.Get(), folder.Get()), ICE_E_NOTOPEN);
        // The code stays; the text says why, to a vtable client and a script.
        const std::string why = "no pod answers: the port kit cannot open the port";
        EXPECT_EQ(winsupport::TakeErrorDescription(), why);
        ComPtr<IDispatch> dispatch;
        ASSERT_EQ(object->QueryInterface(IID_IDispatch, dispatch.PutVoid()), S_OK);
        DispatchCaller script(dispatch.Get());
        EXPECT_EQ(script.Call(L"SetIceInterface", {Text("LPT1"), Text(simtest::ProgramFolder())}),
                  DISP_E_EXCEPTION);
        EXPECT_EQ(script.Exception().scode, ICE_E_NOTOPEN);
        EXPECT_EQ(script.ExceptionText(), why);
        EXPECT_EQ(object->IsLinkOpen(), E_FAIL) << "no transport";
        EXPECT_EQ(simtest::ThreadCountSettled(threads), threads) << "no device thread";
        EXPECT_FALSE(winsupport::OpenRegKey(HKEY_CURRENT_USER, portkit::kSimulationKey))
            << "the kit wrote no setting";
    }
    ::CoUninitialize();
}

} // namespace
