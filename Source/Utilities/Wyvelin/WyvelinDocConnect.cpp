// Connecting to the programmer, handing it the HEX file, preparing the chip
// (mode, chip type, acquire, calibrate), the target's power, the 100 ms poll
// and the firmware upgrade. All of these run on the worker.
#include "WyvelinDoc.h"

#include <IntelHexImage.h>
#include <PodLinkOperation.h>

#include "ProgrammerThread.h"
#include "RegistrySettings.h"
#include "WyvelinErrors.h"
#include "WyvelinMessages.h"

namespace {

// Capability word 1: target power; word 3: chip families with a gate.
constexpr std::uint32_t kPowerSwitchable = 0x1;
constexpr std::uint32_t kPowerReadable = 0x2;
constexpr std::uint32_t kGilderSupported = 0x1;
constexpr std::uint32_t kPalletSupported = 0x2;

} // namespace

HRESULT CWyvelinDoc::Connect()
{
    HRESULT result = E_FAIL;
    connected_.store(false);
    wired_ = false;
    connectionShown_ = false;
    const appframe::String& port = work_.portName;
    bool wired = false;
    bool reported = false;
    appframe::String reason;
    if (installFolder_.empty() || FAILED(port_->SetDirectory(installFolder_))) {
        // Without the install folder the pod's files would be searched at the
        // drive root: the connection ends here, as a failed one.
        ReportError("Can't set Install Directory%s",
                    installFolder_.empty() ? ": install folder not found" : "");
        reported = true;
    } else {
        port_->ClosePort();
        if (FAILED(port_->OpenPort(port))) {
            reason.Format("Can't open %s port, check connections", port.c_str());
            // The port's reason tells another program holding the pod from a
            // pod that failed.
            appframe::String why;
            port_->GetLastError(why);
            if (!why.empty()) {
                reason += ": " + why;
            }
        } else if (FAILED(programmer_->SetPort(*port_))) {
            reason.Format("Can't create Programmer for %s port", port.c_str());
        } else {
            programmer_->PowerOff();
            ProgrammerCapabilities capabilities = GetCapabilities();
            programmer_->GetProgrammerCapabilities(capabilities);
            {
                winsupport::CriticalSectionLock lock(documentLock_);
                capabilities_ = capabilities;
            }
            PostToMainWindow(UM_CAPABILITIES_CHANGED);
            PostToViews(UM_CAPABILITIES_CHANGED);
            deviceHoldsImage_ = false; // a new algorithm holds no image yet
            if (FAILED(device_->SetProgrammer(*programmer_))) {
                reason.Format("Can't create Programmer Device for %s port", port.c_str());
            } else {
                HandLoadedImageToDevice();
                wired = true;
            }
        }
        if (!wired) {
            SetStatusText(reason);
        }
    }
    if (wired) {
        wired_ = true;
        connectionShown_ = true;
        connected_.store(true);
        appframe::String row;
        row.Format("Successful port connection for %s", port.c_str());
        PostVerdictRow(row);
        PostToMainWindow(UM_CONNECTED);
        worker_->SetReady();
        result = S_OK;
    } else {
        if (!reported) {
            PostDetailRow(GetStatusText());
        }
        PostVerdictRow("Port connection Failed");
        PostToMainWindow(UM_DISCONNECTED);
    }
    UpdatePowerStatus();
    ClearPassFail();
    SetLastResult(result);
    return result;
}

HRESULT CWyvelinDoc::Disconnect()
{
    if (connectionShown_) {
        ReportConnectionLost("its pod was removed");
    }
    port_->ClosePort();
    wired_ = false;
    connected_.store(false);
    powered_.store(false);
    powerDetected_.store(false);
    {
        winsupport::CriticalSectionLock lock(documentLock_);
        capabilities_ = ProgrammerCapabilities{};
    }
    PostToMainWindow(UM_CAPABILITIES_CHANGED);
    SetIdle();
    PostToMainWindow(UM_POWER_UNKNOWN);
    SetDisconnected();
    return S_OK;
}

