// The document when things go wrong: objects that throw or are missing,
// choices changed while a Program runs, the interface thread and the worker
// meeting in Loftmere, and closing while an operation runs or hangs.
#include "DocumentTestSupport.h"

#include <atomic>
#include <functional>
#include <thread>

#include <WyvelinErrors.h>
#include <ZelmException.h>

namespace {

// An event on the heap, shared by the test and a fake's hook that may outlive it.
std::shared_ptr<void> NewEvent()
{
    // The deleter closes the event when the last owner lets go, be it the test or a hook. The
    // event is manual-reset, so once set it lets every later wait through.
    return std::shared_ptr<void>(::CreateEventA(nullptr, TRUE, FALSE, nullptr), ::CloseHandle);
}

// Makes a fake call block until `release` is set, telling `entered` when it does.
std::function<void(const std::string&)>
BlockAt(const std::string& name, std::shared_ptr<void> entered, std::shared_ptr<void> release)
{
    // Everything is captured by value, so the hook keeps its own share of both events. The wait
    // has no limit: a test that uses this must set release, or the worker stays inside the call.
    return [=](const std::string& call) {
        if (call == name) {
            ::SetEvent(entered.get());
            ::WaitForSingleObject(release.get(), INFINITE);
        }
    };
}

// Starts a Program that stays inside its erase until `release` is set.
void StartProgramHeldAtErase(DocumentTest& test, const std::shared_ptr<void>& release)
{
    // The local share ends with this function, but the hook keeps the event alive for as long as
    // it is installed.
    auto entered = NewEvent();
    test.Fake().Set(
        [&](FakeLoftmereState& s) { s.hook = BlockAt("Device.Erase", entered, release); });
    ASSERT_EQ(S_OK, test.doc->PrecheckProgram(&test.ticket));
    // On return the Program is known to be inside its erase, with the chip acquired and the
    // interlock held. A failed ASSERT leaves only this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(entered.get(), 5000));
}

// The id is thrown in the middle of a request. Each kind must turn it into a failed verdict with a
// text, finish its ticket and release the interlock, or the next request in the loop would be
// refused.
TEST_F(DocumentTest, AnErrorIdFromTheProgrammerEndsEachRequestWithAReasonAndTheWorkerGoesOn)
{
    OpenReady();
    Fake().Set([](FakeLoftmereState& s) {
        s.hook = [](const std::string& call) {
            if (call == "Programmer.AcquireChip") {
                throw ERR_ACQUIRE_CHIP;
            }
        };
    });
    struct Request {
        const char* name;
        std::function<HRESULT()> make;
    };
    // The requests are kept as functions so that each is made only after the one before has ended.
    // Made together, all but the first would be refused as busy.
    const std::vector<Request> requests = {
        {"Program", [&] { return doc->PrecheckProgram(&ticket); }},
        {"Verify", [&] { return doc->PrecheckVerify(&ticket); }},
        {"Read", [&] { return doc->RequestRead({}, &ticket); }},
        {"Checksum", [&] { return doc->RequestChecksum(&ticket); }},
    };
    for (const Request& request : requests) {
        SCOPED_TRACE(request.name);
        // The same error row appears for each kind, so the old rows are cleared to prove that this
        // request showed its own.
        window.Clear();
        const RequestOutcome outcome = Run(request.make());
        EXPECT_TRUE(outcome.ran);
        EXPECT_EQ(CWyvelinDoc::kFail, outcome.passFail);
        EXPECT_EQ("Error: ERR_ACQUIRE_CHIP", outcome.statusText) << "the id, as the reason";
        EXPECT_TRUE(window.HasRow("Error: ERR_ACQUIRE_CHIP"))
            << ::testing::PrintToString(window.Rows());
        EXPECT_FALSE(doc->IsRequestPending());
    }
    // An automation acquire run on the worker answers the id's code.
    EXPECT_EQ(ErrorCode(ERR_ACQUIRE_CHIP),
              doc->RunOnWorker([this] { return doc->AcquireDevice(); }, 5000));
    // Outside a request there is no ticket to carry the reason. The caller gets the id's code as
    // the result, and the row names the automation call as the source.
    EXPECT_TRUE(window.PumpUntil(
        [&] { return window.HasRow("Error: Automation call: ERR_ACQUIRE_CHIP"); }));

    Fake().Set([](FakeLoftmereState& s) { s.hook = nullptr; });
    EXPECT_EQ(CWyvelinDoc::kPass, Run(doc->PrecheckProgram(&ticket)).passFail)
        << "the worker still serves";
}

// After a connection that failed, Verify, Checksum and Read say that no port
// is connected, as Program's check does, and ask the chip nothing.
TEST_F(DocumentTest, AfterAFailedConnectionTheChipOperationsSayNotConnected)
{
    Open();
    ChooseDevice("Gilder family", "QM7A104");
    // The file is loaded first, so that Verify passes its file check and the missing connection is
    // what stops it.
    Run(doc->SetActiveHexFile(image4K, &ticket));
    ASSERT_EQ(image4K, doc->GetHexPath());
    Fake().Set([](FakeLoftmereState& s) { s.openPort = E_FAIL; });
    Run(doc->SelectPort("LPT1", &ticket));
    ASSERT_FALSE(doc->IsConnected());
    const std::vector<std::pair<const char*, std::function<HRESULT()>>> requests = {
        {"Verify", [&] { return doc->PrecheckVerify(&ticket); }},
        {"Checksum", [&] { return doc->RequestChecksum(&ticket); }},
        {"Read", [&] { return doc->RequestRead({}, &ticket); }},
    };
    for (const auto& [name, request] : requests) {
        SCOPED_TRACE(name);
        window.Clear();
        // These requests are accepted and fail on the worker, so "Not Connected" arrives in the
        // ticket's outcome and not as a refused call.
        const RequestOutcome outcome = Run(request());
        EXPECT_EQ(CWyvelinDoc::kFail, outcome.passFail);
        EXPECT_EQ("Not Connected", outcome.statusText);
        EXPECT_TRUE(window.HasRow("Error: Not Connected")) << ::testing::PrintToString(window.Rows());
    }
    // An automation acquire says the same.
    const auto acquire = [this] {
        // The result of SetAcquireMode is not looked at. The step's answer is that of
        // AcquireDevice, which here is the code of the acquire error although the status text
        // gives the real reason.
        return doc->RunChipStep([this] {
            doc->SetAcquireMode();
            return doc->AcquireDevice();
        });
    };
    EXPECT_EQ(ErrorCode(ERR_ACQUIRE_CHIP), doc->RunOnWorker(acquire, 5000));
    EXPECT_EQ("Not Connected", doc->GetStatusText());
    // Counted over the whole test: neither the three requests nor the automation call got as far
    // as the chip.
    EXPECT_EQ(0, Fake().Count("Programmer.AcquireChip"));
    EXPECT_EQ(E_FAIL, doc->PrecheckProgram());
    EXPECT_EQ("Not Connected", doc->GetStatusText());
}

TEST_F(DocumentTest, APodLinkExceptionFromOpenPortEndsTheConnectWithItsReason)
{
    Open();
    Fake().Set([](FakeLoftmereState& s) {
        s.hook = [](const std::string& call) {
            if (call == "Port.OpenPort") {
                // The exception carries both a code and a text. The code becomes the ticket's last
                // result unchanged, and the two are joined in the status text behind "Connect: pod
                // link failure".
                throw CZelmException(static_cast<HRESULT>(0xC0045A05), "the pod does not answer");
            }
        };
    });
    const RequestOutcome outcome = Run(doc->SelectPort("LPT1", &ticket));
    EXPECT_FALSE(doc->IsConnected());
    EXPECT_EQ(static_cast<HRESULT>(0xC0045A05), outcome.lastResult);
    EXPECT_EQ("Connect: pod link failure 0xC0045A05 the pod does not answer", outcome.statusText);
    EXPECT_TRUE(
        window.HasRow("Error: Connect: pod link failure 0xC0045A05 the pod does not answer"));

    Fake().Set([](FakeLoftmereState& s) { s.hook = nullptr; });
    Run(doc->SelectPort("LPT1", &ticket));
    EXPECT_TRUE(doc->IsConnected()) << "the worker still serves";
}

// Calibrate is called while the Program holds the chip. The exception must not skip the release,
// or the chip would stay acquired after the failure.
TEST_F(DocumentTest, APodLinkExceptionInsideProgramStillReleasesTheChip)
{
    OpenReady();
    Fake().Set([](FakeLoftmereState& s) {
        s.hook = [](const std::string& call) {
            if (call == "Device.Calibrate") {
                throw CZelmException(static_cast<HRESULT>(0xC0045A0B), "unplugged");
            }
        };
    });
    window.Clear();
    const RequestOutcome outcome = Run(doc->PrecheckProgram(&ticket));
    EXPECT_EQ(CWyvelinDoc::kFail, outcome.passFail);
    // The reason comes before the verdict, and the document is idle only after the failure has
    // been shown.
    EXPECT_TRUE(InOrder(window.Story(), {"detail: Error: pod link failure 0xC0045A0B unplugged",
                                         "verdict: Programming Terminated", "FAIL", "IDLE"}))
        << ::testing::PrintToString(window.Story());
    EXPECT_EQ(1, Fake().Count("Programmer.ReleaseChip"));
}

TEST_F(DocumentTest, WithLoftmereUnregisteredEveryRequestEndsWithAReason)
{
    // Set before Open, because the document makes its objects during construction and would
    // otherwise already have them.
    Fake().Set([](FakeLoftmereState& s) { s.unregistered = true; });
    Open();
    ChooseDevice("Gilder family", "QM7A104");
    Run(doc->SelectPort("LPT1", &ticket));
    EXPECT_FALSE(doc->IsConnected());
    EXPECT_TRUE(window.HasRow("Error: Can't set Install Directory"));

    RequestOutcome outcome = Run(doc->SetActiveHexFile(image4K, &ticket));
    EXPECT_EQ(CWyvelinDoc::kNoVerdict, outcome.passFail) << "a load is no verdict on a chip";
    EXPECT_TRUE(FAILED(outcome.lastResult));
    EXPECT_TRUE(window.HasRow("Error: Can't Open Hex File " + image4K +
                              ": ProgramDevice::port open failed"));
    EXPECT_EQ("", doc->GetHexPath()) << "a file the ProgramDevice never took is not active";

    // Program checks the connection first and stops there. Verify has no such check and stops at
    // the path, which is empty because the load above failed.
    EXPECT_EQ(E_FAIL, doc->PrecheckProgram());
    EXPECT_EQ("Not Connected", doc->GetStatusText());
    EXPECT_EQ(E_FAIL, doc->PrecheckVerify());
    EXPECT_EQ("HEX file not set", doc->GetStatusText());
    for (const bool read : {false, true}) {
        // Neither Checksum nor Read needs a HEX file, so both are accepted and find out about the
        // connection on the worker.
        outcome = Run(read ? doc->RequestRead({}, &ticket) : doc->RequestChecksum(&ticket));
        EXPECT_EQ(CWyvelinDoc::kFail, outcome.passFail);
        EXPECT_EQ("Not Connected", outcome.statusText);
    }
    std::vector<std::string> ports{"stale"};
    EXPECT_EQ(E_FAIL, ListPorts(ports));
}

// A Program works with the device, mode, file and port that were chosen when it was accepted. The
// choices are changed while it is held in its erase, and its recorded calls are then searched for
// any of the new values.
TEST_F(DocumentTest, ChoicesChangedDuringAProgramDoNotReachIt)
{
    OpenReady();
    const std::string otherImage = WriteImage("other.hex", Pattern(2048));
    auto release = NewEvent();
    // Marks where the Program's calls begin in the log, so that those from the setup can be cut
    // off later.
    const size_t from = Fake().Calls().size();
    ASSERT_NO_FATAL_FAILURE(StartProgramHeldAtErase(*this, release));

    RequestTicket lastConnect;
    // The choices alternate, and the last round, i = 199, is odd. The final state is therefore
    // LPT2, the Tambour device and the power cycle mode, all different from what the Program
    // started with.
    for (int i = 0; i < 200; ++i) {
        const bool odd = (i % 2) != 0;
        // A connect is not refused by the interlock but queued behind the Program. The ticket is
        // overwritten in each round, so in the end it belongs to the last connect.
        doc->SelectPort(odd ? "LPT2" : "LPT1", &lastConnect);
        doc->Database()->SelectFamilyByText(odd ? "Tambour family" : "Gilder family");
        doc->Database()->SelectDeviceByText(odd ? "QM7C14" : "QM7A42");
        EXPECT_EQ(E_FAIL, doc->SetActiveHexFile(otherImage)) << "refused while the Program runs";
        doc->SetProgrammingMode(odd ? CWyvelinDoc::kModePowerCycle : CWyvelinDoc::kModePowerDetect);
        std::vector<std::string> names;
        doc->Database()->GetDeviceNames(odd ? "Tambour family" : "Gilder family", names);
        window.Pump();
    }
    Fake().Set([](FakeLoftmereState& s) { s.hook = nullptr; });
    ::SetEvent(release.get());
    ASSERT_TRUE(window.Wait(ticket));
    EXPECT_EQ(CWyvelinDoc::kPass, ticket.Outcome().passFail);
    // Up to 200 queued connects have to run before this one, hence the longer limit.
    ASSERT_TRUE(window.Wait(lastConnect, 20000));

    // The Program's own calls: up to its release of the chip.
    std::vector<FakeCall> program;
    // The log is copied up to the first release of the chip, and the setup's calls are then
    // removed from the front. This relies on the setup itself having released no chip.
    for (const auto& call : Fake().Calls()) {
        program.push_back(call);
        if (call.name == "Programmer.ReleaseChip") {
            break;
        }
    }
    program.erase(program.begin(), program.begin() + static_cast<long>(from));
    for (const auto& call : program) {
        if (call.name == "Programmer.SetChipType") {
            EXPECT_EQ("GILDER", call.argument);
        } else if (call.name == "Programmer.SetAcquireMode") {
            EXPECT_EQ("Reset", call.argument);
        } else if (call.name == "Device.SetHexFile") {
            // The file is compared by its content, since the argument is the path of a copy. The
            // other image has 2048 bytes, so a mix-up would show.
            EXPECT_EQ(ImageSummary(HexText(Pattern(4096))), ImageSummary(ScratchFolder::Read(call.argument)));
        } else if (call.name == "Device.Checksum") {
            EXPECT_EQ("64", call.argument) << "the 4096 bytes of the device it started with";
        } else if (call.name == "Port.OpenPort") {
            ADD_FAILURE() << "a connect ran inside the Program";
        }
    }
    EXPECT_EQ("LPT2", Fake().ArgumentsOf("Port.OpenPort").back())
        << "the connects ran after it, in order";
}

TEST_F(DocumentTest, TheInterfaceThreadAndTheWorkerNeverMeetInLoftmere)
{
    OpenReady();
    Fake().Set([](FakeLoftmereState& s) {
        s.hook = [](const std::string& call) {
            // The list is asked for by this thread, and the other two calls belong to the worker's
            // poll. Without the delay they would be too short to collide often enough for the test
            // to mean anything.
            if (call == "Port.GetPorts" || call == "Port.IsPortOpen" ||
                call == "Programmer.GetProgramButtonState") {
                ::Sleep(2); // widens each call, so an overlap would show
            }
        };
    });
    const DWORD me = ::GetCurrentThreadId();
    const ULONGLONG end = ::GetTickCount64() + 700;
    int lists = 0;
    while (::GetTickCount64() < end) {
        std::vector<std::string> ports;
        const HRESULT listed = doc->GetPorts(ports);
        // GetPorts does not wait for the worker. It either has Loftmere to itself and fills the
        // list, or answers E_PENDING at once so that the interface stays responsive.
        if (listed == S_OK) {
            EXPECT_EQ((std::vector<std::string>{"LPT1", "NIL"}), ports);
            ++lists;
        } else {
            EXPECT_EQ(E_PENDING, listed) << "only while the worker polls";
        }
        window.Pump();
    }
    int pollsOnWorker = 0;
    for (const auto& call : Fake().Calls()) {
        if (call.name == "Port.IsPortOpen") {
            EXPECT_NE(me, call.thread);
            ++pollsOnWorker;
        }
    }
    // The two minimum counts keep the test honest: no overlaps would prove little if one of the
    // threads had hardly called at all.
    EXPECT_GT(lists, 20);
    EXPECT_GE(pollsOnWorker, 3) << "the worker polled meanwhile";
    EXPECT_EQ(0, Fake().Overlaps());
}

TEST_F(DocumentTest, ACallThatTimesOutBeforeItStartsNeverRuns)
{
    OpenReady();
    auto release = NewEvent();
    ASSERT_NO_FATAL_FAILURE(StartProgramHeldAtErase(*this, release));
    // The flag is shared with the queued call, which could still run after a failed assertion has
    // ended this test.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    // The worker is held in the erase, so the call is still in the queue when its 50 ms are over.
    // It must then be dropped and not merely left unanswered.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_TIMEOUT), doc->RunOnWorker(
                                                     [ran] {
                                                         ran->store(true);
                                                         return S_OK;
                                                     },
                                                     50));
    EXPECT_EQ("Timed out waiting for the programmer", doc->GetStatusText());
    ::SetEvent(release.get());
    ASSERT_TRUE(window.Wait(ticket));
    // This call is queued behind the dropped one. Once it has answered, the other's turn has
    // passed, so the flag read below can no longer change.
    EXPECT_EQ(S_OK, doc->RunOnWorker([] { return S_OK; }, 5000))
        << "the worker went past the dropped call";
    EXPECT_FALSE(ran->load());
}

