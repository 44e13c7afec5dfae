// The main frame: bars, pane states and colours, placement.
#include "MainFrame.h"

#include <RegistrySettings.h>
#include <WyvelinDoc.h>
#include <WyvelinMessages.h>

#include <appframe/FormView.h>

#include "WyvelinResources.h"

namespace {

const std::vector<UINT> kButtons = {ID_FILE_LOAD, 0, ID_PROGRAM, 0, ID_CHECKSUM, 0, ID_READ};
const std::vector<UINT> kIndicators = {0, ID_INDICATOR_POWER, ID_INDICATOR_VERDICT, ID_INDICATOR_BUSY,
                                       ID_INDICATOR_CONNECTION};
constexpr int kMessagePaneWidth = 250;
constexpr int kToolImageWidth = 89;
constexpr int kToolImageHeight = 16;
// Bit 1 of the second capability word. OnStateMessage tests it to decide whether the power pane
// has a state to show.
constexpr std::uint32_t kPowerReadable = 0x2;

} // namespace

// The bars are created in turn, and the first failure returns -1 before the later ones are tried.
int CMainFrame::OnCreate()
{
    if (!CreateToolBar(IDR_MAINFRAME, kToolImageWidth, kToolImageHeight, kButtons) || !CreateReBar() ||
        !CreateStatusBar(kIndicators, kMessagePaneWidth)) {
        return -1;
    }
    // The neutral colour is the status bar's own background, so it can be read only after
    // CreateStatusBar succeeded. It replaces the white default and is what the verdict pane shows
    // while there is no verdict.
    const HDC dc = ::GetDC(GetStatusBar().Hwnd());
    neutral_ = ::GetBkColor(dc);
    ::ReleaseDC(GetStatusBar().Hwnd(), dc);
    return 0;
}

// Only records the new state: the panes change when OnUpdateCommand next runs for them. False
// means that the message is not a state message and WindowProc must go on with it.
bool CMainFrame::OnStateMessage(UINT message)
{
    switch (message) {
    case UM_BUSY: busy_ = true; break;
    case UM_IDLE: busy_ = false; break;
    case UM_CONNECTED: connected_ = true; break;
    case UM_DISCONNECTED: connected_ = false; break;
    case UM_PASS: verdict_ = 1; break;
    case UM_FAIL: verdict_ = 2; break;
    case UM_CLEAR_PASS_FAIL: verdict_ = 0; break;
    case UM_POWERED: powered_ = true; powerKnown_ = true; break;
    case UM_NOT_POWERED: powered_ = false; powerKnown_ = true; break;
    case UM_POWER_UNKNOWN: powered_ = false; powerKnown_ = false; break;
    case UM_POWER_DETECT_ON: powerDetect_ = true; break;
    case UM_POWER_DETECT_OFF: powerDetect_ = false; break;
    // Sets only whether the power is known; powered_ keeps its last value until a power message
    // arrives. A second word of 0x6 gives 0x6 & 0x2 = 2, so known; 0x4 gives 0, so unknown, as
    // does a missing document.
    case UM_CAPABILITIES_CHANGED:
        powerKnown_ = document_ && (document_->GetCapabilities().words[1] & kPowerReadable) != 0;
        break;
    default:
        return false;
    }
    return true;
}

// State messages and UM_HEX_FILE_SET are answered here with 0 and do not reach the base class;
// everything else must be passed on. The listener is optional, so an empty one is not called.
LRESULT CMainFrame::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (OnStateMessage(message)) {
        return 0;
    }
    if (message == UM_HEX_FILE_SET) {
        if (hexFileSet_) {
            hexFileSet_();
        }
        return 0;
    }
    return FrameWindow::WindowProc(message, wParam, lParam);
}

void CMainFrame::PaintPane(UINT id, const char* text, COLORREF background)
{
    appframe::StatusBar& bar = GetStatusBar();
    // A negative index means that the bar has no such pane, and the call then does nothing.
    const int index = bar.IndexOf(id);
    if (index >= 0) {
        bar.SetPane(index, text, background);
    }
}

