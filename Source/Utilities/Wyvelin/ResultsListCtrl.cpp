// The results list's context menu.
#include "ResultsListCtrl.h"

#include <commctrl.h>

CResultsListCtrl::~CResultsListCtrl()
{
    // The window may be gone before this object; its subclass was then removed at WM_NCDESTROY.
    if (list_ && ::IsWindow(list_)) {
        ::RemoveWindowSubclass(list_, &CResultsListCtrl::Subclass, 1);
    }
}

void CResultsListCtrl::Attach(HWND list, UINT menuId)
{
    list_ = list;
    // The subclass keeps a pointer to this object, so the object must stay at its address while
    // attached.
    menuId_ = menuId;
    ::SetWindowSubclass(list_, &CResultsListCtrl::Subclass, 1, reinterpret_cast<DWORD_PTR>(this));
}

void CResultsListCtrl::ShowContextMenu(POINT at) const
{
    if (menuId_ == 0) {
        return;
    }
    const HMENU menu = ::LoadMenuA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(menuId_));
    if (!menu) {
        return;
    }
    // The keyboard sends -1, -1 for no position; the menu then opens just inside the list, at 210,
    // 310 for a list whose corner is at 200, 300.
    if (at.x == -1 && at.y == -1) { // from the keyboard
        RECT rect{};
        ::GetWindowRect(list_, &rect);
        at = {rect.left + 10, rect.top + 10};
    }
    // The frame owns the menu, so its commands and their enabling take the
    // frame's route to the form.
    const HWND frame = ::GetAncestor(list_, GA_ROOT);
    ::TrackPopupMenu(::GetSubMenu(menu, 0), TPM_LEFTALIGN | TPM_RIGHTBUTTON, at.x, at.y, 0, frame, nullptr);
    ::DestroyMenu(menu);
}

LRESULT CALLBACK CResultsListCtrl::Subclass(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                            DWORD_PTR self)
{
    if (message == WM_CONTEXTMENU) {
        // The casts to short keep the sign: 0xFFFF must become -1, not 65535, for the keyboard
        // test and for screens left of or above the main one.
        reinterpret_cast<const CResultsListCtrl*>(self)->ShowContextMenu(
            {static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))});
        return 0;
    }
    if (message == WM_NCDESTROY) {
        ::RemoveWindowSubclass(hwnd, &CResultsListCtrl::Subclass, 1);
    }
    return ::DefSubclassProc(hwnd, message, wParam, lParam);
}
