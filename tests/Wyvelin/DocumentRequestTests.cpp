// The document's construction, request checks and interlock, request rows,
// HEX files and the rows about a database it could not read.
#include "DocumentTestSupport.h"

#include <WyvelinMessages.h>
#include <winsupport/ScopeExit.h>
#include <winsupport/Utf8.h>

namespace {

TEST_F(DocumentTest, ConstructionMakesTheObjectsInOrderAndHandsThemTheSinkAndCommandLine)
{
    // Everything checked below has already happened when Open returns, so the test waits for
    // nothing.
    Open();
    auto& fake = Fake();
    // The test reads the fake's fields directly, so it holds the fake's mutex until it ends. Calls
    // recorded from another thread cannot change the lists in the middle of a comparison.
    std::lock_guard lock(fake.mutex);
    EXPECT_EQ((std::vector<std::string>{"ProgrammerPort", "ProgramDevice", "Programmer"}),
              fake.created);
    // Only the sink and option calls are kept. Other calls may come between them without failing
    // the test, while the order of these four is still fixed: each object has its sink before the
    // port gets the command line options.
    std::vector<std::string> setReports;
    for (const auto& call : fake.calls) {
        if (call.name.find("SetReport") != std::string::npos || call.name == "Port.SetOptions") {
            setReports.push_back(call.name);
        }
    }
    EXPECT_EQ((std::vector<std::string>{"Port.SetReport", "Device.SetReport",
                                        "Programmer.SetReport", "Port.SetOptions"}),
              setReports);
    for (IUnknown* sink : fake.sinks) {
        EXPECT_EQ(static_cast<IUnknown*>(FakeReportSink()), sink);
    }
    EXPECT_EQ(kCommandLine, fake.options);
}

// Runs both kinds of request through the combinations of four conditions. Of the 16 combinations,
// 4 are skipped because a file cannot be present without a path, which leaves 12 for each kind and
// 24 rounds in all.
TEST_F(DocumentTest, RequestChecksRunInTheirOrderWithTheirTexts)
{
    struct Case {
        bool connected;
        bool pending;
        bool hexSet;
        bool filePresent;
    };
    std::vector<Case> cases;
    // Each bit of the counter is one condition. For example 5 is binary 0101: connected, nothing
    // pending, a HEX file set but no longer on disk, so the expected refusal is "HEX file not
    // present".
    for (int bits = 0; bits < 16; ++bits) {
        cases.push_back({(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0});
    }
    for (const bool verify : {false, true}) {
        for (const Case& c : cases) {
            if (!c.hexSet && c.filePresent) {
                continue; // no path, no file to speak of
            }
            SCOPED_TRACE(::testing::Message()
                         << (verify ? "Verify" : "Program") << " connected=" << c.connected
                         << " pending=" << c.pending << " hexSet=" << c.hexSet
                         << " filePresent=" << c.filePresent);
            // Each round opens its own document and drops it at the end, so a connection, an
            // active path or a held interlock does not reach the next combination.
            Open();
            ChooseDevice("Gilder family", "QM7A104");
            const std::string image = WriteImage("checks.hex", Pattern(4096));
            if (c.hexSet) {
                // The worker reads the file while it loads it, so the file has to exist until the
                // ticket is finished. Deleting it only afterwards gives a path that is active with
                // no file behind it.
                Expect(doc->SetActiveHexFile(image, &ticket));
                ASSERT_TRUE(window.Wait(ticket));
                if (!c.filePresent) {
                    ::DeleteFileA(image.c_str());
                }
            }
            if (c.connected) {
                Expect(doc->SelectPort("LPT1", &ticket));
                ASSERT_TRUE(window.Wait(ticket));
            }
            // Both events are manual-reset. Once release is set, every later wait on it returns at
            // once, so a second held call in the same Checksum does not stop the worker again.
            HANDLE release = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
            HANDLE entered = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
            if (c.pending) {
                // A Checksum held inside the programmer keeps the interlock:
                // at its acquire, or at its failed verdict when it cannot run.
                Fake().Set([&](FakeLoftmereState& s) {
                    // The handles are copied into the hook because it goes on being called after
                    // this lambda has returned. The wait ends after 10 seconds, so a round that
                    // breaks off early cannot hold the worker for good.
                    s.hook = [release, entered](const std::string& call) {
                        if (call == "Programmer.SetAcquireMode" ||
                            call == "Programmer.SetFailIndicator") {
                            ::SetEvent(entered);
                            ::WaitForSingleObject(release, 10000);
                        }
                    };
                });
                Expect(doc->RequestChecksum());
                // Once entered is set, the Checksum is known to be running and held, so the check
                // below meets a pending request whatever the timing of the threads.
                ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(entered, 5000));
            }

            // The chain repeats the order of the checks, and the first condition that fails gives
            // the text. With no connection and a pending request, Program answers "Not Connected"
            // but Verify answers "Busy", because Verify's check does not look at the connection.
            std::string expected;
            if (!verify && !c.connected) {
                expected = "Not Connected";
            } else if (c.pending) {
                expected = verify ? "Busy" : "Busy talking from a prior task";
            } else if (!c.hexSet) {
                expected = "HEX file not set";
            } else if (!c.filePresent) {
                expected = "HEX file not present: Can't Open Hex File " + image + ": " +
                           SystemText(ERROR_FILE_NOT_FOUND);
            }
            const HRESULT result =
                verify ? doc->PrecheckVerify(&ticket) : doc->PrecheckProgram(&ticket);
            if (!expected.empty()) {
                EXPECT_EQ(E_FAIL, result);
                EXPECT_EQ(expected, doc->GetStatusText());
                EXPECT_TRUE(doc->IsWorkerReady()) << "a refused request leaves the poll running";
            } else {
                // Only acceptance and running are checked here, not the verdict. A Verify without
                // a connection is accepted too and fails later, on the worker.
                EXPECT_EQ(S_OK, result);
                EXPECT_TRUE(window.Wait(ticket));
                EXPECT_TRUE(ticket.Outcome().ran);
            }
            ::SetEvent(release);
            Fake().Set([](FakeLoftmereState& s) { s.hook = nullptr; });
            // The document goes before the two handles are closed. The hook holds plain handle
            // values, so the worker must be finished with them first.
            doc.reset();
            ::CloseHandle(release);
            ::CloseHandle(entered);
        }
    }
}

TEST_F(DocumentTest, WhileARequestIsPendingEveryCheckedRequestIsRefused)
{
    Open(false); // the worker waits at its gate: what is accepted stays pending
    ChooseDevice("Gilder family", "QM7A104");
    // The interlock is taken when the request is accepted, on the calling thread. That is why the
    // document already counts as pending and busy although the worker has not started on the load.
    Expect(doc->SetActiveHexFile(image4K, &ticket));
    EXPECT_TRUE(doc->IsRequestPending());
    EXPECT_TRUE(doc->GetBusy()) << "busy from the moment it is accepted";

    // The refused requests get a ticket of their own, so that the accepted load's ticket can still
    // be waited for. It must stay empty, since a refused request hands out no ticket.
    RequestTicket refused;
    EXPECT_EQ(E_FAIL, doc->PrecheckVerify(&refused));
    EXPECT_EQ("Busy", doc->GetStatusText());
    EXPECT_EQ(E_FAIL, doc->RequestRead({}, &refused));
    EXPECT_EQ("Busy", doc->GetStatusText());
    EXPECT_EQ(E_FAIL, doc->RequestChecksum(&refused));
    EXPECT_EQ(E_FAIL, doc->SetActiveHexFile(image4K, &refused));
    EXPECT_FALSE(refused);

    doc->ResumeWorker();
    ASSERT_TRUE(window.Wait(ticket));
    EXPECT_FALSE(doc->IsRequestPending()) << "only the end of its handler releases the interlock";
    EXPECT_EQ(S_OK, ticket.Outcome().lastResult);

    // The next request held inside the pod link, so it is surely pending
    // (unconnected, the Checksum fails: held at its verdict).
    winsupport::UniqueKernelHandle entered(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    winsupport::UniqueKernelHandle release(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    Fake().Set([&](FakeLoftmereState& s) {
        // The init captures copy the plain handles under the same names. The hook does not own the
        // events, so it must be removed before the two handle objects go out of scope.
        s.hook = [entered = entered.Get(), release = release.Get()](const std::string& call) {
            if (call == "Programmer.SetFailIndicator") {
                ::SetEvent(entered);
                ::WaitForSingleObject(release, 10000);
            }
        };
    });
    EXPECT_EQ(S_OK, doc->RequestChecksum(&ticket));
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(entered.Get(), 5000));
    EXPECT_EQ(E_FAIL, doc->PrecheckVerify()) << "a second checked request waits its turn";
    ::SetEvent(release.Get());
    // Waiting for the Checksum to end makes sure that the worker has left the hook before the hook
    // is cleared and the events are closed.
    window.Wait(ticket);
    Fake().Set([](FakeLoftmereState& s) { s.hook = nullptr; });
}

// Program passes its checks and fails only when it is posted to the worker. The "Starting..." text
// and the cleared ready flag stay as the request left them, but the interlock is given back.
TEST_F(DocumentTest, AFailedPostAnswersEFailAndLeavesTheReadyFlagClear)
{
    OpenReady();
    ASSERT_TRUE(doc->Worker().Stop(5000)); // an ended thread takes no posts
    EXPECT_EQ(E_FAIL, doc->PrecheckProgram(&ticket));
    EXPECT_EQ("Starting...", doc->GetStatusText());
    EXPECT_FALSE(doc->IsWorkerReady());
    EXPECT_FALSE(doc->IsRequestPending()) << "a request that was never posted holds nothing";
    // Nothing is pending at this point, so this refusal comes from the post as well and not from
    // the interlock.
    EXPECT_EQ(E_FAIL, doc->RequestChecksum());
    EXPECT_EQ(E_FAIL, doc->SelectPort("LPT1"));
}

TEST_F(DocumentTest, TheRequestRowShowsWhyARequestWasRefused)
{
    Open();
    // No port has been selected, so the check refuses with "Not Connected" and leaves that text as
    // the status for the row to pick up.
    const HRESULT refused = doc->PrecheckProgram();
    doc->ShowRequestRow("Programming Requested", refused);
    ASSERT_EQ(1u, window.requestRows.size());
    EXPECT_EQ("Programming Requested", window.requestRows[0].first);
    EXPECT_EQ("Not Connected", window.requestRows[0].second);
    // Showing the row uses up the status text: it moves into the row's second column and the
    // status is empty afterwards.
    EXPECT_EQ("", doc->GetStatusText());

    Expect(doc->RequestChecksum(&ticket));
    doc->ShowRequestRow("Checksum Requested", S_OK);
    // With a result that succeeded, the second column stays empty.
    EXPECT_EQ("", window.requestRows[1].second);
    window.Wait(ticket);
}

// There are two stages of checking. A file that does not exist is refused at once by the call
// itself, while faults in the content are found by the worker and reported through the ticket.
TEST_F(DocumentTest, HexFilesAreCheckedBeforeTheyAreHandedOver)
{
    Open();
    const std::string missing = install / "missing.hex";
    EXPECT_EQ(E_FAIL, doc->SetActiveHexFile(missing));
    EXPECT_EQ("HEX file " + missing + " does not exist", doc->GetStatusText());
    // The worker reads the file and names the first fault with its line.
    install.Write("bad.hex", ":0400000001020304F3\n:00000001FF\n");
    // The call is accepted because the file exists. The bytes of its first record, 04 00 00 00 01
    // 02 03 04, add up to 0x0E, so the checksum that fits is 0x100 - 0x0E = 0xF2, and the F3 in
    // the file is wrong.
    Expect(doc->SetActiveHexFile(install / "bad.hex", &ticket));
    ASSERT_TRUE(window.Wait(ticket));
    EXPECT_EQ("Invalid HEX file " + (install / "bad.hex") +
                  ": line 1: the record's checksum is wrong",
              doc->GetStatusText());
    EXPECT_TRUE(FAILED(ticket.Outcome().lastResult));
    EXPECT_EQ("", doc->GetHexPath());
    EXPECT_TRUE(window.HasRow("No HEX file is active: load a valid one to Program or Verify"));
    // The fault is found before the handover, so the programming objects never hear of the file.
    EXPECT_EQ(0, Fake().Count("Device.SetHexFile"));

    // As an editor on Windows writes it: with a UTF-8 byte-order mark.
    install.Write("image4k.hex", "\xEF\xBB\xBF" + ScratchFolder::Read(image4K));
    Expect(doc->SetActiveHexFile(image4K, &ticket));
    ASSERT_TRUE(window.Wait(ticket));
    EXPECT_EQ(image4K, doc->GetHexPath());
    EXPECT_EQ(1, Fake().Count("Device.SetHexFile"));
    // The argument is the path of the document's own copy. The contents are compared whole, so the
    // byte-order mark has to be in the copy too.
    const std::string copy = Fake().ArgumentsOf("Device.SetHexFile").back();
    EXPECT_TRUE(ScratchFolder::Read(image4K) == ScratchFolder::Read(copy))
        << "a copy of the bytes checked";
    EXPECT_EQ(S_OK, ticket.Outcome().lastResult);
    EXPECT_EQ(CWyvelinDoc::kNoVerdict, ticket.Outcome().passFail)
        << "a loaded file is no verdict on a chip";
    appframe::String folder;
    // A load that succeeds also stores the file's folder in the registry, where the next file
    // dialog can start from.
    ASSERT_TRUE(RegistrySettings::LoadLastHexFolder(folder));
    EXPECT_EQ(install.Path(), folder);
    const auto rows = window.Rows();
    EXPECT_NE(rows.end(),
              std::find(rows.begin(), rows.end(), "HEX file " + missing + " does not exist"));
    EXPECT_NE(rows.end(), std::find(rows.begin(), rows.end(), "Active HEX file set to " + image4K));

    // The copy lives as long as its image is the loaded one.
    const std::string other = WriteImage("other.hex", Pattern(4096));
    // The first copy is deleted once the new image has taken its place. The second one must still
    // exist then, because it is the loaded one until the document closes.
    Run(doc->SetActiveHexFile(other, &ticket));
    ASSERT_EQ(other, doc->GetHexPath());
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesA(copy.c_str())) << "replaced: gone";
    const std::string second = Fake().ArgumentsOf("Device.SetHexFile").back();
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesA(second.c_str()));
    doc.reset();
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesA(second.c_str())) << "closed: gone";
}

