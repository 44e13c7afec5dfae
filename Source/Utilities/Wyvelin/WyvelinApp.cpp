// Start-up, the windowed start, the application's commands and the About box.
#include "WyvelinApp.h"

#include <commctrl.h>
#include <objbase.h>
#include <ole2.h>

#include <appframe/CommonDialogs.h>
#include <HexFileCopy.h>
#include <RegistrySettings.h>
#include <WyvelinDoc.h>
#include <WyvelinMessages.h>

#include "WyvelinResources.h"

namespace {

constexpr char kMainTitle[] = "Zelm Programmer";
constexpr char kProgId[] = "Wyvelin.Document";
// The framework's profile key, under HKEY_CURRENT_USER, and the program's part of it.
constexpr char kProfileKey[] = "Software\\Local AppWizard-Generated Applications\\";
constexpr size_t kRecentFiles = 4;

INT_PTR CALLBACK AboutProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    if (message == WM_INITDIALOG) {
        ::SetWindowTextA(dialog, "About Zelm Programmer");
        return TRUE;
    }
    if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
        ::EndDialog(dialog, LOWORD(wParam));
        return TRUE;
    }
    return FALSE;
}

bool FileExists(const std::string& path)
{
    return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

} // namespace

CWyvelinApp::CWyvelinApp()
    : recentFiles_(kProfileKey + appframe::LoadResourceString(IDS_APP_TITLE), kRecentFiles,
                   ID_FILE_MRU_FILE1),
      template_(
          IDR_MAINFRAME, [] { return std::make_unique<CMainFrame>(); },
          [this](DocumentAutomation& object, HWND frame) -> std::unique_ptr<appframe::FormView> {
              auto view = CWyvelinFormView::Make(object.Document(), frame);
              if (!view) {
                  return nullptr;
              }
              // Wired before the form's initial update, so that no row of
              // the start is lost.
              CWyvelinFormView* form = view.get();
              CWyvelinDoc* document = &object.Document();
              DocumentAutomation* owner = &object;
              document->SetView(form);
              sink_->SetTargets(form->Hwnd(), frame);
              sink_->SetDocument(document);
              owner->SetView(form);
              form->SetOnWindowGone([this, document, owner] {
                  sink_->ClearView();
                  sink_->SetDocument(nullptr);
                  owner->SetView(nullptr);
                  document->SetView(nullptr);
                  document->MainWindow().Clear();
              });
              return view;
          })
{
}

CWyvelinApp::~CWyvelinApp() = default;

CWyvelinApp* CWyvelinApp::Current() noexcept
{
    return static_cast<CWyvelinApp*>(Application::Current());
}

appframe::LocalServerRegistration CWyvelinApp::Registration()
{
    char path[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    return {CLSID_WyvelinDocument, kProgId, "Wyveli Document", std::string("\"") + path + "\""};
}

void CWyvelinApp::PrepareForTest(bool automation)
{
    if (!sink_) {
        sink_ = DisplayReport::Create();
    }
    commandLine_ = ::GetCommandLineA();
    automation_ = automation;
}

winsupport::ComPtr<DocumentAutomation> CWyvelinApp::CreateDocument(bool forClient)
{
    DocumentSetup setup;
    setup.reportSink = sink_.Get();
    setup.commandLine = commandLine_;
    setup.automation = automation_;
    DocumentAutomation::Host host;
    host.showGui = [this](DocumentAutomation& object) {
        shownDocument_ = winsupport::ComPtr<DocumentAutomation>(&object);
        ShowGui(CWyvelinCommandLineInfo{}, &object);
    };
    host.hexPathSet = [this](const std::string& path) { SetHexPath(path); };
    return DocumentAutomation::Create(setup, std::move(host), forClient);
}

bool CWyvelinApp::InitInstance()
{
    if (FAILED(::OleInitialize(nullptr))) {
        ::MessageBoxA(nullptr, appframe::LoadResourceString(IDP_OLE_INIT_FAILED).c_str(), "Wyvelin", MB_OK);
        return false;
    }
    oleInitialized_ = true;
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_WIN95_CLASSES | ICC_COOL_CLASSES | ICC_BAR_CLASSES};
    ::InitCommonControlsEx(&controls);
    sink_ = DisplayReport::Create();
    commandLine_ = ::GetCommandLineA();

    CWyvelinCommandLineInfo info;
    info.ParseCommandLine();
    SetExitCode(0);
    if (info.unregister) {
        appframe::UnregisterLocalServer(Registration());
        return false;
    }
    // Copies of HEX files that killed programs left behind (up to 256 MiB
    // each) go before this program writes its own.
    HexFileCopy::RemoveOrphans();
    if (info.runEmbedded || info.runAutomated) {
        automation_ = true;
        // Each client that creates the object gets a program of its own; the
        // program ends when the client lets its object go, unless a window
        // has been asked for.
        appframe::ServerLifetime::SetOnLastUnlock([this] {
            if (!MainWindow()) {
                // No client holds an object: from here on no activation may
                // reach a program that ends.
                if (factory_) {
                    factory_->Revoke();
                }
                ::PostQuitMessage(0);
            }
        });
        factory_ = appframe::LocalServerFactory::Make([this](REFIID riid, void** ppv) {
            auto object = CreateDocument(true);
            return object->QueryInterface(riid, ppv);
        });
        if (FAILED(factory_->Register(CLSID_WyvelinDocument, REGCLS_SINGLEUSE))) {
            SetExitCode(1);
            return false;
        }
        return true;
    }
    // Every windowed start registers the server when the registry does not
    // name this program (a first start, or a program that moved), so that
    // clients never launch a stale path; "/r" registers always.
    const auto registration = Registration();
    if (info.registerOnly || !appframe::IsLocalServerRegistered(registration)) {
        appframe::RegisterLocalServer(registration);
    }
    if (info.registerOnly) {
        return false;
    }
    if (!ShowGui(info)) {
        SetExitCode(1);
        return false;
    }
    return true;
}