TEST_F(DocumentTest, ClosingDuringAProgramWaitsForItAndDropsWhatIsQueued)
{
    OpenReady();
    auto release = NewEvent();
    ASSERT_NO_FATAL_FAILURE(StartProgramHeldAtErase(*this, release));
    RequestTicket queued;
    // Accepted in spite of the running Program and left waiting in the queue, where the close
    // finds it.
    ASSERT_EQ(S_OK, doc->SelectPort("LPT2", &queued));
    const int opens = Fake().Count("Port.OpenPort");

    // The release has to come from another thread, because this one is blocked in doc.reset()
    // until the Program ends.
    std::thread releaser([release] {
        ::Sleep(200);
        ::SetEvent(release.get());
    });
    const ULONGLONG start = ::GetTickCount64();
    doc.reset();
    const ULONGLONG took = ::GetTickCount64() - start;
    releaser.join();

    // The release comes after about 200 ms. The limit is 150 to leave room for the clock's steps
    // and for the thread having started before the measurement.
    EXPECT_GE(took, 150u) << "the close waited for the operation";
    EXPECT_TRUE(ticket.IsFinished());
    EXPECT_TRUE(ticket.Outcome().ran);
    EXPECT_EQ(1, Fake().Count("Device.Verify")) << "the Program ran on to its end";
    EXPECT_EQ(1, Fake().Count("Programmer.ReleaseChip"));
    // A dropped request still finishes its ticket, so nobody waits for it forever. The ran flag
    // tells it from one that was carried out.
    EXPECT_TRUE(queued.IsFinished());
    EXPECT_FALSE(queued.Outcome().ran) << "the queued connect never ran";
    EXPECT_EQ(opens, Fake().Count("Port.OpenPort"));
    EXPECT_EQ(1, Fake().Count("Device.Close"))
        << "the objects were released after the worker ended";
}

