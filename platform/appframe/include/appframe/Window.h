// The thin base of our window classes: a registered class whose procedure
// finds the C++ object behind the handle and calls its WindowProc.
#pragma once

#include <windows.h>

namespace appframe {

class Window {
public:
    Window() = default;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    virtual ~Window() = default;

    HWND Hwnd() const noexcept { return hwnd_; }
    bool Exists() const noexcept { return hwnd_ && ::IsWindow(hwnd_); }

protected:
    // Registers a class (once per process) whose windows are served by this base.
    static bool RegisterWindowClass(const char* name, UINT style, HBRUSH background, HICON icon = nullptr);
    // Creates the window; the object receives every message from WM_NCCREATE on.
    bool CreateWindowOf(const char* className, const char* title, DWORD style, DWORD exStyle, int x, int y,
                        int width, int height, HWND parent, HMENU menu);

    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Default(UINT message, WPARAM wParam, LPARAM lParam) noexcept
    {
        return ::DefWindowProcA(hwnd_, message, wParam, lParam);
    }
    // After WM_NCDESTROY the handle is gone.
    virtual void OnFinalMessage() {}

private:
    static LRESULT CALLBACK Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    HWND hwnd_ = nullptr;
};

// A control of a system class (toolbar, rebar, status bar) as a child of
// `parent` with the control id `id`, at size zero until laid out; null when
// it could not be made.
HWND CreateChildControl(const char* className, DWORD style, DWORD exStyle, HWND parent,
                        UINT id) noexcept;

} // namespace appframe