// A relative path is taken from the current folder when it is given: a file
// dialog that moves the current folder later leaves the active file found.
TEST_F(DocumentTest, ARelativeHexPathIsMadeFullWhenItIsTaken)
{
    Open();
    wchar_t started[MAX_PATH] = {};
    ASSERT_NE(0u, ::GetCurrentDirectoryW(MAX_PATH, started));
    // The current folder belongs to the whole process. Restoring it on scope exit also covers an
    // ASSERT that leaves the test early, so later tests do not run in the scratch folder.
    const winsupport::ScopeExit restore([&] { ::SetCurrentDirectoryW(started); });
    ASSERT_TRUE(::SetCurrentDirectoryW(winsupport::Utf8ToWide(install.Path()).c_str()));
    Expect(doc->SetActiveHexFile("image4k.hex", &ticket));
    ASSERT_TRUE(window.Wait(ticket));
    EXPECT_EQ(image4K, doc->GetHexPath());
    ASSERT_EQ(1u, Fake().ArgumentsOf("Device.SetHexFile").size());
    EXPECT_TRUE(ScratchFolder::Read(image4K) ==
                ScratchFolder::Read(Fake().ArgumentsOf("Device.SetHexFile").back()))
        << "the programming objects get the bytes of the file found";

    ASSERT_TRUE(::SetCurrentDirectoryW(started)); // as a File Load dialog does
    // The check looks for the active file again, now with another current folder. A path kept as
    // "image4k.hex" would be sought in the wrong place and refused as not present.
    EXPECT_EQ(S_OK, doc->PrecheckVerify(&ticket)) << doc->GetStatusText();
    EXPECT_TRUE(window.Wait(ticket));
}

