// The results list control of the form: the list view with its context menu
// (menu 132, whose commands run through the frame's routing to the form).
#pragma once

#include <windows.h>

class CResultsListCtrl {
public:
    CResultsListCtrl() = default;
    CResultsListCtrl(const CResultsListCtrl&) = delete;
    CResultsListCtrl& operator=(const CResultsListCtrl&) = delete;
    ~CResultsListCtrl();

    // Takes over the form's list view.
    void Attach(HWND list, UINT menuId);
    HWND Hwnd() const noexcept { return list_; }

private:
    static LRESULT CALLBACK Subclass(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                     DWORD_PTR self);
    void ShowContextMenu(POINT at) const;

    HWND list_ = nullptr;
    UINT menuId_ = 0;
};
