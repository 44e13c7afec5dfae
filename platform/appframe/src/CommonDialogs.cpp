// File dialogs and the message box.
#include "appframe/CommonDialogs.h"

#include <cderr.h>
#include <commdlg.h>

#include "appframe/Command.h"

namespace appframe {

namespace {

// "a|b|c|d||" becomes "a\0b\0c\0d\0\0".
std::string FilterText(const std::string& filter)
{
    std::string text = filter;
    for (char& c : text) {
        if (c == '|') {
            c = '\0';
        }
    }
    // With the null that c_str() supplies, this makes the double null that ends the list, even
    // when the filter lacks its closing bars: "a|b" becomes "a\0b\0\0".
    text.push_back('\0');
    return text;
}

// Serves both public file dialogs. An empty result stands for a cancelled dialog and for a failed
// one alike, as the error code is not read.
std::optional<std::string> ShowFileDialog(HWND owner, const FileDialogOptions& options, bool save)
{
    // Kept in a local because ofn holds only a pointer to it, which must stay good until the
    // dialog returns.
    const std::string filter = FilterText(options.filter);
    char file[MAX_PATH] = {};
    // copy() adds no null, so the zeroed buffer and the limit of MAX_PATH - 1 provide it; a longer
    // name is cut.
    options.initialName.copy(file, MAX_PATH - 1);
    OPENFILENAMEA ofn{};
    ofn.lStructSize = sizeof(ofn);
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = filter.c_str();
    ofn.nFilterIndex = static_cast<DWORD>(options.filterIndex);
    ofn.lpstrFile = file;
    ofn.nMaxFile = MAX_PATH;
    ofn.lpstrInitialDir = options.initialFolder.empty() ? nullptr : options.initialFolder.c_str();
    ofn.lpstrDefExt = options.defaultExtension.empty() ? nullptr : options.defaultExtension.c_str();
    ofn.Flags = OFN_HIDEREADONLY | OFN_EXPLORER;
    ofn.Flags |= options.fileMustExist ? OFN_FILEMUSTEXIST : 0;
    ofn.Flags |= options.pathMustExist ? OFN_PATHMUSTEXIST : 0;
    ofn.Flags |= options.overwritePrompt ? OFN_OVERWRITEPROMPT : 0;
    ofn.Flags |= options.keepCurrentFolder ? OFN_NOCHANGEDIR : 0;
    const BOOL chosen = save ? ::GetSaveFileNameA(&ofn) : ::GetOpenFileNameA(&ofn);
    if (!chosen) {
        return std::nullopt;
    }
    return std::string(file);
}

} // namespace

std::optional<std::string> ShowOpenFileDialog(HWND owner, const FileDialogOptions& options)
{
    return ShowFileDialog(owner, options, false);
}

std::optional<std::string> ShowSaveFileDialog(HWND owner, const FileDialogOptions& options)
{
    return ShowFileDialog(owner, options, true);
}

// False means either cancelled or failed; a failure has already been reported to the user here, so
// the caller need not show a message of its own.
bool PrinterChoice::ShowSetupDialog(HWND owner)
{
    PRINTDLGA dialog{};
    dialog.lStructSize = sizeof(dialog);
    dialog.hwndOwner = owner;
    dialog.hDevMode = devMode_.Get();
    dialog.hDevNames = devNames_.Get();
    // Our own words when there is no printer; the dialog's warning stays off.
    dialog.Flags = PD_PRINTSETUP | PD_NOWARNING;
    if (::PrintDlgA(&dialog)) {
        // The dialog may have made new blocks in place of the ones it was given.
        if (dialog.hDevMode != devMode_.Get()) {
            // Detach lets go of the old handle without freeing it, since the dialog has put
            // another in its place; Reset alone would free a block that is no longer ours.
            devMode_.Detach();
            devMode_.Reset(dialog.hDevMode);
        }
        if (dialog.hDevNames != devNames_.Get()) {
            devNames_.Detach();
            devNames_.Reset(dialog.hDevNames);
        }
        return true;
    }
    // Zero here means that the user cancelled, which needs no message.
    const DWORD error = ::CommDlgExtendedError();
    if (error == PDERR_NODEFAULTPRN || error == PDERR_NODEVICES || error == PDERR_PRINTERNOTFOUND) {
        ShowMessageBox(owner, "No printer is installed: install one to set up printing.",
                       MB_OK | MB_ICONINFORMATION);
    } else if (error != 0) {
        ShowMessageBox(owner,
                       "The print setup could not be shown (error " + std::to_string(error) + ").",
                       MB_OK | MB_ICONWARNING);
    }
    return false;
}

int ShowMessageBox(HWND owner, const std::string& text, UINT type)
{
    // Without an owner the title stays an empty string; a null title would make the system show
    // its own "Error".
    char title[256] = {};
    if (owner) {
        ::GetWindowTextA(owner, title, sizeof(title));
    }
    return ::MessageBoxA(owner, text.c_str(), title, type);
}

} // namespace appframe
