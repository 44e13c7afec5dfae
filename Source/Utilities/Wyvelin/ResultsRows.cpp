// The results list of the form: adding rows (direct, from the worker's
// records and from the report sink), selecting the new row, and Clear, Copy,
// Save and Save As.
#include <ctime>
#include <windows.h>

#include <commctrl.h>

#include <appframe/Clipboard.h>
#include <appframe/CommonDialogs.h>
#include <appframe/PostTarget.h>
#include <WyvelinMessages.h>

#include "DumpFile.h"
#include "ReplacingFile.h"
#include "WyvelinDoc.h"
#include "WyvelinFormView.h"
#include "WyvelinResources.h"

namespace {

std::string TimeSuffix()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_s(&local, &now);
    char text[64] = {};
    std::strftime(text, sizeof(text), " at %X", &local);
    return text;
}

// The whole text of a cell: the buffer grows until the text fits with room to spare.
std::string CellText(HWND list, int row, int column)
{
    std::string text(1024, '\0');
    while (true) {
        LVITEMA item{};
        item.iSubItem = column;
        item.pszText = text.data();
        item.cchTextMax = static_cast<int>(text.size());
        const LRESULT length = ::SendMessageA(list, LVM_GETITEMTEXTA, static_cast<WPARAM>(row),
                                              reinterpret_cast<LPARAM>(&item));
        if (length < static_cast<LRESULT>(text.size()) - 1 || text.size() >= (1u << 24)) {
            text.resize(static_cast<size_t>(std::max<LRESULT>(length, 0)));
            return text;
        }
        text.assign(text.size() * 2, '\0');
    }
}

} // namespace

void CWyvelinFormView::AddRow(const std::string& action, const std::string& result, bool stamp, bool append)
{
    const HWND list = ListWindow();
    if (!list) {
        return; // no list yet (or any more): the row is dropped
    }
    std::string first = action + (stamp ? TimeSuffix() : std::string());
    if (!append) {
        insertPosition_ = 0;
    }
    LVITEMA item{};
    item.mask = LVIF_TEXT;
    item.iItem = insertPosition_;
    item.pszText = first.data();
    const int row = static_cast<int>(::SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)));
    if (row < 0) {
        return;
    }
    std::string second = result;
    LVITEMA sub{};
    sub.iSubItem = 1;
    sub.pszText = second.data();
    ::SendMessageA(list, LVM_SETITEMTEXTA, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&sub));
    if (append) {
        ++insertPosition_;
    }
    RequestRowDetail(); // the new row is the selected one, now with its result
}

void CWyvelinFormView::AddStampedRow(const std::string& action, const std::string& result)
{
    AddRow(action, result, true, false);
}

void CWyvelinFormView::OnReport(WPARAM wParam, LPARAM lParam)
{
    const auto record = appframe::AdoptPosted<ReportRecord>(lParam);
    if (!record) {
        return;
    }
    const bool stamp = record->stamp != 0;
    const bool append = record->append != 0;
    if (wParam == 0) {
        AddRow(record->text, "", stamp, append);
        return;
    }
    if (wParam != 1) {
        return;
    }
    // The parts of one message read top to bottom: they go in as a run of
    // appended rows, which an ordinary message starts at the top.
    if (!append) {
        insertPosition_ = 0;
    }
    std::string rest = record->text;
    while (!rest.empty()) {
        const size_t cut = rest.find(';');
        const size_t length = cut == std::string::npos ? rest.size() : cut + 1;
        AddRow("", rest.substr(0, length), stamp, true);
        rest.erase(0, length);
        rest.erase(0, rest.find_first_not_of(" \t\r\n"));
        if (rest.find_first_not_of(" \t\r\n") == std::string::npos) {
            rest.clear();
        }
    }
    if (!append) {
        insertPosition_ = 0; // the next row goes above the whole message, as after an ordinary row
    }
}

void CWyvelinFormView::SelectNewRow(int index)
{
    const HWND list = ListWindow();
    LVITEMA clear{};
    clear.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    int selected = -1;
    while ((selected = static_cast<int>(::SendMessageA(list, LVM_GETNEXTITEM, static_cast<WPARAM>(selected),
                                                        LVNI_SELECTED))) != -1) {
        ::SendMessageA(list, LVM_SETITEMSTATE, static_cast<WPARAM>(selected), reinterpret_cast<LPARAM>(&clear));
    }
    ::SendMessageA(list, LVM_SETSELECTIONMARK, 0, index);
    LVITEMA select{};
    select.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    select.state = LVIS_SELECTED | LVIS_FOCUSED;
    ::SendMessageA(list, LVM_SETITEMSTATE, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&select));
    ::SendMessageA(list, LVM_ENSUREVISIBLE, static_cast<WPARAM>(index), FALSE);
}