HRESULT CWyvelinDoc::LoadHexImage(const appframe::String& path, const std::string& bytes,
                                  appframe::String& reason)
{
    size_t flashBytes = 0;
    std::string fault;
    if (!HexFileCopy::CheckImage(bytes, flashBytes, fault)) {
        reason = fault;
        return IntelHexImage::InvalidImage;
    }
    HexFileCopy copy;
    if (!copy.Write(bytes)) {
        reason = "its copy for the programming objects could not be written " + copy.Reason();
        return E_FAIL;
    }
    const HRESULT handed = device_->SetHexFile(copy.Path());
    if (FAILED(handed)) {
        // The ProgramDevice may keep the image it had: it is handed the
        // loaded one again before that is used.
        deviceHoldsImage_ = false;
        ThrowIfLinkBusy(handed); // a client's operation runs: the file is not at fault
        reason = DeviceReason("SetHexFile", handed);
        return handed;
    }
    loadedHex_ = LoadedHexImage{path, std::move(copy), flashBytes};
    deviceHoldsImage_ = true;
    return handed;
}

void CWyvelinDoc::HandLoadedImageToDevice()
{
    // A copy that a cleaner deleted is written again, from the user's file,
    // by the next operation that needs it (HexImageIsCurrent).
    deviceHoldsImage_ = loadedHex_ && !work_.hexPath.empty() && loadedHex_->copy.Present() &&
                        SUCCEEDED(device_->SetHexFile(loadedHex_->copy.Path()));
}

bool CWyvelinDoc::HexImageIsCurrent()
{
    hexReloaded_ = false;
    const appframe::String& path = work_.hexPath;
    if (path.empty()) {
        return true;
    }
    std::string bytes;
    std::string fault;
    appframe::String reason;
    if (!HexFileCopy::ReadWhole(path, bytes, fault)) {
        reason = fault;
    } else {
        const bool same = loadedHex_ && loadedHex_->path == path && loadedHex_->copy.Holds(bytes);
        if (same && deviceHoldsImage_) {
            return true;
        }
        if (!same) {
            appframe::String row;
            row.Format("HEX file %s changed since it was loaded: loading it again", path.c_str());
            PostDetailRow(row);
            hexReloaded_ = true;
        }
        if (SUCCEEDED(LoadHexImage(path, bytes, reason))) {
            return true;
        }
    }
    hexReloaded_ = false; // the reason below says it all
    ReportErrorText(CantOpenHexFile(path, reason));
    return false;
}

appframe::String CWyvelinDoc::CantOpenHexFile(const appframe::String& path,
                                              const appframe::String& reason)
{
    return "Can't Open Hex File " + path + ": " + reason;
}

appframe::String CWyvelinDoc::WithReloadNote(const appframe::String& text) const
{
    if (!hexReloaded_) {
        return text;
    }
    const appframe::String note =
        "HEX file " + work_.hexPath + " changed since it was loaded and was loaded again";
    return text.empty() ? note : appframe::String(note + "; " + text);
}

bool CWyvelinDoc::RefusedUnconnected()
{
    if (wired_) {
        return false;
    }
    ReportErrorText("Not Connected");
    return true;
}

void CWyvelinDoc::OpenHexFile()
{
    const appframe::String path =
        currentRequest_ && !currentRequest_->hexPath.empty() ? currentRequest_->hexPath
                                                             : work_.hexPath;
    SetBusy();
    ClearPassFail();
    // One read: the bytes checked here are the bytes the ProgramDevice loads.
    std::string bytes;
    std::string fault;
    appframe::String reason;
    HRESULT loaded = E_FAIL;
    const bool read = HexFileCopy::ReadWhole(path, bytes, fault);
    if (!read) {
        reason = fault;
    } else {
        loaded = LoadHexImage(path, bytes, reason);
    }
    if (FAILED(loaded)) {
        // Refused: the file loaded before stays the active one. No chip was
        // tried, so the verdict pane stays clear; only bytes that were read
        // can be an invalid image.
        if (read && loaded == IntelHexImage::InvalidImage) {
            appframe::String text;
            text.Format("Invalid HEX file %s: %s", path.c_str(), reason.c_str());
            SetStatusText(text);
            SetLastResult(E_FAIL);
            PostDetailRow(text);
        } else {
            ReportErrorText(CantOpenHexFile(path, reason));
            SetLastResult(loaded);
        }
        PostDetailRow(KeptHexFileText());
        SetIdle();
        return;
    }
    {
        winsupport::CriticalSectionLock lock(documentLock_);
        hexPath_ = path;
    }
    work_.hexPath = path;
    SetLastResult(loaded);
    appframe::String row;
    row.Format("Active HEX file set to %s", path.c_str());
    PostVerdictRow(row);
    const std::int32_t deviceSize = DecimalValue(work_.device.flashSize);
    const size_t flashBytes = loadedHex_->flashBytes;
    if (deviceSize > 0 && flashBytes != static_cast<size_t>(deviceSize)) {
        appframe::String warning;
        warning.Format("The HEX file holds %lu flash bytes, the chosen device %s has %ld: "
                       "Program will refuse it",
                       static_cast<unsigned long>(flashBytes), work_.device.partName.c_str(),
                       static_cast<long>(deviceSize));
        PostDetailRow(warning);
    }
    const size_t slash = path.rfind('\\');
    RegistrySettings::SaveLastHexFolder(slash == std::string::npos ? appframe::String()
                                                                   : path.substr(0, slash));
    // A loaded file is no verdict on a chip: the verdict pane stays clear.
    PostToMainWindow(UM_HEX_FILE_SET);
    SetIdle();
}

