// The Program sequence, Verify, Checksum and Read against the fakes: the rows
// and messages in order, every terminated and failed path, the power-cycle
// mode, the silicon-id message and the read-back dump.
#include "DocumentTestSupport.h"

#include <functional>
#include <optional>
#include <utility>
#include <cstdlib>

namespace {

// Opening connects and loads the image before the log is cleared, so the expected list holds the
// rows and messages of the Program request alone. The whole story is compared for equality, not as
// a subsequence: an extra row, a repeated message or a swapped step fails here, while the
// failing-path table further down checks the order of chosen rows.
TEST_F(DocumentTest, AProgramThatPassesTellsItsStoryInOrder)
{
    OpenReady();
    window.Clear();
    const RequestOutcome outcome = Run(doc->PrecheckProgram(&ticket));
    const std::vector<std::string> expected = {
        "CLEAR", // accepted
        "BUSY",
        "CLEAR",
        "detail: Silicon: 01, Family/Die: 00, Major Rev: B",
        "detail: Erase succeeded",
        "detail: Programming starting",
        "detail: Programming succeeded",
        "detail: Verify starting",
        "detail: Verify succeeded",
        "detail: Doing Protect",
        "detail: Doing Checksum",
        "verdict: Programming Succeeded",
        "PASS",
        "IDLE",
    };
    EXPECT_EQ(expected, window.Story());
    EXPECT_EQ(CWyvelinDoc::kPass, outcome.passFail);
    EXPECT_EQ(S_OK, outcome.lastResult);
    EXPECT_EQ(CWyvelinDoc::kPass, doc->GetPassFail());
    // The count covers the test from its opening, so 1 means that the load during opening was the
    // last one: Program compares the file with what it loaded and hands nothing over again when
    // they agree.
    EXPECT_EQ(1, Fake().Count("Device.SetHexFile"))
        << "when the file was chosen; the Program found it unchanged";
    EXPECT_EQ(ImageSummary(HexText(Pattern(4096))), LastHanded(Fake()));
    // The argument is a number of 64-byte blocks, not of bytes: a 4096-byte image gives "64".
    EXPECT_EQ((std::vector<std::string>{"64"}), Fake().ArgumentsOf("Device.Checksum"))
        << "4096 / 64 blocks";
    EXPECT_EQ(1, Fake().Count("Programmer.ReleaseChip"));
    EXPECT_EQ(1, Fake().Count("Programmer.PowerOff")) << "only the connection's, in Reset mode";
}

// One row of the table of ways a Program can end in FAIL. The loop below runs arrange on a fresh
// fixture, reconnects, loads the image, programs once, and compares the window's story, the
// outcome and the fake's call counts with the other fields.
struct FailingPath {
    const char* name;
    std::function<void(DocumentTest&, FakeLoftmereState&)> arrange;
    // The rows are matched in order with gaps allowed, so a path lists what matters to it. The
    // failing program step, for instance, leaves out the row of the erase that succeeded before
    // it.
    std::vector<std::string> rows; // in this order
    // True when Device.Erase was called, whether or not it succeeded: the paths in which the erase
    // itself fails have true here.
    bool erased;
    // True when Device.Program was called, even if that call is the one that fails. After a failed
    // erase it has to be false.
    bool programmed;
    // The verdict depends on how far the sequence came: "Programming Terminated" goes with the
    // paths that stop before the erase, "Programming Failed" with those in which the erase was
    // called.
    const char* verdict;
    const char* reason; // what GetLastError answers afterwards: the step that failed
};

TEST_F(DocumentTest, EveryTerminatedOrFailedPathShowsItsRowsAndEndsInFail)
{
    const std::vector<FailingPath> paths = {
        {"a silicon id that is in no device list",
         [](DocumentTest&, FakeLoftmereState& s) { s.siliconId = "00 07 01 33"; },
         {"detail: Target Device does not match chosen Device",
          "detail: Check Device Family/Device setting or Programming Mode"},
         false,
         false,
         "Programming Terminated",
         "Target Device does not match chosen Device"},
        {"an image one byte longer than the device",
         [](DocumentTest& t, FakeLoftmereState&) {
             // The fixture's own path is pointed at the longer image, because the loop loads
             // image4K after arrange has run. Pattern(4097) is one byte over the 4096 of the
             // device, which is enough for Program to stop before the erase.
             t.image4K = t.WriteImage("long.hex", Pattern(4097));
         },
         {"detail: Silicon: 01, Family/Die: 00, Major Rev: B",
          "detail: Devices flash size does not match HEX file: the device has 4096 bytes, the "
          "HEX file 4097"},
         false,
         false,
         "Programming Terminated",
         "Devices flash size does not match HEX file: the device has 4096 bytes, the HEX file "
         "4097"},
        {"the ambiguous pod with a device that is not one of its parts",
         [](DocumentTest& t, FakeLoftmereState& s) {
             // The same id programs without complaint when QM7A42 is chosen, as a later test
             // shows. What makes this path fail is the choice of QM7A400, which cannot settle the
             // flash size.
             s.siliconId = "00 08 14 00";
             t.ChooseDevice("Gilder family", "QM7A400");
         },
         {"detail: Silicon: 08, Family/Die: 00, Major Rev: D",
          "detail: QM7A41/42xxx Pod found, set Device/Family to one of these devices to resolve "
          "FLASH size "
          "ambiquity"},
         false,
         false,
         "Programming Terminated",
         "QM7A41/42xxx Pod found, set Device/Family to one of these devices to resolve FLASH size "
         "ambiquity"},
        {"an erase that fails",
         [](DocumentTest&, FakeLoftmereState& s) {
             // The device's text does not name the step, so the document puts "Erase failed: " in
             // front of it. The next path has a text that begins with those words and has to come
             // through without a second prefix.
             s.erase = E_FAIL;
             s.deviceLastError = "erase error 0x21";
         },
         {"detail: Erase failed: erase error 0x21"},
         true,
         false,
         "Programming Failed",
         "Erase failed: erase error 0x21"},
        {"an erase that fails, the ProgramDevice's text naming the step itself",
         [](DocumentTest&, FakeLoftmereState& s) {
             // The text already begins with "Erase failed:" and carries its code, so the row and
             // the status text are the device's words unchanged. A prefix added regardless would
             // give "Erase failed: Erase failed: ...".
             s.erase = static_cast<HRESULT>(0x8003000B);
             s.deviceLastError = "Erase failed: the chip did not answer (0x8003000B)";
         },
         {"detail: Erase failed: the chip did not answer (0x8003000B)"},
         true,
         false,
         "Programming Failed",
         "Erase failed: the chip did not answer (0x8003000B)"},
        {"a protect that fails, the ProgramDevice's text naming the step itself",
         [](DocumentTest&, FakeLoftmereState& s) {
             // A failing protect shows two rows after "Doing Protect": the fixed "Protect Failed"
             // and then the reason. The chip has been erased and programmed by then, so both flags
             // are true although the verdict is a failure.
             s.protect = static_cast<HRESULT>(0x8003000C);
             s.deviceLastError = "Protect failed: bank 0: error byte 0x05 (0x8003000C)";
         },
         {"detail: Doing Protect", "detail: Protect Failed",
          "detail: Protect failed: bank 0: error byte 0x05 (0x8003000C)"},
         true,
         true,
         "Programming Failed",
         "Protect failed: bank 0: error byte 0x05 (0x8003000C)"},
        {"a program step that fails",
         [](DocumentTest&, FakeLoftmereState& s) {
             // With a text from the device the reason is "Programming failed: block 3". The next
             // path sets the same E_FAIL and no text, and there the code stands in for the reason:
             // "Programming failed (0x80004005)".
             s.program = E_FAIL;
             s.deviceLastError = "block 3";
         },
         {"detail: Programming starting", "detail: Programming failed: block 3"},
         true,
         true,
         "Programming Failed",
         "Programming failed: block 3"},
        {"a program step that fails without a reason of its own (a silent pod)",
         [](DocumentTest&, FakeLoftmereState& s) { s.program = E_FAIL; },
         {"detail: Programming starting", "detail: Programming failed (0x80004005)"},
         true,
         true,
         "Programming Failed",
         "Programming failed (0x80004005)"},
        {"a verify that fails with the ProgramDevice's reason",
         [](DocumentTest&, FakeLoftmereState& s) {
             // This text begins with "Verify:" and not with "Verify failed", so it does not count
             // as naming the failed step. The prefix is added, and the word appears twice in
             // "Verify failed: Verify: block 7 of bank 1 differs".
             s.verify = static_cast<HRESULT>(0x80030005);
             s.deviceLastError = "Verify: block 7 of bank 1 differs";
         },
         {"detail: Verify starting", "detail: Verify Failed",
          "detail: Verify failed: Verify: block 7 of bank 1 differs"},
         true,
         true,
         "Programming Failed",
         "Verify failed: Verify: block 7 of bank 1 differs"},
        {"a verify that fails",
         [](DocumentTest&, FakeLoftmereState& s) { s.verify = E_FAIL; },
         {"detail: Verify starting", "detail: Verify Failed", "detail: Verify failed (0x80004005)"},
         true,
         true,
         "Programming Failed",
         "Verify failed (0x80004005)"},
        {"a protect that fails",
         [](DocumentTest&, FakeLoftmereState& s) { s.protect = E_FAIL; },
         {"detail: Doing Protect", "detail: Protect Failed", "detail: Protect failed (0x80004005)"},
         true,
         true,
         "Programming Failed",
         "Protect failed (0x80004005)"},
        {"a checksum that fails",
         [](DocumentTest&, FakeLoftmereState& s) { s.checksum = E_FAIL; },
         {"detail: Doing Checksum", "detail: Checksum Failed",
          "detail: Checksum failed (0x80004005)"},
         true,
         true,
         "Programming Failed",
         "Checksum failed (0x80004005)"},
        {"an acquire that fails, with the Programmer's reason",
         [](DocumentTest&, FakeLoftmereState& s) {
             // The reason for a failed acquire comes from the Programmer object, hence
             // programmerLastError and not deviceLastError. Its text holds a code of its own, and
             // the E_FAIL that the call returned is not appended.
             s.acquire = E_FAIL;
             s.programmerLastError = "The pod did not answer a read; the link is closed. (0xC0045A02)";
         },
         {"detail: Can't Acquire Device: The pod did not answer a read; the link is closed. "
          "(0xC0045A02)"},
         false,
         false,
         "Programming Terminated",
         "Can't Acquire Device: The pod did not answer a read; the link is closed. (0xC0045A02)"},
        {"an acquire that fails without a reason",
         [](DocumentTest&, FakeLoftmereState& s) { s.acquire = E_FAIL; },
         {"detail: Can't Acquire Device (0x80004005)"},
         false,
         false,
         "Programming Terminated",
         "Can't Acquire Device (0x80004005)"},
        {"a calibrate that fails without a reason of its own",
         [](DocumentTest&, FakeLoftmereState& s) {
             // No error text is set, so the reason is built from the step and the returned HRESULT
             // in eight hex digits.
             s.calibrate = static_cast<HRESULT>(0x8007064A);
         },
         {"detail: Can't Calibrate Device (0x8007064A)"},
         false,
         false,
         "Programming Terminated",
         "Can't Calibrate Device (0x8007064A)"},
        {"a PALLET device on a programmer without that family",
         [](DocumentTest& t, FakeLoftmereState& s) {
             // These values have no effect on the connection made by OpenReady; the loop selects
             // the port again after arrange so that the document sees them. The device is refused
             // before the erase.
             s.capabilities = {3, 0, 0, 1};
             t.ChooseDevice("Pallet family", "QM7P14");
         },
         {"detail: Error: This Device is not supported by this programmer/port"},
         false,
         false,
         "Programming Terminated",
         "Error: This Device is not supported by this programmer/port"},
        {"a silicon id that cannot be read",
         [](DocumentTest&, FakeLoftmereState& s) { s.readSiliconId = E_FAIL; },
         {"verdict: Error: Can't read device silicon id"},
         false,
         false,
         "Programming Terminated",
         "Can't read device silicon id"},
    };
    // The rounds share one fixture, so each starts by opening a new document and ends by clearing
    // what its arrange may have changed.
    for (const FailingPath& path : paths) {
        SCOPED_TRACE(path.name);
        OpenReady();
        // The capabilities take effect at the next connection.
        Fake().Set([&](FakeLoftmereState& s) { path.arrange(*this, s); });
        // Selecting the port again makes a new connection with the arranged state. The image is
        // then loaded again, because arrange may have pointed image4K at another file or chosen
        // another device.
        Expect(doc->SelectPort("LPT1", &ticket));
        ASSERT_TRUE(window.Wait(ticket));
        Expect(doc->SetActiveHexFile(image4K, &ticket));
        ASSERT_TRUE(window.Wait(ticket));
        // Erases are counted from here, after the reconnection and the load, so that the flag
        // speaks of the Program request alone.
        const int erasesBefore = Fake().Count("Device.Erase");
        window.Clear();

        const RequestOutcome outcome = Run(doc->PrecheckProgram(&ticket));
        std::vector<std::string> expected = path.rows;
        expected.push_back(std::string("verdict: ") + path.verdict);
        expected.push_back("FAIL");
        expected.push_back("IDLE");
        const auto story = window.Story();
        // PASS, and an IDLE that comes too early, would slip through an in-order match that allows
        // gaps, so the two counts that follow rule them out.
        EXPECT_TRUE(InOrder(story, expected)) << ::testing::PrintToString(story);
        EXPECT_EQ(0, std::count(story.begin(), story.end(), "PASS"));
        EXPECT_EQ(1, std::count(story.begin(), story.end(), "IDLE")) << "idle only at the end";
        EXPECT_EQ(CWyvelinDoc::kFail, outcome.passFail);
        EXPECT_EQ(CWyvelinDoc::kFail, doc->GetPassFail());
        // The reason has to be the same in the outcome handed to the requester and in the
        // document's status text read afterwards.
        EXPECT_EQ(path.reason, outcome.statusText);
        EXPECT_EQ(path.reason, doc->GetStatusText());
        EXPECT_EQ(path.erased, Fake().Count("Device.Erase") > erasesBefore);
        EXPECT_EQ(path.programmed, Fake().Count("Device.Program") > 0)
            << "no programming after a failed erase";
        // The chip is released once on the early exits too, even when the acquire itself failed.
        EXPECT_EQ(1, Fake().Count("Programmer.ReleaseChip"));
        // The fake's call counts go back to zero here: the checks for one ReleaseChip and for no
        // Device.Program would otherwise see the calls of earlier rounds. image4K is written again
        // because the overlong-image path left it naming long.hex.
        doc.reset();
        Fake().Reset();
        image4K = WriteImage("image4k.hex", Pattern(4096));
        window.Clear();
    }
}

// The id is the one that stops a Program when QM7A400 is chosen. With QM7A42 active the document
// takes that device's 16384 bytes as the flash size, tells the user so, and goes on to the erase.
TEST_F(DocumentTest, TheAmbiguousPodProgramsWithTheActiveQm7a42sFlashSize)
{
    OpenReady();
    ChooseDevice("Gilder family", "QM7A42");
    const std::string image = WriteImage("image16k.hex", Pattern(16384));
    Expect(doc->SetActiveHexFile(image, &ticket));
    ASSERT_TRUE(window.Wait(ticket));
    // The id is changed after the image is loaded, so the load runs with the fake's usual id and
    // the Program is the request that meets the ambiguous pod.
    Fake().Set([](FakeLoftmereState& s) { s.siliconId = "00 08 14 00"; });
    window.Clear();
    const RequestOutcome outcome = Run(doc->PrecheckProgram(&ticket));
    EXPECT_TRUE(
        InOrder(window.Story(),
                {"detail: Silicon: 08, Family/Die: 00, Major Rev: D",
                 "detail: QM7A41/42xxx Pod found, setting FLASH size to active Device setting",
                 "detail: Expect Verify to fail if Device size less than 16384 bytes",
                 "detail: Erase succeeded", "verdict: Programming Succeeded", "PASS"}))
        << ::testing::PrintToString(window.Story());
    EXPECT_EQ(CWyvelinDoc::kPass, outcome.passFail);
    EXPECT_EQ((std::vector<std::string>{"256"}), Fake().ArgumentsOf("Device.Checksum"))
        << "16384 / 64";
}

// A larger device listed first with the chip's silicon id: the device the
// user chose lists the id too, so its flash size is the chip's, for Program
// and Checksum alike.
TEST_F(DocumentTest, TheChosenDeviceSizesAChipWhoseIdALargerDeviceListsFirst)
{
    // Both devices list 00_01_12_00, and the larger one comes first. A lookup that took the first
    // match would size the chip at 8192 bytes: the 4096-byte image would be refused, and a
    // checksum would cover 128 blocks where 64 are expected. The list is written before the
    // document is opened.
    install.Write("Devices\\gilder.dat", "1,QM7A,Gilder family,0\n"
                                         "2,QM7A108,QM7A108,DIP28,8192,7,00_01_12_00\n"
                                         "2,QM7A104,QM7A104,DIP28,4096,7,00_01_12_00\n");
    OpenReady();
    window.Clear();
    const RequestOutcome outcome = Run(doc->PrecheckProgram(&ticket));
    EXPECT_EQ(CWyvelinDoc::kPass, outcome.passFail) << ::testing::PrintToString(window.Story());
    EXPECT_TRUE(window.HasRow("Programming Succeeded"));
    // The fake now answers the sum of the same pattern as the loaded image, so chip and HEX file
    // agree for the Checksum request.
    Fake().Set([](FakeLoftmereState& s) { s.checksumValue = Sum16(Pattern(4096)); });
    window.Clear();
    Run(doc->RequestChecksum(&ticket));
    EXPECT_TRUE(window.HasRow("Attempt Checksum for 4096 bytes"))
        << ::testing::PrintToString(window.Story());
    EXPECT_EQ((std::vector<std::string>{"64", "64"}), Fake().ArgumentsOf("Device.Checksum"))
        << "4096 / 64 blocks, the Program's and the Checksum's";
}

// Power-cycle mode adds a power-off to the end of a Program: the target loses power before the
// pass indicator is set, and again after the chip is released. The order is read from the fake's
// call log, since the window's messages do not show it.
TEST_F(DocumentTest, InPowerCycleModeTheTargetIsPoweredOffBeforeTheVerdictAndAfterRelease)
{
    OpenReady(CWyvelinDoc::kModePowerCycle);
    // Remembers the length of the log after opening, so that calls made while connecting are left
    // out of the compared order.
    const size_t from = Fake().Calls().size();
    Run(doc->PrecheckProgram(&ticket));
    std::vector<std::string> calls;
    const auto all = Fake().Calls();
    for (size_t i = from; i < all.size(); ++i) {
        // Keeps the three calls whose order matters and drops the rest, so the expectation does
        // not depend on the programming steps between them.
        const auto& name = all[i].name;
        if (name == "Programmer.PowerOff" || name == "Programmer.SetPassIndicator" ||
            name == "Programmer.ReleaseChip") {
            calls.push_back(name);
        }
    }
    EXPECT_EQ((std::vector<std::string>{"Programmer.PowerOff", "Programmer.SetPassIndicator",
                                        "Programmer.ReleaseChip", "Programmer.PowerOff"}),
              calls);
    // Three operations with two settings apiece make the six. The arguments are taken from the
    // whole log and not from the saved position, so opening the document must not set the acquire
    // mode either.
    EXPECT_EQ((std::vector<std::string>(6, "Power")),
              Fake().ArgumentsOf("Programmer.SetAcquireMode"))
        << "Program, its Verify and its Checksum each set the mode, and again as they set the chip "
           "type";
}

// The second token is shown as the silicon and the fourth as the family or die: "00 01 21 11"
// gives 01 and 11. The major revision is a letter counted from '@', so D is four past it, and an
// id without tokens leaves the '@' itself.
TEST_F(DocumentTest, TheSiliconIdMessageReadsItsTokens)
{
    struct Case {
        const char* id;
        const char* message;
    };
    const Case cases[] = {
        {"00 08 14 00", "Silicon: 08, Family/Die: 00, Major Rev: D"},
        {"01 01 12 00", "Silicon: 01, Family/Die: 00, Major Rev: B"},
        {"00 01 21 11", "Silicon: 01, Family/Die: 11, Major Rev: B"},
        {"", "Silicon: , Family/Die: , Major Rev: @"}, // the trailing comma's empty id: no tokens
    };
    // The device file writes its ids with underscores while the chip's come with spaces, and the
    // lookup has to match the two. The ids of the table are listed here because CheckSiliconId is
    // expected to return S_OK for them, the empty one included.
    install.Write(
        "Devices\\tambour.dat",
        "1,QM7C,Tambour family,2\n2,Odd,Odd,X,4096,3,00_08_14_00,01_01_12_00,00_01_21_11,\n");
    Open();
    ChooseDevice("Tambour family", "Odd");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Fake().Set([&](FakeLoftmereState& s) { s.siliconId = c.id; });
        window.Clear();
        // CheckSiliconId is run through RunOnWorker and not called from the test's own thread, as
        // it is part of the work that talks to the chip.
        EXPECT_EQ(S_OK, doc->RunOnWorker([this] { return doc->CheckSiliconId(); }, 5000));
        // The condition is true from the start, so this waits for nothing: it gives the window its
        // turn to take the rows the worker sent before they are compared.
        window.PumpUntil([] { return true; });
        EXPECT_EQ((std::vector<std::string>{c.message}), window.Rows());
        EXPECT_EQ(c.id, doc->GetSiliconIdRead());
    }
}