int CWyvelinApp::ExitInstance()
{
    // Started for clients, and no window was ever asked for.
    const bool windowless = factory_ && !MainWindow() && !shownDocument_;
    if (factory_) {
        factory_->Revoke();
        factory_.Reset();
    }
    // An activation that reached the program as its end began made an
    // object that a client holds: it is served until it goes.
    MSG msg;
    while (windowless && appframe::ServerLifetime::Count() > 0 &&
           ::GetMessageA(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageA(&msg);
    }
    template_.CloseFrame();
    shownDocument_.Reset();
    sink_.Reset();
    if (oleInitialized_) {
        oleInitialized_ = false;
        // A program that only served clients ends without COM's end: it
        // waits for every call in progress, and a call that reaches this
        // thread now (a client's late release, one in flight as the last
        // object went) would never be served, so that the program would
        // never end, holding its port. Nothing of COM's is held any longer.
        if (!windowless) {
            ::OleUninitialize();
        }
    }
    return 0;
}

void CWyvelinApp::OnMainFrameDestroyed()
{
    if (CWyvelinDoc* document = Document()) {
        document->MainWindow().Clear();
    }
    Application::OnMainFrameDestroyed();
}

bool CWyvelinApp::ShowGui(const CWyvelinCommandLineInfo& info, DocumentAutomation* document)
{
    if (document && template_.GetDocument() == document && Frame() && Frame()->Exists()) {
        ::ShowWindow(Frame()->Hwnd(), SW_SHOW);
        return true; // the one window of this document is there already
    }
    // The shell's Open names a file, but the document reads nothing from it:
    // a missing file must not stop the start (the HEX file is loaded below).
    winsupport::ComPtr<DocumentAutomation> object(document);
    if (!object) {
        object = CreateDocument(false);
    }
    if (!template_.OpenFrame(*object.Get(), *this)) {
        return false;
    }
    shownDocument_ = object;
    CMainFrame* frame = Frame();
    CWyvelinDoc& doc = object->Document();
    frame->SetDocument(&doc);
    frame->SetHexFileListener([this] { OnHexFileSet(); });
    doc.MainWindow().Set(frame->Hwnd());
    doc.SetToolbarWindow(frame->ToolBar());
    int show = SW_SHOW;
    if (!frame->RestorePlacement(show)) {
        show = SW_SHOW;
    }
    recentFiles_.Load();
    ShowRecentFiles();
    ::ShowWindow(frame->Hwnd(), show);
    ::UpdateWindow(frame->Hwnd());
    ::SetWindowTextA(frame->Hwnd(), kMainTitle);
    if (info.loadHex) {
        LoadHexFile(info.hexPath);
    }
    ::PostMessageA(frame->Hwnd(), doc.IsConnected() ? UM_CONNECTED : UM_DISCONNECTED, 0, 0);
    doc.ResumeWorker();
    return true;
}

void CWyvelinApp::SetMainTitle(const std::string& path)
{
    if (const HWND main = MainWindow()) {
        ::SetWindowTextA(main, (path + " - " + kMainTitle).c_str());
    }
}

bool CWyvelinApp::LoadHexFile(const std::string& path)
{
    // A refused file leaves the active one in force (the rows say which).
    CWyvelinDoc* document = Document();
    return document && SUCCEEDED(document->SetActiveHexFile(path));
}

void CWyvelinApp::OnHexFileSet()
{
    const CWyvelinDoc* document = Document();
    if (!document) {
        return;
    }
    const std::string path = document->GetHexPath();
    SetMainTitle(path);
    hexPath_ = path;
    recentFiles_.Add(path);
    ShowRecentFiles();
}

void CWyvelinApp::ShowRecentFiles()
{
    if (const HWND main = MainWindow()) {
        recentFiles_.ShowIn(::GetSubMenu(::GetMenu(main), 0), ID_APP_EXIT);
        ::DrawMenuBar(main);
    }
}

void CWyvelinApp::OnRecentFile(size_t index)
{
    const std::string path = recentFiles_.Entries()[index];
    if (!LoadHexFile(path) && !FileExists(path)) {
        // Gone: the document has said so; the list forgets it.
        recentFiles_.Remove(index);
        ShowRecentFiles();
    }
}

void CWyvelinApp::SetHexPath(const std::string& path)
{
    SetMainTitle(path);
    hexPath_ = path;
}

CWyvelinDoc* CWyvelinApp::Document() const noexcept
{
    DocumentAutomation* object = template_.GetDocument();
    return object ? &object->Document() : nullptr;
}

CMainFrame* CWyvelinApp::Frame() const noexcept
{
    return static_cast<CMainFrame*>(template_.Frame());
}

CWyvelinFormView* CWyvelinApp::View() const noexcept
{
    return static_cast<CWyvelinFormView*>(template_.View());
}

appframe::FileDialogOptions CWyvelinApp::FileLoadOptions() const
{
    appframe::FileDialogOptions options;
    options.filter = "Hex Files (*.hex)|*.hex|All Files (*.*)|*.*||";
    options.filterIndex = 1;
    options.fileMustExist = true;
    appframe::String folder;
    if (RegistrySettings::LoadLastHexFolder(folder)) {
        options.initialFolder = folder;
    } else {
        // Named: a dialog given no folder may start in the last one it used.
        char current[MAX_PATH] = {};
        const DWORD length = ::GetCurrentDirectoryA(MAX_PATH, current);
        options.initialFolder =
            length > 0 && length < MAX_PATH ? std::string(current, length) : std::string();
    }
    if (!hexPath_.empty() && FileExists(hexPath_)) {
        const size_t slash = hexPath_.rfind('\\');
        options.initialFolder = slash == std::string::npos ? std::string() : hexPath_.substr(0, slash);
    }
    return options;
}

void CWyvelinApp::OnFileLoad()
{
    if (const auto chosen = appframe::ShowOpenFileDialog(MainWindow(), FileLoadOptions())) {
        LoadHexFile(*chosen);
    }
}

void CWyvelinApp::OnAppAbout()
{
    ::DialogBoxParamA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDD_ABOUTBOX), MainWindow(), &AboutProcedure, 0);
}

