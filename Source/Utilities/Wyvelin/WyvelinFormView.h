// The form of the programmer window: port, device family and device choice,
// programming mode, Connect and Power Device, and the results list. It keeps
// its choices in step with the document, takes them at start from the
// document (when a client has made them) or from the registry, stores them at
// close, follows the programmer's capabilities and the pods' arrival and
// removal. Every member runs on the interface thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <windows.h>

#include <appframe/FormView.h>
#include <DeviceRecords.h>
#include <ResultsView.h>

#include "ResultsListCtrl.h"

class CWyvelinDoc;

class CWyvelinFormView : public appframe::FormView, public ResultsView {
public:
    explicit CWyvelinFormView(CWyvelinDoc& document);
    ~CWyvelinFormView() override;

    // Makes the form inside the frame's window.
    static std::unique_ptr<CWyvelinFormView> Make(CWyvelinDoc& document, HWND frame);
    // Runs when the form's window goes, before the document forgets it.
    void SetOnWindowGone(std::function<void()> handler) { onWindowGone_ = std::move(handler); }

    // ResultsView.
    HWND ResultsWindow() const override { return Hwnd(); }
    void AddRequestRow(const appframe::String& action, const appframe::String& result) override;

    void OnInitialUpdate() override;
    bool OnCommand(UINT id) override;
    bool OnUpdateCommand(appframe::CommandUI& ui) override;

    // Choosing from automation: the first item that begins with the text,
    // without regard to case; an unmatched text changes nothing.
    void SelectFamilyByName(const std::string& text);
    void SelectDeviceByName(const std::string& text);
    void RefreshPorts();
    void ShowPorts(const std::vector<std::string>& ports);
    void ConnectSelectedPort();
    // Selects the document's port in the port box (none when it is not
    // listed), without connecting: a client chose and connected it.
    void ShowDocumentPort();

    // Programming modes 1 Reset, 2 Power Cycle, 4 Power Detect. The wanted
    // mode is the user's (or the stored, or a client's) choice; what the
    // device and programmer allow of it goes to the document. The buttons
    // always show the document's mode, the one in force.
    void SetMode(std::int32_t mode);
    // A client chose the mode: it is in force as it is, and the form keeps
    // it as its own choice from now on.
    void AdoptMode(std::int32_t mode);
    std::int32_t WantedMode() const noexcept { return wantedMode_; }
    std::int32_t ShownMode() const noexcept { return shownMode_; }
    // Capabilities changed: the wanted mode is applied again.
    void OnUpdate();

    // Results rows.
    void AddRow(const std::string& action, const std::string& result, bool stamp, bool append);
    void AddStampedRow(const std::string& action, const std::string& result);
    void OnReport(WPARAM wParam, LPARAM record);
    void OnClear();
    void OnCopy();
    void OnSave();
    void OnSaveAs();
    // Writes every row, top to bottom; false with the reason when it failed.
    bool WriteRows(const std::string& path, std::string& error) const;
    const std::string& SavePath() const noexcept { return savePath_; }

    HWND ListWindow() const noexcept { return Item(1015); }
    // The detail line under the list: the selected row's whole text.
    std::string RowDetail() const;
    int RowCount() const noexcept;
    std::pair<std::string, std::string> Row(int index) const;
    std::string ComboText(int id) const;

protected:
    bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    void OnDestroy() override;

private:
    void OnFamilyChanged();
    void OnDeviceChanged();
    void RefreshDevices();
    void ApplyMode();
    // The mode buttons enabled by what is allowed and checked for the mode in
    // force; Power Device enabled while the target's power can be switched.
    void ShowMode();
    std::int32_t AllowedModes() const;
    void OnPowerDevice();
    void LayoutControls();
    void SetUpResultsList();
    void RegisterForPods();
    bool OnDeviceChange(WPARAM event, LPARAM data);
    bool OnNotify(const NMHDR& header, LRESULT& result);
    void FitLastColumn();
    void SelectNewRow(int index);
    // The line under the list follows the selected row: asked for after
    // each change, written when the form's messages come to it.
    void RequestRowDetail();
    void ShowRowDetail();
    // With no rows, says so (a Save would write nothing) and answers true.
    bool SaysNothingToSave() const;
    void SaveSettings();

    CWyvelinDoc& document_;
    CResultsListCtrl list_;
    HFONT listFont_ = nullptr;
    bool firstLayout_ = false;
    std::string savePath_;
    int insertPosition_ = 0;
    bool rowDetailPending_ = false; // UM_SHOW_ROW_DETAIL is on its way
    std::int32_t wantedMode_ = 1;
    std::int32_t shownMode_ = 1;
    DeviceRecord activeDevice_;
    // The family text and part name to choose when the family's devices are
    // listed: the document's choice, or the stored one.
    std::optional<std::pair<std::string, std::string>> preferredDevice_;
    std::function<void()> onWindowGone_;
};