// The stages run on one document and one fake, and settings carry over from stage to stage. A
// stage therefore undoes what an earlier one set where it needs the normal answer back, and a
// result left over from the stage before would show as a wrong checksum.
TEST_F(DocumentTest, ChecksumPassesWithTheImageSumAndKeepsMinusOneWhenTheChipNeverAnswers)
{
    OpenReady();
    const std::uint16_t sum = Sum16(Pattern(4096));
    Fake().Set([&](FakeLoftmereState& s) { s.checksumValue = sum; });
    RequestOutcome outcome = Run(doc->RequestChecksum(&ticket));
    char expected[64];
    // %04X keeps the leading zeros, so a sum of 165 would read 0x00A5. The same text is expected
    // both as a row and as the outcome's reason.
    std::snprintf(expected, sizeof(expected), "Checksum 0x%04X matches HEX file", sum);
    EXPECT_TRUE(InOrder(window.Story(),
                        {"detail: Attempt Checksum for 4096 bytes",
                         std::string("detail: ") + expected, "verdict: Checksum Succeeded"}));
    EXPECT_EQ(sum, outcome.checksum);
    EXPECT_EQ(sum, doc->GetChecksum());
    EXPECT_EQ(CWyvelinDoc::kPass, outcome.passFail);
    EXPECT_EQ(expected, outcome.statusText) << "a script tells a match by its reason";

    // A mismatch answers the chip's sum too; its reason tells it from a match.
    const std::string mismatch = "Mismatch with HEX file at 0x1111 and Device at 0x2222";
    // The device reports a mismatch as a failed call that still writes its value. The document has
    // to keep 0x2222 although the HRESULT is a failure, and to pass on the device's text without a
    // prefix.
    Fake().Set([&](FakeLoftmereState& s) {
        s.checksum = E_FAIL;
        s.checksumValue = 0x2222;
        s.deviceLastError = mismatch;
    });
    outcome = Run(doc->RequestChecksum(&ticket));
    EXPECT_EQ(0x2222, outcome.checksum);
    EXPECT_EQ(CWyvelinDoc::kFail, outcome.passFail);
    EXPECT_EQ(mismatch, outcome.statusText);
    Fake().Set([](FakeLoftmereState& s) {
        s.checksum = S_OK;
        s.deviceLastError.clear();
    });

    // The previous request left 0x2222 in the document. A chip that cannot be acquired gives no
    // sum, so the old value must not survive.
    Fake().Set([](FakeLoftmereState& s) { s.acquire = E_FAIL; });
    outcome = Run(doc->RequestChecksum(&ticket));
    // A 16-bit sum lies between 0 and 65535, so -1 cannot be mistaken for one.
    EXPECT_EQ(-1, outcome.checksum);
    EXPECT_EQ(-1, doc->GetChecksum());
    EXPECT_EQ(CWyvelinDoc::kFail, outcome.passFail);
    EXPECT_TRUE(window.HasRow("Checksum Failed"));

    // A checksum call that fails without writing its value leaves -1 too.
    Fake().Set([](FakeLoftmereState& s) {
        // The acquire works again, so this request gets as far as the checksum call. With
        // checksumWrites off the fake fails without storing a value, unlike the mismatch above.
        s.acquire = S_OK;
        s.checksum = E_FAIL;
        s.checksumWrites = false;
    });
    outcome = Run(doc->RequestChecksum(&ticket));
    EXPECT_EQ(-1, outcome.checksum);

    // A silicon id that no device has: the lookup's own message.
    Fake().Set([](FakeLoftmereState& s) { s.siliconId = "00 07 01 33"; });
    window.Clear();
    // The failing checksum is still set from the stage before. The reason is nevertheless that of
    // the lookup, so the id has to be judged before the chip is asked for its sum.
    outcome = Run(doc->RequestChecksum(&ticket));
    EXPECT_TRUE(window.HasRow("Device silicon ID is not in database, check Programming Mode"));
    EXPECT_EQ("Device silicon ID is not in database, check Programming Mode", outcome.statusText);
}

