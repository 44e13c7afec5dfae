// The document on the simulated parallel-port pod "LPT1", through the real
// Loftmere and Tarnwick, with the simulated install folder: Program, its
// terminated and failed paths, Read and Checksum. Each Program costs seconds
// of the programming objects' real waits, so the cases are few. They fail when
// Loftmere's classes cannot be created: the fixture registers Loftmere.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <objbase.h>

#include <IntelHexImage.h>
#include <RegistrySettings.h>
#include <WyvelinDoc.h>
#include <bitstreams/SimBitstreams.h>
#include <chip/ChipPreset.h>
#include <winsupport/Bstr.h>
#include <winsupport/Utf8.h>

#include "CaptureWindow.h"
#include "FakeLoftmere.h"
#include "SimulatedChipIds.h"
#include "SimulatedPodTest.h"
#include "SupervisoryKeyScope.h"
#include "SupervisoryKeys.h"
#include "TestFiles.h"
#include "TestImages.h"

namespace {

// Drives a real document through whole requests against a simulated pod and chip, and checks what
// the operator would see against what the chip then holds. Start puts up the simulation, creates
// the document on it and connects; UseImage loads a HEX file; a test then passes a request's
// result to Run, which waits for the shared ticket and returns its outcome. Expectations compare
// that outcome with the rows the capture window collected and with the chip's state file. As the
// requests share one ticket, each must finish before the next is submitted. The document must be
// gone before the simulation under it is replaced or removed.
constexpr DWORD kOperationMs = 120000;

// Polls `condition` until it holds or `timeoutMs` have passed.
bool WaitUntil(const std::function<bool()>& condition, DWORD timeoutMs)
{
    // The 64-bit tick count does not wrap in any real run, so a plain comparison with the end time
    // is enough.
    const ULONGLONG end = ::GetTickCount64() + timeoutMs;
    while (!condition()) {
        // The time is looked at only after the condition has failed, so a condition that already
        // holds succeeds even with a timeout of 0, and one that comes true during the last sleep
        // still counts.
        if (::GetTickCount64() > end) {
            return false;
        }
        ::Sleep(20);
    }
    return true;
}

// Creates one ProgrammerPort in process and drops it again; that one class stands for the others.
// COM must already be initialised on the calling thread.
bool LoftmereServesItsClasses()
{
    IUnknown* port = nullptr;
    if (FAILED(::CoCreateInstance(CLSID_ProgrammerPort, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                  reinterpret_cast<void**>(&port)))) {
        return false;
    }
    port->Release();
    return true;
}

// Holds one simulated installation per test. Start may run several times in a test, so the parts
// it replaces are optionals or a resettable pointer, while the scratch folder and the capture
// window stay the same throughout.
class EndToEnd : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, but TearDown still runs, so CoInitialize keeps its
    // matching CoUninitialize.
    void SetUp() override
    {
        ::CoInitialize(nullptr);
        ASSERT_TRUE(LoftmereServesItsClasses())
            << "Loftmere is registered by the com_servers fixture, yet its classes cannot be "
               "created";
        install = RegistrySettings::GetInstallFolder();
        ASSERT_FALSE(install.empty()) << "the wyvelin_install fixture names the install folder";
    }
    void TearDown() override
    {
        // The order matters: the document still talks to the pod while it closes, so it goes
        // before the simulation and the key, and all of them go before COM is shut down on this
        // thread.
        doc.reset();
        simulation.reset();
        key.reset();
        ::CoUninitialize();
    }

