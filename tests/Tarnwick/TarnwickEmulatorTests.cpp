// The emulator link with our engine program: Tarnwick.dll as registered in
// the prefix opens "emu_..." ports and starts tolk_run.exe from the test's
// folder. The engine's log (knob -log, given in each test's option file)
// shows its command line, its folder and every request it took.
//
// The engine's shared objects have fixed names, so these tests never run
// beside another test that opens an emulator link (LOCKS simulation); they
// also switch the simulation setting off, so that no other test's knobs
// reach the engine.
#include <windows.h>

#include <tlhelp32.h> // after windows.h, which it needs

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "EmuMessage.h"
#include "PodLinkErrors.h"
#include "SimulatedPodTest.h"
#include "Tarnwick.h"
#include "TarnwickTestSupport.h"
#include "ZelmException.h"
#include "chip/ChipState.h"
#include "emulator/EmuTransport.h"
#include "emulator/EmuTransportFactory.h"
#include "engine/EngineSetting.h"
#include "portkit/Simulation.h"
#include "winsupport/Bstr.h"
#include "winsupport/ComPtr.h"
#include "winsupport/ErrorObject.h"
#include "winsupport/Registry.h"

namespace {

using namespace tarnwick_test;
using winsupport::Bstr;
using winsupport::ComPtr;
using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// A failure that ends sooner than this was not waited out: every wait of the
// link that could end it otherwise is the reply time-out. A hang ends at the
// test's own time-out.
constexpr auto kBeforeReplyTimeOut =
    std::chrono::milliseconds(CEmuTransport::kReplyTimeoutMs) - std::chrono::seconds(1);

std::string Upper(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

bool StartsWith(const std::string& text, const std::string& start)
{
    return text.compare(0, start.size(), start) == 0;
}

// The local clock's second of the day, as the link's texts give the time.
int SecondOfDay()
{
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    return now.wHour * 3600 + now.wMinute * 60 + now.wSecond;
}

bool Exists(const std::string& path)
{
    return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string ReadText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The running engine programs of the prefix.
std::size_t EngineProcesses()
{
    winsupport::UniqueFileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    std::size_t count = 0;
    for (bool more = snapshot && ::Process32First(snapshot.Get(), &entry); more;
         more = ::Process32Next(snapshot.Get(), &entry)) {
        count += Upper(entry.szExeFile) == "TOLK_RUN.EXE";
    }
    return count;
}

// Whether the link's named objects are gone: an engine left behind keeps them.
bool SharedObjectsGone()
{
    const winsupport::UniqueKernelHandle mutex(::OpenMutexA(SYNCHRONIZE, FALSE, kEmuMutexName));
    const winsupport::UniqueKernelHandle mapping(
        ::OpenFileMappingA(FILE_MAP_READ, FALSE, kEmuAreaName));
    return !mutex && !mapping;
}

Bytes Pattern(std::size_t count, unsigned seed)
{
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + seed + i / 251);
    }
    return bytes;
}

class EmulatorLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        ASSERT_TRUE(SharedObjectsGone()) << "an emulator link of another test is open";
        enginesBefore_ = EngineProcesses();
        object_ = Create();
        ASSERT_TRUE(object_);
    }
    void TearDown() override
    {
        object_.Reset();
        EXPECT_EQ(EngineProcesses(), enginesBefore_) << "an engine was left behind";
        EXPECT_TRUE(SharedObjectsGone());
        ::CoUninitialize();
    }

    static ComPtr<IIceHighWay> Create() { return CreateIceHighWay(); }

    // The folder of the engine program the links start.
    virtual std::string Tools() const { return simtest::ProgramFolder(); }
    std::string Work() const { return work_.Path(); }
    std::string Port(const std::string& chip = "emu_fenwick") const
    {
        return chip + "|" + Tools() + "|" + Work();
    }

    // The work folder's option file; the engine logs to engine.log there.
    void Options(const std::string& extra = "")
    {
        WriteText(Work() + "\\emu_opts.txt", "-log engine.log\n" + extra);
    }
    HRESULT OpenOn(IIceHighWay& link, const std::string& port, const std::string& install = "")
    {
        Bstr name(port);
        Bstr folder(install);
        return link.SetIceInterface(name.Get(), folder.Get());
    }
    HRESULT Open(const std::string& port) { return OpenOn(Link(), port); }
    // Opens "emu_fenwick" with these options.
    void OpenWith(const std::string& extra = "")
    {
        Options(extra);
        ASSERT_EQ(Open(Port()), S_OK);
    }

    // A client in another process: cscript running the script; its process.
    static winsupport::UniqueKernelHandle StartScript(const std::string& script)
    {
        std::string command = "cscript.exe //nologo \"" + script + "\"";
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        if (!::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                              nullptr, &startup, &started)) {
            return {};
        }
        const winsupport::UniqueKernelHandle thread(started.hThread);
        return winsupport::UniqueKernelHandle(started.hProcess);
    }

    Lines Log() const { return portkit::ReadLogFile(Work() + "\\engine.log"); }
    Lines LogWith(const std::string& start) const
    {
        Lines found;
        for (const std::string& line : Log()) {
            if (StartsWith(line, start)) {
                found.push_back(line);
            }
        }
        return found;
    }
    Lines Requests() const { return LogWith("request "); }
    std::string CommandLine() const
    {
        const Lines lines = LogWith("command-line ");
        return lines.empty() ? "<no log>" : lines.front().substr(13);
    }

    IIceHighWay& Link() { return *object_.Get(); }

    std::uint8_t Read(std::uint8_t space, std::uint16_t address)
    {
        unsigned char byte = 0;
        EXPECT_EQ(Link().Read(static_cast<char>(space), static_cast<short>(address), &byte), S_OK);
        return byte;
    }
    // The same, answering what the link answers (for Thrown).
    HRESULT TryRead(std::uint8_t space, std::uint16_t address)
    {
        unsigned char byte = 0;
        return Link().Read(static_cast<char>(space), static_cast<short>(address), &byte);
    }
    HRESULT TryWrite(std::uint8_t space, std::uint16_t address, std::uint8_t data)
    {
        return Link().Write(static_cast<char>(space), static_cast<short>(address),
                            static_cast<char>(data));
    }
    void Write(std::uint8_t space, std::uint16_t address, std::uint8_t data)
    {
        EXPECT_EQ(Link().Write(static_cast<char>(space), static_cast<short>(address),
                               static_cast<char>(data)),
                  S_OK);
    }
    Bytes ReadRange(std::uint8_t space, std::uint16_t address, short count)
    {
        winsupport::Variant out;
        EXPECT_EQ(Link().ReadRangesize(static_cast<char>(space), static_cast<short>(address), count,
                                       out.Get()),
                  S_OK);
        Bytes bytes;
        EXPECT_TRUE(ReadBytes(out.Get(), bytes));
        return bytes;
    }
    void WriteRange(std::uint8_t space, std::uint16_t address, const Bytes& bytes)
    {
        VARIANT in;
        SetBytes(&in, bytes);
        EXPECT_EQ(Link().WriteRange(space, static_cast<short>(address), &in), S_OK);
        ::VariantClear(&in);
    }
    // A command sequence of 2025 records, long enough to go in three pieces,
    // writing i * factor at address i of space 1; read back whole.
    void ExpectLongSequenceWritten(unsigned factor)
    {
        Bytes sequence;
        for (unsigned i = 0; i < 2025; ++i) {
            sequence.insert(sequence.end(),
                            {0x01, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i),
                             static_cast<std::uint8_t>(i * factor)});
        }
        VARIANT records;
        SetBytes(&records, sequence);
        EXPECT_EQ(Link().WriteCmdSequence(&records), S_OK);
        ::VariantClear(&records);
        const Bytes memory = ReadRange(0x01, 0x0000, 2025);
        ASSERT_EQ(memory.size(), 2025u);
        for (unsigned i = 0; i < 2025; ++i) {
            ASSERT_EQ(memory[i], static_cast<std::uint8_t>(i * factor)) << i;
        }
    }

    // Range reads whose data are the bytes of their own request (type 2,
    // length 5, the space with the read bit, the address and the count 5),
    // alone and as the last piece of a long read: each is the engine's data
    // and the link goes on.
    void ExpectReadsThatLookLikeTheirRequestGoThrough()
    {
        const Bytes mirror{0x60, 0x01, 0x23, 0x00, 0x05};
        WriteRange(0x20, 0x0123, mirror);
        EXPECT_EQ(ReadRange(0x20, 0x0123, 5), mirror);
        EXPECT_EQ(Link().IsLinkOpen(), S_OK);

        Bytes data = Pattern(4005, 13);
        const Bytes lastPiece{0x41, 0x1F, 0xA0, 0x00, 0x05}; // read at 0x1000 + 4000
        std::copy(lastPiece.begin(), lastPiece.end(), data.end() - 5);
        WriteRange(0x01, 0x1000, data);
        EXPECT_EQ(ReadRange(0x01, 0x1000, 4005), data);
        EXPECT_EQ(Read(0x20, 0x0127), 0x05) << "the link goes on";
    }

    simtest::TempFolder work_;
    portkit::SimulationScope simulation_{std::nullopt}; // off: no other test's knobs
    std::size_t enginesBefore_ = 0;
    ComPtr<IIceHighWay> object_;
};

