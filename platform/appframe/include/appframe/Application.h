// The application object: one per process. It owns the message loop of the
// interface thread (accelerators, dialog keys of the form, updates of the
// command states at idle) and the main frame, and is the last stop of the
// command route.
#pragma once

#include <windows.h>

#include "appframe/Command.h"

namespace appframe {

class FrameWindow;

class Application : public CommandTarget {
public:
    Application();
    ~Application() override;
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    static Application* Current() noexcept;

    // InitInstance; when it succeeds the message loop until WM_QUIT; then
    // ExitInstance, whose answer (else WM_QUIT's) is the exit code.
    int Run();
    // One pass of the loop for tests and modal waits: dispatches what is
    // queued, then runs the idle updates. False once WM_QUIT was seen.
    bool PumpMessages();
    // Waits for `event` while the interface thread goes on serving its
    // windows and COM calls (through the application's loop when there is
    // one). False when the program is asked to end meanwhile: the request to
    // end stays queued for the loop, and the wait ends without the event.
    static bool WaitServingMessages(HANDLE event);

    FrameWindow* MainFrame() const noexcept { return mainFrame_; }
    HWND MainWindow() const noexcept;
    void SetMainFrame(FrameWindow* frame) noexcept { mainFrame_ = frame; }
    // The main frame's WM_DESTROY: the frame is gone, and so is the program.
    virtual void OnMainFrameDestroyed();

    virtual bool InitInstance() { return true; }
    virtual int ExitInstance() { return 0; }
    // Idle: the command states of the main frame are brought up to date.
    virtual void OnIdle();

protected:
    // The exit code when InitInstance answers false (a start that only
    // registers, say, ends with 0).
    void SetExitCode(int code) noexcept { exitCode_ = code; }
    // Accelerators of the main frame and dialog keys of its view.
    bool PreTranslateMessage(MSG& msg);

private:
    bool DispatchOne(MSG& msg);

    FrameWindow* mainFrame_ = nullptr;
    bool quit_ = false;
    int quitCode_ = 0;
    int exitCode_ = 1;
};

} // namespace appframe