std::string CWyvelinDoc::AcquireModeName() const
{
    switch (work_.mode) {
    case kModeReset:
        return "Reset";
    case kModePowerCycle:
        return "Power";
    case kModePowerDetect:
        return "PowerDetect";
    default:
        return {};
    }
}

HRESULT CWyvelinDoc::SetAcquireMode()
{
    return ThrowIfLinkBusy(programmer_->SetAcquireMode(AcquireModeName()));
}

void CWyvelinDoc::SetChipType()
{
    SetAcquireMode();
    const std::uint32_t families = GetCapabilities().words[3];
    std::string chipType;
    bool supported = true;
    switch (work_.device.familyIndex) {
    case FAMILY_GILDER:
        chipType = "GILDER";
        supported = (families & kGilderSupported) != 0;
        break;
    case FAMILY_FENWICK:
        chipType = "FENWICK";
        break;
    case FAMILY_TAMBOUR:
        chipType = "TAMBOUR";
        break;
    case FAMILY_OSPRY:
        chipType = "OSPRY";
        break;
    case FAMILY_PALLET:
        chipType = "PALLET";
        supported = (families & kPalletSupported) != 0;
        break;
    default:
        break;
    }
    if (!supported) {
        device_->SetLastError("Error: This Device is not supported by this programmer/port");
        throw ERR_PROGRAM_CHIP;
    }
    ThrowIfLinkBusy(programmer_->SetChipType(chipType));
}

HRESULT CWyvelinDoc::AcquireDevice()
{
    if (!wired_) {
        // Without a port the capabilities are none: the chip type's check
        // would blame the device.
        device_->SetLastError("Not Connected");
        throw ERR_ACQUIRE_CHIP;
    }
    SetChipType();
    // A refusal of the busy link is no failure of the chip: the
    // ProgramDevice's text stays that of the operation that runs.
    const HRESULT result = ThrowIfLinkBusy(programmer_->AcquireChip());
    if (FAILED(result)) {
        // The Programmer's reason (the pod did not answer, ...) follows the
        // text, so that rows and GetLastError name the cause.
        static const std::string kCantAcquire = "Can't Acquire Device";
        appframe::String reason;
        programmer_->GetLastError(reason);
        appframe::String text;
        if (reason.rfind(kCantAcquire, 0) == 0) {
            text = reason; // the Programmer's text begins with it already
        } else if (!reason.empty()) {
            text = kCantAcquire + ": " + reason;
        } else {
            text.Format("%s (0x%08lX)", kCantAcquire.c_str(), static_cast<unsigned long>(result));
        }
        device_->SetLastError(text);
        throw ERR_ACQUIRE_CHIP;
    }
    return result;
}

HRESULT CWyvelinDoc::CalibrateDevice()
{
    const HRESULT result = ThrowIfLinkBusy(device_->Calibrate());
    if (FAILED(result)) {
        // The catching operation shows the ProgramDevice's last error: when
        // the failed call left none, the row would be empty.
        appframe::String reason;
        device_->GetLastError(reason);
        if (reason.empty()) {
            reason.Format("Can't Calibrate Device (0x%08lX)", static_cast<unsigned long>(result));
            device_->SetLastError(reason);
        }
        throw ERR_CALIBRATE_CHIP;
    }
    return result;
}

