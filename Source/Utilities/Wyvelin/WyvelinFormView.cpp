// The form: choices of port, family, device and mode, the programmer's
// capabilities, pod arrival and removal, layout and settings.
#include "WyvelinFormView.h"

#include <commctrl.h>
#include <dbt.h>

#include <RegistrySettings.h>
#include <WyvelinDoc.h>
#include <WyvelinMessages.h>

#include "DisplayReport.h"
#include "WyvelinResources.h"

namespace {

// Runs the form on top of the document: what is picked in the combos and buttons goes to the
// document and its device database, and their state comes back into the controls. A family choice
// refills the devices, a device choice loads its record, and the record's mode mask together with
// the programmer's capabilities decides which mode is applied. Pod arrival and removal refresh the
// port list, which connects or disconnects the document. Work done elsewhere reaches the form as
// posted messages handled in OnMessage. Settings are read at the first update and written when the
// window is destroyed.
constexpr std::uint32_t kPowerSwitchable = 0x1;
constexpr int kModes[] = {CWyvelinDoc::kModeReset, CWyvelinDoc::kModePowerCycle, CWyvelinDoc::kModePowerDetect};
// Pod ids looked for in device-interface names.
const char* const kPodIds[] = {"F105", "F107", "F108", "F102"};
// Pixels between the results list and the detail line under it.
constexpr LONG kDetailGap = 6;

// Accepts exactly one of the listed modes. A value that merely combines their bits is refused,
// which matters for a number read from the registry.
bool IsMode(std::int32_t mode)
{
    for (const int known : kModes) {
        if (mode == known) {
            return true;
        }
    }
    return false;
}

std::string SelectedText(HWND combo)
{
    const LRESULT index = ::SendMessageA(combo, CB_GETCURSEL, 0, 0);
    // No selection gives an empty string, which callers such as ConnectSelectedPort and
    // SaveSettings take as nothing chosen.
    if (index == CB_ERR) {
        return {};
    }
    const LRESULT length = ::SendMessageA(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
    // CB_GETLBTEXT also writes a terminating null, hence one byte more than the length. A length
    // of CB_ERR (-1) counts as 0, so the buffer still holds one byte.
    std::string text(static_cast<size_t>(std::max<LRESULT>(length, 0)) + 1, '\0');
    ::SendMessageA(combo, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text.data()));
    // Cuts the terminator off again, so that comparisons with other strings hold.
    text.resize(static_cast<size_t>(std::max<LRESULT>(length, 0)));
    return text;
}

// The whole text, compared without regard to case; CB_ERR when absent.
LRESULT FindExact(HWND combo, const std::string& text)
{
    // Starting at -1 searches the list from its first entry.
    return ::SendMessageA(combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(text.c_str()));
}

} // namespace

// Keeps a reference to the document, which therefore has to outlive the view. No window exists
// yet; Make creates it.
CWyvelinFormView::CWyvelinFormView(CWyvelinDoc& document) : document_(document)
{
    // Before the first fill: the mask allows Reset and Power Cycle.
    activeDevice_.modeMask = 3;
    activeDevice_.familyIndex = 2;
}

CWyvelinFormView::~CWyvelinFormView()
{
    // WM_SETFONT does not hand the font over to the controls, so the view deletes it.
    if (listFont_) {
        ::DeleteObject(listFont_);
    }
}

// Builds the view in two steps, object and then window. If the window can't be created the object
// is destroyed and the caller gets null.
std::unique_ptr<CWyvelinFormView> CWyvelinFormView::Make(CWyvelinDoc& document, HWND frame)
{
    auto view = std::make_unique<CWyvelinFormView>(document);
    if (!view->Create(frame, IDD_WYVELIN_FORM)) {
        return nullptr;
    }
    return view;
}

void CWyvelinFormView::AddRequestRow(const appframe::String& action, const appframe::String& result)
{
    AddStampedRow(action, result);
}

std::string CWyvelinFormView::ComboText(int id) const
{
    return SelectedText(Item(id));
}