void CWyvelinApp::RunRequest(HRESULT result, const char* rowText)
{
    if (CWyvelinDoc* document = Document()) {
        document->ShowRequestRow(rowText, result);
    }
}

bool CWyvelinApp::OnCommand(UINT id)
{
    CWyvelinDoc* document = Document();
    if (const auto recent = recentFiles_.IndexOfCommand(id)) {
        OnRecentFile(*recent);
        return true;
    }
    switch (id) {
    case ID_APP_ABOUT:
        OnAppAbout();
        return true;
    case ID_FILE_LOAD:
    case ID_FILE_OPEN:
        OnFileLoad();
        return true;
    case ID_APP_EXIT:
        if (const HWND main = MainWindow()) {
            ::PostMessageA(main, WM_CLOSE, 0, 0);
        }
        return true;
    case ID_FILE_NEW:
        // The one document starts afresh; its window is not set up again.
        if (document && document->ForgetHexFile()) {
            hexPath_.clear();
            if (const HWND main = MainWindow()) {
                ::SetWindowTextA(main, kMainTitle);
            }
        }
        return true;
    case ID_FILE_PRINT_SETUP:
        printer_.ShowSetupDialog(MainWindow());
        return true;
    case ID_ABORT:
    case ID_READ_BLOCK:
        return true; // offered by no menu or button; does nothing
    default:
        break;
    }
    if (!document) {
        return false;
    }
    switch (id) {
    case ID_PROGRAM:
        programRequested_ = 1;
        RunRequest(document->PrecheckProgram(), "Programming Requested");
        return true;
    case ID_VERIFY:
        RunRequest(document->PrecheckVerify(), "Verify Requested");
        return true;
    case ID_READ:
        RunRequest(document->RequestRead(), "Read Program Requested");
        return true;
    case ID_CHECKSUM:
        RunRequest(document->RequestChecksum(), "Checksum Requested");
        return true;
    default:
        return false;
    }
}

bool CWyvelinApp::OnUpdateCommand(appframe::CommandUI& ui)
{
    const CWyvelinDoc* document = Document();
    const bool busy = document && document->GetBusy();
    const bool port = document && document->HasPortName();
    const bool connected = Frame() && Frame()->IsConnected();
    if (recentFiles_.IndexOfCommand(ui.id)) {
        ui.Enable(document && !busy);
        return true;
    }
    switch (ui.id) {
    case ID_APP_ABOUT:
    case ID_APP_EXIT:
    case ID_FILE_PRINT_SETUP:
        ui.Enable(true);
        return true;
    case ID_FILE_NEW:
    case ID_FILE_LOAD:
    case ID_FILE_OPEN:
        ui.Enable(document && !busy);
        return true;
    case ID_PROGRAM:
    case ID_VERIFY:
        ui.Enable(!hexPath_.empty() && port && !busy && connected);
        return true;
    case ID_READ:
    case ID_CHECKSUM:
        ui.Enable(port && !busy && connected);
        return true;
    case ID_ABORT:
        ui.Enable(busy);
        return true;
    default:
        return false;
    }
}