void CWyvelinDoc::SetTargetPower(int wantedState)
{
    if (!(GetCapabilities().words[1] & kPowerSwitchable)) {
        return;
    }
    if (wantedState) {
        programmer_->PowerOn();
    } else {
        programmer_->PowerOff();
    }
    UpdatePowerStatus();
}

bool CWyvelinDoc::UpdatePowerStatus()
{
    if (!(GetCapabilities().words[1] & kPowerReadable)) {
        PostToMainWindow(UM_POWER_UNKNOWN);
        return false;
    }
    long power = 0;
    if (FAILED(programmer_->GetPower(&power))) {
        // Nothing was read: the pane says unknown rather than guess.
        PostToMainWindow(UM_POWER_UNKNOWN);
        return false;
    }
    powered_.store((power & 0x1) != 0);
    powerDetected_.store((power & 0x2) != 0);
    if (power == 0) {
        PostToMainWindow(UM_NOT_POWERED);
        return false;
    }
    PostToMainWindow(UM_POWERED);
    return true;
}

void CWyvelinDoc::PollProgrammer()
{
    if (!worker_->IsReady()) {
        return;
    }
    winsupport::CriticalSectionLock loftmere(loftmereLock_);
    try {
        long open = 0;
        long pressed = 0;
        port_->IsPortOpen(&open);
        const HRESULT button = programmer_->GetProgramButtonState(&pressed);
        UpdatePowerStatus();
        if (FAILED(button)) {
            worker_->ClearReady();
            open = 0;
        }
        const HWND main = MainWindow().Get();
        if (pressed) {
            programmer_->ClearProgrammerButtonState();
            worker_->ClearReady();
            if (main) {
                ::PostMessageA(main, WM_COMMAND, MAKEWPARAM(ID_PROGRAM_COMMAND, 0),
                               reinterpret_cast<LPARAM>(toolbarWindow_.load()));
            }
        }
        // The pane follows the connection: a port left open by a connect
        // that failed after OpenPort is no connection. A connection that
        // ends here (a port chosen since ends it on purpose) says why.
        if (connectionShown_ && connected_.load() && !open) {
            appframe::String reason;
            if (FAILED(button)) {
                reason.Format("the programmer did not answer the button query (0x%08lX)",
                              static_cast<unsigned long>(button));
            } else {
                reason = "the pod no longer answers its link test";
            }
            ReportConnectionLost(reason);
        }
        if (main) {
            ::PostMessageA(main, open && connected_.load() ? UM_CONNECTED : UM_DISCONNECTED, 0, 0);
        }
    } catch (...) {
        worker_->ClearReady();
    }
}

void CWyvelinDoc::ReportConnectionLost(const appframe::String& reason)
{
    connectionShown_ = false;
    const appframe::String port = GetPortName();
    appframe::String text;
    text.Format("Connection to %s ended: %s", port.c_str(), reason.c_str());
    SetStatusText(text);
    PostDetailRow(text);
    appframe::String row;
    row.Format("Port connection lost for %s", port.c_str());
    PostVerdictRow(row);
}

HRESULT CWyvelinDoc::RunTarget()
{
    AcquireDevice();
    CalibrateDevice();
    const HRESULT result = ThrowIfLinkBusy(device_->RunProgrammer());
    SetLastResult(result);
    if (FAILED(result)) {
        SetStatusText(DeviceReason("RunProgrammer", result));
    }
    return result;
}

HRESULT CWyvelinDoc::RunChipStep(const std::function<HRESULT()>& step)
{
    try {
        return step();
    } catch (const LinkBusy& busy) {
        SetStatusText(busy.reason);
        SetLastResult(PROG_E_BUSY);
        return PROG_E_BUSY;
    } catch (...) {
        const Failure failure = CurrentFailure(*device_);
        SetStatusText(failure.Shown());
        SetLastResult(failure.code);
        return failure.code;
    }
}

void CWyvelinDoc::UpgradeFirmware()
{
    SetBusy();
    programmer_->UpdateProgrammer(installFolder_);
    SetIdle();
}
