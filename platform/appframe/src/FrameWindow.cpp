// The frame: bars, layout, command routing and enabling, prompts.
#include "appframe/FrameWindow.h"

#include <algorithm>

#include <commctrl.h>

#include "appframe/Application.h"
#include "appframe/FormView.h"

namespace appframe {

namespace {

constexpr char kFrameClass[] = "ZelmFrameWindow";

} // namespace

FrameWindow::~FrameWindow()
{
    if (Exists()) {
        ::DestroyWindow(Hwnd());
    }
    if (imageList_) {
        ::ImageList_Destroy(imageList_);
    }
}

bool FrameWindow::Create(const char* title, UINT menuId, UINT acceleratorsId, UINT iconId)
{
    const HINSTANCE instance = ::GetModuleHandleA(nullptr);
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
        if (menu_) {
            ::DestroyMenu(menu_);
            menu_ = nullptr;
        }
        return false;
    }
    return true;
}

void FrameWindow::SetView(FormView* view)
{
    view_ = view;
    RecalcLayout();
}

bool FrameWindow::CreateToolBar(UINT bitmapId, int imageWidth, int imageHeight,
                                const std::vector<UINT>& buttons)
{
    toolBar_ = ::CreateWindowExA(0, TOOLBARCLASSNAMEA, "",
                                 WS_CHILD | WS_VISIBLE | TBSTYLE_FLAT | TBSTYLE_TOOLTIPS |
                                     CCS_NORESIZE | CCS_NODIVIDER | CCS_NOPARENTALIGN,
                                 0, 0, 0, 0, Hwnd(),
                                 reinterpret_cast<HMENU>(static_cast<UINT_PTR>(kToolBarId)),
                                 ::GetModuleHandleA(nullptr), nullptr);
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
    buttons_ = buttons;
    return true;
}

bool FrameWindow::CreateReBar()
{
    reBar_ = ::CreateWindowExA(WS_EX_TOOLWINDOW, REBARCLASSNAMEA, "",
                               WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN |
                                   RBS_BANDBORDERS | CCS_TOP | CCS_NODIVIDER,
                               0, 0, 0, 0, Hwnd(),
                               reinterpret_cast<HMENU>(static_cast<UINT_PTR>(kReBarId)),
                               ::GetModuleHandleA(nullptr), nullptr);
    if (!reBar_) {
        return false;
    }
    REBARINFO info{};
    info.cbSize = sizeof(info);
    ::SendMessageA(reBar_, RB_SETBARINFO, 0, reinterpret_cast<LPARAM>(&info));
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

void FrameWindow::RecalcLayout()
{
    if (!Exists()) {
        return;
    }
    RECT client{};
    ::GetClientRect(Hwnd(), &client);
    int top = 0;
    if (reBar_ && ::IsWindowVisible(reBar_)) {
        ::SendMessageA(reBar_, WM_SIZE, 0, 0);
        ::MoveWindow(reBar_, 0, 0, client.right,
                     static_cast<int>(::SendMessageA(reBar_, RB_GETBARHEIGHT, 0, 0)), TRUE);
        RECT bar{};
        ::GetWindowRect(reBar_, &bar);
        top = bar.bottom - bar.top;
    }
    int bottom = client.bottom;
    if (statusBar_.Hwnd() && ::IsWindowVisible(statusBar_.Hwnd())) {
        statusBar_.Layout();
        bottom -= statusBar_.Height();
    }
    if (view_ && view_->Exists()) {
        ::MoveWindow(view_->Hwnd(), 0, top, client.right, std::max<int>(0, bottom - top), TRUE);
    }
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
            const CommandUI ui = RouteUpdate(id);
            ::SendMessageA(toolBar_, TB_ENABLEBUTTON, id, MAKELPARAM(ui.enabled ? TRUE : FALSE, 0));
        }
    }
    for (const UINT id : statusBar_.Indicators()) {
        if (id != 0) {
            RouteUpdate(id);
        }
    }
}

bool FrameWindow::OnCommand(UINT id)
{
    if (id == kViewToolBarCommand && reBar_) {
        ::ShowWindow(reBar_, ::IsWindowVisible(reBar_) ? SW_HIDE : SW_SHOW);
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
    statusBar_.SetMessageText(prompt.empty() ? std::string(kIdleMessage) : prompt);
}

bool FrameWindow::OnNotify(const NMHDR& header, LRESULT& result)
{
    if (header.code == TTN_GETDISPINFOA) {
        auto& info = reinterpret_cast<NMTTDISPINFOA&>(const_cast<NMHDR&>(header));
        tipText_ = TipOf(LoadResourceString(static_cast<UINT>(header.idFrom)));
        info.lpszText = tipText_.data();
        result = 0;
        return true;
    }
    if (header.code == TBN_HOTITEMCHANGE && header.hwndFrom == toolBar_) {
        const auto& hot = reinterpret_cast<const NMTBHOTITEM&>(header);
        ShowPrompt((hot.dwFlags & HICF_LEAVING) ? 0 : static_cast<UINT>(hot.idNew));
        result = 0;
        return true;
    }
    if (header.code == RBN_HEIGHTCHANGE && header.hwndFrom == reBar_) {
        RecalcLayout();
        result = 0;
        return true;
    }
    return false;
}

LRESULT FrameWindow::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CREATE:
        return OnCreate();
    case WM_SIZE:
        RecalcLayout();
        return 0;
    case WM_SETFOCUS:
        if (view_ && view_->Exists()) {
            ::SetFocus(view_->Hwnd());
        }
        return 0;
    case WM_COMMAND:
        // Menu items, accelerators and toolbar buttons carry commands; other
        // notifications of the bars are theirs.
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
        if (!HIWORD(lParam)) {
            OnInitMenuPopup(reinterpret_cast<HMENU>(wParam));
        }
        return 0;
    case WM_MENUSELECT:
        if (HIWORD(wParam) == 0xFFFF && lParam == 0) {
            ShowPrompt(0); // the menu closed
        } else if (!(HIWORD(wParam) & (MF_POPUP | MF_SEPARATOR))) {
            ShowPrompt(LOWORD(wParam));
        }
        return 0;
    case WM_DESTROY: {
        OnDestroy();
        Application* app = Application::Current();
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