TEST_F(DocumentTest, AMissingInstallFolderIsShownAndNothingIsSearchedOrConnectedBesideIt)
{
    // The value is removed before Open, so the document never has an install folder, neither for
    // its device database nor for a connection.
    TestRegistry::DeleteValue(HKEY_LOCAL_MACHINE, RegistrySettings::kAppPathsKey, "Path");
    Open();
    window.Pump();
    EXPECT_TRUE(window.HasRow("Error: Device database: 1 problem(s), listed below"));
    EXPECT_TRUE(window.HasRowStartingWith("Install folder not found"));
    std::vector<std::string> families;
    doc->Database()->GetFamilyTexts(families);
    EXPECT_TRUE(families.empty());

    // The request itself is accepted. The worker then gives up before its first call to the port,
    // so both the directory and the open count stay at zero.
    Expect(doc->SelectPort("LPT1", &ticket));
    ASSERT_TRUE(window.Wait(ticket));
    EXPECT_FALSE(doc->IsConnected());
    EXPECT_EQ(0, Fake().Count("Port.SetDirectory")) << "no search at the drive root";
    EXPECT_EQ(0, Fake().Count("Port.OpenPort"));
    EXPECT_TRUE(window.HasRow("Error: Can't set Install Directory: install folder not found"));
    EXPECT_TRUE(window.HasRow("Port connection Failed"));
}

