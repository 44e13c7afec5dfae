// The interface thread's message loop with idle updates.
#include "appframe/Application.h"

#include "appframe/FormView.h"
#include "appframe/FrameWindow.h"

namespace appframe {

namespace {

// Drives the interface thread: Run calls InitInstance, then empties the queue, refreshes command
// states and sleeps until more input comes. WM_QUIT ends the loop and leads to ExitInstance.
// PumpMessages and WaitServingMessages let code that is busy inside a handler keep the windows
// responsive, with the same PreTranslateMessage step before dispatch. DispatchOne records WM_QUIT
// in quit_, whereas WaitServingMessages posts it again for the loop outside.
Application* current = nullptr;

} // namespace

Application::Application()
{
    current = this;
}

Application::~Application()
{
    // An older object that goes must not clear the pointer to a newer one.
    if (current == this) {
        current = nullptr;
    }
}

Application* Application::Current() noexcept
{
    return current;
}

HWND Application::MainWindow() const noexcept
{
    return mainFrame_ && mainFrame_->Exists() ? mainFrame_->Hwnd() : nullptr;
}

void Application::OnMainFrameDestroyed()
{
    // Cleared before the quit is posted, so idle updates and key handling that still run skip the
    // frame.
    mainFrame_ = nullptr;
    ::PostQuitMessage(0);
}

void Application::OnIdle()
{
    if (mainFrame_) {
        mainFrame_->UpdateCommandUI();
    }
}

bool Application::PreTranslateMessage(MSG& msg)
{
    const HWND main = MainWindow();
    if (!main || !(msg.hwnd == main || ::IsChild(main, msg.hwnd))) {
        return false;
    }
    // Comes before the accelerators and dialog keys, which could otherwise take Escape and leave
    // help mode on.
    if (msg.message == WM_KEYDOWN && msg.wParam == VK_ESCAPE && mainFrame_->InHelpMode()) {
        mainFrame_->EndHelpMode();
        return true;
    }
    if (msg.message >= WM_KEYFIRST && msg.message <= WM_KEYLAST) {
        if (mainFrame_->Accelerators() &&
            ::TranslateAcceleratorA(main, mainFrame_->Accelerators(), &msg)) {
            return true;
        }
        // IsDialogMessageA dispatches what it handles, so true here prevents a second dispatch.
        const FormView* view = mainFrame_->View();
        if (view && view->Exists() && ::IsChild(view->Hwnd(), msg.hwnd) &&
            ::IsDialogMessageA(view->Hwnd(), &msg)) {
            return true;
        }
    }
    return false;
}

bool Application::DispatchOne(MSG& msg)
{
    if (msg.message == WM_QUIT) {
        quit_ = true;
        quitCode_ = static_cast<int>(msg.wParam);
        return false;
    }
    if (!PreTranslateMessage(msg)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageA(&msg);
    }
    return true;
}

bool Application::PumpMessages()
{
    MSG msg;
    while (!quit_ && ::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        DispatchOne(msg);
    }
    if (!quit_) {
        OnIdle();
    }
    return !quit_;
}

bool Application::WaitServingMessages(HANDLE event)
{
    Application* app = Current();
    while (true) {
        // MWMO_INPUTAVAILABLE also wakes for input that an earlier peek saw but left queued.
        const DWORD woken =
            ::MsgWaitForMultipleObjectsEx(1, &event, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (woken == WAIT_OBJECT_0) {
            return true;
        }
        if (woken != WAIT_OBJECT_0 + 1) {
            // Any other result, such as a failed wait, falls back to waiting without serving
            // messages.
            return ::WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0;
        }
        MSG msg;
        while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                ::PostQuitMessage(static_cast<int>(msg.wParam));
                return false;
            }
            if (!app || !app->PreTranslateMessage(msg)) {
                ::TranslateMessage(&msg);
                ::DispatchMessageA(&msg);
            }
            // Checked after each message, so a steady stream of input cannot delay the return.
            if (::WaitForSingleObject(event, 0) == WAIT_OBJECT_0) {
                return true;
            }
        }
        if (app) {
            app->OnIdle();
        }
    }
}

int Application::Run()
{
    if (!InitInstance()) {
        ExitInstance();
        return exitCode_;
    }
    bool idle = true; // the states start out right
    while (!quit_) {
        MSG msg;
        while (!quit_ && ::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            DispatchOne(msg);
            // The timer and painting change no command state.
            idle = idle || (msg.message != WM_TIMER && msg.message != WM_PAINT);
        }
        if (quit_) {
            break;
        }
        if (idle) {
            OnIdle();
            idle = false;
        }
        ::WaitMessage();
    }
    const int code = ExitInstance();
    // A non-zero code from ExitInstance wins: 3 with a quit code of 5 gives 3, 0 with 5 gives 5.
    return code != 0 ? code : quitCode_;
}

} // namespace appframe