// Works out each pane's text and colour afresh from the flags that OnStateMessage keeps, so a new
// state needs its flag there and its case here.
bool CMainFrame::OnUpdateCommand(appframe::CommandUI& ui)
{
    switch (ui.id) {
    case ID_INDICATOR_BUSY:
        PaintPane(ui.id, busy_ ? "Busy" : "Idle", busy_ ? kRed : kGreen);
        return true;
    case ID_INDICATOR_CONNECTION:
        PaintPane(ui.id, connected_ ? "Connected" : "Not Connected", connected_ ? kGreen : kRed);
        return true;
    case ID_INDICATOR_VERDICT:
        PaintPane(ui.id, verdict_ == 1 ? "Pass" : verdict_ == 2 ? "FAIL" : "--------",
                  verdict_ == 1 ? kGreen : verdict_ == 2 ? kRed : neutral_);
        return true;
    case ID_INDICATOR_POWER:
        // Unknown comes before the powered flag, which means nothing then: the pane is blank in
        // the menu colour. Otherwise red marks a powered target and green an unpowered one, the
        // reverse of the connection pane.
        if (!powerKnown_) {
            PaintPane(ui.id, "           ", ::GetSysColor(COLOR_MENU));
        } else {
            PaintPane(ui.id, powered_ ? "Powered" : "Not Powered", powered_ ? kRed : kGreen);
        }
        return true;
    default:
        return FrameWindow::OnUpdateCommand(ui);
    }
}

BOOL CMainFrame::RestorePlacement(int& show)
{
    // These metrics measure the primary monitor, so a frame stored wholly on another monitor
    // counts as off screen below.
    const RECT screen{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
    RECT rect{};
    std::int32_t maximized = 0;
    const bool stored = RegistrySettings::LoadWindowLayout(rect, maximized);
    if (!stored) {
        // The default is the screen less 30 pixels on every side: 1920 by 1080 gives 30, 30, 1890,
        // 1050. This also overwrites whatever a failed load left in the rectangle.
        rect = screen;
        ::InflateRect(&rect, -30, -30);
        maximized = 0;
    }
    WINDOWPLACEMENT placement{};
    placement.length = sizeof(placement);
    if (maximized) {
        show = SW_SHOWMAXIMIZED;
        placement.flags = WPF_RESTORETOMAXIMIZED;
        placement.ptMaxPosition = {-::GetSystemMetrics(SM_CXBORDER), -::GetSystemMetrics(SM_CYBORDER)};
    } else {
        show = SW_SHOWNORMAL;
    }
    const LONG width = rect.right - rect.left;
    const LONG height = rect.bottom - rect.top;
    // The overlap of the frame with the screen, negative when they are apart. On a screen 1920
    // wide, a frame from 2000 to 2800 has a visible width of 1920 - 2000 = -80.
    const LONG visibleHeight = std::min(rect.bottom, screen.bottom) - std::max(rect.top, screen.top);
    const LONG visibleWidth = std::min(rect.right, screen.right) - std::max(rect.left, screen.left);
    // Moves the frame only when less than 10 pixels show in one direction, and keeps its size. The
    // frame from 2000 to 2800 moves by 1920 - 2800 = -880 and ends at 1120 to 1920. A frame that
    // hangs only partly over an edge stays where it was stored.
    if ((height > 10 && visibleHeight < 10) || (width > 10 && visibleWidth < 10)) {
        if (rect.left < screen.left) {
            ::OffsetRect(&rect, screen.left - rect.left, 0);
        } else if (rect.right > screen.right) {
            ::OffsetRect(&rect, screen.right - rect.right, 0);
        }
        if (rect.top < screen.top) {
            ::OffsetRect(&rect, 0, screen.top - rect.top);
        } else if (rect.bottom > screen.bottom) {
            ::OffsetRect(&rect, 0, screen.bottom - rect.bottom);
        }
    }
    placement.showCmd = static_cast<UINT>(show);
    placement.rcNormalPosition = rect;
    const BOOL placed = ::SetWindowPlacement(Hwnd(), &placement);
    // Comes after the placement, so that the views lay themselves out in the frame's final size.
    // The message is sent, not posted, so the view has handled it when this method returns.
    if (View() && View()->Exists()) {
        ::SendMessageA(View()->Hwnd(), UM_LAYOUT_READY, 0, 0);
    }
    // A default placement is applied too, but still answers 0.
    return stored ? placed : 0;
}

// The window still exists at this point, so its placement can be read. The normal rectangle is
// stored even for a maximized or minimized frame, which gives RestorePlacement the size to go back
// to.
void CMainFrame::OnDestroy()
{
    WINDOWPLACEMENT placement{};
    placement.length = sizeof(placement);
    if (!::GetWindowPlacement(Hwnd(), &placement)) {
        return;
    }
    std::int32_t maximized = 0;
    if (placement.showCmd == SW_SHOWMAXIMIZED) {
        maximized = 1;
    } else if (placement.showCmd == SW_SHOWMINIMIZED) {
        // A minimized frame is stored by the state it would return to, so the next start never
        // opens it minimized.
        maximized = (placement.flags & WPF_RESTORETOMAXIMIZED) ? 1 : 0;
    }
    RegistrySettings::SaveWindowLayout(placement.rcNormalPosition, maximized);
}