TEST_F(DocumentTest, AMissingDeviceFolderIsShownAsARow)
{
    ::DeleteFileA((install / "Devices\\gilder.dat").c_str());
    ::DeleteFileA((install / "Devices\\tambour.dat").c_str());
    ::DeleteFileA((install / "Devices\\pallet.dat").c_str());
    // The files are gone but their folder is still there, so the row speaks of finding no files
    // and names the folder that was searched.
    Open();
    window.Pump();
    EXPECT_TRUE(window.HasRow("No device database files found in " + (install / "Devices")));
}

TEST_F(DocumentTest, AnUnpluggedPodDisconnectsOnlyItsOwnPort)
{
    Open();
    Run(doc->SelectPort("USB/AB12", &ticket));
    ASSERT_TRUE(doc->IsConnected());
    // Counted after the connect, which may close a port itself. Only a close beyond this number
    // belongs to the removal.
    const int closes = Fake().Count("Port.ClosePort");
    // The first name ends in another serial. The second is the bare serial with nothing in front,
    // which does not count as a match either. Both still answer S_OK, because a removal that
    // concerns another device is no error.
    EXPECT_EQ(S_OK, doc->OnDeviceRemoved("\\?\\AB13"));
    EXPECT_EQ(S_OK, doc->OnDeviceRemoved("AB12"));
    EXPECT_TRUE(doc->IsConnected()) << "other devices change nothing";

    window.Clear();
    EXPECT_EQ(S_OK, doc->OnDeviceRemoved("xxxxxAB12"));
    EXPECT_FALSE(doc->IsConnected());
    // IsConnected turns false within the call, but the port is closed and the window told later,
    // so the test pumps messages until both are seen.
    ASSERT_TRUE(window.PumpUntil([&] { return Fake().Count("Port.ClosePort") > closes; }));
    EXPECT_TRUE(window.PumpUntil([&] {
        return window.CountOf(UM_POWER_UNKNOWN) > 0 && window.CountOf(UM_DISCONNECTED) > 0;
    }));
    EXPECT_EQ(0u, doc->GetCapabilities().words[3]) << "the capabilities go with the connection";
}

