// The frame: bars, layout, command routing and enabling, prompts.
#include "appframe/FrameWindow.h"

#include <algorithm>

#include <commctrl.h>

#include "appframe/Application.h"
#include "appframe/FormView.h"

namespace appframe {

namespace {

// Runs a frame window that lays out a rebar, a status bar and one view, and routes commands
// between them. A command, or a question whether it is enabled, goes to the view, then the frame,
// then the application, and stops at the first that answers. CreateToolBar has to come before
// CreateReBar, which takes the finished toolbar in as its band. Help opens for the focused
// control, or in help mode for the next thing clicked or chosen; helpMode_ and the mouse capture
// carry that mode from StartHelpMode to WindowProc.
constexpr char kFrameClass[] = "ZelmFrameWindow";

// The program's own path with the extension ".hlp".
std::string DefaultHelpFile()
{
    char path[MAX_PATH] = {};
    // A return equal to MAX_PATH means that the path was cut, so it is dropped and the result is
    // just ".hlp".
    const DWORD length = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string file(path, length < MAX_PATH ? length : 0);
    const size_t dot = file.rfind('.');
    // A dot counts as the start of an extension only when no slash follows it: "C:\a\app.exe"
    // gives "C:\a\app.hlp", while "C:\a.b\app" gives "C:\a.b\app.hlp".
    if (dot != std::string::npos && file.find_first_of("\\/", dot) == std::string::npos) {
        file.erase(dot);
    }
    return file + ".hlp";
}

bool SystemHelp(HWND owner, const std::string& file, UINT command, ULONG_PTR data)
{
    return ::WinHelpA(owner, file.c_str(), command, data) != FALSE;
}

} // namespace

FrameWindow::~FrameWindow()
{
    if (Exists()) {
        ::DestroyWindow(Hwnd());
    }
    // Destroyed after the window, because the toolbar draws from this list and does not free it.
    if (imageList_) {
        ::ImageList_Destroy(imageList_);
    }
}

bool FrameWindow::Create(const char* title, UINT menuId, UINT acceleratorsId, UINT iconId)
{
    const HINSTANCE instance = ::GetModuleHandleA(nullptr);
    resourceId_ = menuId;
    // A file given through SetHelp before Create is kept.
    if (helpFile_.empty()) {
        helpFile_ = DefaultHelpFile();
    }
    const HICON icon = iconId ? ::LoadIconA(instance, MAKEINTRESOURCEA(iconId)) : nullptr;
    if (!RegisterWindowClass(kFrameClass, CS_DBLCLKS, reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1),
                             icon)) {
        return false;
    }
    accelerators_ =
        acceleratorsId ? ::LoadAcceleratorsA(instance, MAKEINTRESOURCEA(acceleratorsId)) : nullptr;
    menu_ = menuId ? ::LoadMenuA(instance, MAKEINTRESOURCEA(menuId)) : nullptr;
    if (!CreateWindowOf(kFrameClass, title, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 0, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, menu_)) {
        // A window destroys its own menu, but here there is no window to do so.
        if (menu_) {
            ::DestroyMenu(menu_);
            menu_ = nullptr;
        }
        return false;
    }
    return true;
}

// The frame keeps the pointer without owning it, so the view must outlive its use here or be
// replaced by another call, null included. Calling this before the window exists is harmless, as
// RecalcLayout then returns at once.
void FrameWindow::SetView(FormView* view)
{
    view_ = view;
    RecalcLayout();
}

