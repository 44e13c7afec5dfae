// The worker thread: queue before the first post, start gate, message table,
// stop and abandon, window-less timer.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <appframe/ThreadTimer.h>
#include <appframe/WorkerThread.h>
#include <winsupport/UniqueHandle.h>

namespace {

constexpr UINT kFirst = WM_USER + 1;
constexpr UINT kBlock = WM_USER + 2;
constexpr UINT kThrow = WM_USER + 3;
constexpr UINT kStartTimer = WM_USER + 4;
constexpr UINT kKillTimer = WM_USER + 5;

winsupport::UniqueKernelHandle NewEvent()
{
    // Manual reset, initially unset: once set, the event stays set, so a wait that begins after
    // SetEvent returns at once.
    return winsupport::UniqueKernelHandle(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
}

// Records what reached its table, on which thread, and lets a test block it.
class RecordingWorker : public appframe::WorkerThread {
public:
    // The table is filled in the constructor, before CreateThread can be called, so no handler is
    // added while the worker is running. The handlers capture this, which is why the destructor
    // has to end the thread first.
    RecordingWorker()
    {
        OnThreadMessage(kFirst, [this](WPARAM w, LPARAM) { Record(static_cast<int>(w)); });
        OnThreadMessage(kBlock, [this](WPARAM, LPARAM) {
            ::SetEvent(blocked.Get());
            ::WaitForSingleObject(release.Get(), INFINITE);
            Record(-1);
        });
        OnThreadMessage(kThrow, [](WPARAM, LPARAM) { throw 42; });
        // Start and kill go through messages so that both run on the worker: a timer without a
        // window belongs to the thread that set it, and its WM_TIMER arrives in that thread's
        // queue.
        OnThreadMessage(kStartTimer, [this](WPARAM, LPARAM) { timerId = timer.Start(100); });
        OnThreadMessage(kKillTimer, [this](WPARAM, LPARAM) { timer.Kill(); });
        OnThreadMessage(WM_TIMER, [this](WPARAM w, LPARAM) {
            if (w == timerId) {
                ++ticks;
            }
        });
    }
    // The order matters: a handler still waiting in kBlock would make the endless Stop hang unless
    // release is set first. Stopping here, not only in the base, keeps the events, the mutex and
    // the overrides alive until the thread is done with them.
    ~RecordingWorker() override
    {
        ::SetEvent(release.Get());
        Stop(INFINITE);
    }

    std::vector<int> Seen()
    {
        // Returns a copy made under the lock, so the caller can compare it while the worker goes
        // on recording.
        std::lock_guard lock(mutex);
        return seen;
    }

    // Written on the worker and read by the test thread without the mutex, hence atomic.
    std::atomic<int> inits{0};
    std::atomic<int> exits{0};
    std::atomic<int> exceptions{0};
    std::atomic<int> ticks{0};
    std::atomic<UINT_PTR> timerId{0};
    std::atomic<DWORD> initThread{0};
    winsupport::UniqueKernelHandle blocked = NewEvent();
    winsupport::UniqueKernelHandle release = NewEvent();
    appframe::ThreadTimer timer;

protected:
    bool InitInstance() override
    {
        initThread = ::GetCurrentThreadId();
        ++inits;
        return true;
    }
    void ExitInstance() override
    {
        // Covers a stop that comes while the timer is still running.
        timer.Kill();
        ++exits;
    }
    void OnHandlerException(UINT message) noexcept override
    {
        if (message == kThrow) {
            ++exceptions;
        }
    }

private:
    void Record(int value)
    {
        std::lock_guard lock(mutex);
        seen.push_back(value);
    }
    std::mutex mutex;
    std::vector<int> seen;
};

// Waits (really) for a condition that another thread makes true.
template <typename Condition> bool WaitFor(Condition condition, DWORD timeoutMs = 5000)
{
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // timeout of 0. It runs on the calling thread, many times over, and must be cheap and free of
    // side effects.
    const ULONGLONG end = ::GetTickCount64() + timeoutMs;
    while (!condition()) {
        if (::GetTickCount64() > end) {
            return false;
        }
        ::Sleep(1);
    }
    return true;
}

TEST(WorkerThread, APlainSuspendedThreadHasNoQueueToPostTo)
{
    // Why the start gate exists: a thread that never ran refuses posts.
    DWORD id = 0;
    winsupport::UniqueKernelHandle thread(::CreateThread(
        nullptr, 0, [](void*) -> DWORD { return 0; }, nullptr, CREATE_SUSPENDED, &id));
    ASSERT_TRUE(thread);
    // Windows gives a thread its message queue only when the thread itself first calls a function
    // that needs one, and a suspended thread has called nothing.
    EXPECT_FALSE(::PostThreadMessageA(id, kFirst, 0, 0));
    EXPECT_EQ(ERROR_INVALID_THREAD_ID, ::GetLastError());
    ::ResumeThread(thread.Get());
    ::WaitForSingleObject(thread.Get(), INFINITE);
}

TEST(WorkerThread, PostsBeforeResumeAreKeptAndRunAfterItInOrder)
{
    RecordingWorker worker;
    ASSERT_TRUE(worker.CreateThread());
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(worker.PostThreadMessage(kFirst, i)) << "post " << i;
    }
    ::Sleep(20);
    EXPECT_EQ(0, worker.inits.load()) << "the gate holds the thread";
    EXPECT_TRUE(worker.Seen().empty());

    worker.Resume();
    ASSERT_TRUE(WaitFor([&] { return worker.Seen().size() == 3; }));
    EXPECT_EQ((std::vector<int>{1, 2, 3}), worker.Seen());
    // InitInstance ran on the worker, not on the thread that called Resume.
    EXPECT_EQ(worker.ThreadId(), worker.initThread.load());
    EXPECT_NE(::GetCurrentThreadId(), worker.initThread.load());
}

TEST(WorkerThread, StopAtTheGateRunsNothing)
{
    RecordingWorker worker;
    ASSERT_TRUE(worker.CreateThread());
    ASSERT_TRUE(worker.PostThreadMessage(kFirst, 1));
    EXPECT_TRUE(worker.Stop(5000));
    EXPECT_TRUE(worker.HasEnded());
    EXPECT_EQ(0, worker.inits.load());
    // The exit hook is skipped together with the init hook, so the two stay paired.
    EXPECT_EQ(0, worker.exits.load());
    EXPECT_TRUE(worker.Seen().empty());
    EXPECT_FALSE(worker.PostThreadMessage(kFirst, 2)) << "an ended thread has no queue";
}

TEST(WorkerThread, StopWaitsForTheRunningHandlerAndDropsWhatIsQueuedBehindIt)
{
    RecordingWorker worker;
    ASSERT_TRUE(worker.CreateThread());
    worker.Resume();
    ASSERT_TRUE(worker.PostThreadMessage(kBlock));
    // Waiting for blocked ensures that the handler is already running. The next post is then
    // certain to queue behind it.
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(worker.blocked.Get(), 5000));
    ASSERT_TRUE(worker.PostThreadMessage(kFirst, 7));