// --- Port names -------------------------------------------------------------------

TEST_F(EmulatorLink, OpensInAnyCaseAndStartsTheToolsFoldersEngineInTheWorkFolder)
{
    for (const char* chip : {"emu_fenwick", "EMU_FENWICK", "Emu_FenWick"}) {
        SCOPED_TRACE(chip);
        Options("// options for the engine\n-irq 9 // raise late\n");
        ASSERT_EQ(Open(Port(chip)), S_OK);
        EXPECT_EQ(Link().IsEmulator(), S_OK);
        EXPECT_EQ(Link().IsLinkOpen(), S_OK);
        EXPECT_EQ(Link().TransportIntegrity(), S_OK);
        EXPECT_EQ(Link().IsIceAlive(), S_FALSE);
        EXPECT_EQ(Link().CloseIceInterface(), S_OK); // the engine has ended: its log is whole
        EXPECT_EQ(Link().IsEmulator(), E_FAIL);
        // The object hands the name on in capitals; the program name is ours.
        EXPECT_EQ(CommandLine(), std::string("\"") + Upper(Tools()) +
                                     "\\tolk_run.exe\" -pdes -chip fenwick -fin flash_fenwick.in "
                                     "-v2 -iapp -log engine.log  -irq 9  ");
        EXPECT_EQ(Upper(LogWith("folder ").at(0)), "FOLDER " + Upper(Work()));
        EXPECT_EQ(Requests(), Lines{"request 1 type 8 reserved 0 length 0"});
        EXPECT_EQ(EngineProcesses(), enginesBefore_);
    }
}

TEST_F(EmulatorLink, AChipAloneRunsTheInstallFoldersEngineInTheCurrentFolder)
{
    const simtest::TempFolder install;
    std::filesystem::create_directories(install.Path() + "\\tools\\emu");
    ASSERT_TRUE(::CopyFileA((Tools() + "\\tolk_run.exe").c_str(),
                            (install.Path() + "\\tools\\emu\\tolk_run.exe").c_str(), FALSE));
    Options();
    char previous[MAX_PATH];
    ::GetCurrentDirectoryA(sizeof previous, previous);
    ASSERT_TRUE(::SetCurrentDirectoryA(Work().c_str()));

    const HRESULT opened = OpenOn(Link(), "emu_ruskin", install.Path());
    const bool areaFile = Exists(Work() + "\\PE_SHMem");
    Link().CloseIceInterface();
    ::SetCurrentDirectoryA(previous);

    ASSERT_EQ(opened, S_OK);
    EXPECT_EQ(CommandLine(), std::string("\"") + install.Path() +
                                 "\\tools\\emu\\tolk_run.exe\" -pdes -chip ruskin -fin "
                                 "flash_ruskin.in -v2 -iapp -log engine.log ");
    EXPECT_EQ(Upper(LogWith("folder ").at(0)), "FOLDER " + Upper(Work()));
    EXPECT_TRUE(areaFile) << "the shared area's file lies in the client's current folder";
    EXPECT_FALSE(Exists(Work() + "\\PE_SHMem")) << "and goes with the link";
}

TEST_F(EmulatorLink, UnknownChipsAndUnplainToolsFoldersStartNothing)
{
    // A program that must never run: the tools folder's name would pick it.
    const simtest::TempFolder decoy;
    ASSERT_TRUE(::CopyFileA((Tools() + "\\tolk_run.exe").c_str(),
                            (decoy.Path() + "\\sub2.exe").c_str(), FALSE));
    std::filesystem::create_directories(Work() + "\\sub");
    ASSERT_TRUE(::CopyFileA((Tools() + "\\tolk_run.exe").c_str(),
                            (Work() + "\\sub\\tolk_run.exe").c_str(), FALSE));
    const simtest::TempFolder empty;
    Options();
    char previous[MAX_PATH];
    ::GetCurrentDirectoryA(sizeof previous, previous);
    ::SetCurrentDirectoryA(Work().c_str());
    const auto named = [&](std::string chip, const std::string& tools) {
        return chip.append("|").append(tools).append("|").append(Work());
    };
    for (const std::string& port :
         {named("emu_gilder", Tools()), named("emu_", Tools()), named("emu_fenwickx", Tools()),
          named("emu_fenwick", empty.Path()), named("emu_fenwick", ""), named("emu_fenwick", "sub"),
          named("emu_fenwick", decoy.Path() + "\\sub2\" -evil x")}) {
        EXPECT_EQ(Open(port), ICE_E_NOTOPEN) << port;
        EXPECT_EQ(Link().IsEmulator(), E_FAIL) << port;
        EXPECT_EQ(Link().IsLinkOpen(), E_FAIL) << port;
        EXPECT_FALSE(Exists(Work() + "\\engine.log")) << port << ": an engine ran";
        EXPECT_FALSE(Exists(Work() + "\\PE_SHMem")) << port;
        EXPECT_TRUE(SharedObjectsGone()) << port;
        EXPECT_EQ(EngineProcesses(), enginesBefore_) << port;
    }
    ::SetCurrentDirectoryA(previous);
}