// The fake hands out 4096 cells and 16 protection bytes. The test follows them into the rows sent
// to the window, and from there into the dump file, which must hold the same lines.
TEST_F(DocumentTest, ReadShowsAndWritesTheDumpAndTheWorkerClosesTheFile)
{
    OpenReady();
    // A cell is wider than a byte so that it can say "not read" next to the 256 byte values.
    // Values up to 0xFF are data; 0x0100 is shown as xx.
    std::vector<std::uint16_t> cells(4096);
    for (size_t i = 0; i < cells.size(); ++i) {
        cells[i] = static_cast<std::uint16_t>(i & 0xFF);
    }
    // Cells 64 to 127 are block 1. With 16 cells to a row they fill rows 4 to 7, so the row at
    // 0040 shows xx and the one at 0080 has data again.
    for (size_t i = 64; i < 128; ++i) {
        cells[i] = 0x0100; // block 1 did not read: protected
    }
    std::vector<unsigned char> protection(16, 0xFF);
    // Two bits stand for one block, lowest bits first. 0xE4 is 11 10 01 00 in binary, so blocks 0
    // to 3 read 00, 01, 10 and 11 and show as U, F, R and W. The remaining bytes are 0xFF, which
    // is W throughout.
    protection[0] = 0xE4;
    Fake().Set([&](FakeLoftmereState& s) {
        s.cells = cells;
        s.protection = protection;
    });
    const std::string dumpPath = install / "dump.txt";
    window.Clear();
    const RequestOutcome outcome = Run(doc->RequestRead(dumpPath, &ticket));
    EXPECT_EQ(CWyvelinDoc::kPass, outcome.passFail);
    // One call reads the whole device: it starts at block 0 and takes 4096 / 64 = 64 blocks.
    EXPECT_EQ((std::vector<std::string>{"0 64"}), Fake().ArgumentsOf("Device.ReadProgram"));

    std::vector<std::string> dumpRows;
    for (const auto& c : window.captured) {
        // Dump rows are told from other reports by their append flag. Their stamp is expected to
        // be 0.
        if (c.message == UM_REPORT && c.append == 1) {
            EXPECT_EQ(1u, c.wParam);
            EXPECT_EQ(0, c.stamp);
            dumpRows.push_back(c.text);
        }
    }
    // 4096 cells at 16 to a row make 256 rows. Three rows follow before the security data, among
    // them a blank one and the heading, and then 64 blocks at 16 to a row make 4 more.
    ASSERT_EQ(256u + 3u + 4u, dumpRows.size());
    EXPECT_EQ("0000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f", dumpRows[0]);
    EXPECT_EQ("0040: xx xx xx xx xx xx xx xx xx xx xx xx xx xx xx xx", dumpRows[4]);
    EXPECT_EQ("0080: 80 81 82 83 84 85 86 87 88 89 8a 8b 8c 8d 8e 8f", dumpRows[8]);
    EXPECT_EQ(" ", dumpRows[256]);
    EXPECT_EQ("--- Flash Security Data ---", dumpRows[257]);
    EXPECT_EQ("0000: U F R W W W W W W W W W W W W W", dumpRows[259]);
    // The address of a security row is that of its first block: the fourth row starts at block 48,
    // and 48 * 64 = 3072 = 0x0C00.
    EXPECT_EQ("0c00: W W W W W W W W W W W W W W W W", dumpRows[262]);
    EXPECT_TRUE(InOrder(window.Story(), {"verdict: Read Succeeded", "PASS"}));

    // The file holds the same lines (blank rows as empty lines), and it is closed.
    std::string expectedFile;
    for (const auto& row : dumpRows) {
        // The window gets a single space for a blank row, but the file gets an empty line, so the
        // row is translated before CR LF is added.
        expectedFile += (row == " " ? "" : row) + "\r\n";
    }
    EXPECT_EQ(expectedFile, ScratchFolder::Read(dumpPath));
    // Windows refuses to delete a file that is held open without delete sharing, so a dump file
    // left open by the worker would normally show here.
    EXPECT_TRUE(::DeleteFileA(dumpPath.c_str())) << "nothing holds the file open";
}