    // A chip on "LPT1" and a document connected to it with this device chosen.
    void Start(const std::string& preset, const std::string& family, const std::string& part,
               zelmsim::ChipFaults faults = {}, std::int32_t mode = CWyvelinDoc::kModeReset)
    {
        // Static, so the number keeps rising over all tests of the process. A second Start in one
        // test reuses the same chip-state.txt, and the new serial is what sets its chip apart from
        // the one before.
        static std::uint32_t serial = 0;
        portkit::SimulationSettings settings;
        settings.chip.preset = preset;
        settings.chip.faults = faults;
        settings.chip.resetSerial = ++serial; // a fresh, erased chip
        settings.stateFile = scratch / "chip-state.txt";
        settings.logFile = scratch / "pods.log";
        // emplace destroys the scope of an earlier Start before it builds the new one, so a caller
        // that starts again must have reset the document first.
        key.emplace(std::string(zelmsim::kTestBitstreamKey));
        simulation.emplace(settings);
        doc = CWyvelinDoc::Create(DocumentSetup{FakeReportSink(), "Wyvelin.exe", false});
        // The window is attached before the worker is resumed, so the worker's first reports
        // already have a receiver.
        doc->MainWindow().Set(window.ResultsWindow());
        doc->SetView(&window);
        doc->ResumeWorker();
        doc->Database()->SelectFamilyByText(family);
        doc->Database()->SelectDeviceByText(part);
        doc->SetProgrammingMode(mode);
        // S_OK only says that the request was accepted. Whether the port opened is known once the
        // ticket is done, hence the separate check of IsConnected.
        ASSERT_EQ(S_OK, doc->SelectPort("LPT1", &ticket));
        ASSERT_TRUE(window.Wait(ticket, kOperationMs));
        ASSERT_TRUE(doc->IsConnected()) << doc->GetStatusText();
    }

    // Loads the file through the document, as a user's choice would, and returns only when the
    // worker has finished with it.
    void UseImage(const std::string& path)
    {
        ASSERT_EQ(S_OK, doc->SetActiveHexFile(path, &ticket));
        ASSERT_TRUE(window.Wait(ticket, kOperationMs));
        // A loaded file is no verdict on a chip: the last result tells.
        ASSERT_EQ(S_OK, ticket.Outcome().lastResult) << ticket.Outcome().statusText;
        // The document must report the path exactly as it was given, which also covers names
        // outside the system code page.
        ASSERT_EQ(path, doc->GetHexPath());
    }

    // For "QM7C04" this gives Samples\QM7C04.hex below the install folder.
    std::string Sample(const std::string& part) const
    {
        return install + "\\Samples\\" + part + ".hex";
    }

    // The request is submitted while the argument is evaluated, as in
    // Run(doc->PrecheckProgram(&ticket)), so it must have been given the fixture's own ticket. The
    // checks are EXPECT because an ASSERT cannot be used in a function that returns a value.
    RequestOutcome Run(HRESULT accepted)
    {
        EXPECT_EQ(S_OK, accepted) << doc->GetStatusText();
        EXPECT_TRUE(window.Wait(ticket, kOperationMs));
        return ticket.Outcome();
    }

    // Reads the file that Start named as stateFile, so a test sees the simulated chip itself and
    // not what the document says about it.
    std::optional<zelmsim::ChipState> Chip() const
    {
        return portkit::ReadChipStateFile(scratch / "chip-state.txt");
    }

    std::string install;
    // Declared before the scopes below, so the folder with the state file and the log outlives
    // them.
    ScratchFolder scratch;
    CaptureWindow window;
    std::optional<simtest::BitstreamKeyScope> key;
    // The chip's supervisory calls (calibrate, erase, program...) carry the
    // installation's keys; the simulated chip expects the same ones.
    simtest::SupervisoryKeyScope supervisoryKeys;
    std::optional<portkit::SimulationScope> simulation;
    // Reused for one request after another; its outcome is that of the request waited for last.
    RequestTicket ticket;
    appframe::DocumentPtr<CWyvelinDoc> doc;
};

