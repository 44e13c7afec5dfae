// Status bar panes: sizes from their strings, owner-drawn colours.
#include "appframe/StatusBar.h"

#include <algorithm>

#include <commctrl.h>

#include "appframe/Command.h"
#include "appframe/Window.h"

namespace appframe {

// Runs a common-controls status bar whose panes are listed by resource id, where id 0 marks the
// stretching message pane. Create measures the other panes from their strings, and Layout turns
// widths into part edges, so it must run again when the parent is resized. The control draws the
// message text itself; the other panes are painted from panes_, so the parent has to pass
// WM_DRAWITEM on to DrawItem. ids_ and panes_ run in parallel, and their index is also the part
// number.
bool StatusBar::Create(HWND parent, UINT controlId, const std::vector<UINT>& indicators,
                       int messageWidth)
{
    hwnd_ =
        CreateChildControl(STATUSCLASSNAMEA, WS_CHILD | WS_VISIBLE | CCS_BOTTOM | SBARS_SIZEGRIP, 0,
                           parent, controlId);
    if (!hwnd_) {
        return false;
    }
    ids_ = indicators;
    panes_.assign(ids_.size(), Pane{});
    messageWidth_ = messageWidth;
    const HDC dc = ::GetDC(hwnd_);
    const HGDIOBJ font = reinterpret_cast<HGDIOBJ>(::SendMessageA(hwnd_, WM_GETFONT, 0, 0));
    const HGDIOBJ old = font ? ::SelectObject(dc, font) : nullptr;
    for (size_t i = 0; i < ids_.size(); ++i) {
        if (ids_[i] == 0) {
            continue;
        }
        const std::string sizing = LoadResourceString(ids_[i]);
        SIZE size{};
        ::GetTextExtentPoint32A(dc, sizing.c_str(), static_cast<int>(sizing.size()), &size);
        // The string is only a width sample here; a 40-pixel string gives a 52-pixel pane.
        panes_[i].width = size.cx + 12;
    }
    if (old) {
        ::SelectObject(dc, old);
    }
    ::ReleaseDC(hwnd_, dc);
    Layout();
    // Owner-drawn parts get their index as item data, not a text pointer; the text comes from
    // panes_ at paint time.
    for (size_t i = 0; i < ids_.size(); ++i) {
        if (ids_[i] != 0) {
            ::SendMessageA(hwnd_, SB_SETTEXTA, static_cast<WPARAM>(i) | SBT_OWNERDRAW,
                           static_cast<LPARAM>(i));
        }
    }
    return true;
}

int StatusBar::IndexOf(UINT id) const noexcept
{
    for (size_t i = 0; i < ids_.size(); ++i) {
        if (ids_[i] == id) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// A hidden or uncreated bar counts as 0 high, because the rectangle stays empty.
int StatusBar::Height() const noexcept
{
    RECT rect{};
    if (hwnd_ && ::IsWindowVisible(hwnd_)) {
        ::GetWindowRect(hwnd_, &rect);
    }
    return rect.bottom - rect.top;
}

void StatusBar::Layout()
{
    if (!hwnd_) {
        return;
    }
    ::SendMessageA(hwnd_, WM_SIZE, 0, 0);
    // Read after WM_SIZE, on which the bar fits itself to its parent, so this is the new width.
    RECT client{};
    ::GetClientRect(hwnd_, &client);
    int fixed = 0;
    for (size_t i = 0; i < panes_.size(); ++i) {
        fixed += ids_[i] == 0 ? 0 : panes_[i].width;
    }
    const int grip = ::GetSystemMetrics(SM_CXVSCROLL);
    // With a client width of 500, fixed panes of 60 and 80 and a grip of 17, the message gets 343.
    // messageWidth_ is the lower limit, so in a narrow window later panes run past the right edge.
    const int message = std::max<int>(messageWidth_, client.right - fixed - grip);
    std::vector<int> edges;
    int edge = 0;
    for (size_t i = 0; i < panes_.size(); ++i) {
        // SB_SETPARTS takes right edges, not widths: 343, 60 and 80 become 343, 403 and 483.
        edge += ids_[i] == 0 ? message : panes_[i].width;
        edges.push_back(edge);
    }
    ::SendMessageA(hwnd_, SB_SETPARTS, edges.size(), reinterpret_cast<LPARAM>(edges.data()));
}

void StatusBar::SetMessageText(const std::string& text)
{
    const int index = IndexOf(0);
    if (hwnd_ && index >= 0 && panes_[static_cast<size_t>(index)].text != text) {
        panes_[static_cast<size_t>(index)].text = text;
        ::SendMessageA(hwnd_, SB_SETTEXTA, static_cast<WPARAM>(index),
                       reinterpret_cast<LPARAM>(text.c_str()));
    }
}

void StatusBar::SetPane(int index, const std::string& text, COLORREF background)
{
    if (!hwnd_ || index < 0 || static_cast<size_t>(index) >= panes_.size()) {
        return;
    }
    Pane& pane = panes_[static_cast<size_t>(index)];
    // Setting the same values again causes no repaint, which avoids flicker on frequent updates.
    if (pane.text == text && pane.background == background) {
        return;
    }
    pane.text = text;
    pane.background = background;
    RECT rect{};
    if (::SendMessageA(hwnd_, SB_GETRECT, static_cast<WPARAM>(index),
                       reinterpret_cast<LPARAM>(&rect))) {
        ::InvalidateRect(hwnd_, &rect, TRUE);
    }
}

std::string StatusBar::PaneText(int index) const
{
    return index >= 0 && static_cast<size_t>(index) < panes_.size()
               ? panes_[static_cast<size_t>(index)].text
               : std::string();
}

COLORREF StatusBar::PaneBackground(int index) const
{
    return index >= 0 && static_cast<size_t>(index) < panes_.size()
               ? panes_[static_cast<size_t>(index)].background
               : CLR_INVALID;
}

bool StatusBar::DrawItem(const DRAWITEMSTRUCT& item) const
{
    // False tells the caller that the item belongs to another control or to no known pane.
    if (item.hwndItem != hwnd_ || item.itemID >= panes_.size()) {
        return false;
    }
    const Pane& pane = panes_[item.itemID];
    RECT rect = item.rcItem;
    ::InflateRect(&rect, -1, -1);
    if (rect.right <= rect.left || rect.bottom <= rect.top) {
        return true;
    }
    const HDC dc = item.hDC;
    // RestoreDC below undoes the font, colours and clipping in one step, as the DC belongs to the
    // control.
    const int saved = ::SaveDC(dc);
    const HBRUSH brush = ::CreateSolidBrush(pane.background);
    ::FillRect(dc, &rect, brush);
    ::DeleteObject(brush);
    if (const auto font = reinterpret_cast<HGDIOBJ>(::SendMessageA(hwnd_, WM_GETFONT, 0, 0))) {
        ::SelectObject(dc, font);
    }
    ::SetBkMode(dc, TRANSPARENT);
    ::SetTextColor(dc, RGB(0, 0, 0));
    std::string text = pane.text;
    SIZE size{};
    // Drops characters from the end until the rest fits the pane, possibly down to nothing.
    while (!text.empty() &&
           ::GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &size) &&
           size.cx > rect.right - rect.left) {
        text.pop_back();
    }
    ::IntersectClipRect(dc, rect.left, rect.top, rect.right, rect.bottom);
    ::TextOutA(dc, rect.left + 2, rect.top, text.c_str(), static_cast<int>(text.size()));
    ::RestoreDC(dc, saved);
    return true;
}

} // namespace appframe
