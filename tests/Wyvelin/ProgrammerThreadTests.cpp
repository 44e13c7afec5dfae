// The programming worker with the document: requests made before it runs,
// the timer poll and its ready flag, the hardware button.
#include "DocumentTestSupport.h"

namespace {

// Open(false) leaves the worker paused, so both requests have to wait in its queue until
// ResumeWorker; each is accepted with S_OK at once and reports its result through its ticket.
TEST_F(DocumentTest, RequestsMadeBeforeTheWorkerRunsAreKeptAndRunAfterResume)
{
    Open(false);
    ChooseDevice("Gilder family", "QM7A104");
    // The form's first connect and a HEX file named on the command line.
    RequestTicket connect;
    ASSERT_EQ(S_OK, doc->SelectPort("LPT1", &connect));
    ASSERT_EQ(S_OK, doc->SetActiveHexFile(image4K, &ticket));
    ::Sleep(50);
    // The 50 ms sleep gives a wrongly started worker time to reach the port before the count is
    // read.
    EXPECT_EQ(0, Fake().Count("Port.OpenPort")) << "nothing runs before ResumeWorker";
    EXPECT_FALSE(connect.IsFinished());

    doc->ResumeWorker();
    // Only the later request is waited for. The worker is serial and runs requests in order, so
    // the connect must have finished by then too.
    ASSERT_TRUE(window.Wait(ticket));
    EXPECT_TRUE(connect.IsFinished());
    EXPECT_TRUE(doc->IsConnected());
    EXPECT_EQ((std::vector<std::string>{"LPT1"}), Fake().ArgumentsOf("Port.OpenPort"));
    EXPECT_EQ(S_OK, ticket.Outcome().lastResult);
    EXPECT_EQ(image4K, doc->GetHexPath());
    EXPECT_TRUE(window.HasRow("Successful port connection for LPT1"));
}

TEST_F(DocumentTest, AnAutomationDocumentRunsItsWorkerAtOnce)
{
    // With the second argument true the request completes although ResumeWorker is not called.
    Open(false, true);
    ASSERT_EQ(S_OK, doc->SelectPort("LPT1", &ticket));
    ASSERT_TRUE(window.Wait(ticket));
    EXPECT_TRUE(doc->IsConnected());
}

TEST_F(DocumentTest, TheTimerPollRunsOnlyWhileReadyAndEndsWithTheWorker)
{
    OpenReady();
    // Each poll asks for the port state, so the count of these calls stands for the number of
    // polls.
    const auto polls = [&] { return Fake().Count("Port.IsPortOpen"); };
    int before = polls();
    ASSERT_TRUE(window.PumpUntil([&] { return polls() >= before + 2; }, 3000))
        << "about every 100 ms";
    EXPECT_NE(0u, doc->Worker().TimerId());
    EXPECT_GE(window.CountOf(UM_CONNECTED), 2);

    doc->Worker().ClearReady();
    // The worker is serial: once this has run, no poll is under way.
    ASSERT_EQ(S_OK, doc->RunOnWorker([] { return S_OK; }, 5000));
    // The baseline is taken again only now, because a poll already under way at ClearReady could
    // still have raised the count.
    before = polls();
    ::Sleep(350);
    // The 350 ms span about three poll periods, so a poll that went on would show.
    EXPECT_EQ(before, polls()) << "no poll while the ready flag is clear";

    doc->Worker().SetReady();
    ASSERT_TRUE(window.PumpUntil([&] { return polls() > before; }, 3000));

    ASSERT_TRUE(doc->Worker().Stop(5000));
    EXPECT_EQ(0u, doc->Worker().TimerId()) << "the timer is killed as the worker ends";
    before = polls();
    ::Sleep(250);
    EXPECT_EQ(before, polls());
}

TEST_F(DocumentTest, ThePollSeesAClosedPortAndAFailingButtonQuery)
{
    OpenReady();
    Fake().Set([](FakeLoftmereState& s) { s.portOpen = 0; });
    window.Clear();
    ASSERT_TRUE(window.PumpUntil([&] { return window.CountOf(UM_DISCONNECTED) > 0; }, 3000));
    // The port is opened again in the same step, which leaves the button query as the only failure
    // the poll can meet.
    Fake().Set([](FakeLoftmereState& s) {
        s.portOpen = 1;
        s.buttonState = E_FAIL;
    });
    ASSERT_TRUE(window.PumpUntil([&] { return !doc->IsWorkerReady(); }, 3000))
        << "a failing poll stops the poll";
}

TEST_F(DocumentTest, AfterAConnectThatFailedPastOpenPortThePollShowsNotConnected)
{
    // The port opens, but the ProgramDevice cannot be wired to it: the port
    // stays open while the document is not connected.
    Open();
    Fake().Set([](FakeLoftmereState& s) { s.setProgrammer = E_FAIL; });
    Expect(doc->SelectPort("LPT1", &ticket));
    ASSERT_TRUE(window.Wait(ticket));
    ASSERT_FALSE(doc->IsConnected());
    // Without a running poll the zero count of UM_CONNECTED below would prove nothing.
    ASSERT_TRUE(doc->IsWorkerReady()) << "the poll runs";
    window.Clear();
    const int polls = Fake().Count("Port.IsPortOpen");
    // Three polls are awaited but only two messages required, since the third poll may be counted
    // before its message arrives.
    ASSERT_TRUE(
        window.PumpUntil([&] { return Fake().Count("Port.IsPortOpen") >= polls + 3; }, 3000));
    EXPECT_EQ(0, window.CountOf(UM_CONNECTED)) << "the pane follows the connection, not the port";
    EXPECT_GE(window.CountOf(UM_DISCONNECTED), 2);
}

TEST_F(DocumentTest, ReadyIsSetAgainAfterProgramAndAfterVerify)
{
    OpenReady();
    Run(doc->PrecheckProgram(&ticket));
    EXPECT_TRUE(doc->IsWorkerReady());
    Run(doc->PrecheckVerify(&ticket));
    EXPECT_TRUE(doc->IsWorkerReady()) << "the poll goes on after a Verify";
    Fake().Set([](FakeLoftmereState& s) { s.verify = E_FAIL; });
    Run(doc->PrecheckVerify(&ticket));
    EXPECT_TRUE(doc->IsWorkerReady()) << "whatever the outcome";
}

TEST_F(DocumentTest, AHardwareButtonPressPostsTheProgramCommandOnce)
{
    OpenReady();
    // The handle is only compared with lParam below, so an arbitrary value will do.
    const HWND toolbar = reinterpret_cast<HWND>(0x1234);
    doc->SetToolbarWindow(toolbar);
    window.Clear();
    Fake().Set([](FakeLoftmereState& s) { s.buttonPressed = 1; });
    ASSERT_TRUE(window.PumpUntil([&] { return window.CountOf(WM_COMMAND) > 0; }, 3000));
    // The predicate is never true, so this pumps messages for the full 400 ms, about four poll
    // periods, in which a second command would be captured.
    window.PumpUntil([] { return false; }, 400);
    ASSERT_EQ(1, window.CountOf(WM_COMMAND));
    for (const auto& c : window.captured) {
        if (c.message == WM_COMMAND) {
            // WM_COMMAND carries the command id in the low word of wParam, the notification code
            // in the high word and the sender's window in lParam.
            EXPECT_EQ(32772u, LOWORD(c.wParam));
            EXPECT_EQ(0u, HIWORD(c.wParam));
            EXPECT_EQ(reinterpret_cast<LPARAM>(toolbar), c.lParam);
        }
    }
    EXPECT_FALSE(doc->IsWorkerReady()) << "the poll waits for the Program it asked for";
    EXPECT_EQ(1, Fake().Count("Programmer.ClearProgrammerButtonState"));
}

} // namespace