// The path is tried when the Read is requested, not when the dump is ready. A refused request
// returns E_FAIL, leaves the ticket empty and nothing pending, and does not touch the chip.
TEST_F(DocumentTest, ADumpPathThatCannotBeWrittenRefusesTheReadWithTheReason)
{
    OpenReady();
    install.MakeFolder("a folder");
    install.Write("protected.txt", "the user's protected text\r\n");
    ASSERT_TRUE(::SetFileAttributesA((install / "protected.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    struct Case {
        std::string path;
        std::string reason; // empty: the system's own
    };
    const Case cases[] = {
        {install / "no such folder\\dump.txt", ""},
        {install / "protected.txt", "The file is read-only."},
        {install / "a folder", "It is a folder."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        RequestTicket refused;
        EXPECT_EQ(E_FAIL, doc->RequestRead(c.path, &refused));
        EXPECT_FALSE(refused);
        // A find that answers 0 means that the status text begins with this string. For the
        // missing folder the expected part ends after the colon, and the system's own words may
        // follow.
        EXPECT_EQ(0u, doc->GetStatusText().find("Can't open dump file " + c.path + ": " + c.reason))
            << doc->GetStatusText();
        EXPECT_EQ(0, Fake().Count("Programmer.AcquireChip")) << "refused before the chip is touched";
        EXPECT_EQ(0, Fake().Count("Device.ReadProgram"));
        EXPECT_FALSE(doc->IsRequestPending());
    }
    // Trying whether the path can be written must not empty or replace the file that is already
    // there.
    EXPECT_EQ("the user's protected text\r\n", ScratchFolder::Read(install / "protected.txt"));
}

// The read-only volume the test run made (ZELM_READONLY_VOLUME, a Unix
// folder seen through drive Z:), or empty when there is none.
std::string ReadOnlyVolume()
{
    // An unset or empty variable gives an empty result, which the caller turns into a skipped
    // test.
    const char* folder = std::getenv("ZELM_READONLY_VOLUME");
    if (!folder || !*folder) {
        return {};
    }
    // Under Wine drive Z: usually shows the Unix root, so "/mnt/ro" becomes "Z:\mnt\ro" once the
    // slashes are turned.
    std::string path = std::string("Z:") + folder;
    std::replace(path.begin(), path.end(), '/', '\\');
    // The test that uses this volume reads existing.txt and compares it afterwards, so a volume
    // without that file is of no use to it.
    if (::GetFileAttributesA((path + "\\existing.txt").c_str()) == INVALID_FILE_ATTRIBUTES) {
        return {};
    }
    const std::string probe = path + "\\probe.txt";
    // CREATE_NEW fails when the name is taken, so the probe cannot overwrite a file. If the
    // creation succeeds the volume does take new files, and the probe is removed before the volume
    // is turned down.
    const HANDLE file = ::CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) { // not read-only after all
        ::CloseHandle(file);
        ::DeleteFileA(probe.c_str());
        return {};
    }
    return path;
}

TEST_F(DocumentTest, AReadOntoAReadOnlyVolumeIsRefusedWithTheSystemsReason)
{
    const std::string volume = ReadOnlyVolume();
    if (volume.empty()) {
        GTEST_SKIP() << "no read-only volume here (making one needs root)";
    }
    // What the system says when the volume takes no new file.
    const HANDLE file =
        ::CreateFileA((volume + "\\probe.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_EQ(INVALID_HANDLE_VALUE, file);
    // The error code is fetched before OpenReady makes further system calls that could replace it.
    // The expected reason is thus what this system says, not a fixed text.
    const std::string cause = SystemText(::GetLastError());
    OpenReady();
    const std::string kept = ScratchFolder::Read(volume + "\\existing.txt");
    // One name exists and the other does not: replacing an old file and creating a new one must be
    // refused with the same reason.
    for (const std::string name : {"existing.txt", "new.txt"}) {
        const std::string path = volume + "\\" + name;
        SCOPED_TRACE(path);
        RequestTicket refused;
        EXPECT_EQ(E_FAIL, doc->RequestRead(path, &refused));
        EXPECT_EQ("Can't open dump file " + path + ": " + cause, doc->GetStatusText());
        EXPECT_EQ(0, Fake().Count("Programmer.AcquireChip")) << "refused before the chip is touched";
    }
    // The content is compared with the known text first. Without this, two reads that both came
    // back empty would look like an unchanged file.
    EXPECT_EQ("kept as it was\r\n", kept);
    EXPECT_EQ(kept, ScratchFolder::Read(volume + "\\existing.txt"));
}

// The names of the files in a folder, sorted.
std::vector<std::string> FilesIn(const std::string& folder)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA found{};
    // When the search cannot be opened the list stays empty. The pattern also finds "." and "..",
    // which the directory test drops together with other folders.
    const HANDLE search = ::FindFirstFileA((folder + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
                names.push_back(found.cFileName);
            }
        } while (::FindNextFileA(search, &found));
        ::FindClose(search);
    }
    // The order in which a search returns names depends on the file system, so they are sorted to
    // make two listings comparable.
    std::sort(names.begin(), names.end());
    return names;
}

// Three reads go to one path that already holds a user's file: one fails before any data arrives,
// one fails while the dump is written, and one passes. The old text has to outlive the first two.
TEST_F(DocumentTest, AReadReplacesTheDumpFileOnlyWhenItSucceeds)
{
    OpenReady();
    const std::string dumpPath = install / "dump.txt";
    install.Write("dump.txt", "the user's own text\r\n");
    // The listing is taken after dump.txt exists, so a successful replacement leaves it unchanged,
    // while a temporary file left behind would add a name.
    const auto filesBefore = FilesIn(install.Path());

    // No chip: the read fails, and the file that was there stays as it was.
    Fake().Set([](FakeLoftmereState& s) { s.acquire = E_FAIL; });
    RequestOutcome outcome = Run(doc->RequestRead(dumpPath, &ticket));
    EXPECT_EQ(CWyvelinDoc::kFail, outcome.passFail);
    EXPECT_EQ("the user's own text\r\n", ScratchFolder::Read(dumpPath));
    EXPECT_EQ(filesBefore, FilesIn(install.Path())) << "nothing is left beside it";

    // A read whose dump does not fit on the disk fails, names the full disk
    // and keeps the file.
    Fake().Set([](FakeLoftmereState& s) {
        // The chip answers again, so the next failure can come from writing the file. The 256 data
        // rows take 55 bytes apiece with CR LF, 14080 bytes in all, well over the 4096 given to
        // FullDisk below.
        s.acquire = S_OK;
        s.cells.assign(4096, 0x5A);
        s.protection.assign(16, 0xFF);
    });
    {
        // The disk is full for the length of this block, so the checks and the passing read after
        // it run with room to write.
        const FullDisk disk(4096);
        outcome = Run(doc->RequestRead(dumpPath, &ticket));
    }
    EXPECT_EQ(CWyvelinDoc::kFail, outcome.passFail);
    EXPECT_EQ("Can't write dump file " + dumpPath + ": " + SystemText(ERROR_DISK_FULL), outcome.statusText);
    EXPECT_EQ("the user's own text\r\n", ScratchFolder::Read(dumpPath));
    EXPECT_EQ(filesBefore, FilesIn(install.Path()));

    // A read that passes replaces it with the dump.
    outcome = Run(doc->RequestRead(dumpPath, &ticket));
    EXPECT_EQ(CWyvelinDoc::kPass, outcome.passFail);
    EXPECT_EQ(0u, ScratchFolder::Read(dumpPath).find("0000: 5a 5a"))
        << ScratchFolder::Read(dumpPath);
    EXPECT_EQ(filesBefore, FilesIn(install.Path()));
}

// A dump to a symbolic link replaces the file the link leads to, and the
// link stays a link.
TEST_F(DocumentTest, ADumpThroughASymbolicLinkReplacesTheFileItLeadsTo)
{
    OpenReady();
    install.Write("kept.txt", "the user's own text\r\n");
    const std::string link = install / "link.txt";
    // The target is a bare name, so it is resolved in the link's own folder.
    const SymbolicLink made(link, "kept.txt");
    ASSERT_TRUE(made.Made());
    Fake().Set([](FakeLoftmereState& s) {
        s.cells.assign(4096, 0x5A);
        s.protection.assign(16, 0xFF);
    });
    EXPECT_EQ(CWyvelinDoc::kPass, Run(doc->RequestRead(link, &ticket)).passFail);
    // Had the new file simply taken the link's name, kept.txt would still hold the user's text and
    // the link would be an ordinary file. This check and the next rule out both.
    EXPECT_EQ(0u, ScratchFolder::Read(install / "kept.txt").find("0000: 5a 5a"));
    EXPECT_TRUE(IsSameFile(link, install / "kept.txt")) << "still a link to it";
}

// Reading into the active HEX file would destroy the image that is to be programmed. The path is
// therefore compared as a file and not as text: the same name, the name in capitals and the name
// with a "\.\" step are refused alike.
TEST_F(DocumentTest, TheActiveHexFileIsNoDumpPath)
{
    OpenReady();
    const std::string image = ScratchFolder::Read(image4K);
    std::string upper = image4K;
    for (char& c : upper) {
        // toupper is undefined for negative values, and a plain char may be negative, so the cast
        // to unsigned char comes first.
        c = static_cast<char>(::toupper(static_cast<unsigned char>(c)));
    }
    const size_t slash = image4K.rfind('\\');
    // Puts a step to the same folder before the name: "C:\x\a.hex" becomes "C:\x\.\a.hex", another
    // spelling of the same file.
    const std::string roundabout = image4K.substr(0, slash) + "\\.\\" + image4K.substr(slash + 1);
    for (const std::string& path : {image4K, upper, roundabout}) {
        SCOPED_TRACE(path);
        RequestTicket refused;
        EXPECT_EQ(E_FAIL, doc->RequestRead(path, &refused));
        EXPECT_FALSE(refused);
        EXPECT_NE(std::string::npos, doc->GetStatusText().find("active HEX file"))
            << doc->GetStatusText();
    }
    EXPECT_EQ(0, Fake().Count("Device.ReadProgram"));
    EXPECT_EQ(image, ScratchFolder::Read(image4K)) << "the image is untouched";
    Run(doc->PrecheckProgram(&ticket));
    EXPECT_EQ(CWyvelinDoc::kPass, doc->GetPassFail()) << "and still programs";
}

// Windows calls that take a C string stop at the NUL and would open the shorter name, while the
// document would go on showing and comparing the longer one. Both requests that take a path must
// refuse it and say why.
TEST_F(DocumentTest, APathWithAnEmbeddedNulIsRefused)
{
    OpenReady();
    // The NUL is added as a string of length one, because a literal that begins with '\0' would be
    // appended as an empty string.
    const std::string withNul = image4K + std::string(1, '\0') + "junk";
    RequestTicket refused;
    EXPECT_EQ(E_FAIL, doc->SetActiveHexFile(withNul, &refused));
    EXPECT_FALSE(refused);
    EXPECT_NE(std::string::npos, doc->GetStatusText().find("NUL")) << doc->GetStatusText();
    EXPECT_EQ(image4K, doc->GetHexPath()) << "the active HEX file stays";

    const std::string dumpWithNul = install / "dump.txt" + std::string(1, '\0') + "junk";
    EXPECT_EQ(E_FAIL, doc->RequestRead(dumpWithNul, &refused));
    EXPECT_FALSE(refused);
    EXPECT_NE(std::string::npos, doc->GetStatusText().find("NUL")) << doc->GetStatusText();
    // A dump path cut off at its NUL would have created this file.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesA((install / "dump.txt").c_str()));
}

TEST_F(DocumentTest, AReadThatFailsShowsTheProgramDevicesReason)
{
    OpenReady(CWyvelinDoc::kModePowerCycle);
    Fake().Set([](FakeLoftmereState& s) {
        s.readProgram = E_FAIL;
        s.deviceLastError = "block 9 did not answer";
    });
    window.Clear();
    const RequestOutcome outcome = Run(doc->RequestRead({}, &ticket));
    // A Read passes the device's reason on as it is, where a failing program step puts
    // "Programming failed: " in front. The detail row comes before the verdict, and IDLE closes
    // the story.
    EXPECT_TRUE(InOrder(window.Story(), {"BUSY", "detail: block 9 did not answer",
                                         "verdict: Read Failed", "FAIL", "IDLE"}));
    EXPECT_EQ(CWyvelinDoc::kFail, outcome.passFail);
    EXPECT_EQ("block 9 did not answer", outcome.statusText);
}

// Without a text from the device the reason is built from the operation's name and the HRESULT.
// Codes that differ from case to case show that the returned code is the one reported.
TEST_F(DocumentTest, AnOperationThatFailsWithoutAReasonOfItsOwnNamesItsStepAndCode)
{
    struct Case {
        const char* name;
        std::function<void(FakeLoftmereState&)> arrange;
        // The request takes the fixture as a parameter, because doc is replaced in each round: a
        // document captured when the table was built would be gone.
        std::function<HRESULT(DocumentTest&)> request;
        const char* reason;
    };
    const Case cases[] = {
        {"Verify", [](FakeLoftmereState& s) { s.verify = static_cast<HRESULT>(0x80030005); },
         [](DocumentTest& t) { return t.doc->PrecheckVerify(&t.ticket); },
         "Verify failed (0x80030005)"},
        {"Checksum", [](FakeLoftmereState& s) { s.checksum = static_cast<HRESULT>(0x80030006); },
         [](DocumentTest& t) { return t.doc->RequestChecksum(&t.ticket); },
         "Checksum failed (0x80030006)"},
        {"Read", [](FakeLoftmereState& s) { s.readProgram = static_cast<HRESULT>(0x80030007); },
         [](DocumentTest& t) { return t.doc->RequestRead({}, &t.ticket); },
         "Read failed (0x80030007)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenReady();
        Fake().Set([&](FakeLoftmereState& s) { c.arrange(s); });
        window.Clear();
        const RequestOutcome outcome = Run(c.request(*this));
        EXPECT_EQ(CWyvelinDoc::kFail, outcome.passFail);
        EXPECT_EQ(c.reason, outcome.statusText);
        EXPECT_TRUE(window.HasRow(c.reason)) << ::testing::PrintToString(window.Story());
        // Dropping the document and resetting the fake keeps the failure arranged for one
        // operation from reaching the next.
        doc.reset();
        Fake().Reset();
    }
}

// A power reading has three results for the window: unknown, not powered and powered. A failed
// call has to give unknown, since "not powered" would be a statement about the target that was not
// measured.
TEST_F(DocumentTest, AFailedPowerReadShowsThePowerAsUnknown)
{
    Open();
    Fake().Set([](FakeLoftmereState& s) {
        // Set before the port is selected, since the capabilities are taken over at a connection.
        s.capabilities = {3, 3, 0, 3};
        s.getPower = E_FAIL;
    });
    Expect(doc->SelectPort("LPT1", &ticket));
    ASSERT_TRUE(window.Wait(ticket));
    window.Clear();
    // RunOnWorker carries an HRESULT, so the bool of UpdatePowerStatus is turned into S_OK or
    // S_FALSE.
    const auto powered = [this] { return doc->UpdatePowerStatus() ? S_OK : S_FALSE; };
    EXPECT_EQ(S_FALSE, doc->RunOnWorker(powered, 5000));
    window.PumpUntil([] { return true; });
    EXPECT_GE(window.CountOf(UM_POWER_UNKNOWN), 1) << "nothing was read: unknown";
    EXPECT_EQ(0, window.CountOf(UM_NOT_POWERED));
    EXPECT_FALSE(doc->IsTargetPowered());

    Fake().Set([](FakeLoftmereState& s) {
        s.getPower = S_OK;
        s.power = 2; // power detected only: shown as powered
    });
    EXPECT_EQ(S_OK, doc->RunOnWorker(powered, 5000));
    window.PumpUntil([] { return true; });
    // UpdatePowerStatus answers true for this reading and the window shows powered, yet
    // IsTargetPowered stays false: detected power is kept apart from a target that is powered.
    EXPECT_FALSE(doc->IsTargetPowered());
    EXPECT_TRUE(doc->IsPowerDetected());
    EXPECT_GE(window.CountOf(UM_POWERED), 1);
}

} // namespace

namespace {

// Flash bytes of another image of the same size (its HEX text is as long):
// its first block erased.
std::vector<unsigned char> OtherPattern(size_t size)
{
    std::vector<unsigned char> bytes = Pattern(size);
    // The smaller of 64 and size keeps the fill inside the vector when the image is shorter than
    // one block.
    std::fill(bytes.begin(), bytes.begin() + std::min<size_t>(64, size), 0xFF);
    return bytes;
}

// The HEX text with the record checksum of line `line` (from 1) made wrong.
std::string WithBadChecksumOnLine(std::string text, size_t line)
{
    size_t end = 0;
    for (size_t n = 0; n < line; ++n) {
        end = text.find('\n', end + (n ? 1 : 0));
    }
    // The last character before the newline is the low digit of the record's checksum. Changing
    // that single digit leaves the data, the length and the number of lines as they were.
    char& digit = text[end - 1];
    digit = digit == '0' ? '1' : '0';
    return text;
}

} // namespace

// "matches HEX file" is said of the file as it is on disk now, for Checksum
// as for Verify: a file whose contents changed (also in place, with its size
// and times kept) is loaded again before the chip is asked, and the status
// text says so; a file that is gone fails with its reason and asks nothing.
TEST_F(DocumentTest, ChecksumAndVerifyJudgeTheHexFileAsItIsOnDiskNow)
{
    OpenReady();
    const auto loads = [&] { return Fake().Count("Device.SetHexFile"); };
    const std::string first = HexText(Pattern(4096));
    const std::string second = HexText(OtherPattern(4096));
    // Equal sizes matter for the rewrite in place: with the times kept too, nothing but the
    // contents can give the change away. The summaries must differ, or the later checks could not
    // tell which image was handed over.
    ASSERT_EQ(first.size(), second.size());
    ASSERT_NE(ImageSummary(first), ImageSummary(second));
    ASSERT_EQ(ImageSummary(first), LastHanded(Fake()));
    int loaded = loads();
    EXPECT_EQ(CWyvelinDoc::kPass, Run(doc->RequestChecksum(&ticket)).passFail);
    EXPECT_EQ(CWyvelinDoc::kPass, Run(doc->PrecheckVerify(&ticket)).passFail);
    EXPECT_EQ(loaded, loads()) << "an unchanged file is not handed over again";

    struct Change {
        const char* name;
        // Replaces the contents of image4K. The first way keeps the file and its times; the second
        // moves another file over the name, so that the path leads to a different file.
        std::function<void(const std::string&)> make; // puts these contents in place
    };
    const std::vector<Change> changes = {
        {"rewritten in place, size and times kept",
         [&](const std::string& text) { RewriteKeepingTimes(image4K, text); }},
        {"replaced by another file",
         [&](const std::string& text) {
             install.Write("moved.hex", text);
             ASSERT_TRUE(::MoveFileExA((install / "moved.hex").c_str(), image4K.c_str(),
                                       MOVEFILE_REPLACE_EXISTING));
         }},
    };
    struct Operation {
        const char* name;
        std::function<HRESULT()> request;
        const char* asks; // the chip call that must come after the load
        const char* verdict;
    };
    const std::vector<Operation> operations = {
        {"Verify", [&] { return doc->PrecheckVerify(&ticket); }, "Device.Verify",
         "verdict: Verify Succeeded"},
        {"Checksum", [&] { return doc->RequestChecksum(&ticket); }, "Device.Checksum",
         "verdict: Checksum Succeeded"},
        {"Program", [&] { return doc->PrecheckProgram(&ticket); }, "Device.Program",
         "verdict: Programming Succeeded"},
    };
    const std::string note = "HEX file " + image4K + " changed since it was loaded";
    // Tells which of the two texts is on disk. It flips after each change, so the text written
    // next differs from the loaded one and a reload is due in each of the six rounds.
    bool holdsFirst = true;
    for (const Operation& operation : operations) {
        for (const Change& change : changes) {
            SCOPED_TRACE(std::string(operation.name) + ", " + change.name);
            const std::string now = holdsFirst ? second : first;
            change.make(now);
            holdsFirst = !holdsFirst;
            window.Clear();
            // Counted after the change and before the request, so the difference is what this one
            // operation loaded. Program is expected to load once too, although it also verifies
            // and takes a checksum.
            loaded = loads();
            const RequestOutcome outcome = Run(operation.request());
            EXPECT_EQ(CWyvelinDoc::kPass, outcome.passFail) << outcome.statusText;
            EXPECT_EQ(loaded + 1, loads());
            EXPECT_EQ(ImageSummary(now), LastHanded(Fake())) << "the image of the file as it is now";
            EXPECT_TRUE(InOrder(window.Story(), {"detail: " + note + ": loading it again",
                                                 operation.verdict}))
                << ::testing::PrintToString(window.Story());
            const auto calls = Fake().Calls();
            // Searches the call log from its end and so finds the latest call of that name. The
            // iterators are reverse ones, which grow towards the front of the log: in the
            // comparison below, the greater one is the earlier call.
            const auto last = [&](const char* name) {
                return std::find_if(calls.rbegin(), calls.rend(),
                                    [&](const FakeCall& call) { return call.name == name; });
            };
            EXPECT_TRUE(last("Device.SetHexFile") > last(operation.asks))
                << "loaded before the chip is asked";
            // A script reads the status text only: a success tells the reload too.
            EXPECT_EQ(0u, outcome.statusText.rfind(note + " and was loaded again", 0))
                << outcome.statusText;
        }
    }

    // A script reads the status text only: it names the file loaded again.
    Fake().Set([](FakeLoftmereState& s) {
        s.verify = E_FAIL;
        s.deviceLastError = "Found 0 PROTECTED blocks; 64 block(s) had errors";
    });
    // Six flips have brought the first text back, so this writes the second. The failing Verify
    // has to tell both things in one status text, the reload first and then the device's reason.
    changes[0].make(holdsFirst ? second : first);
    RequestOutcome outcome = Run(doc->PrecheckVerify(&ticket));
    EXPECT_EQ(CWyvelinDoc::kFail, outcome.passFail);
    EXPECT_EQ(note + " and was loaded again; Found 0 PROTECTED blocks; 64 block(s) had errors",
              outcome.statusText);

    // A file that is gone: Checksum fails with the reason, the chip is not asked.
    ASSERT_TRUE(::DeleteFileA(image4K.c_str()));
    // Earlier rounds have asked for checksums, so the count is kept and compared, not expected to
    // be zero.
    const int sums = Fake().Count("Device.Checksum");
    window.Clear();
    outcome = Run(doc->RequestChecksum(&ticket));
    EXPECT_EQ(CWyvelinDoc::kFail, outcome.passFail);
    EXPECT_EQ(0u, outcome.statusText.rfind("Can't Open Hex File " + image4K + ": ", 0))
        << outcome.statusText;
    EXPECT_GT(outcome.statusText.size(), ("Can't Open Hex File " + image4K + ": ").size())
        << "the system's reason follows";
    EXPECT_EQ(sums, Fake().Count("Device.Checksum"));
    EXPECT_TRUE(window.HasRow("Checksum Failed"));
    // No sum was taken, so no row may show one, be it a match or a value alone.
    EXPECT_FALSE(window.HasRowStartingWith("Checksum 0x"));

    // File New lets the file go; the ProgramDevice may still hold its image,
    // which is then no HEX file of the user's.
    ASSERT_TRUE(doc->ForgetHexFile());
    outcome = Run(doc->RequestChecksum(&ticket));
    EXPECT_EQ(CWyvelinDoc::kFail, outcome.passFail);
    // With no active file the missing one is no longer an error to report. The chip is asked and
    // its sum is told, but the request still fails, because there is nothing to compare the sum
    // with.
    EXPECT_EQ("HEX file not set: the device has checksum 0x0000", outcome.statusText);
}

// A HEX file that is gone: Program and Verify are refused with the file and
// the system's reason, as Checksum names them, each with its failed row.
TEST_F(DocumentTest, AHexFileThatIsGoneIsNamedWithItsReasonByEveryOperation)
{
    OpenReady();
    ASSERT_TRUE(::DeleteFileA(image4K.c_str()));
    const std::string reason =
        "Can't Open Hex File " + image4K + ": " + SystemText(ERROR_FILE_NOT_FOUND);
    struct Case {
        const char* requestRow;
        std::function<HRESULT()> request;
        const char* failedRow;
    };
    const std::vector<Case> cases = {
        {"Programming Requested", [&] { return doc->PrecheckProgram(&ticket); },
         "Programming Failed"},
        {"Verify Requested", [&] { return doc->PrecheckVerify(&ticket); }, "Verify Failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requestRow);
        window.Clear();
        // The request itself answers E_FAIL, so there is no ticket to wait for and Run is not
        // used.
        const HRESULT result = c.request();
        EXPECT_EQ(E_FAIL, result);
        doc->ShowRequestRow(c.requestRow, result); // as the window's command does
        ASSERT_FALSE(window.requestRows.empty());
        EXPECT_EQ(c.requestRow, window.requestRows.back().first);
        // The reason stands beside the request row, led by "HEX file not present: ". The failed
        // row comes as a separate message, so the window has to be pumped until it arrives.
        EXPECT_EQ("HEX file not present: " + reason, window.requestRows.back().second);
        EXPECT_TRUE(window.PumpUntil([&] { return window.HasRow(c.failedRow); }, 5000))
            << ::testing::PrintToString(window.Story());
    }
    window.Clear();
    // Checksum is accepted and fails while it runs, unlike the two above. Its outcome therefore
    // carries the reason without the "not present" words, and the row shows it after "Error: ".
    const RequestOutcome outcome = Run(doc->RequestChecksum(&ticket));
    EXPECT_EQ(reason, outcome.statusText);
    EXPECT_TRUE(window.HasRow("Error: " + reason));
    EXPECT_TRUE(window.HasRow("Checksum Failed"));
    EXPECT_EQ(0, Fake().Count("Device.Erase"));
}

// A copy that a cleaner of the temporary folder deleted is no change of the
// user's file: the operations pass without saying so, and the copy is
// written again from the file when the programming objects need it again.
TEST_F(DocumentTest, ACopyACleanerDeletedIsNoChangeAndIsWrittenAgainWhenNeeded)
{
    OpenReady();
    const std::string summary = ImageSummary(HexText(Pattern(4096)));
    // The argument of Device.SetHexFile is the path of the copy, not of the user's file, so the
    // last one names the file that a cleaner would delete.
    const auto handed = [&] { return Fake().ArgumentsOf("Device.SetHexFile"); };
    ASSERT_TRUE(::DeleteFileW(winsupport::Utf8ToWide(handed().back()).c_str()));
    const std::vector<std::pair<const char*, std::function<HRESULT()>>> requests = {
        {"Verify", [&] { return doc->PrecheckVerify(&ticket); }},
        {"Checksum", [&] { return doc->RequestChecksum(&ticket); }},
        {"Program", [&] { return doc->PrecheckProgram(&ticket); }},
    };
    // Shared by the three operations and the one after the reconnection: the request must pass,
    // and neither the status text nor a row may speak of a changed HEX file.
    const auto expectNoChangeTold = [&](const RequestOutcome& outcome) {
        EXPECT_EQ(CWyvelinDoc::kPass, outcome.passFail) << outcome.statusText;
        EXPECT_EQ(std::string::npos, outcome.statusText.find("changed")) << outcome.statusText;
        EXPECT_FALSE(window.HasRowStartingWith("HEX file "))
            << ::testing::PrintToString(window.Rows());
    };
    for (const auto& [name, request] : requests) {
        SCOPED_TRACE(name);
        window.Clear();
        expectNoChangeTold(Run(request()));
    }
    // A new connection hands the objects the image again: from a new copy.
    const size_t handedBefore = handed().size();
    // The copy is still missing at this point. Reconnecting makes the document hand the image over
    // again, which it can do only with a new copy on disk.
    Expect(doc->SelectPort("LPT1", &ticket));
    ASSERT_TRUE(window.Wait(ticket));
    window.Clear();
    expectNoChangeTold(Run(doc->PrecheckVerify(&ticket)));
    ASSERT_GT(handed().size(), handedBefore);
    EXPECT_EQ(summary, LastHanded(Fake())) << "a copy on disk, of the file's bytes";
}

// The copy goes to the temporary folder however long its name, never to the
// current folder; a folder that takes no copy is named in the reason, and the
// file loaded before stays the active one.
TEST_F(DocumentTest, TheCopyGoesToTheTemporaryFolderAndAFolderThatTakesNoneIsNamed)
{
    OpenReady();
    const std::string work = WriteImage("work.hex", OtherPattern(4096));
    std::wstring longFolder = winsupport::Utf8ToWide(install / "long");
    ASSERT_TRUE(::CreateDirectoryW(longFolder.c_str(), nullptr));
    // MAX_PATH is 260, so the loop ends once the path is longer than 280 characters. One folder is
    // added at a time because CreateDirectoryW does not create missing parents.
    while (longFolder.size() <= MAX_PATH + 20) {
        longFolder += L"\\a folder with a rather long name";
        // The "\\?\" prefix lets CreateDirectoryW accept a path beyond MAX_PATH. It is used for
        // creating the folders, while longFolder itself stays without it.
        ASSERT_TRUE(::CreateDirectoryW((L"\\\\?\\" + longFolder).c_str(), nullptr));
    }
    {
        const TemporaryFolderScope temporary(longFolder);
        const RequestOutcome outcome = Run(doc->SetActiveHexFile(work, &ticket));
        EXPECT_EQ(S_OK, outcome.lastResult) << outcome.statusText;
    }
    const std::string copy = Fake().ArgumentsOf("Device.SetHexFile").back();
    EXPECT_NE(std::string::npos,
              copy.find(winsupport::WideToUtf8(longFolder) + "\\Wyvelin image "))
        << copy;
    EXPECT_EQ(ImageSummary(HexText(OtherPattern(4096))), LastHanded(Fake()));
    WIN32_FIND_DATAW found{};
    // A bare pattern is searched in the current folder, where a copy would land if the long
    // temporary path were dropped or came out empty.
    const winsupport::UniqueFindHandle inCurrentFolder(
        ::FindFirstFileW(L"Wyvelin image *", &found));
    EXPECT_FALSE(inCurrentFolder) << "a copy in the current folder";

    struct Case {
        const char* name;
        std::string folder;
        bool fullDisk;
        DWORD error;
    };
    const std::vector<Case> cases = {
        {"missing", install / "missing", false, ERROR_PATH_NOT_FOUND},
        {"full", install.Path(), true, ERROR_DISK_FULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TemporaryFolderScope temporary(winsupport::Utf8ToWide(c.folder));
        // FullDisk takes effect when it is constructed, so the optional is filled only in the case
        // that needs it. It is destroyed at the end of the round.
        std::optional<FullDisk> full;
        if (c.fullDisk) {
            full.emplace(0);
        }
        const RequestOutcome outcome = Run(doc->SetActiveHexFile(image4K, &ticket));
        EXPECT_EQ("Can't Open Hex File " + image4K +
                      ": its copy for the programming objects could not be written in the "
                      "temporary folder " +
                      c.folder + "\\: " + SystemText(c.error),
                  outcome.statusText);
        // The copy is written before the active file is switched, so a failed copy must leave
        // work.hex, loaded under the long folder, in place.
        EXPECT_EQ(work, doc->GetHexPath()) << "the file loaded before stays active";
    }
}

// A file damaged after it was loaded: Program, Verify and Checksum name the
// fault and its line alike, and nothing reaches the chip.
TEST_F(DocumentTest, AHexFileDamagedAfterItWasLoadedIsNamedWithItsLineByEveryOperation)
{
    OpenReady();
    install.Write("image4k.hex", WithBadChecksumOnLine(HexText(Pattern(4096)), 5));
    const std::string reason =
        "Can't Open Hex File " + image4K + ": line 5: the record's checksum is wrong";
    const std::vector<std::pair<const char*, std::function<HRESULT()>>> requests = {
        {"Program", [&] { return doc->PrecheckProgram(&ticket); }},
        {"Verify", [&] { return doc->PrecheckVerify(&ticket); }},
        {"Checksum", [&] { return doc->RequestChecksum(&ticket); }},
    };
    for (const auto& [name, request] : requests) {
        SCOPED_TRACE(name);
        window.Clear();
        // The file is still there, so the requests are accepted and fail while they run. That is
        // why Run can be used for Program and Verify here, while a deleted file has them refused
        // at once.
        const RequestOutcome outcome = Run(request());
        EXPECT_EQ(CWyvelinDoc::kFail, outcome.passFail);
        EXPECT_EQ(reason, outcome.statusText);
        EXPECT_TRUE(window.HasRow("Error: " + reason)) << ::testing::PrintToString(window.Rows());
    }
    EXPECT_EQ(0, Fake().Count("Device.Erase"));
    EXPECT_EQ(0, Fake().Count("Device.Verify"));
    EXPECT_EQ(0, Fake().Count("Device.Checksum"));
}

// A load that the programming objects refuse leaves the file loaded before
// active, and the next Program uses that file's image; and the image the
// document checked is the one the programming objects get, whatever another
// program writes to the file meanwhile.
TEST_F(DocumentTest, TheImageCheckedIsTheImageUsedAndARefusedLoadChangesNothing)
{
    OpenReady();
    const std::string first = HexText(Pattern(4096));
    const std::string other = HexText(OtherPattern(4096));
    const std::string work = WriteImage("work.hex", OtherPattern(4096));
    Fake().Set([](FakeLoftmereState& s) {
        // The document has read and checked work.hex without finding a fault; the refusal comes
        // from the programming objects, the last step of a load. The switch to the new path must
        // therefore wait for their answer.
        s.setHexFile = E_FAIL;
        s.deviceLastError = "Read error: the file was being written";
    });
    RequestOutcome outcome = Run(doc->SetActiveHexFile(work, &ticket));
    EXPECT_TRUE(FAILED(outcome.lastResult));
    EXPECT_EQ("Can't Open Hex File " + work + ": Read error: the file was being written",
              outcome.statusText);
    EXPECT_EQ(image4K, doc->GetHexPath()) << "the refused file is not the active one";
    EXPECT_TRUE(window.HasRow("The active HEX file is still " + image4K));

    Fake().Set([](FakeLoftmereState& s) {
        s.setHexFile = S_OK;
        s.deviceLastError.clear();
    });
    {
        // A copy that cannot be written is a refusal too.
        const FullDisk full(0);
        outcome = Run(doc->SetActiveHexFile(work, &ticket));
    }
    // (Which folder it names: TheCopyGoesToTheTemporaryFolder... below.)
    const std::string refused =
        "Can't Open Hex File " + work + ": its copy for the programming objects could not be written";
    EXPECT_EQ(0u, outcome.statusText.rfind(refused, 0)) << outcome.statusText;
    // Compares the end of the status text with the system's message. The inner min keeps the
    // subtraction from wrapping round when the text is shorter than the message.
    EXPECT_EQ(SystemText(ERROR_DISK_FULL),
              outcome.statusText.substr(outcome.statusText.size() -
                                        std::min(outcome.statusText.size(),
                                                 SystemText(ERROR_DISK_FULL).size())));
    EXPECT_EQ(image4K, doc->GetHexPath());
    // After two refused loads the Program must still find the image of image4K with the
    // programming objects, and not a part of work.hex.
    outcome = Run(doc->PrecheckProgram(&ticket));
    EXPECT_EQ(CWyvelinDoc::kPass, outcome.passFail) << outcome.statusText;
    EXPECT_EQ(ImageSummary(first), LastHanded(Fake())) << "the active file's image is programmed";

    // Another program rewrites the file between the document's read and the
    // programming objects' load: they get the bytes that were checked.
    std::string handed;
    Fake().Set([&](FakeLoftmereState& s) {
        s.hook = [&](const std::string& call) {
            // Acts on the first load alone, as handed is empty until then. It overwrites the
            // user's file with a 2048-byte image and then notes what the programming objects were
            // given at that moment.
            if (call == "Device.SetHexFile" && handed.empty()) {
                install.Write("work.hex", HexText(Pattern(2048)));
                handed = LastHanded(Fake());
            }
        };
    });
    outcome = Run(doc->SetActiveHexFile(work, &ticket));
    // The hook refers to a local variable of this test, so it is taken out as soon as the load is
    // done.
    Fake().Set([](FakeLoftmereState& s) { s.hook = nullptr; });
    EXPECT_EQ(S_OK, outcome.lastResult) << outcome.statusText;
    EXPECT_EQ(work, doc->GetHexPath());
    // The summary is that of the 4096-byte image checked earlier, although work.hex already held
    // 2048 bytes when it was taken: the objects read the copy.
    EXPECT_EQ(ImageSummary(other), handed);
    // The Program then takes the file as it is now, and measures that image.
    window.Clear();
    // An earlier Program in this test has erased the chip, so the count is compared with this
    // value and not with zero.
    const int erases = Fake().Count("Device.Erase");
    outcome = Run(doc->PrecheckProgram(&ticket));
    EXPECT_EQ(ImageSummary(HexText(Pattern(2048))), LastHanded(Fake()));
    EXPECT_TRUE(window.HasRow("Devices flash size does not match HEX file: the device has 4096 "
                              "bytes, the HEX file 2048"))
        << ::testing::PrintToString(window.Rows());
    EXPECT_EQ(CWyvelinDoc::kFail, outcome.passFail);
    EXPECT_EQ(erases, Fake().Count("Device.Erase"));
}

// An image of another size than the chosen device loads with a word about
// it, before Program refuses it.
TEST_F(DocumentTest, AnImageOfAnotherSizeThanTheDeviceIsNamedWhenItLoads)
{
    Open();
    ChooseDevice("Gilder family", "QM7A104");
    const std::string image = WriteImage("image2k.hex", Pattern(2048));
    Expect(doc->SetActiveHexFile(image, &ticket));
    ASSERT_TRUE(window.Wait(ticket));
    // The size does not prevent the load: the file becomes the active one, and the row is a notice
    // ahead of the refusal that Program would give.
    EXPECT_EQ(image, doc->GetHexPath());
    EXPECT_TRUE(window.HasRow("The HEX file holds 2048 flash bytes, the chosen device QM7A104 "
                              "has 4096: Program will refuse it"));
}