TEST_F(DocumentTest, ConnectionFailuresShowTheirReasonThenTheVerdict)
{
    Open();
    Fake().Set([](FakeLoftmereState& s) { s.openPort = E_FAIL; });
    Expect(doc->SelectPort("LPT9", &ticket));
    ASSERT_TRUE(window.Wait(ticket));
    EXPECT_FALSE(doc->IsConnected());
    // The order matters to the user: first the reason, then the verdict, and only then the
    // disconnected state and the clearing.
    EXPECT_TRUE(
        InOrder(window.Story(), {"detail: Can't open LPT9 port, check connections",
                                 "verdict: Port connection Failed", "DISCONNECTED", "CLEAR"}))
        << ::testing::PrintToString(window.Story());
    // The port's reason follows, so that the user knows what to do.
    Fake().Set([](FakeLoftmereState& s) {
        s.portLastError = "can't open port USB/AB12: the pod is in use by another program "
                          "(0xC0045A16)";
    });
    // The open result is still E_FAIL from the first part. What is new is the port's own error
    // text, which is added after a colon to the text seen above.
    Expect(doc->SelectPort("USB/AB12", &ticket));
    ASSERT_TRUE(window.Wait(ticket));
    EXPECT_EQ("Can't open USB/AB12 port, check connections: can't open port USB/AB12: the pod is "
              "in use by another program (0xC0045A16)",
              ticket.Outcome().statusText);
    EXPECT_TRUE(window.HasRow(ticket.Outcome().statusText));
    EXPECT_EQ(E_FAIL, ticket.Outcome().lastResult);

    Fake().Set([](FakeLoftmereState& s) { s.openPort = S_OK; });
    Expect(doc->SelectPort("LPT1", &ticket));
    ASSERT_TRUE(window.Wait(ticket));
    EXPECT_TRUE(doc->IsConnected());
    EXPECT_TRUE(window.HasRow("Successful port connection for LPT1"));
    EXPECT_EQ(3u, doc->GetCapabilities().words[3]);
    // The directory is set once for each attempt, the two failed ones included, so LPT9, USB/AB12
    // and LPT1 leave three equal entries.
    EXPECT_EQ((std::vector<std::string>(3, install.Path())), Fake().ArgumentsOf("Port.SetDirectory"));
}