// --- The option file --------------------------------------------------------------

TEST_F(EmulatorLink, TheOptionFileEndsTheCommandLineWhateverItsLineEnds)
{
    const std::string fixed = std::string("\"") + Upper(Tools()) +
                              "\\tolk_run.exe\" -pdes -chip fenwick -fin flash_fenwick.in -v2 "
                              "-iapp ";
    for (const char* end : {"\r\n", "\n"}) {
        WriteText(Work() + "\\emu_opts.txt", std::string("-log engine.log // the engine's log") +
                                                 end + "// nothing else" + end);
        ASSERT_EQ(Open(Port()), S_OK);
        Link().CloseIceInterface();
        EXPECT_EQ(CommandLine(), fixed + "-log engine.log   ");
    }

    // Without the file, the setting names the log.
    ::DeleteFileA((Work() + "\\emu_opts.txt").c_str());
    ::DeleteFileA((Work() + "\\engine.log").c_str());
    {
        const auto key = winsupport::CreateRegKey(HKEY_CURRENT_USER, portkit::kSimulationKey);
        ASSERT_TRUE(
            winsupport::WriteRegString(key.Get(), zelmsim::kEmuLogFile, Work() + "\\engine.log"));
    }
    ASSERT_EQ(Open(Port()), S_OK);
    Link().CloseIceInterface();
    EXPECT_EQ(CommandLine(), fixed);

    // Process creation takes no longer line: the link refuses it and starts nothing.
    ::DeleteFileA((Work() + "\\engine.log").c_str());
    WriteText(Work() + "\\emu_opts.txt", "-probe 1" + std::string(32767, ' ') + "\n");
    EXPECT_EQ(Open(Port()), ICE_E_NOTOPEN);
    EXPECT_FALSE(Exists(Work() + "\\engine.log"));
    EXPECT_TRUE(SharedObjectsGone());
}

TEST_F(EmulatorLink, AnEngineThatRefusesItsOptionsFailsTheFirstTransfer)
{
    for (const char* option : {"-evil", "-pdes", "-chip ruskin", "-crash"}) {
        SCOPED_TRACE(option);
        OpenWith(std::string(option) + "\n");
        std::string text;
        EXPECT_EQ(Thrown([&] { TryRead(0, 0x122); }, &text), ICE_E_READFAILED);
        EXPECT_NE(text.find("exit code 2"), std::string::npos) << text;
        EXPECT_EQ(Link().IsLinkOpen(), E_FAIL);
        EXPECT_EQ(Thrown([&] { TryWrite(0, 0x122, 1); }), ICE_E_NOTOPEN);
    }
}

// --- Traffic ------------------------------------------------------------------------

TEST_F(EmulatorLink, EachOperationSendsItsRecord)
{
    OpenWith();
    Write(0x10, 0x1234, 0x55);
    const Bytes ram = Pattern(300, 3);
    WriteRange(0x20, 0x0100, ram);
    EXPECT_EQ(ReadRange(0x20, 0x0100, 300), ram);

    VARIANT addresses;
    SetUShorts(&addresses, {0x00F8, 0x00F9});
    winsupport::Variant values;
    EXPECT_EQ(Link().ReadIndirect(0x10, &addresses, values.Get()), S_OK);
    ::VariantClear(&addresses);

    ExpectLongSequenceWritten(3);

    const Lines requests = Requests();
    ASSERT_EQ(requests.size(), 8u);
    EXPECT_EQ(requests[0], "request 1 type 4 reserved 0 length 4 payload 10 12 34 55");
    EXPECT_TRUE(
        StartsWith(requests[1], "request 2 type 3 reserved 0 length 303 payload 20 01 00 "));
    EXPECT_EQ(requests[2], "request 3 type 2 reserved 0 length 5 payload 60 01 00 01 2C");
    EXPECT_EQ(requests[3], "request 4 type 6 reserved 0 length 5 payload 10 00 F8 00 F9");
    EXPECT_TRUE(StartsWith(requests[4], "request 5 type 1 reserved 0 length 4000 payload"));
    EXPECT_TRUE(StartsWith(requests[5], "request 6 type 1 reserved 0 length 4000 payload"));
    EXPECT_TRUE(StartsWith(requests[6], "request 7 type 1 reserved 0 length 100 payload"));
    EXPECT_TRUE(
        StartsWith(requests[7], "request 8 type 2 reserved 0 length 5 payload 41 00 00 07 E9"));
}

TEST_F(EmulatorLink, LongTransfersGoInPiecesThatFitTheArea)
{
    OpenWith();
    const Bytes data = Pattern(10000, 11);
    WriteRange(0x01, 0x1000, data);
    EXPECT_EQ(ReadRange(0x01, 0x1000, 10000), data);

    AddressVector list;
    for (unsigned i = 0; i < 2500; ++i) {
        list.push_back(static_cast<std::uint16_t>(0x1000 + (i * 37) % 10000));
    }
    VARIANT addresses;
    SetUShorts(&addresses, list);
    winsupport::Variant values;
    EXPECT_EQ(Link().ReadIndirect(0x01, &addresses, values.Get()), S_OK);
    ::VariantClear(&addresses);
    Bytes read;
    ASSERT_TRUE(ReadBytes(values.Get(), read));
    ASSERT_EQ(read.size(), list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        ASSERT_EQ(read[i], data[list[i] - 0x1000]) << i;
    }

    Lines sizes;
    for (const std::string& request : Requests()) {
        sizes.push_back(
            request.substr(request.find("type"), request.find(" payload") - request.find("type")));
    }
    EXPECT_EQ(sizes, (Lines{"type 3 reserved 0 length 4000", "type 3 reserved 0 length 4000",
                            "type 3 reserved 0 length 2009", "type 2 reserved 0 length 5",
                            "type 2 reserved 0 length 5", "type 2 reserved 0 length 5",
                            "type 6 reserved 0 length 3999", "type 6 reserved 0 length 1003"}));
    const Lines reads = LogWith("request 4 ");
    EXPECT_EQ(reads, Lines{"request 4 type 2 reserved 0 length 5 payload 41 10 00 0F A0"});
    EXPECT_EQ(LogWith("request 6 "),
              Lines{"request 6 type 2 reserved 0 length 5 payload 41 2F 40 07 D0"});
}