TEST_F(DocumentTest, AWorkerThatNeverReturnsIsAbandonedNotKilled)
{
    OpenReady();
    auto release = NewEvent();
    ASSERT_NO_FATAL_FAILURE(StartProgramHeldAtErase(*this, release));
    // Shortens the time the close gives the worker to 300 ms, so that the test reaches the point
    // of giving up quickly.
    doc->SetShutdownWait(300);
    // The plain pointer stays usable after doc.reset() only because the document is left alive
    // when its worker does not end. After an ordinary close it would dangle.
    CWyvelinDoc* abandoned = doc.get();
    const ULONGLONG start = ::GetTickCount64();
    doc.reset();
    // Generous: only an endless wait for the worker could pass it.
    EXPECT_LT(::GetTickCount64() - start, 30000u) << "the close gave up waiting";
    // Giving up does not finish the ticket, since the operation is still inside its call and may
    // yet come to an end.
    EXPECT_FALSE(ticket.IsFinished());
    EXPECT_EQ(0, Fake().Count("Device.Close")) << "the objects the worker holds are not released";

    // Should the stuck call come back after all, the worker finds its
    // document and objects still there, ends its operation and stops.
    ::SetEvent(release.get());
    ASSERT_TRUE(ticket.Wait(5000));
    EXPECT_EQ(1, Fake().Count("Programmer.ReleaseChip"));
    // The ticket finishes before the thread does, so the end of the worker is polled for
    // separately, for 5 seconds at most.
    const ULONGLONG end = ::GetTickCount64() + 5000;
    while (!abandoned->Worker().HasEnded() && ::GetTickCount64() < end) {
        ::Sleep(5);
    }
    EXPECT_TRUE(abandoned->Worker().HasEnded());
}

} // namespace