// Each id in `buttons` makes one button, and 0 makes a separator. The bitmap holds images for the
// real buttons only, in the same order.
bool FrameWindow::CreateToolBar(UINT bitmapId, int imageWidth, int imageHeight,
                                const std::vector<UINT>& buttons)
{
    toolBar_ = CreateChildControl(TOOLBARCLASSNAMEA,
                                  WS_CHILD | WS_VISIBLE | TBSTYLE_FLAT | TBSTYLE_TOOLTIPS |
                                      CCS_NORESIZE | CCS_NODIVIDER | CCS_NOPARENTALIGN,
                                  0, Hwnd(), kToolBarId);
    if (!toolBar_) {
        return false;
    }
    ::SendMessageA(toolBar_, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
    ::SendMessageA(toolBar_, TB_SETBITMAPSIZE, 0, MAKELPARAM(imageWidth, imageHeight));
    // Light grey in the bitmap is the transparent background of each image,
    // so that disabled buttons are drawn from the images' shapes.
    imageList_ = ::ImageList_LoadImageA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(bitmapId), imageWidth, 0,
                                        RGB(192, 192, 192), IMAGE_BITMAP, LR_CREATEDIBSECTION);
    if (!imageList_) {
        return false;
    }
    ::SendMessageA(toolBar_, TB_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(imageList_));
    std::vector<TBBUTTON> items;
    int image = 0;
    for (const UINT id : buttons) {
        TBBUTTON button{};
        if (id == 0) {
            button.fsStyle = BTNS_SEP;
        } else {
            // Separators use up no image: for the ids 10, 0, 11 the buttons get the images 0 and
            // 1.
            button.iBitmap = image++;
            button.idCommand = static_cast<int>(id);
            button.fsState = TBSTATE_ENABLED;
            button.fsStyle = BTNS_BUTTON;
        }
        items.push_back(button);
    }
    ::SendMessageA(toolBar_, TB_ADDBUTTONSA, items.size(), reinterpret_cast<LPARAM>(items.data()));
    // Commands and tips come to the frame even while the bar sits in a rebar.
    ::SendMessageA(toolBar_, TB_SETPARENT, reinterpret_cast<WPARAM>(Hwnd()), 0);
    ::SendMessageA(toolBar_, TB_AUTOSIZE, 0, 0);
    // UpdateCommandUI walks this list, so it is set only once the buttons are in the bar.
    buttons_ = buttons;
    return true;
}

bool FrameWindow::CreateReBar()
{
    reBar_ = CreateChildControl(REBARCLASSNAMEA,
                                WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN |
                                    RBS_BANDBORDERS | CCS_TOP | CCS_NODIVIDER,
                                WS_EX_TOOLWINDOW, Hwnd(), kReBarId);
    if (!reBar_) {
        return false;
    }
    REBARINFO info{};
    info.cbSize = sizeof(info);
    ::SendMessageA(reBar_, RB_SETBARINFO, 0, reinterpret_cast<LPARAM>(&info));
    // Without a toolbar the rebar is still created, just with no band in it.
    if (toolBar_) {
        ::SetParent(toolBar_, reBar_);
        SIZE size{};
        ::SendMessageA(toolBar_, TB_GETMAXSIZE, 0, reinterpret_cast<LPARAM>(&size));
        REBARBANDINFOA band{};
        band.cbSize = sizeof(band);
        band.fMask = RBBIM_CHILD | RBBIM_CHILDSIZE | RBBIM_STYLE | RBBIM_SIZE;
        band.fStyle = RBBS_GRIPPERALWAYS | RBBS_FIXEDBMP | RBBS_CHILDEDGE;
        band.hwndChild = toolBar_;
        band.cxMinChild = size.cx;
        band.cyMinChild = size.cy;
        // A toolbar 300 wide asks for a band of 320, but cxMinChild lets it shrink to 300.
        band.cx = size.cx + 20;
        if (!::SendMessageA(reBar_, RB_INSERTBANDA, static_cast<WPARAM>(-1),
                            reinterpret_cast<LPARAM>(&band))) {
            return false;
        }
    }
    return true;
}

bool FrameWindow::CreateStatusBar(const std::vector<UINT>& indicators, int messageWidth)
{
    if (!statusBar_.Create(Hwnd(), kStatusBarId, indicators, messageWidth)) {
        return false;
    }
    statusBar_.SetMessageText(kIdleMessage);
    return true;
}

