// The programmer's main frame: menu, accelerators, the toolbar in a rebar,
// and a status bar whose four coloured panes show busy or idle, connected or
// not, the last verdict and the target's power. The panes follow the window
// messages that the document and the report sink post. The frame also
// restores and stores its placement.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <windows.h>

#include <appframe/FrameWindow.h>

class CWyvelinDoc;

class CMainFrame : public appframe::FrameWindow {
public:
    static constexpr COLORREF kRed = RGB(255, 0, 0);
    static constexpr COLORREF kGreen = RGB(0, 255, 0);

    // Interface thread: the document whose capabilities the power pane reads.
    void SetDocument(CWyvelinDoc* document) noexcept { document_ = document; }
    // Interface thread: runs when the document made a File Load's file the
    // active HEX file (UM_HEX_FILE_SET).
    void SetHexFileListener(std::function<void()> listener) { hexFileSet_ = std::move(listener); }

    // Before the frame is shown: the stored placement (pulled back onto the
    // screen) or a default; `show` is the show command. 0 when nothing was
    // stored. Then the views lay themselves out.
    BOOL RestorePlacement(int& show);

    bool IsBusy() const noexcept { return busy_; }
    bool IsConnected() const noexcept { return connected_; }
    std::int32_t Verdict() const noexcept { return verdict_; }
    bool IsPowered() const noexcept { return powered_; }
    bool IsPowerKnown() const noexcept { return powerKnown_; }
    COLORREF NeutralColour() const noexcept { return neutral_; }

protected:
    int OnCreate() override;
    void OnDestroy() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    bool OnUpdateCommand(appframe::CommandUI& ui) override;

private:
    void PaintPane(UINT id, const char* text, COLORREF background);
    bool OnStateMessage(UINT message);

    CWyvelinDoc* document_ = nullptr;
    std::function<void()> hexFileSet_;
    bool powered_ = false;
    bool powerKnown_ = false;
    bool powerDetect_ = false;
    bool busy_ = false;
    bool connected_ = false;
    std::int32_t verdict_ = 0;
    COLORREF neutral_ = RGB(255, 255, 255);
};