TEST_F(DocumentTest, ModeTextsTargetPowerAndFirmwareFollowTheModeAndTheCapabilities)
{
    Open();
    Run(doc->SelectPort("LPT1", &ticket));
    ASSERT_TRUE(doc->IsConnected());
    EXPECT_GE(window.CountOf(UM_POWER_UNKNOWN), 1) << "the pod cannot read the target's power";

    // The last entry is a mode outside the three known ones. It is passed on as an empty text and
    // not refused.
    const std::pair<std::int32_t, const char*> modes[] = {
        {CWyvelinDoc::kModeReset, "Reset"},
        {CWyvelinDoc::kModePowerCycle, "Power"},
        {CWyvelinDoc::kModePowerDetect, "PowerDetect"},
        {3, ""},
    };
    for (const auto& [mode, text] : modes) {
        SCOPED_TRACE(text);
        doc->SetProgrammingMode(mode);
        // The mode is sent from the worker, since that is the thread that talks to the programmer.
        // The test waits at most 5 seconds for the answer.
        EXPECT_EQ(S_OK, doc->RunOnWorker([this] { return doc->SetAcquireMode(); }, 5000));
        const auto texts = Fake().ArgumentsOf("Programmer.SetAcquireMode");
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(text, texts.back());
    }

    // Power that cannot be switched: nothing happens.
    Run(doc->RequestTargetPower(1, &ticket));
    EXPECT_EQ(0, Fake().Count("Programmer.PowerOn"));

    // Power that can be switched and read, from the next connection on.
    Fake().Set([](FakeLoftmereState& s) {
        // Capabilities are read while connecting, so the new values do nothing until the port is
        // selected again below.
        s.capabilities = {3, 3, 0, 3};
        s.power = 1;
    });
    Run(doc->SelectPort("LPT1", &ticket));
    // Counted after the reconnect, so that the difference of one comes from the request alone.
    const int offs = Fake().Count("Programmer.PowerOff");
    // 0x100 has a low byte of 0, so it means off although the whole value is not zero.
    Run(doc->RequestTargetPower(0x100, &ticket)); // only the low byte counts: off
    EXPECT_EQ(0, Fake().Count("Programmer.PowerOn"));
    EXPECT_EQ(offs + 1, Fake().Count("Programmer.PowerOff"));
    Run(doc->RequestTargetPower(1, &ticket));
    EXPECT_EQ(1, Fake().Count("Programmer.PowerOn"));
    EXPECT_TRUE(doc->IsTargetPowered());

    window.Clear();
    Run(doc->RequestFirmwareUpgrade(&ticket));
    EXPECT_EQ((std::vector<std::string>{install.Path()}),
              Fake().ArgumentsOf("Programmer.UpdateProgrammer"));
    EXPECT_TRUE(InOrder(window.Story(), {"BUSY", "IDLE"}));
}

TEST_F(DocumentTest, AnErrorTextIsCutTo511Characters)
{
    Open();
    const std::string longText(600, 'e');
    // The text is copied into the call because the call runs on the worker. ReportError sets the
    // last result to E_FAIL, and the S_OK that the call returns does not replace it.
    EXPECT_EQ(S_OK, doc->RunOnWorker(
                        [this, longText] {
                            doc->ReportError("%s", longText.c_str());
                            return S_OK;
                        },
                        5000));
    EXPECT_EQ(std::string(511, 'e'), doc->GetStatusText());
    EXPECT_EQ(E_FAIL, doc->GetLastResult());
    ASSERT_TRUE(window.PumpUntil([&] { return window.HasRowStartingWith("Error: e"); }));
    // The limit applies to the text without its prefix: the row is "Error: " and 511 characters,
    // 518 together.
    EXPECT_TRUE(window.HasRow("Error: " + std::string(511, 'e')));
}

} // namespace