// Gives the view what the visible bars leave over; a hidden bar takes no room. It must run again
// whenever a bar is shown, hidden or changes height.
void FrameWindow::RecalcLayout()
{
    if (!Exists()) {
        return;
    }
    RECT client{};
    ::GetClientRect(Hwnd(), &client);
    // The rebar settles its own height for the new width first, and only then is it measured to
    // find where the view starts.
    int top = 0;
    if (reBar_ && ::IsWindowVisible(reBar_)) {
        ::SendMessageA(reBar_, WM_SIZE, 0, 0);
        ::MoveWindow(reBar_, 0, 0, client.right,
                     static_cast<int>(::SendMessageA(reBar_, RB_GETBARHEIGHT, 0, 0)), TRUE);
        RECT bar{};
        ::GetWindowRect(reBar_, &bar);
        top = bar.bottom - bar.top;
    }
    // In a client area 600 high with a rebar of 30 and a status bar of 20, the view starts at 30
    // and is 550 high. A frame too small for its bars gives the view a height of zero, not a
    // negative one.
    int bottom = client.bottom;
    if (statusBar_.Hwnd() && ::IsWindowVisible(statusBar_.Hwnd())) {
        statusBar_.Layout();
        bottom -= statusBar_.Height();
    }
    if (view_ && view_->Exists()) {
        ::MoveWindow(view_->Hwnd(), 0, top, client.right, std::max<int>(0, bottom - top), TRUE);
    }
}

// An empty opener means that the system's WinHelp is used.
void FrameWindow::SetHelp(std::string file, HelpOpener opener)
{
    helpFile_ = std::move(file);
    helpOpener_ = std::move(opener);
}

// Both failures are told to the user here, so there is no result to check. The file is looked for
// first, to tell a missing help file from one that would not open.
void FrameWindow::OpenHelp(UINT command, ULONG_PTR data)
{
    if (::GetFileAttributesA(helpFile_.c_str()) == INVALID_FILE_ATTRIBUTES) {
        ::MessageBoxA(Hwnd(), ("Help is not installed: " + helpFile_ + " was not found.").c_str(),
                      "Help", MB_OK | MB_ICONINFORMATION);
        return;
    }
    const bool opened = helpOpener_ ? helpOpener_(Hwnd(), helpFile_, command, data)
                                    : SystemHelp(Hwnd(), helpFile_, command, data);
    if (!opened) {
        ::MessageBoxA(Hwnd(), ("The help file " + helpFile_ + " could not be opened.").c_str(),
                      "Help", MB_OK | MB_ICONWARNING);
        return;
    }
    // Once set this stays set, so that WM_DESTROY knows it must tell WinHelp to quit. Help shown
    // by a custom opener does not count.
    systemHelpOpened_ = systemHelpOpened_ || !helpOpener_;
}

// Capturing the mouse brings the next click to the frame even when it falls on a child window,
// where WM_LBUTTONDOWN turns the point into a help context.
void FrameWindow::StartHelpMode()
{
    helpMode_ = true;
    ::SetCapture(Hwnd());
    ::SetCursor(::LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_HELP)));
}

void FrameWindow::EndHelpMode() noexcept
{
    if (!helpMode_) {
        return;
    }
    // Cleared before the capture is released, because ReleaseCapture sends WM_CAPTURECHANGED at
    // once and that handler looks at this flag.
    helpMode_ = false;
    if (::GetCapture() == Hwnd()) {
        ::ReleaseCapture();
    }
    ::SetCursor(::LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW)));
}

