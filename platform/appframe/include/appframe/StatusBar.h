// The frame's status bar: a message pane on the left, then indicator panes
// sized by their id's string. Indicator panes are drawn by the bar's owner in
// the paint path, so a pane's colour is on the screen, not only its text.
#pragma once

#include <string>
#include <vector>
#include <windows.h>

namespace appframe {

class StatusBar {
public:
    StatusBar() = default;
    StatusBar(const StatusBar&) = delete;
    StatusBar& operator=(const StatusBar&) = delete;

    // `indicators`: pane ids left to right; 0 is the message pane, which
    // stretches and is at least `messageWidth` pixels wide.
    bool Create(HWND parent, UINT controlId, const std::vector<UINT>& indicators, int messageWidth);
    HWND Hwnd() const noexcept { return hwnd_; }

    int IndexOf(UINT id) const noexcept;
    const std::vector<UINT>& Indicators() const noexcept { return ids_; }
    int Height() const noexcept;
    // Recomputes the pane edges for the parent's width.
    void Layout();

    // Plain text of the message pane.
    void SetMessageText(const std::string& text);
    // An indicator pane's text and background; repaints only on a change.
    void SetPane(int index, const std::string& text, COLORREF background);
    std::string PaneText(int index) const;
    COLORREF PaneBackground(int index) const;

    // The owner's WM_DRAWITEM for this bar: fills the pane shrunk by one
    // pixel, then draws the text in black, cut at the right so that it never
    // reaches the next pane. True when it drew.
    bool DrawItem(const DRAWITEMSTRUCT& item) const;

private:
    struct Pane {
        std::string text;
        COLORREF background = RGB(255, 255, 255);
        int width = 0;
    };

    HWND hwnd_ = nullptr;
    std::vector<UINT> ids_;
    std::vector<Pane> panes_;
    int messageWidth_ = 0;
};

} // namespace appframe