// The image and the dump carry names outside the system code page: the
// programming objects read and the document writes them whole.
TEST_F(EndToEnd, AProgramPassesThenChecksumAndReadShowTheChip)
{
    Start("4K", "QM7C Tambour family", "QM7C04");
    const std::string imagePath = scratch / "Прошивка 例.hex";
    const std::string dumpPath = scratch / "Чтение 読み.txt";
    // The sample's flash with protection 0xE4: blocks 0 and 1 read-protected,
    // block 2 write-protected, block 3 open.
    std::ifstream in(Sample("QM7C04"));
    IntelHexImage image;
    IntelHexImage::Bytes flash;
    IntelHexImage::Bytes protection;
    ASSERT_EQ(S_OK, image.Load(in, flash, protection));
    // The stream is opened by a converted path because the name has characters that a narrow path
    // could not carry.
    std::ofstream out(winsupport::Utf8Path(imagePath));
    ASSERT_EQ(S_OK, image.WriteImage(out, flash, {0xE4}, 4096, 0xFF));
    // Closing flushes the image to disk before the document reads it.
    out.close();
    UseImage(imagePath);
    // Drops the rows of connecting and loading, so the story below starts with the Program.
    window.Clear();

    RequestOutcome outcome = Run(doc->PrecheckProgram(&ticket));
    const auto story = window.Story();
    EXPECT_TRUE(InOrder(story, {"BUSY", "detail: Silicon: 04, Family/Die: 14, Major Rev: @",
                                "detail: Erase succeeded", "detail: Programming starting",
                                "detail: Programming succeeded", "detail: Verify starting",
                                "detail: Verify succeeded", "detail: Doing Protect",
                                "detail: Doing Checksum", "verdict: Programming Succeeded", "PASS",
                                "IDLE"}))
        << ::testing::PrintToString(story);
    // Each search below covers only the lines before the verdict. std::find returns the end of its
    // range when nothing is found, and that end is the verdict, so equality means the line is
    // absent.
    const auto verdict = std::find(story.begin(), story.end(), "verdict: Programming Succeeded");
    ASSERT_NE(story.end(), verdict);
    EXPECT_EQ(verdict, std::find(story.begin(), verdict, "PASS"))
        << "no pass before the verdict: " << ::testing::PrintToString(story);
    EXPECT_EQ(verdict, std::find(story.begin(), verdict, "IDLE"))
        << "no idle before the verdict: " << ::testing::PrintToString(story);
    EXPECT_EQ(CWyvelinDoc::kPass, outcome.passFail);
    EXPECT_EQ(S_OK, outcome.lastResult);
    const auto chip = Chip();
    ASSERT_TRUE(chip.has_value());
    // The comparison covers the whole flash, so the protected blocks must hold their data too,
    // although Read will not show them.
    EXPECT_EQ(flash, chip->Flash());

    outcome = Run(doc->RequestChecksum(&ticket));
    EXPECT_EQ(CWyvelinDoc::kPass, outcome.passFail) << outcome.statusText;
    EXPECT_EQ(IntelHexImage::ByteSum16(flash), outcome.checksum);
    // Four upper-case digits with leading zeros: a sum of 0x2B would show as 0x002B.
    char matches[64];
    std::snprintf(matches, sizeof(matches), "Checksum 0x%04X matches HEX file",
                  IntelHexImage::ByteSum16(flash));
    EXPECT_TRUE(window.HasRow(matches));

    // A separate ticket, because this request is turned down at the call and nothing will run to
    // its end.
    RequestTicket refused;
    EXPECT_EQ(E_FAIL, doc->RequestRead(scratch / "no such folder\\dump.txt", &refused));
    EXPECT_EQ(0u, doc->GetStatusText().find("Can't open dump file"));

    window.Clear();
    outcome = Run(doc->RequestRead(dumpPath, &ticket));
    EXPECT_EQ(CWyvelinDoc::kPass, outcome.passFail) << outcome.statusText;
    // Only appended report rows belong to the dump; status and other messages captured meanwhile
    // are left out.
    std::vector<std::string> dump;
    for (const auto& c : window.captured) {
        if (c.message == UM_REPORT && c.append) {
            dump.push_back(c.text);
        }
    }
    // 4096 bytes at 16 a row make 256 rows. The 64 blocks of 64 bytes need 4 rows of 16 protection
    // letters, and 3 rows stand between the two parts.
    ASSERT_EQ(256u + 3u + 4u, dump.size());
    // Blocks 0 and 1 are read-protected: 128 bytes, so rows 0 to 7 show xx in place of data.
    for (size_t line = 0; line < 8; ++line) {
        EXPECT_NE(std::string::npos, dump[line].find(" xx xx xx")) << dump[line];
    }
    char readable[16];
    // Row 8 starts at 8 * 16 = 0x80, the first byte of block 2. That block is only
    // write-protected, so its real data must show.
    std::snprintf(readable, sizeof(readable), "0080: %02x", flash[0x80]);
    EXPECT_EQ(0u, dump[8].find(readable)) << dump[8];
    // Row 259 is the first protection row, 256 + 3. Each block has two bits, lowest first: 0xE4 is
    // 11 10 01 00, so block 0 is 00 (U), block 1 is 01 (F), block 2 is 10 (R) and block 3 is 11
    // (W).
    EXPECT_EQ("0000: U F R W W W W W W W W W W W W W", dump[259]);
    // The file must hold the same rows, each ended by CR LF. A spacer row is a single space in the
    // window but an empty line in the file.
    std::string file;
    for (const auto& row : dump) {
        file += (row == " " ? "" : row) + "\r\n";
    }
    EXPECT_EQ(file, ScratchFolder::Read(dumpPath));
    EXPECT_TRUE(::DeleteFileW(winsupport::Utf8ToWide(dumpPath).c_str())) << "the worker closed the dump file";
}