// Returns 0 when the window is null, lies outside the view, is the view itself or has no positive
// id. Callers take 0 as "no control" and fall back to the frame's own topic.
ULONG_PTR FrameWindow::HelpContextOfViewChild(HWND window) const
{
    const HWND view = view_ && view_->Exists() ? view_->Hwnd() : nullptr;
    if (!view || !window || (window != view && !::IsChild(view, window))) {
        return 0;
    }
    // The control itself, not a part inside it (the edit box of a combo box, say).
    while (window != view && ::GetParent(window) != view) {
        // The loop is sure to end, since IsChild has shown that the view is among the window's
        // parents.
        window = ::GetParent(window);
    }
    const int id = window == view ? 0 : ::GetDlgCtrlID(window);
    return id > 0 ? kHelpControlBase + static_cast<ULONG_PTR>(id) : 0;
}

// Looks for a toolbar button under the point, then for a control of the view, and settles for the
// frame's resource id.
ULONG_PTR FrameWindow::HelpContextAt(POINT client) const
{
    HWND target = Hwnd();
    POINT at = client;
    // Goes down one level of child windows each time round, with the point converted to that
    // child's coordinates, until no visible child lies deeper.
    while (true) {
        const HWND child = ::ChildWindowFromPointEx(target, at, CWP_SKIPINVISIBLE);
        if (!child || child == target) {
            break;
        }
        ::MapWindowPoints(target, child, &at, 1);
        target = child;
    }
    if (toolBar_ && (target == toolBar_ || ::IsChild(toolBar_, target))) {
        POINT onBar = client;
        ::MapWindowPoints(Hwnd(), toolBar_, &onBar, 1);
        // The index is negative when the point is on a separator or beside the buttons; the search
        // then goes on and ends at the frame's topic.
        const int index = static_cast<int>(
            ::SendMessageA(toolBar_, TB_HITTEST, 0, reinterpret_cast<LPARAM>(&onBar)));
        TBBUTTON button{};
        if (index >= 0 &&
            ::SendMessageA(toolBar_, TB_GETBUTTON, static_cast<WPARAM>(index),
                           reinterpret_cast<LPARAM>(&button)) &&
            button.idCommand != 0) {
            return kHelpCommandBase + static_cast<ULONG_PTR>(button.idCommand);
        }
    }
    const ULONG_PTR control = HelpContextOfViewChild(target);
    return control ? control : kHelpResourceBase + resourceId_;
}

ULONG_PTR FrameWindow::HelpContextOfFocus() const
{
    const ULONG_PTR control = HelpContextOfViewChild(::GetFocus());
    return control ? control : kHelpResourceBase + resourceId_;
}

bool FrameWindow::RouteCommand(UINT id)
{
    if (view_ && view_->OnCommand(id)) {
        return true;
    }
    if (OnCommand(id)) {
        return true;
    }
    Application* app = Application::Current();
    return app && app->OnCommand(id);
}

CommandUI FrameWindow::RouteUpdate(UINT id)
{
    CommandUI ui(id);
    Application* app = Application::Current();
    // The chain stops at the first target that returns true, so later ones cannot change its
    // answer in `ui`.
    ui.handled = (view_ && view_->OnUpdateCommand(ui)) || OnUpdateCommand(ui) ||
                 (app && app->OnUpdateCommand(ui));
    return ui;
}

void FrameWindow::UpdateCommandUI()
{
    if (!Exists()) {
        return;
    }
    for (const UINT id : buttons_) {
        if (id != 0 && toolBar_) {
            // A button follows ui.enabled alone, even if no target handled the id, whereas
            // OnInitMenuPopup greys such a command.
            const CommandUI ui = RouteUpdate(id);
            ::SendMessageA(toolBar_, TB_ENABLEBUTTON, id, MAKELPARAM(ui.enabled ? TRUE : FALSE, 0));
        }
    }
    for (const UINT id : statusBar_.Indicators()) {
        if (id != 0) {
            // The answer is not used: the call is made for what the targets' handlers do
            // themselves when asked about the indicator.
            RouteUpdate(id);
        }
    }
}

