// The single-document frame: menu and accelerators from resources, a toolbar
// in a rebar at the top, a status bar at the bottom and one form view in
// between. Commands are routed view, frame, application; enabling is asked at
// idle (toolbar buttons, status panes) and when a menu opens; menu and toolbar
// prompts go to the message pane.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <windows.h>

#include <commctrl.h>

#include "appframe/Command.h"
#include "appframe/StatusBar.h"
#include "appframe/Window.h"

namespace appframe {

class FormView;

// Control ids of the frame's bars.
constexpr UINT kToolBarId = 0xE800;
constexpr UINT kStatusBarId = 0xE801;
constexpr UINT kReBarId = 0xE81C;
// View menu commands that show and hide the bars.
constexpr UINT kViewToolBarCommand = 59392;
constexpr UINT kViewStatusBarCommand = 59393;
// The message pane's text when no prompt is shown.
constexpr char kIdleMessage[] = "Ready";
// Help commands: Help Topics, context help (Shift+F1), help (F1).
constexpr UINT kHelpFinderCommand = 57667;
constexpr UINT kContextHelpCommand = 57669;
constexpr UINT kHelpCommand = 57670;
// Help contexts: a command, a resource (the frame's), a control of the view,
// each plus its id.
constexpr ULONG_PTR kHelpCommandBase = 0x10000;
constexpr ULONG_PTR kHelpResourceBase = 0x20000;
constexpr ULONG_PTR kHelpControlBase = 0x50000;

// Opens the help file with a help command (HELP_FINDER, HELP_CONTEXT, ...);
// false when it could not.
using HelpOpener =
    std::function<bool(HWND owner, const std::string& file, UINT command, ULONG_PTR data)>;

class FrameWindow : public Window, public CommandTarget {
public:
    ~FrameWindow() override;

    // Creates the frame (hidden) with the menu and accelerator resources.
    bool Create(const char* title, UINT menuId, UINT acceleratorsId, UINT iconId);
    HACCEL Accelerators() const noexcept { return accelerators_; }

    void SetView(FormView* view);
    FormView* View() const noexcept { return view_; }
    StatusBar& GetStatusBar() noexcept { return statusBar_; }
    HWND ToolBar() const noexcept { return toolBar_; }
    HWND ReBar() const noexcept { return reBar_; }

    // The help: by default the program's own file with the extension ".hlp",
    // opened by the system's help engine. Help Topics opens its contents, F1
    // the topic of the control with the focus, Shift+F1 a mode in which the
    // next click names what the user wants help on (Escape leaves it). A
    // missing file is named to the user.
    void SetHelp(std::string file, HelpOpener opener);
    bool InHelpMode() const noexcept { return helpMode_; }
    void EndHelpMode() noexcept;

    // Runs a command through the route; false when no target ran it.
    bool RouteCommand(UINT id);
    // Asks the route whether a command is enabled.
    CommandUI RouteUpdate(UINT id);
    // Idle: the toolbar buttons and the status panes follow their handlers.
    void UpdateCommandUI();
    void RecalcLayout();

protected:
    // Called from WM_CREATE after the window exists; -1 fails the creation.
    virtual int OnCreate() { return 0; }
    // Called from WM_DESTROY while the window and its children still exist.
    virtual void OnDestroy() {}
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    // The bars. Buttons: command ids, 0 for a separator; each image of the
    // bitmap is `imageWidth` x `imageHeight`.
    bool CreateToolBar(UINT bitmapId, int imageWidth, int imageHeight, const std::vector<UINT>& buttons);
    bool CreateReBar();
    bool CreateStatusBar(const std::vector<UINT>& indicators, int messageWidth);

    bool OnCommand(UINT id) override;
    bool OnUpdateCommand(CommandUI& ui) override;

private:
    void OpenHelp(UINT command, ULONG_PTR data);
    void StartHelpMode();
    // The help context of what lies at a point of the client area, and of the focus.
    ULONG_PTR HelpContextAt(POINT client) const;
    ULONG_PTR HelpContextOfFocus() const;
    ULONG_PTR HelpContextOfViewChild(HWND window) const;
    void OnInitMenuPopup(HMENU menu);
    bool OnNotify(const NMHDR& header, LRESULT& result);
    void ShowPrompt(UINT id);

    HACCEL accelerators_ = nullptr;
    HMENU menu_ = nullptr;
    FormView* view_ = nullptr;
    HWND toolBar_ = nullptr;
    HIMAGELIST imageList_ = nullptr;
    HWND reBar_ = nullptr;
    StatusBar statusBar_;
    std::vector<UINT> buttons_;
    std::string tipText_;
    UINT resourceId_ = 0;
    std::string helpFile_;
    HelpOpener helpOpener_;
    bool helpMode_ = false;
    bool systemHelpOpened_ = false;
};

} // namespace appframe
