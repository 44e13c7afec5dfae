// The form view: a child dialog whose messages reach the C++ object.
#include "appframe/FormView.h"

namespace appframe {

// Joins a modeless dialog to a C++ object. Create passes the object as the dialog's parameter,
// DialogProcedure stores it in the window at WM_INITDIALOG, and later messages find it there and
// go to OnMessage. WM_NCDESTROY cuts the link on both sides.
FormView::~FormView()
{
    if (Exists()) {
        ::DestroyWindow(hwnd_);
    }
}

bool FormView::Create(HWND parent, UINT templateId)
{
    return ::CreateDialogParamA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(templateId), parent,
                                &FormView::DialogProcedure,
                                reinterpret_cast<LPARAM>(this)) != nullptr;
}

bool FormView::OnMessage(UINT, WPARAM, LPARAM, LRESULT&)
{
    return false;
}

std::string FormView::ItemText(int id) const
{
    const HWND item = Item(id);
    const int length = item ? ::GetWindowTextLengthA(item) : 0;
    // One character more than the text, for the null that GetWindowTextA writes; the resize below
    // drops it again.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    if (length > 0) {
        ::GetWindowTextA(item, text.data(), length + 1);
    }
    text.resize(static_cast<size_t>(length));
    return text;
}

INT_PTR CALLBACK FormView::DialogProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    FormView* self = nullptr;
    if (message == WM_INITDIALOG) {
        self = reinterpret_cast<FormView*>(lParam);
        self->hwnd_ = hwnd;
        ::SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
    } else {
        self = reinterpret_cast<FormView*>(::GetWindowLongPtrA(hwnd, DWLP_USER));
    }
    if (!self) {
        // Some messages arrive before WM_INITDIALOG, when no object is stored yet.
        return FALSE;
    }
    if (message == WM_DESTROY) {
        // The window handle is still valid in OnDestroy; it is cleared only at WM_NCDESTROY.
        self->OnDestroy();
        return FALSE;
    }
    if (message == WM_NCDESTROY) {
        ::SetWindowLongPtrA(hwnd, DWLP_USER, 0);
        self->hwnd_ = nullptr;
        return FALSE;
    }
    LRESULT result = 0;
    if (!self->OnMessage(message, wParam, lParam, result)) {
        // TRUE lets the system give the focus to the first control.
        return message == WM_INITDIALOG ? TRUE : FALSE;
    }
    if (message == WM_INITDIALOG) {
        // The result of WM_INITDIALOG is returned directly, not through DWLP_MSGRESULT.
        return static_cast<INT_PTR>(result);
    }
    ::SetWindowLongPtrA(hwnd, DWLP_MSGRESULT, result);
    return TRUE;
}

} // namespace appframe