// The programming objects judge the chip against the file as it is on disk
// now: a chip programmed from A fails Checksum and Verify once the file holds
// B, also when B was written in place with the file's times put back, and
// Checksum fails for a file that is gone.
TEST_F(EndToEnd, ChecksumAndVerifyJudgeTheChipAgainstTheFileAsItIsNow)
{
    Start("4K", "QM7C Tambour family", "QM7C04");
    std::ifstream in(Sample("QM7C04"));
    IntelHexImage image;
    IntelHexImage::Bytes flash;
    IntelHexImage::Bytes protection;
    ASSERT_EQ(S_OK, image.Load(in, flash, protection));
    // Both images go through the same writer with the same protection, so their texts can differ
    // only by the flash data.
    const auto text = [&](const IntelHexImage::Bytes& bytes) {
        std::ostringstream out;
        image.WriteImage(out, bytes, protection, 4096, 0xFF);
        return out.str();
    };
    IntelHexImage::Bytes other = flash;
    // Blanks the first 64-byte block only, enough for both the comparison and the sum to differ.
    std::fill(other.begin(), other.begin() + 64, 0xFF);
    const std::string a = text(flash);
    const std::string b = text(other);
    // With equal lengths and restored times, neither the size nor the date of the file gives the
    // change away; only its content does.
    ASSERT_EQ(a.size(), b.size());
    const std::string work = scratch / "work.hex";
    scratch.Write("work.hex", a);
    UseImage(work);
    // The chip must first pass against A, or the failures below would prove nothing.
    ASSERT_EQ(CWyvelinDoc::kPass, Run(doc->PrecheckProgram(&ticket)).passFail);
    ASSERT_EQ(CWyvelinDoc::kPass, Run(doc->RequestChecksum(&ticket)).passFail);

    // B written over A in place, with A's times put back, as a copy tool
    // that keeps times does: the chip still holds A.
    RewriteKeepingTimes(work, b);
    window.Clear();
    RequestOutcome outcome = Run(doc->PrecheckVerify(&ticket));
    EXPECT_EQ(CWyvelinDoc::kFail, outcome.passFail);
    EXPECT_EQ(std::string::npos, outcome.statusText.find("matches HEX file")) << outcome.statusText;
    EXPECT_NE(std::string::npos, outcome.statusText.find("changed since it was loaded"))
        << outcome.statusText;
    outcome = Run(doc->RequestChecksum(&ticket));
    EXPECT_EQ(CWyvelinDoc::kFail, outcome.passFail);
    EXPECT_NE(std::string::npos, outcome.statusText.find("Mismatch with HEX file"))
        << outcome.statusText;
    // The window was last cleared before the Verify, so this covers both requests: neither may
    // show a checksum row as if it had matched.
    EXPECT_FALSE(window.HasRowStartingWith("Checksum 0x"));

    // Gone.
    ASSERT_TRUE(::DeleteFileW(winsupport::Utf8ToWide(work).c_str()));
    outcome = Run(doc->RequestChecksum(&ticket));
    EXPECT_EQ(CWyvelinDoc::kFail, outcome.passFail);
    // rfind with position 0 tests for a prefix. The system's reason follows the colon and is not
    // compared.
    EXPECT_EQ(0u, outcome.statusText.rfind("Can't Open Hex File " + work + ": ", 0))
        << outcome.statusText;
}