// Returns false for a bar command whose bar was not created, so RouteCommand goes on to the
// application.
bool FrameWindow::OnCommand(UINT id)
{
    switch (id) {
    case kHelpFinderCommand:
        OpenHelp(HELP_FINDER, 0);
        return true;
    case kHelpCommand:
        OpenHelp(HELP_CONTEXT, HelpContextOfFocus());
        return true;
    case kContextHelpCommand:
        StartHelpMode();
        return true;
    default:
        break;
    }
    if (id == kViewToolBarCommand && reBar_) {
        ::ShowWindow(reBar_, ::IsWindowVisible(reBar_) ? SW_HIDE : SW_SHOW);
        // The view has to take over the room the bar gave up, or make way for it.
        RecalcLayout();
        return true;
    }
    if (id == kViewStatusBarCommand && statusBar_.Hwnd()) {
        ::ShowWindow(statusBar_.Hwnd(), ::IsWindowVisible(statusBar_.Hwnd()) ? SW_HIDE : SW_SHOW);
        RecalcLayout();
        return true;
    }
    return false;
}

bool FrameWindow::OnUpdateCommand(CommandUI& ui)
{
    if (ui.id == kHelpFinderCommand || ui.id == kHelpCommand || ui.id == kContextHelpCommand) {
        ui.Enable(true);
        return true;
    }
    if (ui.id == kViewToolBarCommand && reBar_) {
        ui.SetCheck(::IsWindowVisible(reBar_) != FALSE);
        return true;
    }
    if (ui.id == kViewStatusBarCommand && statusBar_.Hwnd()) {
        ui.SetCheck(::IsWindowVisible(statusBar_.Hwnd()) != FALSE);
        return true;
    }
    return false;
}

void FrameWindow::OnInitMenuPopup(HMENU menu)
{
    const int count = ::GetMenuItemCount(menu);
    for (int i = 0; i < count; ++i) {
        // Items are read by position but changed by command id below, so a separator or popup,
        // which has no id of its own, must be passed over.
        const UINT id = ::GetMenuItemID(menu, i);
        if (id == 0 || id == static_cast<UINT>(-1)) {
            continue; // separator or popup
        }
        const CommandUI ui = RouteUpdate(id);
        // A command that no target serves is greyed, as the user cannot run it.
        const bool enabled = ui.handled ? ui.enabled : false;
        ::EnableMenuItem(menu, id, MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED));
        ::CheckMenuItem(menu, id, MF_BYCOMMAND | (ui.checked ? MF_CHECKED : MF_UNCHECKED));
    }
}

void FrameWindow::ShowPrompt(UINT id)
{
    std::string prompt = id ? PromptOf(LoadResourceString(id)) : std::string();
    // An id without a resource string has an empty prompt and shows the idle message, as id 0
    // does.
    statusBar_.SetMessageText(prompt.empty() ? std::string(kIdleMessage) : prompt);
}

bool FrameWindow::OnNotify(const NMHDR& header, LRESULT& result)
{
    if (header.code == TTN_GETDISPINFOA) {
        auto& info = reinterpret_cast<NMTTDISPINFOA&>(const_cast<NMHDR&>(header));
        // Held in a member because the tooltip reads the text after this function has returned; a
        // local string would be gone by then. The next tip overwrites it.
        tipText_ = TipOf(LoadResourceString(static_cast<UINT>(header.idFrom)));
        info.lpszText = tipText_.data();
        result = 0;
        return true;
    }
    if (header.code == TBN_HOTITEMCHANGE && header.hwndFrom == toolBar_) {
        const auto& hot = reinterpret_cast<const NMTBHOTITEM&>(header);
        // When the mouse leaves the buttons, id 0 brings the idle message back.
        ShowPrompt((hot.dwFlags & HICF_LEAVING) ? 0 : static_cast<UINT>(hot.idNew));
        result = 0;
        return true;
    }
    // The rebar changes height when its bands wrap or are moved, and the view must follow.
    if (header.code == RBN_HEIGHTCHANGE && header.hwndFrom == reBar_) {
        RecalcLayout();
        result = 0;
        return true;
    }
    return false;
}

