// The worker thread: queue first, then the gate, then the message loop.
#include "appframe/WorkerThread.h"

#include <utility>

namespace appframe {

WorkerThread::~WorkerThread()
{
    Stop(INFINITE);
}

void WorkerThread::OnThreadMessage(UINT message, Handler handler)
{
    handlers_[message] = std::move(handler);
}

bool WorkerThread::CreateThread()
{
    if (thread_) {
        return true;
    }
    queueReady_.Reset(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    gate_.Reset(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!queueReady_ || !gate_) {
        return false;
    }
    DWORD id = 0;
    thread_.Reset(::CreateThread(nullptr, 0, &WorkerThread::ThreadMain, this, 0, &id));
    if (!thread_) {
        return false;
    }
    threadId_ = id;
    // A thread gets its message queue only when it first asks for a message;
    // until then every post to it fails. Wait for that moment.
    const HANDLE waits[] = {queueReady_.Get(), thread_.Get()};
    ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    return true;
}

void WorkerThread::Resume() noexcept
{
    if (gate_) {
        ::SetEvent(gate_.Get());
    }
}

bool WorkerThread::PostThreadMessage(UINT message, WPARAM wParam, LPARAM lParam) const noexcept
{
    return threadId_ != 0 && ::PostThreadMessageA(threadId_, message, wParam, lParam);
}

bool WorkerThread::Stop(DWORD timeoutMs) noexcept
{
    if (!thread_) {
        return true;
    }
    stopping_.store(true);
    PostThreadMessage(WM_QUIT);
    Resume(); // a thread at its gate sees the stop and ends
    if (IsCurrentThread()) {
        return false;
    }
    return ::WaitForSingleObject(thread_.Get(), timeoutMs) == WAIT_OBJECT_0;
}

bool WorkerThread::HasEnded() const noexcept
{
    return !thread_ || ::WaitForSingleObject(thread_.Get(), 0) == WAIT_OBJECT_0;
}

DWORD WINAPI WorkerThread::ThreadMain(void* self)
{
    auto* worker = static_cast<WorkerThread*>(self);
    MSG msg;
    ::PeekMessageA(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE); // makes the queue
    ::SetEvent(worker->queueReady_.Get());
    ::WaitForSingleObject(worker->gate_.Get(), INFINITE);
    if (worker->stopping_.load()) {
        return 0;
    }
    bool started = false;
    try {
        started = worker->InitInstance();
    } catch (...) {
        started = false;
    }
    if (started) {
        worker->Run();
    }
    try {
        worker->ExitInstance();
    } catch (...) {
    }
    return 0;
}

void WorkerThread::Run()
{
    MSG msg;
    while (!stopping_.load()) {
        const BOOL got = ::GetMessageA(&msg, nullptr, 0, 0);
        if (got == 0 || got == -1 || stopping_.load()) {
            break;
        }
        Dispatch(msg);
    }
}

void WorkerThread::Dispatch(const MSG& msg)
{
    // Thread messages and the window-less timer carry no window: they go to
    // the table. Anything else belongs to a window of this thread.
    if (!msg.hwnd) {
        const auto entry = handlers_.find(msg.message);
        if (entry != handlers_.end()) {
            try {
                entry->second(msg.wParam, msg.lParam);
            } catch (...) {
                OnHandlerException(msg.message);
            }
            return;
        }
    }
    ::TranslateMessage(&msg);
    ::DispatchMessageA(&msg);
}

} // namespace appframe