// One way for a Program to go wrong: the chip and image to set up, and the rows and verdict it
// must lead to.
struct FailingCase {
    const char* name;
    const char* preset;
    const char* part;
    zelmsim::ChipFaults faults;
    size_t imageSize; // 0: the part's sample
    // Expected in this order, ahead of the verdict, FAIL and IDLE that the test adds itself.
    std::vector<std::string> rows;
    // Whether the run gets as far as writing flash. Only the verify case does; the others stop
    // before it.
    bool programmed;
    // Terminated where a check stops the run before the erase, Failed where a step on the chip
    // itself goes wrong.
    const char* verdict;
};

// Runs each case on a new simulation and document, and expects its own rows first, then the
// verdict, then FAIL and IDLE.
TEST_F(EndToEnd, EachFailingPathShowsItsRowsAndEndsInFail)
{
    zelmsim::ChipFaults eraseError;
    // The chip answers the erase call with this error byte, and the same value has to turn up in
    // the row the operator reads.
    eraseError.errorByte = 0x21;
    eraseError.errorFunction = 0x05;
    zelmsim::ChipFaults stuckBit;
    // Writing is not disturbed, only reading this address back, so the run gets through
    // programming and stops at the verify.
    stuckBit.badReadAddress = 0x10;
    const std::vector<FailingCase> cases = {
        {"a chip that is not the chosen device",
         "2K",
         "QM7C04",
         {},
         0,
         {"detail: Target Device does not match chosen Device",
          "detail: Check Device Family/Device setting or Programming Mode"},
         false,
         "Programming Terminated"},
        {"an image one byte longer than the device",
         "4K",
         "QM7C04",
         {},
         4097,
         {"detail: Devices flash size does not match HEX file: the device has 4096 bytes, the "
          "HEX file 4097"},
         false,
         "Programming Terminated"},
        {"an erase that fails",
         "4K",
         "QM7C04",
         eraseError,
         0,
         {"detail: Erase failed: error byte 0x21 (0x8003000B)"}, // the step named once
         false,
         "Programming Failed"},
        {"a verify that fails",
         "4K",
         "QM7C04",
         stuckBit,
         0,
         {"detail: Verify Failed"},
         true,
         "Programming Failed"},
    };
    for (const FailingCase& c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.preset, "QM7C Tambour family", c.part, c.faults);
        if (c.imageSize) {
            // 4097 bytes for a device of 4096: the smallest image that is too long.
            scratch.Write("long.hex", HexText(IntelHexImage::Bytes(c.imageSize, 0x5A)));
            UseImage(scratch / "long.hex");
        } else {
            UseImage(Sample(c.part));
        }
        window.Clear();
        const RequestOutcome outcome = Run(doc->PrecheckProgram(&ticket));
        std::vector<std::string> expected = c.rows;
        expected.push_back(std::string("verdict: ") + c.verdict);
        expected.push_back("FAIL");
        expected.push_back("IDLE");
        EXPECT_TRUE(InOrder(window.Story(), expected)) << ::testing::PrintToString(window.Story());
        EXPECT_EQ(c.programmed, window.HasRow("Programming starting"));
        // Only the erase case sets an error byte.
        if (c.faults.errorByte) {
            EXPECT_TRUE(window.HasRowStartingWith("Erase failed: "))
                << ::testing::PrintToString(window.Rows());
        }
        EXPECT_EQ(CWyvelinDoc::kFail, outcome.passFail);
        // The next Start replaces the simulation, so the document goes first. The window is
        // cleared after that, which also drops anything reported while closing.
        doc.reset();
        window.Clear();
    }
}

