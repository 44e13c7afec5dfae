// The programmer application: start-up as a window or as the automation
// server "Wyvelin.Document", the windowed start around a document, the
// application's commands with their enabling, the active HEX file, and the
// About box.
#pragma once

#include <string>
#include <windows.h>

#include <appframe/Application.h>
#include <appframe/Automation.h>
#include <appframe/CommonDialogs.h>
#include <appframe/DocTemplate.h>
#include <appframe/RecentFileList.h>
#include <winsupport/ComPtr.h>

#include "DisplayReport.h"
#include "DocumentAutomation.h"
#include "MainFrame.h"
#include "WyvelinCommandLineInfo.h"
#include "WyvelinFormView.h"

class CWyvelinApp : public appframe::Application {
public:
    CWyvelinApp();
    ~CWyvelinApp() override;

    static CWyvelinApp* Current() noexcept;

    bool InitInstance() override;
    int ExitInstance() override;
    void OnMainFrameDestroyed() override;

    // The windowed start: frame and form around `document` (a new one when
    // null), shown with the stored placement, wired to the report sink; the
    // command line's HEX file is loaded; the worker starts.
    bool ShowGui(const CWyvelinCommandLineInfo& info, DocumentAutomation* document = nullptr);
    // Offers a file to the document, whose worker reads it; false when the
    // document refused it at once. Once the file is the active one, the
    // title names it and the recent-file list holds it (OnHexFileSet); a
    // refused file leaves the active one in force.
    bool LoadHexFile(const std::string& path);
    void OnHexFileSet();
    void SetHexPath(const std::string& path);

    // The File Load dialog's settings; it starts in the folder of the active
    // HEX file when that exists, else in the stored last HEX folder, else in
    // the current folder.
    appframe::FileDialogOptions FileLoadOptions() const;

    bool OnCommand(UINT id) override;
    bool OnUpdateCommand(appframe::CommandUI& ui) override;

    // A document with the application's settings; one made for a client
    // keeps the server running while it lives.
    winsupport::ComPtr<DocumentAutomation> CreateDocument(bool forClient);
    // The registry entries of "Wyvelin.Document" for this program.
    static appframe::LocalServerRegistration Registration();

    CWyvelinDoc* Document() const noexcept;
    DocumentAutomation* DocumentObject() const noexcept { return template_.GetDocument(); }
    CMainFrame* Frame() const noexcept;
    CWyvelinFormView* View() const noexcept;
    DisplayReport& Sink() noexcept { return *sink_.Get(); }
    const std::string& HexPath() const noexcept { return hexPath_; }
    bool IsAutomation() const noexcept { return automation_; }
    // Tests: the settings that InitInstance would take from the process.
    void PrepareForTest(bool automation);

private:
    void OnFileLoad();
    void OnAppAbout();
    void RunRequest(HRESULT result, const char* rowText);
    void ShowRecentFiles();
    void OnRecentFile(size_t index);
    void SetMainTitle(const std::string& path);

    bool oleInitialized_ = false;
    winsupport::ComPtr<DisplayReport> sink_;
    std::string commandLine_;
    bool automation_ = false;
    std::string hexPath_;
    unsigned char programRequested_ = 0;
    // The HEX files loaded last, in the framework's profile key, shown in the
    // Programming menu above Exit.
    appframe::RecentFileList recentFiles_;
    appframe::SingleDocTemplate<DocumentAutomation> template_;
    // The document the window shows; a client's document gets this extra
    // reference when it asks for the window, so that both outlive the client.
    winsupport::ComPtr<DocumentAutomation> shownDocument_;
    winsupport::ComPtr<appframe::LocalServerFactory> factory_;
    appframe::PrinterChoice printer_; // Print Setup's choice
};
