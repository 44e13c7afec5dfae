// The system's file-open and file-save dialogs and the message box, with the
// options the application's commands use.
#pragma once

#include <optional>
#include <string>
#include <windows.h>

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

} // namespace appframe
