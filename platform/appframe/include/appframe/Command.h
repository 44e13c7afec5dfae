// Command routing: menu items, accelerators and toolbar buttons carry a
// command id; the active view, then the frame, then the application get the
// chance to run it, and to say whether it is enabled right now (asked at idle
// for the toolbar and the status panes, and when a menu opens).
#pragma once

#include <string>
#include <windows.h>

namespace appframe {

// What an update handler says about one command or status pane.
struct CommandUI {
    explicit CommandUI(UINT commandId) noexcept : id(commandId) {}
    void Enable(bool on = true) noexcept { enabled = on; }
    void SetCheck(bool on = true) noexcept { checked = on; }

    UINT id;
    bool enabled = true;
    bool checked = false;
    bool handled = false; // an update handler answered for this id
};

class CommandTarget {
public:
    virtual ~CommandTarget() = default;
    // True when this target ran the command.
    virtual bool OnCommand(UINT /*id*/) { return false; }
    // True when this target answered (and so set `ui`).
    virtual bool OnUpdateCommand(CommandUI& /*ui*/) { return false; }
};

// The text of a string resource of the program; empty when there is none.
std::string LoadResourceString(UINT id);
// The parts of a command string: the status-bar prompt before "\n" and the
// tool tip after it (empty when the string has no "\n").
std::string PromptOf(const std::string& commandString);
std::string TipOf(const std::string& commandString);

} // namespace appframe