// One chip is run twice with different devices chosen. Its silicon ID does not settle the flash
// size, so the chosen device decides between a full Program and a termination.
TEST_F(EndToEnd, ThePodThatHidesItsFlashSizeProgramsAsTheActiveQm7a42)
{
    const auto& presets = zelmsim::ChipPresets();
    // The preset is looked up by the ID it reads as, so the test does not depend on the preset's
    // name.
    const auto ambiguous =
        std::find_if(presets.begin(), presets.end(), [](const zelmsim::ChipPreset& chip) {
            return SiliconIdOf(chip) == "00 08 14 00";
        });
    ASSERT_NE(presets.end(), ambiguous) << "a simulated chip reads 00 08 14 00";
    for (const char* part : {"QM7A42", "QM7A104"}) {
        SCOPED_TRACE(part);
        Start(ambiguous->name, "QM7A Gilder family", part);
        UseImage(Sample(part));
        window.Clear();
        const RequestOutcome outcome = Run(doc->PrecheckProgram(&ticket));
        if (std::string(part) == "QM7A42") {
            EXPECT_TRUE(InOrder(
                window.Story(),
                {"detail: Silicon: 08, Family/Die: 00, Major Rev: D",
                 "detail: QM7A41/42xxx Pod found, setting FLASH size to active Device setting",
                 "detail: Expect Verify to fail if Device size less than 16384 bytes",
                 "detail: Erase succeeded", "detail: Verify succeeded",
                 "verdict: Programming Succeeded", "PASS"}))
                << ::testing::PrintToString(window.Story());
            EXPECT_EQ(CWyvelinDoc::kPass, outcome.passFail) << outcome.statusText;
        } else {
            EXPECT_TRUE(
                InOrder(window.Story(), {"detail: Target Device does not match chosen Device",
                                         "verdict: Programming Terminated", "FAIL"}))
                << ::testing::PrintToString(window.Story());
            // The mismatch must be noticed before the erase, while the chip's content is still
            // untouched.
            EXPECT_FALSE(window.HasRow("Erase succeeded"));
            EXPECT_EQ(CWyvelinDoc::kFail, outcome.passFail);
        }
        doc.reset();
        window.Clear();
    }
}

TEST_F(EndToEnd, InPowerCycleModeTheTargetEndsUnpowered)
{
    zelmsim::ChipFaults faults;
    faults.needsPodPower = true; // powered only by the pod's supply
    // The chip gets no power unless the pod supplies it, so a pass already shows that the pod
    // switched the supply on during the run.
    Start("4K", "QM7C Tambour family", "QM7C04", faults, CWyvelinDoc::kModePowerCycle);
    UseImage(Sample("QM7C04"));
    const RequestOutcome outcome = Run(doc->PrecheckProgram(&ticket));
    EXPECT_EQ(CWyvelinDoc::kPass, outcome.passFail) << outcome.statusText;
    const auto chip = Chip();
    ASSERT_TRUE(chip.has_value());
    // The state is read after the run: the pod must have switched the supply off again and let go
    // of the chip.
    EXPECT_FALSE(chip->powered);
    EXPECT_FALSE(chip->acquired);
}

TEST_F(EndToEnd, AChipThatNeverAnswersLeavesTheChecksumAtMinusOne)
{
    zelmsim::ChipFaults faults;
    faults.absent = true; // twenty acquire attempts, over six seconds
    // Start still succeeds, since connecting concerns the pod and not the chip. No HEX file is
    // loaded; the request fails earlier, at the acquire.
    Start("4K", "QM7C Tambour family", "QM7C04", faults);
    const RequestOutcome outcome = Run(doc->RequestChecksum(&ticket));
    EXPECT_EQ(CWyvelinDoc::kFail, outcome.passFail);
    // -1 lies outside the 16-bit sums from 0 to 0xFFFF, so it cannot be taken for a checksum that
    // was read.
    EXPECT_EQ(-1, outcome.checksum);
    EXPECT_TRUE(window.HasRow("Checksum Failed"));
}