int CWyvelinFormView::RowCount() const noexcept
{
    const HWND list = ListWindow();
    return list ? static_cast<int>(::SendMessageA(list, LVM_GETITEMCOUNT, 0, 0)) : 0;
}

std::pair<std::string, std::string> CWyvelinFormView::Row(int index) const
{
    return {CellText(ListWindow(), index, 0), CellText(ListWindow(), index, 1)};
}

void CWyvelinFormView::OnClear()
{
    if (RowCount() > 0) {
        ::SendMessageA(ListWindow(), LVM_DELETEALLITEMS, 0, 0);
    }
    RequestRowDetail();
}

void CWyvelinFormView::RequestRowDetail()
{
    // Rows come in bursts (a Read's dump): the line is written once they are in.
    if (!rowDetailPending_ && Exists() && ::PostMessageA(Hwnd(), UM_SHOW_ROW_DETAIL, 0, 0)) {
        rowDetailPending_ = true;
    }
}

void CWyvelinFormView::ShowRowDetail()
{
    rowDetailPending_ = false;
    const HWND detail = Item(IDC_RESULT_DETAIL);
    if (!detail) {
        return;
    }
    // A reason longer than the results column is cut there: here it is
    // whole, the action on the first line and the result after it.
    std::string text;
    const int row = static_cast<int>(
        ::SendMessageA(ListWindow(), LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
    if (row >= 0) {
        const auto [action, result] = Row(row);
        const bool hasAction = action.find_first_not_of(' ') != std::string::npos;
        const bool hasResult = result.find_first_not_of(' ') != std::string::npos;
        text = hasAction ? action : std::string();
        if (hasResult) {
            text += (hasAction ? "\r\n" : "") + result;
        }
    }
    ::SetWindowTextA(detail, text.c_str());
}

std::string CWyvelinFormView::RowDetail() const
{
    return ItemText(IDC_RESULT_DETAIL);
}

void CWyvelinFormView::OnCopy()
{
    const HWND list = ListWindow();
    if (RowCount() == 0 || ::SendMessageA(list, LVM_GETSELECTEDCOUNT, 0, 0) == 0) {
        return; // the clipboard stays as it was
    }
    std::string text;
    int row = -1;
    while ((row = static_cast<int>(::SendMessageA(list, LVM_GETNEXTITEM, static_cast<WPARAM>(row), LVNI_SELECTED))) !=
           -1) {
        text += CellText(list, row, 0) + "\t" + CellText(list, row, 1) + "\r\n";
    }
    appframe::PutClipboardText(Hwnd(), text);
}

bool CWyvelinFormView::WriteRows(const std::string& path, std::string& error) const
{
    const int rows = RowCount();
    if (rows == 0) {
        return true; // nothing to write: no file is made
    }
    // The image would be lost, under whichever of its names it is chosen.
    const std::string active = document_.GetHexPath();
    if (IsSameFile(path, active)) {
        error = "Can't write the results over the active HEX file " + active;
        return false;
    }
    // The rows replace the file only when all of them are written: a full
    // disk leaves the user's file as it was. Binary, so that each line ends
    // in exactly one CR LF.
    ReplacingFile file;
    bool written = file.Open(path);
    for (int row = 0; row < rows && written; ++row) {
        const auto [action, result] = Row(row);
        written = file.Write(action + "\t\t" + result + "\r\n");
    }
    if (written && file.Commit()) {
        return true;
    }
    error = file.Reason();
    return false;
}

bool CWyvelinFormView::SaysNothingToSave() const
{
    if (RowCount() > 0) {
        return false;
    }
    appframe::ShowMessageBox(::GetAncestor(Hwnd(), GA_ROOT), "Nothing to save: the results list is empty.", MB_OK);
    return true;
}

void CWyvelinFormView::OnSave()
{
    if (SaysNothingToSave()) {
        return;
    }
    if (savePath_.empty()) {
        OnSaveAs();
        return;
    }
    std::string error;
    if (!WriteRows(savePath_, error)) {
        appframe::ShowMessageBox(::GetAncestor(Hwnd(), GA_ROOT), "Save operation failed:\n" + error.substr(0, 255),
                                 MB_OK);
    }
}

void CWyvelinFormView::OnSaveAs()
{
    if (SaysNothingToSave()) {
        return;
    }
    appframe::FileDialogOptions options;
    options.filter = "Text Files (*.txt)|*.txt|All Files (*.*)|*.*||";
    options.defaultExtension = "txt";
    options.overwritePrompt = true;
    options.pathMustExist = true;
    options.keepCurrentFolder = true;
    const auto chosen = appframe::ShowSaveFileDialog(::GetAncestor(Hwnd(), GA_ROOT), options);
    if (!chosen) {
        return;
    }
    savePath_ = *chosen;
    if (!savePath_.empty()) {
        OnSave();
    }
}
