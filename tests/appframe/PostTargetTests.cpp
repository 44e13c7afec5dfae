// Posting to windows from any thread, and the heap records that travel along.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include <appframe/PostTarget.h>

namespace {

constexpr UINT kRecord = WM_USER + 7;

// The count is held by reference because each record dies before the test checks it. One int can
// add up several records.
struct Counted {
    explicit Counted(int& destroyed) : destroyed(destroyed) {}
    ~Counted() { ++destroyed; }
    int& destroyed;
};

// A message-only window that takes back the records it receives.
class Receiver {
public:
    Receiver()
    {
        // Every Receiver registers the same class name. After the first one the registration fails
        // because the class exists, and the window is then created from the class already there.
        WNDCLASSA wc{};
        wc.lpfnWndProc = &Receiver::Proc;
        wc.hInstance = ::GetModuleHandleA(nullptr);
        wc.lpszClassName = "AppframePostTargetTest";
        ::RegisterClassA(&wc);
        window = ::CreateWindowA(wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 wc.hInstance, nullptr);
    }
    ~Receiver()
    {
        if (window) {
            ::DestroyWindow(window);
        }
    }
    void Pump()
    {
        MSG msg;
        // Peeking ends the loop once the queue is empty, where GetMessage would block. Run it on
        // the thread that created the window, since only that thread can take its messages.
        while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            ::DispatchMessageA(&msg);
        }
    }
    // Static because Proc gets no Receiver pointer. The count is therefore shared by all
    // receivers, and a test must reset it before pumping.
    static inline int received = 0;
    HWND window = nullptr;

private:
    static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
    {
        if (message == kRecord) {
            // The local owner frees the record when this branch returns, so one dispatched message
            // raises both received and the record's destroyed count by one.
            auto record = appframe::AdoptPosted<Counted>(lParam);
            ++received;
            return 0;
        }
        return ::DefWindowProcA(hwnd, message, wParam, lParam);
    }
};

TEST(PostTarget, ARecordPostedFromAnotherThreadReachesTheWindowOnce)
{
    Receiver receiver;
    ASSERT_TRUE(receiver.window);
    appframe::PostTarget target;
    target.Set(receiver.window);
    int destroyed = 0;
    bool posted = false;
    std::thread other(
        [&] { posted = target.PostRecord(kRecord, 0, std::make_unique<Counted>(destroyed)); });
    // The join makes posted safe to read here and proves that the message outlives the thread that
    // sent it.
    other.join();
    EXPECT_TRUE(posted);
    EXPECT_EQ(0, destroyed) << "in flight, owned by the message";
    Receiver::received = 0;
    receiver.Pump();
    EXPECT_EQ(1, Receiver::received);
    EXPECT_EQ(1, destroyed) << "the receiver freed it";
}

TEST(PostTarget, ARecordWhosePostFailsIsFreedAtOnce)
{
    int destroyed = 0;
    appframe::PostTarget target;
    EXPECT_FALSE(target.PostRecord(kRecord, 0, std::make_unique<Counted>(destroyed)))
        << "no window";
    // The unique_ptr was moved into the call, so the failed post itself must free the record;
    // nothing is left here to do it.
    EXPECT_EQ(1, destroyed);

    HWND gone = nullptr;
    {
        Receiver receiver;
        // Only the handle value is kept. The inner scope destroys the window, so the target then
        // holds a handle that is not null but no longer names a window.
        gone = receiver.window;
    }
    target.Set(gone);
    EXPECT_FALSE(target.PostRecord(kRecord, 0, std::make_unique<Counted>(destroyed)))
        << "destroyed window";
    EXPECT_EQ(2, destroyed);
    target.Clear();
    EXPECT_EQ(nullptr, target.Get());
    EXPECT_FALSE(target.Post(kRecord));
}

TEST(PostTarget, RecordsStillQueuedForAWindowThatGoesAreFreed)
{
    Receiver receiver;
    int destroyed = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(appframe::PostRecord(receiver.window, kRecord, 0,
                                         std::make_unique<Counted>(destroyed)));
    }
    ASSERT_TRUE(::PostMessageA(receiver.window, WM_USER + 8, 0, 0)); // another message stays
    ::PostQuitMessage(7); // the program ends: that stays too
    // Three records are queued along with one other message and a pending quit. The drop must free
    // exactly the three and leave the other two for the peeks below.
    appframe::DropPostedRecords<Counted>(receiver.window, kRecord);
    EXPECT_EQ(3, destroyed);
    MSG msg;
    // (A filtered peek also finds WM_QUIT.)
    EXPECT_FALSE(::PeekMessageA(&msg, receiver.window, kRecord, kRecord, PM_NOREMOVE) &&
                 msg.message == kRecord);
    EXPECT_TRUE(::PeekMessageA(&msg, receiver.window, WM_USER + 8, WM_USER + 8, PM_REMOVE));
    EXPECT_EQ(WM_USER + 8, msg.message);
    // Taking the quit message out also keeps it from ending a later message loop on this thread.
    // Its wParam carries the exit code, 7.
    ASSERT_TRUE(::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(static_cast<UINT>(WM_QUIT), msg.message);
    EXPECT_EQ(7u, msg.wParam);
}

} // namespace