    // The handler waits for release, so 50 ms must run out. A failed Stop leaves the worker usable
    // for a second call, which succeeds once the handler can return.
    EXPECT_FALSE(worker.Stop(50)) << "the handler still runs: the thread is not ended";
    EXPECT_FALSE(worker.HasEnded());
    ::SetEvent(worker.release.Get());
    EXPECT_TRUE(worker.Stop(5000));
    EXPECT_EQ((std::vector<int>{-1}), worker.Seen()) << "the queued message was not run";
    EXPECT_EQ(1, worker.exits.load());
}

TEST(WorkerThread, AnExceptionFromAHandlerIsReportedAndTheLoopGoesOn)
{
    RecordingWorker worker;
    ASSERT_TRUE(worker.CreateThread());
    worker.Resume();
    ASSERT_TRUE(worker.PostThreadMessage(kThrow));
    ASSERT_TRUE(worker.PostThreadMessage(kFirst, 5));
    ASSERT_TRUE(WaitFor([&] { return !worker.Seen().empty(); }));
    // Needs no wait of its own: messages run in order on one thread, so once 5 has been seen the
    // throw before it has been reported.
    EXPECT_EQ(1, worker.exceptions.load());
    EXPECT_EQ((std::vector<int>{5}), worker.Seen());
}

TEST(WorkerThread, AWindowlessTimerTicksIntoTheTableUntilKilled)
{
    RecordingWorker worker;
    ASSERT_TRUE(worker.CreateThread());
    worker.Resume();
    ASSERT_TRUE(worker.PostThreadMessage(kStartTimer));
    // At 100 ms a tick, two ticks take about 200 ms; the 3000 ms limit leaves room for a slow
    // machine.
    ASSERT_TRUE(WaitFor([&] { return worker.ticks.load() >= 2; }, 3000));
    EXPECT_NE(0u, worker.timerId.load());

    ASSERT_TRUE(worker.PostThreadMessage(kKillTimer));
    ASSERT_TRUE(WaitFor([&] { return worker.timer.Id() == 0; }));
    // Read only after the id has gone to 0, so the kill has happened. A timer still alive would
    // tick about twice in the 250 ms sleep and break the limit of one more.
    const int ticks = worker.ticks.load();
    ::Sleep(250);
    EXPECT_LE(worker.ticks.load(), ticks + 1) << "at most one tick was already queued";
}

} // namespace
