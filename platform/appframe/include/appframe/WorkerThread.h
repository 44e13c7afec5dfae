// A worker thread with its own message queue, made before anyone posts to it,
// a start gate that holds the thread until its owner lets it run, and a table
// of thread-message handlers by message number.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <windows.h>

#include <winsupport/UniqueHandle.h>

namespace appframe {

class WorkerThread {
public:
    using Handler = std::function<void(WPARAM, LPARAM)>;

    WorkerThread() = default;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    // Stops the thread (waiting as long as it takes) if it still runs. A
    // derived class stops it in its own destructor, before its parts go; an
    // owner that cannot wait must Stop with a time-out and, when that fails,
    // keep the object alive for good rather than destroy it.
    virtual ~WorkerThread();

    // Starts the thread and returns once its message queue exists, so posts
    // made from now on are kept. The thread then waits at its start gate and
    // runs nothing until Resume. False when no thread could be made.
    bool CreateThread();
    // Opens the start gate: InitInstance, then the message loop.
    void Resume() noexcept;

    DWORD ThreadId() const noexcept { return threadId_; }
    bool IsCurrentThread() const noexcept
    {
        return threadId_ != 0 && ::GetCurrentThreadId() == threadId_;
    }
    // False when the thread has no queue (never made, or ended).
    bool PostThreadMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const noexcept;

    // Asks the thread to end: the loop dispatches nothing more once the
    // handler it is in returns, WM_QUIT is posted, and a thread still at its
    // gate ends without running. Waits up to `timeoutMs` on the thread's own
    // handle; true when the thread has ended (or was never made). Called on
    // the thread itself it only asks, and answers false.
    bool Stop(DWORD timeoutMs) noexcept;
    bool HasEnded() const noexcept;
    bool IsStopping() const noexcept { return stopping_.load(); }

protected:
    // Fills the table; call before CreateThread (the thread reads it without a lock).
    void OnThreadMessage(UINT message, Handler handler);

    // On the thread, after the gate opened; false ends the thread at once
    // (ExitInstance still runs).
    virtual bool InitInstance() { return true; }
    // On the thread, last.
    virtual void ExitInstance() {}
    // A handler let an exception out; the loop carries on.
    virtual void OnHandlerException(UINT /*message*/) noexcept {}

private:
    static DWORD WINAPI ThreadMain(void* self);
    void Run();
    void Dispatch(const MSG& msg);

    std::map<UINT, Handler> handlers_;
    winsupport::UniqueKernelHandle thread_;
    winsupport::UniqueKernelHandle queueReady_;
    winsupport::UniqueKernelHandle gate_;
    DWORD threadId_ = 0;
    std::atomic<bool> stopping_{false};
};

} // namespace appframe