// A case that returns has dealt with its message; one that breaks out lets Default handle it as
// well.
LRESULT FrameWindow::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CREATE:
        return OnCreate();
    case WM_SIZE:
        RecalcLayout();
        return 0;
    case WM_SETFOCUS:
        // The frame passes the keyboard focus on to its view.
        if (view_ && view_->Exists()) {
            ::SetFocus(view_->Hwnd());
        }
        return 0;
    case WM_COMMAND:
        // Menu items, accelerators and toolbar buttons carry commands; other
        // notifications of the bars are theirs. In help mode a command chosen
        // asks for help on it.
        if (helpMode_ && (lParam == 0 || HIWORD(wParam) == 0)) {
            // The mode ends before help opens, so that the capture is free for a help window or
            // message box.
            EndHelpMode();
            OpenHelp(HELP_CONTEXT, kHelpCommandBase + LOWORD(wParam));
            return 0;
        }
        // A null lParam means a menu item or an accelerator, and a zero high word also covers a
        // plain button click. Accelerators carry 1 in the high word, so that test alone would miss
        // them.
        if (lParam == 0 || reinterpret_cast<HWND>(lParam) == toolBar_ || HIWORD(wParam) == 0) {
            if (RouteCommand(LOWORD(wParam))) {
                return 0;
            }
        }
        break;
    case WM_NOTIFY: {
        LRESULT result = 0;
        if (OnNotify(*reinterpret_cast<const NMHDR*>(lParam), result)) {
            return result;
        }
        break;
    }
    case WM_DRAWITEM:
        if (statusBar_.DrawItem(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam))) {
            return TRUE;
        }
        break;
    case WM_INITMENUPOPUP:
        // A nonzero high word marks the window's system menu, whose items are not ours to enable.
        if (!HIWORD(lParam)) {
            OnInitMenuPopup(reinterpret_cast<HMENU>(wParam));
        }
        return 0;
    case WM_MENUSELECT:
        if (HIWORD(wParam) == 0xFFFF && lParam == 0) {
            ShowPrompt(0); // the menu closed
        } else if (!(HIWORD(wParam) & (MF_POPUP | MF_SEPARATOR))) {
            // For a popup the low word is a position and not a command id, which is why popups are
            // kept out.
            ShowPrompt(LOWORD(wParam));
        }
        return 0;
    case WM_SETCURSOR:
        if (helpMode_) {
            ::SetCursor(::LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_HELP)));
            // TRUE keeps Default from setting the normal cursor again.
            return TRUE;
        }
        break;
    case WM_LBUTTONDOWN:
        if (helpMode_) {
            // With the mouse captured a click can lie left of or above the client area, so the
            // halves are read as signed: 0xFFFB is -5, not 65531.
            const POINT at{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
            EndHelpMode();
            OpenHelp(HELP_CONTEXT, HelpContextAt(at));
            return 0;
        }
        break;
    case WM_RBUTTONDOWN:
    case WM_CANCELMODE:
        // A right click or a cancelled mode ends help mode without opening help, and the message
        // still goes on to Default.
        EndHelpMode();
        break;
    case WM_CAPTURECHANGED:
        if (helpMode_ && reinterpret_cast<HWND>(lParam) != Hwnd()) {
            // The capture is already lost, so only the flag needs clearing, and the other window
            // keeps the mouse.
            helpMode_ = false; // another window took the mouse: the mode ends
        }
        break;
    case WM_DESTROY: {
        // Done first, while the window handle is still valid for the capture check.
        EndHelpMode();
        if (systemHelpOpened_) {
            SystemHelp(Hwnd(), helpFile_, HELP_QUIT, 0);
        }
        OnDestroy();
        Application* app = Application::Current();
        // Only the application's main frame reports its end; other frames close without a notice.
        if (app && app->MainFrame() == this) {
            app->OnMainFrameDestroyed();
        }
        return 0;
    }
    default:
        break;
    }
    return Default(message, wParam, lParam);
}

} // namespace appframe
