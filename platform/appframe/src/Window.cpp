// Window class registration, the procedure that reaches the C++ object, and
// child controls.
#include "appframe/Window.h"

namespace appframe {

// Ties window handles to C++ objects. Classes registered here share Procedure, and CreateWindowOf
// passes the object along as the creation parameter, so Procedure can store it in the window's
// user data and route later messages to the virtual WindowProc. The class must therefore be
// registered before CreateWindowOf is called with its name.
bool Window::RegisterWindowClass(const char* name, UINT style, HBRUSH background, HICON icon)
{
    WNDCLASSA existing{};
    const HINSTANCE instance = ::GetModuleHandleA(nullptr);
    // A class already registered under this name is kept as it is; the style, background and icon
    // passed now are ignored.
    if (::GetClassInfoA(instance, name, &existing)) {
        return true;
    }
    WNDCLASSA wc{};
    wc.style = style;
    wc.lpfnWndProc = &Window::Procedure;
    wc.hInstance = instance;
    wc.hCursor = ::LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
    wc.hbrBackground = background;
    wc.hIcon = icon;
    wc.lpszClassName = name;
    return ::RegisterClassA(&wc) != 0;
}

HWND CreateChildControl(const char* className, DWORD style, DWORD exStyle, HWND parent,
                        UINT id) noexcept
{
    return ::CreateWindowExA(exStyle, className, "", style, 0, 0, 0, 0, parent,
                             reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)),
                             ::GetModuleHandleA(nullptr), nullptr);
}

bool Window::CreateWindowOf(const char* className, const char* title, DWORD style, DWORD exStyle,
                            int x, int y, int width, int height, HWND parent, HMENU menu)
{
    // The handle is not stored here: Procedure sets hwnd_ during WM_NCCREATE, so it is already
    // valid while creation messages run.
    return ::CreateWindowExA(exStyle, className, title, style, x, y, width, height, parent, menu,
                             ::GetModuleHandleA(nullptr), this) != nullptr;
}

LRESULT Window::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    return Default(message, wParam, lParam);
}

LRESULT CALLBACK Window::Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    Window* self = nullptr;
    if (message == WM_NCCREATE) {
        self = static_cast<Window*>(reinterpret_cast<CREATESTRUCTA*>(lParam)->lpCreateParams);
        self->hwnd_ = hwnd;
        ::SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    } else {
        self = reinterpret_cast<Window*>(::GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    }
    // Some messages, such as WM_GETMINMAXINFO, can arrive before WM_NCCREATE, when no object is
    // attached yet.
    if (!self) {
        return ::DefWindowProcA(hwnd, message, wParam, lParam);
    }
    const LRESULT result = self->WindowProc(message, wParam, lParam);
    if (message == WM_NCDESTROY) {
        ::SetWindowLongPtrA(hwnd, GWLP_USERDATA, 0);
        // WM_NCDESTROY is the window's last message. The object is detached first and not touched
        // after OnFinalMessage, so that hook may delete it.
        self->hwnd_ = nullptr;
        self->OnFinalMessage();
    }
    return result;
}

} // namespace appframe