TEST_F(EmulatorLink, ARangeReadWhoseDataLookLikeItsRequestIsAnswered)
{
    OpenWith();
    ExpectReadsThatLookLikeTheirRequestGoThrough();
    Link().CloseIceInterface();
    EXPECT_EQ(LogWith("refused ").size(), 0u);
}

TEST_F(EmulatorLink, ARangePastTheLastAddressThrowsBeforeAnythingIsSent)
{
    OpenWith();
    VARIANT in;
    SetBytes(&in, Bytes(0x101, 0x77));
    EXPECT_EQ(Thrown([&] { Link().WriteRange(0x01, static_cast<short>(0xFF00), &in); }),
              ICE_E_WRITEFAILED);
    ::VariantClear(&in);
    winsupport::Variant out;
    EXPECT_EQ(Thrown([&] { Link().ReadRangesize(0x01, static_cast<short>(0xFFFF), 2, out.Get()); }),
              ICE_E_READFAILED);
    EXPECT_EQ(Requests(), Lines{});
    WriteRange(0x01, 0xFF00, Bytes(0x100, 0x77));
    EXPECT_EQ(ReadRange(0x01, 0xFFFF, 1), Bytes{0x77});
}

// --- Two threads on one link ----------------------------------------------------------

// What one thread's reads of one address got: how many answers were wrong
// (a failed or thrown call counts as wrong) and the first of them.
struct ReadTally {
    int wrong = 0;
    std::string first;
};

// Reads `address` of space 1 `rounds` times on `link`, expecting `expected`,
// from a thread of its own with its own apartment, as the application's
// worker and interface threads call the one object.
std::thread ReadOften(IIceHighWay& link, std::uint16_t address, std::uint8_t expected, int rounds,
                      ReadTally& tally)
{
    return std::thread([&link, address, expected, rounds, &tally] {
        const HRESULT initialised = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        for (int i = 0; i < rounds; ++i) {
            unsigned char byte = 0;
            HRESULT answered = E_FAIL;
            std::string text;
            const HRESULT thrown =
                Thrown([&] { answered = link.Read(1, static_cast<short>(address), &byte); }, &text);
            if (thrown != S_OK || answered != S_OK || byte != expected) {
                if (tally.wrong++ == 0) {
                    char line[160];
                    std::snprintf(line, sizeof line,
                                  "round %d: 0x%02X, answered 0x%08lX, thrown 0x%08lX ", i, byte,
                                  static_cast<unsigned long>(answered),
                                  static_cast<unsigned long>(thrown));
                    tally.first = line + text;
                }
            }
        }
        if (SUCCEEDED(initialised)) {
            ::CoUninitialize();
        }
    });
}

// Two threads read two addresses of one link at once: each gets its own byte.
void ExpectEachThreadItsOwnAnswers(IIceHighWay& link)
{
    ASSERT_EQ(link.Write(1, 0x0010, 0x11), S_OK);
    ASSERT_EQ(link.Write(1, 0x0020, 0x22), S_OK);
    constexpr int kRounds = 400;
    ReadTally first;
    ReadTally second;
    std::thread one = ReadOften(link, 0x0010, 0x11, kRounds, first);
    std::thread two = ReadOften(link, 0x0020, 0x22, kRounds, second);
    one.join();
    two.join();
    EXPECT_EQ(first.wrong, 0) << first.first;
    EXPECT_EQ(second.wrong, 0) << second.first;
    EXPECT_EQ(link.IsLinkOpen(), S_OK);
}

TEST_F(EmulatorLink, TwoThreadsOnOneLinkEachGetTheirOwnAnswers)
{
    OpenWith();
    ExpectEachThreadItsOwnAnswers(Link());
    // The engine took every request as one: 2 writes, 800 reads, none twice.
    Link().CloseIceInterface();
    const Lines requests = Requests();
    EXPECT_EQ(requests.size(), 803u);
    EXPECT_EQ(LogWith("refused ").size(), 0u);
}

// --- Faults -------------------------------------------------------------------------

TEST_F(EmulatorLink, EveryFaultEndsInAClearCode)
{
    enum class Call { Read, ReadRange, Write };
    const struct {
        const char* knob;
        Call call;
        HRESULT expected;
        bool linkGoesOn;
    } cases[] = {
        {"-crash 2", Call::Read, ICE_E_READFAILED, false},
        {"-crash 2:held", Call::Read, ICE_E_READFAILED, false},
        {"-badlen 2:-1", Call::ReadRange, ICE_E_READFAILED, true},
        {"-badlen 2:4001", Call::ReadRange, ICE_E_READFAILED, true},
        {"-badlen 2:0x7FFFFFFF", Call::ReadRange, ICE_E_READFAILED, true},
        {"-badlen 2", Call::ReadRange, ICE_E_READFAILED, true},
        {"-badlen 2:2", Call::Read, ICE_E_READFAILED, true},
        {"-badlen 2:0", Call::Read, ICE_E_READFAILED, true},
        // The reply stays owed: the link closes rather than take a late one
        // for the next request's. This engine wrote a reply to write 1.
        {"-nowrite 2", Call::ReadRange, ICE_E_READFAILED, false},
        {"-nowrite 2", Call::Read, ICE_E_READFAILED, false},
        {"-nowrite 2", Call::Write, ICE_E_WRITEFAILED, false},
        {"-badlen 2:4001", Call::Write, ICE_E_READFAILED, true},
        {"-crash 2", Call::Write, ICE_E_READFAILED, false},
        {"-delay 2:1500", Call::Read, S_OK, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.knob << " on call " << static_cast<int>(c.call));
        OpenWith(std::string(c.knob) + "\n");
        Write(0x01, 0x0042, 0x5A); // request 1
        const auto start = Clock::now();
        std::optional<std::uint8_t> byte;
        const HRESULT code = Thrown([&] {
            if (c.call == Call::Read) {
                unsigned char read = 0;
                if (SUCCEEDED(Link().Read(0x01, 0x0042, &read))) {
                    byte = read;
                }
            } else if (c.call == Call::Write) {
                TryWrite(0x01, 0x0043, 0x33);
            } else {
                winsupport::Variant out;
                Link().ReadRangesize(0x01, 0x0000, 300, out.Get());
            }
        });
        EXPECT_EQ(code, c.expected);
        EXPECT_LT(Clock::now() - start, kBeforeReplyTimeOut);
        if (c.expected == S_OK && c.call == Call::Read) {
            EXPECT_EQ(byte, 0x5A);
        }
        EXPECT_EQ(Link().IsLinkOpen(), c.linkGoesOn ? S_OK : E_FAIL);
        if (c.linkGoesOn) {
            EXPECT_EQ(Read(0x01, 0x0042), 0x5A) << "the next request";
        } else {
            EXPECT_EQ(Thrown([&] { TryRead(0x01, 0x0042); }), ICE_E_NOTOPEN);
        }
        EXPECT_EQ(Link().CloseIceInterface(), S_OK);
        EXPECT_EQ(EngineProcesses(), enginesBefore_);
        EXPECT_TRUE(SharedObjectsGone());
    }
}

