// The system's file-open and file-save dialogs and the message box, with the
// options the application's commands use.
#pragma once

#include <optional>
#include <string>
#include <windows.h>

#include <winsupport/UniqueHandle.h>

namespace appframe {

struct FileDialogOptions {
    // Pairs of description and pattern, each ended by "|" ("Text Files
    // (*.txt)|*.txt|All Files (*.*)|*.*||").
    std::string filter;
    int filterIndex = 1;
    std::string defaultExtension; // empty: none
    std::string initialFolder;    // empty: the current folder
    std::string initialName;
    bool fileMustExist = false;
    bool pathMustExist = false;
    bool overwritePrompt = false;
    bool keepCurrentFolder = false; // the dialog does not change the process's current folder
};

// The chosen path, or nothing when the user cancelled.
std::optional<std::string> ShowOpenFileDialog(HWND owner, const FileDialogOptions& options);
std::optional<std::string> ShowSaveFileDialog(HWND owner, const FileDialogOptions& options);

int ShowMessageBox(HWND owner, const std::string& text, UINT type = MB_OK);

// The printer and its settings that the user chose in the system's print
// setup dialog, kept for the application's life.
class PrinterChoice {
public:
    // Shows the dialog, starting from the choice kept; true when the user
    // chose (the choice is kept). Without a printer the user is told so.
    bool ShowSetupDialog(HWND owner);
    bool HasChoice() const noexcept { return static_cast<bool>(devNames_); }

private:
    winsupport::UniqueGlobal devMode_;
    winsupport::UniqueGlobal devNames_;
};

} // namespace appframe
