// A view made from a dialog template (a child dialog with its controls) that
// fills the frame's client area. Its own controls notify it directly; menu,
// accelerator and toolbar commands reach it first through the frame.
#pragma once

#include <string>
#include <windows.h>

#include "appframe/Command.h"

namespace appframe {

class FormView : public CommandTarget {
public:
    FormView() = default;
    FormView(const FormView&) = delete;
    FormView& operator=(const FormView&) = delete;
    ~FormView() override;

    // Creates the form from a child dialog template inside `parent`.
    bool Create(HWND parent, UINT templateId);
    HWND Hwnd() const noexcept { return hwnd_; }
    bool Exists() const noexcept { return hwnd_ && ::IsWindow(hwnd_); }
    HWND Item(int id) const noexcept { return ::GetDlgItem(hwnd_, id); }

    // Runs once, after the frame has placed the view.
    virtual void OnInitialUpdate() {}

protected:
    // Messages of the form; answer true when handled, with `result` as the
    // message's answer.
    virtual bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);
    // Last message before the window goes.
    virtual void OnDestroy() {}

    std::string ItemText(int id) const;

private:
    static INT_PTR CALLBACK DialogProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    HWND hwnd_ = nullptr;
};

} // namespace appframe