TEST_F(EmulatorLink, ACommandSequenceStopsAtItsFirstFailingPiece)
{
    OpenWith("-badlen 2:4001\n");
    VARIANT records;
    SetBytes(&records, Bytes(8100, 0x01));
    EXPECT_EQ(Thrown([&] { Link().WriteCmdSequence(&records); }), ICE_E_READFAILED);
    ::VariantClear(&records);
    Link().CloseIceInterface();
    const Lines requests = Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(StartsWith(requests[0], "request 1 type 1 reserved 0 length 4000"));
    EXPECT_TRUE(StartsWith(requests[1], "request 2 type 1 reserved 0 length 4000"));
    EXPECT_TRUE(StartsWith(requests[2], "request 3 type 8")) << "the third piece was sent";
}

// A reply length out of bounds is named as the engine wrote it.
TEST_F(EmulatorLink, ARefusedReplyLengthIsNamedAsSent)
{
    for (const char* length : {"-1", "4001", "0x7FFFFFFF"}) {
        SCOPED_TRACE(length);
        OpenWith(std::string("-badlen 1:") + length + "\n");
        std::string text;
        EXPECT_EQ(Thrown([&] { TryRead(0x01, 0x0042); }, &text), ICE_E_READFAILED);
        const std::string sent = std::to_string(std::stoll(length, nullptr, 0));
        EXPECT_NE(text.find("out of bounds (request type 5, reply type 5, length " + sent + ")"),
                  std::string::npos)
            << text;
        EXPECT_EQ(Link().CloseIceInterface(), S_OK);
    }
}

// An engine that sets its reply event before it writes its reply (once, or
// in a storm until it writes): a write may look answered while its request
// still lies in the area, and the late reply then lands on the next request.
// Whatever the order, a write answers S_OK only when the engine took it, a
// read only with the engine's byte, and a failure names the engine's fault.
TEST_F(EmulatorLink, AnEngineThatSignalsBeforeItWritesNeverGetsAWrongAnswerPassed)
{
    const struct {
        const char* knob;
        DWORD pauseMs; // after the first write
        bool named;    // the link finds the fault (else every call is right)
    } cases[] = {
        {"-early 1:700", 0, true},
        {"-early 1:600:storm", 0, true},
        {"-early 1:700", 1000, true},
        // The late reply lands on a request the engine then leaves untaken.
        {"-early 1:700\n-twice 1:30", 0, true},
        {"-early 2:700", 0, true},
        {"-early 2:600:storm", 0, true},
        {"-early 3:700", 0, true},
        // One early event, then the reply in time: as if the event were a
        // repeat of an earlier request's, the reply is this request's own.
        {"-early 3:300", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.knob << ", pause " << c.pauseMs);
        OpenWith(std::string(c.knob) + "\n");
        std::string texts;
        const auto call = [&](const std::function<HRESULT()>& operation) {
            std::string text;
            HRESULT answered = E_FAIL;
            const auto start = Clock::now();
            const HRESULT thrown = Thrown([&] { answered = operation(); }, &text);
            EXPECT_LT(Clock::now() - start, kBeforeReplyTimeOut);
            texts += text + "; ";
            return thrown == S_OK ? answered : thrown;
        };
        const HRESULT first = call([&] { return TryWrite(0x01, 0x0100, 0xAA); });
        ::Sleep(c.pauseMs);
        const HRESULT second = call([&] { return TryWrite(0x01, 0x0101, 0xBB); });
        unsigned char byte = 0;
        const HRESULT read =
            call([&] { return Link().Read(0x01, static_cast<short>(0x0101), &byte); });
        Link().CloseIceInterface();
        const auto took = [&](const std::string& payload) {
            for (const std::string& line : Requests()) {
                if (line.find(" type 4 reserved 0 length 4 payload " + payload) !=
                    std::string::npos) {
                    return true;
                }
            }
            return false;
        };
        if (first == S_OK) {
            EXPECT_TRUE(took("01 01 00 AA")) << texts;
        }
        if (second == S_OK) {
            EXPECT_TRUE(took("01 01 01 BB")) << texts;
        }
        if (read == S_OK) {
            EXPECT_EQ(byte, took("01 01 01 BB") ? 0xBB : 0x00) << texts;
        }
        EXPECT_EQ(texts.find("signals before it writes") != std::string::npos, c.named) << texts;
        if (!c.named) {
            EXPECT_EQ(read, S_OK) << texts;
        }
        EXPECT_EQ(EngineProcesses(), enginesBefore_);
    }
}

// An engine that sets the reply event twice for one reply, at once or 30 ms
// apart: each later exchange still takes the reply to its own request.
TEST_F(EmulatorLink, AReplyEventSetTwiceNeverPutsTheLinkOneReplyBehind)
{
    for (const char* knob : {"-twice 1", "-twice 1:30", "-twice 2", "-twice 2:30"}) {
        SCOPED_TRACE(knob);
        OpenWith(std::string(knob) + "\n");
        const Bytes pattern = Pattern(40, 9);
        Write(0x01, 0x0100, pattern[0]); // request 1
        unsigned wrong = 0;
        std::string first;
        const auto check = [&](bool right, const std::string& what) {
            if (!right && wrong++ == 0) {
                first = what;
            }
        };
        for (std::uint16_t i = 1; i < pattern.size(); ++i) {
            std::string text;
            check(Thrown([&] { TryWrite(0x01, static_cast<std::uint16_t>(0x0100 + i), pattern[i]); },
                         &text) == S_OK,
                  "write " + std::to_string(i) + " " + text);
            unsigned char byte = 0;
            HRESULT answered = E_FAIL;
            check(Thrown([&] { answered = Link().Read(0x01, static_cast<short>(0x0100 + i - 1),
                                                      &byte); },
                         &text) == S_OK &&
                      answered == S_OK && byte == pattern[i - 1],
                  "read " + std::to_string(i - 1) + " " + text);
        }
        EXPECT_EQ(wrong, 0u) << first;
        EXPECT_EQ(ReadRange(0x01, 0x0100, static_cast<short>(pattern.size())), pattern)
            << "every write reached the engine";
        EXPECT_EQ(Link().IsLinkOpen(), S_OK);
        EXPECT_EQ(Link().CloseIceInterface(), S_OK);
        EXPECT_EQ(Requests().size(), 2 * pattern.size() + 1) << "each request taken once";
        EXPECT_EQ(LogWith("refused ").size(), 0u);
    }
}