// Fills the form in a fixed order: columns, ports, families, then the wanted port, device and
// mode, and last the layout and connection. Each step reads what the earlier ones left in the
// combos or members.
void CWyvelinFormView::OnInitialUpdate()
{
    // What a client has chosen already wins over what the registry holds.
    const bool documentChose =
        document_.HasPortName() || !document_.Database()->ActiveDevice().partName.empty();
    // Copied before the lists are filled, because selecting the first family below changes the
    // database's current choice and would lose what the client had set.
    const std::string documentFamily = document_.Database()->CurrentFamilyText();
    const std::string documentDevice = document_.Database()->ActiveDevice().partName;
    const std::string documentPort = document_.GetPortName();

    // The columns come first, so that the rows of the choices below keep
    // their result column.
    SetUpResultsList();
    RefreshPorts();

    const HWND family = Item(IDC_FAMILY);
    ::SendMessageA(family, CB_RESETCONTENT, 0, 0);
    std::vector<std::string> families;
    document_.Database()->GetFamilyTexts(families);
    for (const auto& text : families) {
        ::SendMessageA(family, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
    }
    ::SendMessageA(family, CB_SETCURSEL, 0, 0);
    // The database follows the combo's first entry until the preferred family is looked up below.
    document_.Database()->SelectFamilyByText(ComboText(IDC_FAMILY));

    std::string port;
    // The two sources are not mixed: when the document has a port or a device, device, port and
    // mode are all taken from it, even where one of them is empty, and the registry isn't read.
    if (documentChose) {
        if (!documentFamily.empty()) {
            preferredDevice_.emplace(documentFamily, documentDevice);
        }
        port = documentPort;
        wantedMode_ = document_.GetProgrammingMode();
    } else {
        appframe::String storedFamily;
        appframe::String storedDevice;
        if (RegistrySettings::LoadDevice(storedFamily, storedDevice)) {
            preferredDevice_.emplace(storedFamily, storedDevice);
        }
        appframe::String storedPort;
        if (RegistrySettings::LoadPort(storedPort)) {
            port = storedPort;
        }
        std::int32_t storedMode = 0;
        // Only the three modes are taken from the registry.
        if (RegistrySettings::LoadMode(storedMode) && IsMode(storedMode)) {
            wantedMode_ = storedMode;
        }
    }
    // Only the family is selected here. The device list is still unfilled, so RefreshDevices picks
    // the preferred device once it has the names. A family that is no longer listed leaves the
    // first one selected.
    if (preferredDevice_) {
        const LRESULT index = FindExact(family, preferredDevice_->first);
        if (index != CB_ERR) {
            ::SendMessageA(family, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
        }
    }
    if (!port.empty()) {
        const LRESULT index = FindExact(Item(IDC_PORT), port);
        if (index != CB_ERR) {
            ::SendMessageA(Item(IDC_PORT), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
        }
    }
    // wantedMode_ is already set at this point, because both calls end in ApplyMode and would
    // otherwise push the default to the document. The first fills the device list; the second adds
    // the row for the device it selected.
    OnFamilyChanged();
    OnDeviceChanged();
    SetMode(wantedMode_);

    LayoutControls();
    ConnectSelectedPort();
    ::PostMessageA(Hwnd(), WM_SIZE, 0, 0);
    // Comes last, so that pod events find the port list and the selection already set up.
    RegisterForPods();
}

void CWyvelinFormView::SetUpResultsList()
{
    const HWND list = ListWindow();
    list_.Attach(list, IDR_DISPLAY_POPUP);
    RECT client{};
    ::GetClientRect(Hwnd(), &client);
    LVCOLUMNA column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH;
    // Half of the list's width, with the 10-pixel margin that LayoutControls leaves on both sides:
    // a client width of 620 gives 300.
    column.cx = (client.right - 20) / 2;
    column.pszText = const_cast<char*>("Actions");
    ::SendMessageA(list, LVM_INSERTCOLUMNA, 0, reinterpret_cast<LPARAM>(&column));
    column.pszText = const_cast<char*>("Results");
    ::SendMessageA(list, LVM_INSERTCOLUMNA, 1, reinterpret_cast<LPARAM>(&column));
    FitLastColumn();
    ::SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
    const HDC dc = ::GetDC(list);
    // Converts 8 points to pixels; the minus sign asks for character height rather than cell
    // height. At 96 dpi this is -11.
    const int height = -::MulDiv(8, ::GetDeviceCaps(dc, LOGPIXELSY), 72);
    ::ReleaseDC(list, dc);
    listFont_ = ::CreateFontA(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS,
                              CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, FIXED_PITCH | FF_MODERN, "Courier");
    // The header keeps the font it had.
    const HWND header = reinterpret_cast<HWND>(::SendMessageA(list, LVM_GETHEADER, 0, 0));
    // Read before the list's font is set, since the list view passes a new font on to its header.
    const WPARAM headerFont = header ? static_cast<WPARAM>(::SendMessageA(header, WM_GETFONT, 0, 0)) : 0;
    ::SendMessageA(list, WM_SETFONT, reinterpret_cast<WPARAM>(listFont_), TRUE);
    if (header && headerFont) {
        ::SendMessageA(header, WM_SETFONT, headerFont, TRUE);
    }
    ::SendMessageA(Item(IDC_RESULT_DETAIL), WM_SETFONT, reinterpret_cast<WPARAM>(listFont_), TRUE);
}

void CWyvelinFormView::RegisterForPods()
{
    document_.RegisterUsbNotification(Hwnd());
}

// ---- Ports -------------------------------------------------------------------------

void CWyvelinFormView::RefreshPorts()
{
    // A true answer means the names are in the vector now; otherwise nothing is shown until the
    // message arrives and OnMessage calls ShowPorts.
    std::vector<std::string> ports;
    // While an operation runs, the list comes as UM_PORT_LIST once it ended.
    if (document_.ListPortsFor(ports, Hwnd(), UM_PORT_LIST)) {
        ShowPorts(ports);
    }
}

// Rebuilds the port combo and brings the document's connection in line with it. Filling and
// selecting by message sends no CBN_SELCHANGE, so connecting has to be done here.
void CWyvelinFormView::ShowPorts(const std::vector<std::string>& ports)
{
    const HWND combo = Item(IDC_PORT);
    ::SendMessageA(combo, CB_RESETCONTENT, 0, 0);
    for (const auto& port : ports) {
        // Names containing EMU_ are left out, so a document port of that kind is not found below
        // and counts as absent.
        if (port.find("EMU_") == std::string::npos) {
            ::SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(port.c_str()));
        }
    }
    // Without a port name nothing is selected.
    const std::string portName = document_.GetPortName();
    const LRESULT index = portName.empty() ? CB_ERR : FindExact(combo, portName);
    ::SendMessageA(combo, CB_SETCURSEL, index == CB_ERR ? static_cast<WPARAM>(-1) : static_cast<WPARAM>(index), 0);
    // The document's port is gone from the list, or it has none. If it is listed but not
    // connected, as after a pod was plugged in again, it is connected anew.
    if (index == CB_ERR) {
        document_.SetDisconnected();
    } else if (!document_.IsConnected()) {
        ConnectSelectedPort();
    }
}

// Moves the selection to the document's port without connecting or disconnecting, unlike
// ShowPorts.
void CWyvelinFormView::ShowDocumentPort()
{
    const HWND combo = Item(IDC_PORT);
    const std::string portName = document_.GetPortName();
    const LRESULT index = portName.empty() ? CB_ERR : FindExact(combo, portName);
    ::SendMessageA(combo, CB_SETCURSEL, index == CB_ERR ? static_cast<WPARAM>(-1) : static_cast<WPARAM>(index), 0);
}

void CWyvelinFormView::ConnectSelectedPort()
{
    const std::string port = ComboText(IDC_PORT);
    // With no port selected the document's port stays as it is.
    if (!port.empty()) {
        document_.SelectPort(port);
    }
}

// ---- Family, device and mode ---------------------------------------------------------

void CWyvelinFormView::OnFamilyChanged()
{
    AddStampedRow("Device Family set to " + ComboText(IDC_FAMILY), " ");
    // The device list depends on the family, so it is rebuilt from the combo's current text.
    RefreshDevices();
}

// Fills the device combo for the selected family, then loads the chosen device's record and
// applies the mode. It adds no row for the device; OnDeviceChanged does that.
void CWyvelinFormView::RefreshDevices()
{
    const std::string familyText = ComboText(IDC_FAMILY);
    std::vector<std::string> names;
    document_.Database()->GetDeviceNames(familyText, names);
    document_.Database()->SelectFamilyByText(familyText);
    const HWND devices = Item(IDC_DEVICE);
    ::SendMessageA(devices, CB_RESETCONTENT, 0, 0);
    for (const auto& name : names) {
        ::SendMessageA(devices, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
    }
    // The first device is the default when there is no preferred one for this family.
    LRESULT index = 0;
    // The preference isn't used up: coming back to its family selects the preferred device again.
    if (preferredDevice_ && preferredDevice_->first == familyText) {
        const LRESULT family = FindExact(Item(IDC_FAMILY), preferredDevice_->first);
        if (family != CB_ERR) {
            ::SendMessageA(Item(IDC_FAMILY), CB_SETCURSEL, static_cast<WPARAM>(family), 0);
        }
        const LRESULT device = FindExact(devices, preferredDevice_->second);
        if (device != CB_ERR) {
            index = device;
        }
    }
    ::SendMessageA(devices, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    const std::string part = ComboText(IDC_DEVICE);
    // The record has to be loaded before ApplyMode, which takes the mode mask from activeDevice_.
    document_.Database()->GetDeviceRecord(part, activeDevice_);
    document_.Database()->SelectDeviceByText(part);
    ApplyMode();
}

// Reads the device's record first, since both the flash size in the row and the mode mask used by
// ApplyMode come from it.
void CWyvelinFormView::OnDeviceChanged()
{
    const std::string part = ComboText(IDC_DEVICE);
    document_.Database()->GetDeviceRecord(part, activeDevice_);
    document_.Database()->SelectDeviceByText(part);
    AddStampedRow("Device set to " + part, activeDevice_.flashSize + " FLASH bytes ");
    ApplyMode();
}

void CWyvelinFormView::SelectFamilyByName(const std::string& text)
{
    // CB_FINDSTRING matches the beginning of an entry without regard to case, so "ab" selects the
    // first entry starting with "AB". Without a match the selection stays and no row is added.
    const LRESULT index =
        ::SendMessageA(Item(IDC_FAMILY), CB_FINDSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(text.c_str()));
    if (index != CB_ERR) {
        ::SendMessageA(Item(IDC_FAMILY), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
        OnFamilyChanged();
    }
}

void CWyvelinFormView::SelectDeviceByName(const std::string& text)
{
    // Matches by beginning too, and searches just the devices of the family now shown, so a caller
    // wanting another family has to select that first.
    const LRESULT index =
        ::SendMessageA(Item(IDC_DEVICE), CB_FINDSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(text.c_str()));
    if (index != CB_ERR) {
        ::SendMessageA(Item(IDC_DEVICE), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
        OnDeviceChanged();
    }
}

void CWyvelinFormView::SetMode(std::int32_t mode)
{
    // The wish is kept even if ApplyMode has to use another mode. It comes back into force once a
    // device or programmer allows it.
    wantedMode_ = mode;
    ApplyMode();
}

// Takes over a mode without sending it to the document, which SetMode would do through ApplyMode.
// The buttons are drawn from the document's own mode.
void CWyvelinFormView::AdoptMode(std::int32_t mode)
{
    wantedMode_ = mode;
    shownMode_ = mode;
    ShowMode();
}

std::int32_t CWyvelinFormView::AllowedModes() const
{
    // A mode must be allowed by both the device and the programmer: masks 3 and 6 leave 2, Power
    // Cycle alone.
    return activeDevice_.modeMask & static_cast<std::int32_t>(document_.GetCapabilities().words[0]);
}

void CWyvelinFormView::ApplyMode()
{
    std::int32_t mode = wantedMode_;
    // With a wanted mode of 4 and an allowed mask of 3 the result is 0, so Power Cycle is used.
    // wantedMode_ itself isn't changed.
    if ((mode & AllowedModes()) == 0) {
        mode = CWyvelinDoc::kModePowerCycle;
    }
    shownMode_ = mode;
    document_.SetProgrammingMode(mode);
    ShowMode();
}

void CWyvelinFormView::ShowMode()
{
    // Without the mode buttons there is nothing to show. AdoptMode and ApplyMode still keep their
    // values.
    if (!Item(IDC_RESET)) {
        return;
    }
    const std::int32_t allowed = AllowedModes();
    // The document's mode is shown, not the wanted one. Of the three buttons Power Cycle takes the
    // default part: it is checked for a mode other than 1 and 4.
    const std::int32_t mode = document_.GetProgrammingMode();
    ::EnableWindow(Item(IDC_RESET), (allowed & 1) != 0);
    ::EnableWindow(Item(IDC_POWER_DETECT), (allowed & 4) != 0);
    ::EnableWindow(Item(IDC_POWER_CYCLE), (allowed & 2) != 0);
    ::CheckDlgButton(Hwnd(), IDC_POWER_CYCLE, mode != 1 && mode != 4 ? BST_CHECKED : BST_UNCHECKED);
    ::CheckDlgButton(Hwnd(), IDC_POWER_DETECT, mode == 4 ? BST_CHECKED : BST_UNCHECKED);
    ::CheckDlgButton(Hwnd(), IDC_RESET, mode == 1 ? BST_CHECKED : BST_UNCHECKED);
    ::EnableWindow(Item(IDC_POWER_DEVICE),
                   (document_.GetCapabilities().words[1] & kPowerSwitchable) != 0);
}

void CWyvelinFormView::OnUpdate()
{
    if (!Exists() || !Item(IDC_POWER_DEVICE)) {
        return;
    }
    // New capabilities change the allowed mask, so the wanted mode is tried again and the buttons
    // are redrawn.
    ApplyMode();
}

// Asks for the opposite of the power state now detected, waits 20 ms on the window's thread, and
// then sets the check box from the state detected at that time rather than from the click.
void CWyvelinFormView::OnPowerDevice()
{
    document_.RequestTargetPower(document_.IsPowerDetected() ? 0 : 1);
    ::Sleep(20);
    ::CheckDlgButton(Hwnd(), IDC_POWER_DEVICE, document_.IsPowerDetected() ? BST_CHECKED : BST_UNCHECKED);
}

// ---- Pods coming and going ----------------------------------------------------------

bool CWyvelinFormView::OnDeviceChange(WPARAM event, LPARAM data)
{
    const auto* broadcast = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
    // Some device events carry no data, so the pointer is tested before its type is read. Only
    // interface events have the name used below.
    if (!broadcast || broadcast->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
        return true;
    }
    std::string name = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(data)->dbcc_name;
    // The pod ids are in capitals and find distinguishes case, so the name is raised first.
    for (char& c : name) {
        c = static_cast<char>(::toupper(static_cast<unsigned char>(c)));
    }
    if (event == DBT_DEVICEARRIVAL) {
        for (const char* id : kPodIds) {
            if (name.find(id) != std::string::npos) {
                RefreshPorts();
                // One refresh is enough, even if the name held a second id.
                break;
            }
        }
    } else if (event == DBT_DEVICEREMOVECOMPLETE) {
        size_t start = std::string::npos;
        for (const char* id : kPodIds) {
            start = name.find(id);
            if (start != std::string::npos) {
                break;
            }
        }
        // A device without a pod id was removed; the ports needn't be listed again.
        if (start == std::string::npos) {
            return true;
        }
        // The part from the pod id up to the interface class names the pod:
        // "...PID_F105#1234#{..." gives "F105#1234".
        const size_t end = name.find("#{", start);
        if (end != std::string::npos) {
            // The document hears of the removal before the ports are listed again, because
            // ShowPorts goes by its connection state.
            document_.OnDeviceRemoved(name.substr(start, end - start));
        }
        RefreshPorts();
    }
    return true;
}

// ---- Layout, commands, messages --------------------------------------------------------

void CWyvelinFormView::LayoutControls()
{
    const HWND list = ListWindow();
    if (!list) {
        return;
    }
    RECT client{};
    ::GetClientRect(Hwnd(), &client);
    RECT rect{};
    ::GetWindowRect(list, &rect);
    ::MapWindowPoints(nullptr, Hwnd(), reinterpret_cast<POINT*>(&rect), 2);
    // The list's top stays where the form put it; the other three edges follow the window with a
    // margin of 10 pixels.
    rect.left = 10;
    rect.right = client.right - 10;
    rect.bottom = client.bottom - 10;
    // The selected row's whole text stands under the list, in the height
    // the form gave it.
    if (const HWND detail = Item(IDC_RESULT_DETAIL)) {
        RECT detailRect{};
        ::GetWindowRect(detail, &detailRect);
        const LONG height = detailRect.bottom - detailRect.top;
        ::MoveWindow(detail, rect.left, rect.bottom - height, std::max<LONG>(0, rect.right - rect.left),
                     height, TRUE);
        // Leaves room for the detail line and the gap. In a client height of 300 with a detail
        // height of 40, the detail spans 250 to 290 and the list ends at 244.
        rect.bottom -= height + kDetailGap;
    }
    ::MoveWindow(list, rect.left, rect.top, std::max<LONG>(0, rect.right - rect.left),
                 std::max<LONG>(0, rect.bottom - rect.top), TRUE);
    const int listWidth = rect.right - rect.left;
    const int width = static_cast<int>(::SendMessageA(list, LVM_GETCOLUMNWIDTH, 0, 0));
    // The first layout takes the stored width of the first column, or half the list. Later ones
    // keep the user's width and step in only if the column nearly fills the list: 395 in a list of
    // 400 becomes 390, so the second column stays in view.
    if (firstLayout_) {
        std::vector<std::int32_t> widths;
        const bool stored = RegistrySettings::LoadColumnWidths(widths) && !widths.empty();
        ::SendMessageA(list, LVM_SETCOLUMNWIDTH, 0, stored ? widths[0] : listWidth / 2);
        firstLayout_ = false;
    } else if (width > 10 && width >= listWidth - 10) {
        ::SendMessageA(list, LVM_SETCOLUMNWIDTH, 0, listWidth - 10);
    }
    // Has to follow the change to the first column, as the last one takes the width that is left.
    FitLastColumn();
    ::ShowScrollBar(list, SB_HORZ, FALSE);
    ::ShowScrollBar(Hwnd(), SB_BOTH, FALSE);
}

// For the last column, LVSCW_AUTOSIZE_USEHEADER stretches it over the list's remaining width, not
// merely to the header's text.
void CWyvelinFormView::FitLastColumn()
{
    ::SendMessageA(ListWindow(), LVM_SETCOLUMNWIDTH, 1, LVSCW_AUTOSIZE_USEHEADER);
}

bool CWyvelinFormView::OnCommand(UINT id)
{
    switch (id) {
    case ID_CLEAR: OnClear(); return true;
    case ID_COPY: OnCopy(); return true;
    case ID_SAVE: OnSave(); return true;
    case ID_SAVE_AS: OnSaveAs(); return true;
    case ID_UPGRADE_FIRMWARE: document_.RequestFirmwareUpgrade(); return true;
    // False tells the caller that the command was not handled here.
    default: return false;
    }
}

bool CWyvelinFormView::OnUpdateCommand(appframe::CommandUI& ui)
{
    // Clear, Copy and both saves need rows. Copy also needs a selection, and Save a path to write
    // to.
    const bool rows = RowCount() > 0;
    switch (ui.id) {
    case ID_CLEAR:
    case ID_SAVE_AS: ui.Enable(rows); return true;
    case ID_COPY:
        ui.Enable(rows && ::SendMessageA(ListWindow(), LVM_GETSELECTEDCOUNT, 0, 0) > 0);
        return true;
    case ID_SAVE: ui.Enable(rows && !savePath_.empty()); return true;
    // Offered when the programmer's third capability word is not zero.
    case ID_UPGRADE_FIRMWARE: ui.Enable(document_.GetCapabilities().words[2] != 0); return true;
    default: return false;
    }
}

bool CWyvelinFormView::OnNotify(const NMHDR& header, LRESULT& result)
{
    // A newly inserted row is handed on by its index so that it becomes the selected one.
    if (header.hwndFrom == ListWindow() && header.code == LVN_INSERTITEM) {
        SelectNewRow(reinterpret_cast<const NMLISTVIEW&>(header).iItem);
        result = 0;
        return true;
    }
    if (header.hwndFrom == ListWindow() && header.code == LVN_ITEMCHANGED) {
        const auto& change = reinterpret_cast<const NMLISTVIEW&>(header);
        // A row selected, or none left selected.
        const bool changed = (change.uChanged & LVIF_STATE) &&
                             ((change.uNewState ^ change.uOldState) & LVIS_SELECTED);
        // Moving the selection reports the old row as deselected and the new one as selected. The
        // first report is passed over while a row is still selected, and counts when none is left.
        if (changed && ((change.uNewState & LVIS_SELECTED) ||
                        ::SendMessageA(ListWindow(), LVM_GETSELECTEDCOUNT, 0, 0) == 0)) {
            RequestRowDetail();
        }
        result = 0;
        return true;
    }
    const HWND listHeader = reinterpret_cast<HWND>(::SendMessageA(ListWindow(), LVM_GETHEADER, 0, 0));
    if (!listHeader || header.hwndFrom != listHeader) {
        return false;
    }
    // Header notifications come in ANSI and Unicode forms. The fields read here, iItem and the
    // item's mask, lie at the same place in both, so one cast serves for the two.
    const auto& item = reinterpret_cast<const NMHEADERA&>(header);
    switch (header.code) {
    case HDN_BEGINTRACKA:
    case HDN_BEGINTRACKW:
        // Dragging the edge of the first column starts with the second one fitted; it is fitted
        // again when the drag ends.
        if (item.iItem != 1) {
            FitLastColumn();
        }
        break;
    case HDN_ENDTRACKA:
    case HDN_ENDTRACKW:
        FitLastColumn();
        break;
    case HDN_ITEMCHANGEDA:
    case HDN_ITEMCHANGEDW:
        if (item.pitem && (item.pitem->mask & HDI_WIDTH)) {
            ::RedrawWindow(ListWindow(), nullptr, nullptr, RDW_ERASE | RDW_INVALIDATE | RDW_UPDATENOW);
        }
        break;
    default:
        return false;
    }
    // Zero lets the header go on with tracking; a nonzero answer to a begin-track notification
    // would stop it.
    result = 0;
    return true;
}

// Returns whether the message was handled here, with the value to answer in result. Commands from
// the form's controls are counted as handled even when their notification code calls for no
// action.
bool CWyvelinFormView::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    result = 0;
    switch (message) {
    case WM_INITDIALOG:
        // FALSE tells the dialog manager that it need not set the keyboard focus.
        result = FALSE;
        return true;
    case WM_SIZE:
        LayoutControls();
        return true;
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDC_PORT:
            if (HIWORD(wParam) == CBN_SELCHANGE) {
                ConnectSelectedPort();
            }
            return true;
        case IDC_FAMILY:
            if (HIWORD(wParam) == CBN_SELCHANGE) {
                OnFamilyChanged();
            }
            return true;
        case IDC_DEVICE:
            if (HIWORD(wParam) == CBN_SELCHANGE) {
                OnDeviceChanged();
            }
            return true;
        case IDC_CONNECT:
            if (HIWORD(wParam) == BN_CLICKED) {
                ConnectSelectedPort();
            }
            return true;
        case IDC_RESET:
        case IDC_POWER_CYCLE:
            if (HIWORD(wParam) == BN_CLICKED) {
                SetMode(LOWORD(wParam) == IDC_RESET ? CWyvelinDoc::kModeReset : CWyvelinDoc::kModePowerCycle);
            }
            return true;
        case IDC_POWER_DETECT:
            // Power Detect is never chosen by a click; the button that checked
            // itself goes back to showing the mode in force.
            if (HIWORD(wParam) == BN_CLICKED) {
                ShowMode();
            }
            return true;
        case IDC_POWER_DEVICE:
            if (HIWORD(wParam) == BN_CLICKED) {
                OnPowerDevice();
            }
            return true;
        default:
            return false;
        }
    case WM_NOTIFY:
        return OnNotify(*reinterpret_cast<const NMHDR*>(lParam), result);
    case WM_DEVICECHANGE:
        OnDeviceChange(wParam, lParam);
        return true;
    case UM_REPORT:
        OnReport(wParam, lParam);
        return true;
    case UM_PORT_LIST: {
        // The record type must be the one OnDestroy names for the same message, since records
        // still queued at the end are dropped by that type.
        const auto record = appframe::AdoptPosted<PortListRecord>(lParam);
        if (record) {
            ShowPorts(record->ports);
        }
        return true;
    }
    case UM_SINK_ROW: {
        const auto record = appframe::AdoptPosted<SinkRowRecord>(lParam);
        if (record) {
            AddStampedRow(record->action, record->result);
        }
        return true;
    }
    case UM_SHOW_ROW_DETAIL:
        ShowRowDetail();
        return true;
    case UM_LAYOUT_READY:
        // Makes the next layout count as the first again, so the stored column width is read from
        // the registry once more.
        firstLayout_ = true;
        LayoutControls();
        return true;
    case UM_PROGRESS:
        return true; // no progress bar is shown
    case UM_CAPABILITIES_CHANGED:
        OnUpdate();
        return true;
    default:
        return false;
    }
}

void CWyvelinFormView::SaveSettings()
{
    const std::string family = ComboText(IDC_FAMILY);
    const std::string device = ComboText(IDC_DEVICE);
    const std::string port = ComboText(IDC_PORT);
    // An empty choice is not written, so what the registry held before stays.
    if (!family.empty() && !device.empty()) {
        RegistrySettings::SaveDevice(family, device);
    }
    if (!port.empty()) {
        RegistrySettings::SavePort(port);
    }
    if (Item(IDC_RESET)) {
        // The wanted mode is stored, not the one shown. If Reset was wanted and the last device
        // forced Power Cycle, Reset is what the next start tries.
        RegistrySettings::SaveMode(wantedMode_);
    }
    const HWND header = reinterpret_cast<HWND>(::SendMessageA(ListWindow(), LVM_GETHEADER, 0, 0));
    if (header) {
        std::vector<std::int32_t> widths;
        const int columns = static_cast<int>(::SendMessageA(header, HDM_GETITEMCOUNT, 0, 0));
        // Stored in column order; LayoutControls reads back the first entry for the first column.
        for (int i = 0; i < columns; ++i) {
            widths.push_back(static_cast<std::int32_t>(::SendMessageA(ListWindow(), LVM_GETCOLUMNWIDTH, i, 0)));
        }
        RegistrySettings::SaveColumnWidths(widths);
    }
}

void CWyvelinFormView::OnDestroy()
{
    // Comes first, while the child controls still exist: the parent gets WM_DESTROY before its
    // children are destroyed, and the settings are read from them.
    SaveSettings();
    // Never waits for a running operation: the worker unregisters when it is free.
    document_.UnRegisterUsbNotification();
    // The callback is optional, and runs after the settings are saved and unregistering has been
    // asked for.
    if (onWindowGone_) {
        onWindowGone_();
    }
    // What was posted to the form and not yet taken goes with it.
    appframe::DropPostedRecords<ReportRecord>(Hwnd(), UM_REPORT);
    appframe::DropPostedRecords<SinkRowRecord>(Hwnd(), UM_SINK_ROW);
    appframe::DropPostedRecords<PortListRecord>(Hwnd(), UM_PORT_LIST);
}