// Causes that the pod link and the chip know reach the rows and the status
// text (which automation's GetLastError answers), not "not open" alone.
TEST_F(EndToEnd, APortThatDoesNotOpenAndAChipWithoutKeysNameTheirCause)
{
    // One reason for a port not to open: the simulation and key to set up, and the text that must
    // name the cause.
    struct ConnectCase {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*knobs)(portkit::SimulationSettings&);
        // False runs the case without a simulated pod.
        bool pods;
        bool bitstreamKey;
        const char* cause;
    };
    const auto none = [](portkit::SimulationSettings&) {};
    const ConnectCase cases[] = {
        {"no bitstream key", none, true, false,
         "no FPGA bitstream key: the installation setting FPGA_BITSTREAM_KEY"},
        {"an FPGA that never finishes", [](auto& s) { s.pod.doneNeverRises = true; }, true, true,
         "the pod's FPGA is not configured"},
        {"a pod that fails the link test", [](auto& s) { s.pod.linkTestReads22 = true; }, true,
         true, "the pod failed the link test"},
        {"no pod at all", none, false, true, "no pod answers"},
    };
    for (const ConnectCase& c : cases) {
        SCOPED_TRACE(c.name);
        portkit::SimulationSettings settings;
        settings.chip.preset = "4K";
        c.knobs(settings);
        // An empty optional makes a scope in which no key is set.
        key.emplace(c.bitstreamKey ? std::optional<std::string>(zelmsim::kTestBitstreamKey)
                                   : std::nullopt);
        simulation.emplace(c.pods ? std::optional(settings) : std::nullopt);
        // Start cannot be used here, as it asserts that the connection succeeds.
        doc = CWyvelinDoc::Create(DocumentSetup{FakeReportSink(), "Wyvelin.exe", false});
        doc->MainWindow().Set(window.ResultsWindow());
        doc->SetView(&window);
        doc->ResumeWorker();
        // The request is accepted even though the port will not open; the failure comes with the
        // ticket's outcome.
        ASSERT_EQ(S_OK, doc->SelectPort("LPT1", &ticket));
        ASSERT_TRUE(window.Wait(ticket, kOperationMs));
        EXPECT_FALSE(doc->IsConnected());
        const std::string status = ticket.Outcome().statusText;
        EXPECT_NE(std::string::npos, status.find(std::string("can't open port LPT1: ") + c.cause))
            << status;
        EXPECT_NE(std::string::npos, status.find("(0xC0045A01)")) << status;
        // The row and the status text must be the same, so that the window and a caller asking for
        // the last error get one explanation.
        EXPECT_TRUE(window.HasRow(status)) << ::testing::PrintToString(window.Rows());
        doc.reset();
        window.Clear();
    }

    SCOPED_TRACE("no supervisory keys");
    // Takes the place of the fixture's keys until the test body ends. Start sets the bitstream key
    // again, so the port opens and the first thing to fail is the calibration.
    simtest::SupervisoryKeyScope noKeys{std::nullopt};
    Start("4K", "QM7C Tambour family", "QM7C04");
    UseImage(Sample("QM7C04"));
    window.Clear();
    const RequestOutcome outcome = Run(doc->PrecheckProgram(&ticket));
    EXPECT_EQ(CWyvelinDoc::kFail, outcome.passFail);
    const std::string cause = std::string("Calibrate failed: ") +
                              SupervisoryKeySetting::kMissingText + " (0x8007064A)";
    EXPECT_EQ(cause, outcome.statusText);
    EXPECT_TRUE(window.HasRow(cause)) << ::testing::PrintToString(window.Rows());
}

} // namespace