// One of the two tests that wait out the reply time-out.
TEST_F(EmulatorLink, AnEngineThatNeverRepliesClosesTheLinkAfterTheTimeOut)
{
    OpenWith("-noreply 2\n");
    Write(0, 0x122, 0x37);
    const auto start = Clock::now();
    EXPECT_EQ(Thrown([&] { TryRead(0, 0x122); }), ICE_E_READFAILED);
    const auto waited = Clock::now() - start;
    // (less a tick of the clocks)
    EXPECT_GE(waited, std::chrono::milliseconds(CEmuTransport::kReplyTimeoutMs - 50));

    EXPECT_EQ(Thrown([&] { TryWrite(0, 0x122, 1); }), ICE_E_NOTOPEN);
    EXPECT_EQ(Thrown([&] { TryRead(0, 0x122); }), ICE_E_NOTOPEN);
    EXPECT_EQ(Thrown([&] { Link().TestInterruptFlag(); }), ICE_E_NOTOPEN);
    EXPECT_EQ(Link().IsLinkOpen(), E_FAIL);
    EXPECT_EQ(Requests().size(), 2u);

    EXPECT_EQ(Link().CloseIceInterface(), S_OK);
    EXPECT_EQ(EngineProcesses(), enginesBefore_);
    EXPECT_EQ(Requests().size(), 2u) << "nothing reached the hung engine";

    // A link opened right after gets an engine of its own.
    ::DeleteFileA((Work() + "\\engine.log").c_str());
    OpenWith();
    EXPECT_EQ(Read(0, 0x122), 0x00);
    EXPECT_EQ(Requests(), Lines{"request 1 type 5 reserved 0 length 3 payload 40 01 22"});
}

// An engine still busy with a request owes its reply: a request posted then
// would be overwritten by that reply, which the engine would take for the
// next request. After the time-out the link sends nothing, not even type 8.
TEST_F(EmulatorLink, AReplyLateAfterTheTimeOutIsNeverTakenForARequest)
{
    char knob[32];
    std::snprintf(knob, sizeof knob, "-delay 2:%lu\n",
                  static_cast<unsigned long>(CEmuTransport::kReplyTimeoutMs + 1000));
    OpenWith(knob);
    Write(0x01, 0x0042, 0x5A);
    EXPECT_EQ(Thrown([&] { TryRead(0x01, 0x0042); }), ICE_E_READFAILED);
    // The link is ended before the engine's grace runs out, after its reply.
    EXPECT_EQ(Link().CloseIceInterface(), S_OK);
    EXPECT_EQ(EngineProcesses(), enginesBefore_);
    EXPECT_EQ(Requests().size(), 2u);
    EXPECT_EQ(LogWith("refused ").size(), 0u);
}

// --- Lifecycle ----------------------------------------------------------------------

TEST_F(EmulatorLink, AnEngineThatIgnoresCloseIsEndedOnRelease)
{
    OpenWith("-ignoreclose\n");
    Write(0, 0x122, 0x37);
    object_.Reset();
    EXPECT_EQ(EngineProcesses(), enginesBefore_);
    EXPECT_EQ(LogWith("close ignored").size(), 1u);
    object_ = Create();
}

TEST_F(EmulatorLink, AReopenedLinkGetsAFreshEngine)
{
    OpenWith();
    Write(0x01, 0x0010, 0x5A);
    EXPECT_EQ(Read(0x01, 0x0010), 0x5A);
    ASSERT_EQ(Open(Port()), S_OK); // closes the first link first
    EXPECT_EQ(Read(0x01, 0x0010), 0x00);
    EXPECT_EQ(Requests(), Lines{"request 1 type 5 reserved 0 length 3 payload 41 00 10"});
}

TEST_F(EmulatorLink, ASecondLinkIsRefusedAndTheFirstGoesOn)
{
    OpenWith();
    Write(0x01, 0x0010, 0x5A);
    ComPtr<IIceHighWay> other = Create();
    EXPECT_EQ(OpenOn(*other.Get(), Port()), ICE_E_NOTOPEN);
    EXPECT_EQ(other->IsEmulator(), E_FAIL);
    other.Reset();

    // From another process: a script that opens the same port.
    const std::string script = Work() + "\\second.vbs";
    WriteText(script, "On Error Resume Next\r\n"
                      "Set link = CreateObject(\"Tarnwick.IceHighWay\")\r\n"
                      "link.SetIceInterface \"" +
                          Port() +
                          "\", \"\"\r\n"
                          "If Err.Number = &HC0045A01 Then WScript.Quit 1\r\n"
                          "WScript.Quit 2\r\n");
    const winsupport::UniqueKernelHandle process = StartScript(script);
    ASSERT_TRUE(process);
    ASSERT_EQ(::WaitForSingleObject(process.Get(), 60000), WAIT_OBJECT_0);
    DWORD exitCode = 0;
    ::GetExitCodeProcess(process.Get(), &exitCode);
    EXPECT_EQ(exitCode, 1u) << "the script's link was not refused";

    EXPECT_EQ(Read(0x01, 0x0010), 0x5A);
    EXPECT_TRUE(Exists(Work() + "\\engine.log"));
    EXPECT_EQ(Requests().size(), 2u);
}

// Whether a running process of the prefix with this id is an engine program.
bool IsEngineProcess(DWORD id)
{
    winsupport::UniqueFileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (bool more = snapshot && ::Process32First(snapshot.Get(), &entry); more;
         more = ::Process32Next(snapshot.Get(), &entry)) {
        if (entry.th32ProcessID == id) {
            return Upper(entry.szExeFile) == "TOLK_RUN.EXE";
        }
    }
    return false;
}