// A client runs a Program on the ProgramDevice the document hands out (the
// chip at ten times its time); the document's own requests meanwhile are
// refused: the refusal names the busy link and the Program that runs there,
// it is no verdict on the chip, and it leaves the ProgramDevice's text to
// the client's Program, which passes.
TEST_F(EndToEnd, RequestsDuringAClientsProgramOnTheHandedOutDeviceAreRefusedWithoutAVerdict)
{
    zelmsim::ChipFaults slow;
    // Slowed down so that the client's Program is still running when the last of the four requests
    // has been answered.
    slow.realTimePercent = 1000;
    Start("4K", "QM7C Tambour family", "QM7C04", slow);
    UseImage(Sample("QM7C04"));
    IProgramDevice* device = doc->GetDeviceProxy().Interface();
    IProgrammer* programmer = doc->GetProgrammerProxy().Interface();
    ASSERT_NE(nullptr, device);
    ASSERT_NE(nullptr, programmer);
    // One reference each for the client thread, which releases them when it ends, whatever becomes
    // of the document's proxies.
    device->AddRef();
    programmer->AddRef();
    // E_PENDING means that the client is still at work; any other value is its final result.
    std::atomic<HRESULT> programmed{E_PENDING};
    std::string clientText;
    // The client's own sequence on the objects: acquire, calibrate, Program.
    std::thread client([&] {
        ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        HRESULT result = programmer->SetChipType(winsupport::Bstr("TAMBOUR").Get());
        if (SUCCEEDED(result)) {
            result = programmer->AcquireChip();
        }
        if (SUCCEEDED(result)) {
            result = device->Calibrate();
        }
        if (SUCCEEDED(result)) {
            result = device->Program();
        }
        // Runs after a failed step as well, so the chip is let go in every case.
        programmer->ReleaseChip();
        BSTR text = nullptr;
        device->GetLastError(&text);
        clientText = winsupport::Bstr::Adopt(text).ToString();
        // Stored after the text, so a result other than E_PENDING means that the client has
        // finished with both.
        programmed = result;
        device->Release();
        programmer->Release();
        ::CoUninitialize();
    });
    // The client's Program writes the chip's blocks (function 0x02): it holds the link.
    const std::string log = scratch / "pods.log";
    // Also stops waiting when the client ends early, so a failed acquire does not cost the full
    // two minutes. The check of clientStillRuns then reports it.
    const bool writing = WaitUntil(
        [&] {
            return programmed.load() != E_PENDING ||
                   !portkit::ReadLogFile(log, "call started function 0x02").empty();
        },
        kOperationMs);
    struct Request {
        const char* title;
        std::function<HRESULT(RequestTicket*)> submit;
        // The first three requests need the pod link. Opening a HEX file does not, so there it is
        // the ProgramDevice that is busy.
        const char* refuser; // what the refusal names as busy
    };
    const std::vector<Request> requests = {
        {"Verify", [&](RequestTicket* t) { return doc->PrecheckVerify(t); }, "pod link"},
        {"Program", [&](RequestTicket* t) { return doc->PrecheckProgram(t); }, "pod link"},
        {"Checksum", [&](RequestTicket* t) { return doc->RequestChecksum(t); }, "pod link"},
        {"Open HEX file",
         [&](RequestTicket* t) { return doc->SetActiveHexFile(Sample("QM7C04"), t); },
         "ProgramDevice is busy"},
    };
    std::vector<RequestOutcome> outcomes;
    window.Clear();
    for (const Request& request : requests) {
        // Each request is accepted and waited for; the refusal arrives in its outcome, not as the
        // result of the call.
        outcomes.push_back(Run(request.submit(&ticket)));
    }
    const auto story = window.Story();
    // Sampled after the last request and before the join, which proves that the client was running
    // during all of them.
    const bool clientStillRuns = programmed.load() == E_PENDING;
    // Joined before any ASSERT can leave the test, because destroying a thread that is still
    // joinable ends the process.
    client.join();
    ASSERT_TRUE(writing) << "the client's Program never wrote the chip: 0x" << std::hex
                         << programmed.load() << " " << clientText;
    ASSERT_TRUE(clientStillRuns) << "the client's Program ended before the document's requests";
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(requests[i].title);
        const RequestOutcome& outcome = outcomes[i];
        EXPECT_EQ(CWyvelinDoc::kNoVerdict, outcome.passFail);
        EXPECT_EQ(static_cast<HRESULT>(0x80030030), outcome.lastResult);
        const std::string refused = std::string(requests[i].title) + " refused: ";
        EXPECT_EQ(0u, outcome.statusText.find(refused)) << outcome.statusText;
        EXPECT_NE(std::string::npos, outcome.statusText.find(requests[i].refuser))
            << outcome.statusText;
        EXPECT_NE(std::string::npos, outcome.statusText.find("Program is running"))
            << outcome.statusText;
        // For Verify this is "verdict: Verify Refused".
        EXPECT_NE(story.end(), std::find(story.begin(), story.end(),
                                         std::string("verdict: ") + requests[i].title + " Refused"))
            << ::testing::PrintToString(story);
    }
    EXPECT_EQ(story.end(), std::find(story.begin(), story.end(), "FAIL"))
        << "a refusal is no Fail verdict: " << ::testing::PrintToString(story);
    for (const std::string& line : story) {
        EXPECT_EQ(std::string::npos, line.find("Failed")) << line;
        EXPECT_EQ(std::string::npos, line.find("Terminated")) << line;
    }
    EXPECT_EQ(S_OK, programmed.load()) << clientText;
    // The client's text must not hold a refusal left behind by the document's attempts.
    EXPECT_EQ(std::string::npos, clientText.find("Acquire")) << clientText;
    EXPECT_EQ(std::string::npos, clientText.find("busy")) << clientText;
}