// A client killed with its link open leaves a hung engine behind, which keeps
// the link's objects until it gives up (after -giveup ms; 60 s by default). A
// new link meanwhile says that an engine still runs, and when it ends; once
// it has, the port opens again.
TEST_F(EmulatorLink, AnEngineLeftByAKilledClientIsNamedWithItsEnd)
{
    constexpr int kGiveUpSeconds = 5;
    Options("-ignoreclose\n-giveup " + std::to_string(kGiveUpSeconds * 1000) + "\n");
    const std::string marker = Work() + "\\opened.txt";
    const std::string script = Work() + "\\client.vbs";
    WriteText(script, "Set link = CreateObject(\"Tarnwick.IceHighWay\")\r\n"
                      "link.SetIceInterface \"" +
                          Port() +
                          "\", \"\"\r\n"
                          // Answered: the engine has taken the link's objects.
                          "link.Write 0, &H122, &H37\r\n"
                          "CreateObject(\"Scripting.FileSystemObject\").CreateTextFile(\"" +
                          marker +
                          "\").Close\r\n"
                          "started = Timer\r\n"
                          "Do While Timer - started < 60 And Timer >= started\r\n"
                          "Loop\r\n");
    const winsupport::UniqueKernelHandle client = StartScript(script);
    ASSERT_TRUE(client);
    const auto startDeadline = Clock::now() + std::chrono::seconds(60);
    while (!Exists(marker) && ::WaitForSingleObject(client.Get(), 50) == WAIT_TIMEOUT &&
           Clock::now() < startDeadline) {
    }
    ASSERT_TRUE(Exists(marker)) << "the client did not open its link";
    ASSERT_TRUE(::TerminateProcess(client.Get(), 1));
    ASSERT_EQ(::WaitForSingleObject(client.Get(), 10000), WAIT_OBJECT_0);
    EXPECT_EQ(EngineProcesses(), enginesBefore_ + 1) << "the killed client's engine lingers";

    // The engine notices the end of its input at once; the link's text
    // follows it.
    std::string why;
    int openedFrom = 0; // the second of the day before the last open
    const auto noticeDeadline = Clock::now() + std::chrono::seconds(kGiveUpSeconds);
    do {
        openedFrom = SecondOfDay();
        ASSERT_EQ(Open(Port()), ICE_E_NOTOPEN);
        why = winsupport::TakeErrorDescription();
    } while (why.find("ends by itself") == std::string::npos && Clock::now() < noticeDeadline);
    const int openedTo = SecondOfDay();
    const std::string start = "the emulator engine was not started: \"PE_SHMemMutex\" already "
                              "exists: the emulator engine of a link that has gone (process ";
    ASSERT_EQ(why.rfind(start, 0), 0u) << why;
    unsigned long process = 0;
    unsigned hour = 0, minute = 0, second = 0, seconds = 0;
    ASSERT_EQ(std::sscanf(why.c_str() + start.size(),
                          "%lu) is still running; it ends by itself at %u:%u:%u, in %u s", &process,
                          &hour, &minute, &second, &seconds),
              5)
        << why;
    EXPECT_TRUE(IsEngineProcess(process)) << why;
    EXPECT_GE(seconds, 1u) << why;
    EXPECT_LE(seconds, static_cast<unsigned>(kGiveUpSeconds)) << why;
    // The end less the seconds left is when the link wrote the text: during
    // the last open, give or take the second that rounding takes.
    const int ends = static_cast<int>(hour * 3600 + minute * 60 + second);
    const int written = ends - static_cast<int>(seconds);
    const int sinceOpening = ((written - openedFrom + 1) % 86400 + 86400) % 86400;
    EXPECT_LE(sinceOpening, ((openedTo - openedFrom) % 86400 + 86400) % 86400 + 2) << why;

    const auto endDeadline = Clock::now() + std::chrono::seconds(kGiveUpSeconds + 10);
    while (EngineProcesses() > enginesBefore_ && Clock::now() < endDeadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(EngineProcesses(), enginesBefore_) << "the engine gave up";
    EXPECT_EQ(Open(Port()), S_OK) << winsupport::TakeErrorDescription();
}

TEST_F(EmulatorLink, TheEngineInheritsNothingButItsStandardHandles)
{
    // An inheritable handle of a value far above the few a new engine holds.
    const winsupport::UniqueKernelHandle first(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    std::vector<winsupport::UniqueKernelHandle> handles;
    for (int i = 0; i < 256; ++i) {
        HANDLE copy = nullptr;
        ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), first.Get(), ::GetCurrentProcess(),
                                      &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
        handles.emplace_back(copy);
    }
    const HANDLE event = handles.back().Get();
    ASSERT_TRUE(::SetHandleInformation(event, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
    char option[64];
    std::snprintf(option, sizeof option, "-probe 0x%llX\n",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(event)));
    OpenWith(option);
    Link().CloseIceInterface();
    const Lines probe = LogWith("probe ");
    ASSERT_EQ(probe.size(), 1u);
    EXPECT_NE(probe[0].find(" invalid"), std::string::npos) << probe[0];
}

TEST_F(EmulatorLink, TheInterruptFlagFollowsTheEnginesLine)
{
    OpenWith("-irq 2\n");
    EXPECT_EQ(Link().TestInterruptFlag(), E_FAIL); // request 1
    Write(0, 0x122, 1);                            // request 2 raises the line
    EXPECT_EQ(Link().TestInterruptFlag(), S_OK);
    EXPECT_EQ(Link().TestInterruptFlag(), S_OK) << "set until cleared";
    EXPECT_EQ(Link().ClearInterruptFlag(), S_OK);
    EXPECT_EQ(Link().TestInterruptFlag(), E_FAIL);
}

TEST_F(EmulatorLink, PollingTakesOneLineAndNeverHangs)
{
    OpenWith();
    EXPECT_EQ(Link().PollIceMessages(), S_OK);
    EXPECT_EQ(Link().PollIceMessages(), S_OK);
    EXPECT_EQ(LogWith("request 2 type 9").size(), 1u);
    EXPECT_EQ(Link().IsLinkOpen(), S_OK);

    for (const char* knob : {"-noline\n", "-crash 1\n"}) {
        SCOPED_TRACE(knob);
        OpenWith(knob);
        const auto start = Clock::now();
        EXPECT_EQ(Thrown([&] { Link().PollIceMessages(); }), ICE_E_READFAILED);
        EXPECT_LT(Clock::now() - start, kBeforeReplyTimeOut);
        EXPECT_EQ(Link().IsLinkOpen(), E_FAIL);
    }
}

// --- An engine that keeps to the bare message record ------------------------------------

// The links start the second engine program (minimal_engine\tolk_run.exe):
// its replies carry reserved byte 0, and for writes it leaves the request in
// the area and only sets the reply event.
class RecordOnlyEngine : public EmulatorLink {
protected:
    std::string Tools() const override { return simtest::ProgramFolder() + "\\minimal_engine"; }
};

TEST_F(RecordOnlyEngine, EveryOperationGoesThrough)
{
    ASSERT_EQ(Open(Port()), S_OK);
    Write(0x10, 0x1234, 0x55);
    EXPECT_EQ(Read(0x10, 0x1234), 0x55);
    const Bytes ram = Pattern(5000, 5); // two pieces each way
    WriteRange(0x20, 0x0100, ram);
    EXPECT_EQ(ReadRange(0x20, 0x0100, 5000), ram);

    VARIANT addresses;
    SetUShorts(&addresses, {0x0101, 0x3000, 0x0100});
    winsupport::Variant values;
    EXPECT_EQ(Link().ReadIndirect(0x20, &addresses, values.Get()), S_OK);
    ::VariantClear(&addresses);
    Bytes indirect;
    ASSERT_TRUE(ReadBytes(values.Get(), indirect));
    EXPECT_EQ(indirect, (Bytes{ram[1], 0x00, ram[0]}));

    ExpectLongSequenceWritten(5);

    EXPECT_EQ(Link().TestInterruptFlag(), E_FAIL);
    Write(0x10, 0x0000, 0x01); // this engine's interrupt line
    EXPECT_EQ(Link().TestInterruptFlag(), S_OK);
    EXPECT_EQ(Link().PollIceMessages(), S_OK);
    EXPECT_EQ(Link().IsLinkOpen(), S_OK);
    EXPECT_EQ(Link().CloseIceInterface(), S_OK);
}

TEST_F(RecordOnlyEngine, ARangeReadWhoseDataLookLikeItsRequestIsAnswered)
{
    ASSERT_EQ(Open(Port()), S_OK);
    ExpectReadsThatLookLikeTheirRequestGoThrough();
}

TEST_F(RecordOnlyEngine, TwoThreadsOnOneLinkEachGetTheirOwnAnswers)
{
    ASSERT_EQ(Open(Port()), S_OK);
    ExpectEachThreadItsOwnAnswers(Link());
}

// --- The transport itself: its launch, and the flash files no COM method reaches ------

class EmulatorTransport : public EmulatorLink {
protected:
    std::unique_ptr<CIceTransport> Make(const std::string& extra = "")
    {
        Options(extra);
        std::unique_ptr<CIceTransport> transport;
        EXPECT_EQ(CEmuTransportFactory().Create(Port(), transport, ""), S_OK);
        return transport;
    }
};

TEST_F(EmulatorTransport, ALaunchThatFailsSaysWhy)
{
    Options();
    const struct {
        std::string tools;
        std::string work;
        const char* why;
    } cases[] = {
        {"tools", Work(), "not a plain absolute path"},
        {Tools(), Work() + "\\missing", "is not a folder"},
        {Work(), Work(), "cannot start"},
    };
    for (const auto& c : cases) {
        CEmuTransport transport;
        EXPECT_FALSE(transport.Launch(c.tools, c.work, "fenwick", "flash_fenwick.in")) << c.why;
        EXPECT_NE(transport.LaunchFailure().find(c.why), std::string::npos)
            << transport.LaunchFailure();
        EXPECT_TRUE(SharedObjectsGone()) << c.why;
    }
    CEmuTransport first;
    ASSERT_TRUE(first.Launch(Tools(), Work(), "fenwick", "flash_fenwick.in"));
    CEmuTransport second;
    EXPECT_FALSE(second.Launch(Tools(), Work(), "fenwick", "flash_fenwick.in"));
    EXPECT_NE(second.LaunchFailure().find("another emulator link is open"), std::string::npos)
        << second.LaunchFailure();
}

TEST_F(EmulatorTransport, FlashFilesReachTheEnginesChip)
{
    const std::string stateFile = Work() + "\\chip.txt";
    {
        const auto key = winsupport::CreateRegKey(HKEY_CURRENT_USER, portkit::kSimulationKey);
        ASSERT_TRUE(winsupport::WriteRegString(key.Get(), portkit::kStateFile, stateFile));
    }
    WriteText(Work() + "\\flash_fenwick.in", "aa bb \r\n");
    auto transport = Make();
    ASSERT_TRUE(transport);
    transport->Write(0, 0x122, 0x37); // the engine has started once it answers
    const auto initial = portkit::ReadChipStateFile(stateFile);
    ASSERT_TRUE(initial);
    const Bytes loaded = initial->Flash();
    ASSERT_GE(loaded.size(), 3u);
    EXPECT_EQ(Bytes(loaded.begin(), loaded.begin() + 3), (Bytes{0xAA, 0xBB, 0xFF}));

    EXPECT_TRUE(transport->WriteFlashImage(Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(ReadText(Work() + "\\flash_image.rom"), "00 01 02 03 04 05 06 07 \r\n08 \r\n");
    EXPECT_TRUE(transport->WriteFlashProtection(Bytes{0xFC}));
    EXPECT_EQ(ReadText(Work() + "\\flash_prot.rom"), "fc \r\n");
    EXPECT_EQ(LogWith("request ").size(), 3u);

    const auto state = portkit::ReadChipStateFile(stateFile);
    ASSERT_TRUE(state);
    const Bytes flash = state->Flash();
    ASSERT_GE(flash.size(), 10u);
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 10), (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 0xFF}));
    EXPECT_EQ(state->Protection().at(0), 0xFC);
}

TEST_F(EmulatorTransport, TheWorkFolderIsTheOneOfTheStart)
{
    Options();
    char previous[MAX_PATH];
    ::GetCurrentDirectoryA(sizeof previous, previous);
    ASSERT_TRUE(::SetCurrentDirectoryA(Work().c_str()));
    std::unique_ptr<CIceTransport> transport;
    const HRESULT made =
        CEmuTransportFactory().Create("emu_fenwick|" + Tools() + "|.", transport, "");
    const simtest::TempFolder elsewhere;
    ::SetCurrentDirectoryA(elsewhere.Path().c_str());
    const bool written = transport && transport->WriteFlashImage(Bytes{0x42});
    ::SetCurrentDirectoryA(previous);
    ASSERT_EQ(made, S_OK);
    EXPECT_TRUE(written);
    EXPECT_EQ(ReadText(Work() + "\\flash_image.rom"), "42 \r\n");
    EXPECT_FALSE(Exists(elsewhere.Path() + "\\flash_image.rom"));
    transport.reset();
    EXPECT_FALSE(Exists(Work() + "\\PE_SHMem")) << "the area's file goes with the link";
}

TEST_F(EmulatorTransport, AFileThatCannotBeWrittenOrAFallenLinkAnswersFalse)
{
    std::filesystem::create_directories(Work() + "\\flash_image.rom"); // no file can take its place
    auto transport = Make();
    ASSERT_TRUE(transport);
    EXPECT_FALSE(transport->WriteFlashImage(Bytes{1, 2}));
    EXPECT_TRUE(transport->WriteFlashProtection(Bytes{0xFF}));
    transport.reset();

    transport = Make("-crash 1\n");
    ASSERT_TRUE(transport);
    EXPECT_FALSE(transport->WriteFlashProtection(Bytes{0xFF}));
    EXPECT_FALSE(transport->IsLinkOpen());
    EXPECT_FALSE(transport->WriteFlashProtection(Bytes{0xFF}));
}

} // namespace
