// The operations on the chip: the Program sequence, Verify, Checksum and Read
// with their cores, the silicon-id check and lookup, erase, program, protect,
// and the read-back dump. All of these run on the worker.
#include "WyvelinDoc.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>

#include <winsupport/ErrorPropagation.h>
#include <winsupport/Utf8.h>

#include "WyvelinErrors.h"

namespace {

// Reported by LookupSiliconId when the chip gives the ambiguous id and the selected part name
// starts with neither QM7A41 nor QM7A42, so no flash size can be chosen.
const appframe::String kAmbiguousPodText = "QM7A41/42xxx Pod found, set Device/Family to one of "
                                           "these devices to resolve FLASH size ambiquity";
// Checksum compares its result with this code: a failed lookup has already left its reason in the
// status text, while other failures take theirs from the ProgramDevice.
constexpr HRESULT kLookupFailed = ErrorCode(ERR_GET_SILICON_ID);

// A token that is not there reads as empty text.
std::string Token(const std::vector<std::string>& tokens, size_t index)
{
    return index < tokens.size() ? tokens[index] : std::string();
}

bool StartsWith(const std::string& text, const char* prefix)
{
    // A search from the end that may start no later than index 0 can match only there, so the rest
    // of the text is not scanned.
    return text.rfind(prefix, 0) == 0;
}

} // namespace

// Parsing stops at the first character that is not a digit, and text without a leading number
// gives 0, not an error: "16384" gives 16384, empty text gives 0.
std::int32_t CWyvelinDoc::DecimalValue(const std::string& text) noexcept
{
    return static_cast<std::int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

// Prefers the ProgramDevice's own last error, unchanged, and falls back to the step and its code:
// E_FAIL in Verify without a reason reads "Verify failed (0x80004005)".
appframe::String CWyvelinDoc::DeviceReason(const char* step, HRESULT code)
{
    appframe::String reason;
    device_->GetLastError(reason);
    if (reason.empty()) {
        reason.Format("%s failed (0x%08lX)", step, static_cast<unsigned long>(code));
    }
    return reason;
}

// Unlike DeviceReason, the text names the step in each case. For the step "Erase", a device reason
// "no answer" becomes "Erase failed: no answer", while "Erase failed at start" is kept as it is,
// so the prefix is not doubled.
appframe::String CWyvelinDoc::StepFailure(const char* step, HRESULT code)
{
    appframe::String reason;
    device_->GetLastError(reason);
    appframe::String text;
    if (reason.empty()) {
        text.Format("%s failed (0x%08lX)", step, static_cast<unsigned long>(code));
    } else if (StartsWith(reason, (std::string(step) + " failed").c_str())) {
        text = reason; // the ProgramDevice named the step itself
    } else {
        text.Format("%s failed: %s", step, reason.c_str());
    }
    return text;
}

// For use inside a catch handler. The cores return only an error code, so the reason is parked as
// the ProgramDevice's last error, where DeviceReason and StepFailure look for it. A failure that
// came from the device is left alone, as its reason is already there.
void CWyvelinDoc::KeepExceptionReason() noexcept
{
    const Failure failure = CurrentFailure(*device_);
    if (!failure.fromDevice) {
        Quietly([&] { device_->SetLastError(failure.Shown()); });
    }
}

void CWyvelinDoc::ReportStepFailure(const char* step, HRESULT code)
{
    const appframe::String text = StepFailure(step, code);
    SetStatusText(text);
    PostDetailRow(text);
}

// Erase and ProgramFlash return nothing; ProgramChip learns how they ended from the last result
// stored here. Success sets no Pass, since more steps may follow in the sequence.
void CWyvelinDoc::EndStep(const char* step, HRESULT result, const char* successRow)
{
    SetLastResult(result);
    if (FAILED(result)) {
        ReportStepFailure(step, result);
        SetFail();
    } else {
        PostDetailRow(successRow);
    }
}

// Two things decide how the sequence ends. `terminated` means it was stopped by a check or an
// exception, while a failed `verdict` without it means that a step on the chip failed. The first
// gives "Programming Terminated", the second "Programming Failed".
void CWyvelinDoc::Program()
{
    bool terminated = false;
    HRESULT verdict = S_OK;
    // Undone by SetIdle at the end. When LinkBusy leaves this method that call is skipped, and
    // RefuseAsBusy clears the busy state instead.
    SetBusy();
    ClearPassFail();
    try {
        programmer_->ClearProgrammerButtonState();
        // The chip gets the file as it is on disk now. It goes to the
        // ProgramDevice without a verdict of its own: a Pass or Idle here
        // would show mid-sequence.
        if (!HexImageIsCurrent()) {
            terminated = true;
        } else {
            // These three calls yield no result to test here; an error they raise lands in the
            // general handler below and ends the sequence as terminated. The chip must be acquired
            // before its silicon id can be read.
            SetAcquireMode();
            AcquireDevice();
            CalibrateDevice();
            verdict = CheckSiliconId();
            if (FAILED(verdict)) {
                terminated = true;
            } else {
                verdict = ProgramChip(terminated);
                if (work_.mode == kModePowerCycle) {
                    programmer_->PowerOff();
                }
            }
        }
    } catch (const LinkBusy&) {
        throw; // no verdict: the request ends as refused
    } catch (...) {
        // The steps that raise an error id leave their reason as the
        // ProgramDevice's last error; anything else (the pod link gone) is
        // named. Either way the sequence ends below, releasing the chip.
        const appframe::String text = CurrentFailure(*device_).Shown();
        SetStatusText(text);
        PostDetailRow(text);
        SetFail();
        terminated = true;
    }
    // The failing step has already written its reason to the status text, so the note is added to
    // that text and does not replace it.
    if (terminated || FAILED(verdict)) {
        SetStatusText(WithReloadNote(GetStatusText()));
    }
    // Tested before the verdict, which can still be S_OK here, for instance when HexImageIsCurrent
    // refused the file or an exception cut the sequence short.
    if (terminated) {
        PostVerdictRow("Programming Terminated");
        SetFail();
    } else if (SUCCEEDED(verdict)) {
        PostVerdictRow("Programming Succeeded");
        SetPass();
        // A script reads only the status text: it hears of a file loaded again too.
        SetStatusText(WithReloadNote(""));
    } else {
        PostVerdictRow("Programming Failed");
        SetFail();
    }
    SetIdle();
    // Reached after success, failure and termination alike, so neither a mismatch nor a raised
    // error leaves the chip held.
    programmer_->ReleaseChip();
    if (work_.mode == kModePowerCycle) {
        programmer_->PowerOff();
    }
}

// Sets `terminated` only for the exits before Erase, when this sequence has not yet changed the
// flash. From Erase on, a failure is returned with the flag untouched, and Program reports it as
// failed.
HRESULT CWyvelinDoc::ProgramChip(bool& terminated)
{
    std::string flashSizeText;
    appframe::String message;
    bool ambiguous = false;
    HRESULT verdict = LookupSiliconId(flashSizeText, message, ambiguous);
    if (FAILED(verdict)) {
        SetStatusText(message);
        PostDetailRow(message);
        terminated = true;
        return verdict;
    }
    const std::int32_t flashSize = DecimalValue(flashSizeText);
    // The image checked is the one the ProgramDevice holds (HexImageIsCurrent).
    if (loadedHex_ && loadedHex_->flashBytes != static_cast<size_t>(flashSize)) {
        appframe::String text;
        text.Format("Devices flash size does not match HEX file: the device has %ld bytes, "
                    "the HEX file %lu",
                    static_cast<long>(flashSize),
                    static_cast<unsigned long>(loadedHex_->flashBytes));
        SetStatusText(text);
        PostDetailRow(text);
        terminated = true;
        return E_FAIL;
    }
    // In this case the size came from the selected device and not from the chip, so the comparison
    // above only proved that the file fits the setting.
    if (ambiguous) {
        PostDetailRow("QM7A41/42xxx Pod found, setting FLASH size to active Device setting");
        PostDetailRow("Expect Verify to fail if Device size less than 16384 bytes");
    }
    // Programming over a failed erase would write into flash of unknown state.
    Erase();
    RETURN_IF_FAILED(GetLastResult());
    ProgramFlash();
    RETURN_IF_FAILED(GetLastResult());
    // A failed step: its row, then its reason.
    const auto failed = [this](const char* step, const char* row, HRESULT result) {
        PostDetailRow(row);
        ReportStepFailure(step, result);
        return result;
    };
    PostDetailRow("Verify starting");
    // VerifyCore acquires and calibrates the chip again, because it also serves the stand-alone
    // Verify and cannot rely on the state left by programming.
    verdict = VerifyCore();
    if (FAILED(verdict)) {
        return failed("Verify", "Verify Failed", verdict);
    }
    PostDetailRow("Verify succeeded");
    PostDetailRow("Doing Protect");
    verdict = ProtectCore();
    if (FAILED(verdict)) {
        return failed("Protect", "Protect Failed", verdict);
    }
    PostDetailRow("Doing Checksum");
    // The sum is not judged here, only the result code. ChecksumCore also stores the sum in
    // checksum_, from where FinishRequest copies it into the request's outcome.
    std::int32_t checksum = -1;
    std::string checksumSize;
    verdict = ChecksumCore(checksum, checksumSize);
    return FAILED(verdict) ? failed("Checksum", "Checksum Failed", verdict) : verdict;
}

// The whole id text must equal one of the ids listed for the selected device. The split into
// tokens serves only the message.
HRESULT CWyvelinDoc::CheckSiliconId()
{
    std::string id;
    const HRESULT read = ThrowIfLinkBusy(device_->ReadSiliconId(id));
    if (FAILED(read)) {
        ReportError("Can't read device silicon id");
        return read;
    }
    std::vector<std::string> tokens;
    std::istringstream words(id);
    for (std::string word; words >> word;) {
        tokens.push_back(word);
    }
    // The die token selects the half of the revision byte that holds the major number, and 0x40
    // turns it into a letter. Revision "21" with die "00" gives 1 and so 'A'; with another die it
    // gives 2 and so 'B'. A missing token reads as 0 and shows '@'.
    const unsigned long revision = std::strtoul(Token(tokens, 2).c_str(), nullptr, 16);
    const unsigned long major = Token(tokens, 3) == "00" ? (revision & 0x0F) : (revision >> 4);
    appframe::String message;
    message.Format("Silicon: %s, Family/Die: %s, Major Rev: %c", Token(tokens, 1).c_str(),
                   Token(tokens, 3).c_str(), static_cast<char>(0x40 + (major & 0x3F)));
    // Cleared first because the method returns the last result: without this, a failure left by an
    // earlier operation would be returned for a matching chip.
    SetLastResult(S_OK);
    const auto& ids = work_.device.siliconIds;
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
        PostDetailRow(message);
    } else {
        SetStatusText("Target Device does not match chosen Device");
        PostDetailRow(GetStatusText());
        PostDetailRow("Check Device Family/Device setting or Programming Mode");
        SetLastResult(E_FAIL);
    }
    {
        // The id is kept for a mismatch too, so it tells which chip was really found.
        winsupport::CriticalSectionLock lock(documentLock_);
        siliconIdRead_ = id;
    }
    return GetLastResult();
}

// Delivers the flash size as decimal text. `message` is written only on failure, and `ambiguous`
// tells the caller that the size rests on the device setting. If the id cannot be read,
// `flashSize` keeps the caller's value.
HRESULT CWyvelinDoc::LookupSiliconId(std::string& flashSize, appframe::String& message,
                                     bool& ambiguous)
{
    ambiguous = false;
    std::string id;
    if (FAILED(ThrowIfLinkBusy(device_->ReadSiliconId(id)))) {
        message = "Can't read device silicon id";
        return kLookupFailed;
    }
    // The ambiguous id does not determine a size, so it skips the database, and the selected part
    // name decides below.
    if (id != DeviceDatabase::kAmbiguousSiliconId) {
        std::optional<std::string> found;
        {
            // The lock covers only the database query. The result is a copy, so nothing points
            // into the database once the lock is released.
            winsupport::CriticalSectionLock lock(documentLock_);
            found = database_.FlashSizeOfChip(id, work_.device);
        }
        if (found) {
            flashSize = *found;
            return S_OK;
        }
        message = "Device silicon ID is not in database, check Programming Mode";
    } else if (StartsWith(work_.device.partName, "QM7A41") ||
               StartsWith(work_.device.partName, "QM7A42")) {
        flashSize = work_.device.flashSize;
        ambiguous = true;
        return S_OK;
    } else {
        message = kAmbiguousPodText;
    }
    // ReadCore drops `message`, so ReadDevice can show this reason only because DeviceReason finds
    // it here.
    device_->SetLastError(message);
    flashSize.assign(1, '0'); // not = "0": a false warning of this compiler
    return kLookupFailed;
}

// Returns a code and sets no verdict or row, which differ between Program and Verify. Raised
// errors become ERR_VERIFY_PROGRAM with their reason kept, but LinkBusy passes through so that the
// request ends as refused, not failed.
HRESULT CWyvelinDoc::VerifyCore()
{
    try {
        SetAcquireMode();
        AcquireDevice();
        CalibrateDevice();
        // The id is not compared here; the read makes a chip that does not answer end the step
        // before the longer comparison.
        std::string id;
        const HRESULT read = ThrowIfLinkBusy(device_->ReadSiliconId(id));
        RETURN_IF_FAILED(read);
        return ThrowIfLinkBusy(device_->Verify());
    } catch (const LinkBusy&) {
        throw;
    } catch (...) {
        KeepExceptionReason();
        return ErrorCode(ERR_VERIFY_PROGRAM);
    }
}

HRESULT CWyvelinDoc::ChecksumCore(std::int32_t& checksum, std::string& flashSize)
{
    // Reset before the first step that can fail, so an early exit does not leave the sum of an
    // earlier run in the outcome.
    checksum_.store(-1);
    try {
        SetAcquireMode();
        AcquireDevice();
    } catch (const LinkBusy&) {
        throw;
    } catch (...) {
        KeepExceptionReason();
        return ErrorCode(ERR_GET_CHECKSUM);
    }
    // Starts as the present status text because LookupSiliconId writes it only on failure; after a
    // successful lookup the same text is simply put back.
    appframe::String message = GetStatusText();
    bool ambiguous = false;
    const HRESULT lookup = LookupSiliconId(flashSize, message, ambiguous);
    SetStatusText(message);
    RETURN_IF_FAILED(lookup);
    if (ambiguous) {
        PostDetailRow("QM7A41/42xxx Pod found, setting FLASH size to active Device setting");
    }
    long sum = -1; // stays when the call writes nothing
    const HRESULT result =
        ThrowIfLinkBusy(device_->Checksum(DecimalValue(flashSize) / kFlashBlockSize, &sum));
    checksum = static_cast<std::int32_t>(sum);
    checksum_.store(checksum);
    return result;
}

// The caller owns the vectors and releases the chip afterwards. `flashSize` is 0 whenever the
// attempt ends before the lookup succeeds.
HRESULT CWyvelinDoc::ReadCore(std::vector<ReadBackCell>& cells,
                              std::vector<unsigned char>& protection, std::int32_t& flashSize)
{
    flashSize = 0;
    try {
        SetAcquireMode();
        AcquireDevice();
        CalibrateDevice();
    } catch (const LinkBusy&) {
        throw;
    } catch (...) {
        KeepExceptionReason();
        return ErrorCode(ERR_READ_PROGRAM);
    }
    std::string flashSizeText;
    appframe::String message;
    bool ambiguous = false;
    const HRESULT lookup = LookupSiliconId(flashSizeText, message, ambiguous);
    RETURN_IF_FAILED(lookup);
    flashSize = DecimalValue(flashSizeText);
    return ThrowIfLinkBusy(device_->ReadProgram(0, flashSize / kFlashBlockSize, cells, protection));
}

// Returns nothing: the outcome is in the last result. A raised error becomes ERR_ERASE_CHIP, so
// Program reports a failed step and not a terminated sequence.
void CWyvelinDoc::Erase()
{
    HRESULT result = E_FAIL;
    try {
        result = EraseCore();
    } catch (const LinkBusy&) {
        throw;
    } catch (...) {
        KeepExceptionReason();
        result = ErrorCode(ERR_ERASE_CHIP);
    }
    EndStep("Erase", result, "Erase succeeded");
}

HRESULT CWyvelinDoc::EraseCore()
{
    return ThrowIfLinkBusy(device_->Erase());
}

// Has no handler of its own, unlike Erase: an exception goes up to Program and ends the sequence
// as terminated, while a failed result is recorded by EndStep.
void CWyvelinDoc::ProgramFlash()
{
    PostDetailRow("Programming starting");
    EndStep("Programming", ThrowIfLinkBusy(device_->Program()), "Programming succeeded");
}

// Leaves rows and verdict to the caller, as ProgramChip words them differently from the
// stand-alone Protect.
HRESULT CWyvelinDoc::ProtectCore()
{
    return ThrowIfLinkBusy(device_->Protect());
}

void CWyvelinDoc::Protect()
{
    EndStep("Protect", ProtectCore(), "Protect Succeeded");
}

void CWyvelinDoc::Verify()
{
    ClearPassFail();
    PostDetailRow("Verify starting");
    // The chip is compared with the file the user has now, not with an
    // image loaded before the file changed.
    if (RefusedUnconnected() || !HexImageIsCurrent()) {
        SetFail();
        if (work_.mode == kModePowerCycle) {
            programmer_->PowerOff();
        }
        PostVerdictRow("Verify Failed");
        return;
    }
    const HRESULT result = VerifyCore();
    SetLastResult(result);
    if (SUCCEEDED(result)) {
        SetPass();
    } else {
        SetFail();
    }
    appframe::String reason;
    if (SUCCEEDED(result)) {
        // A success may still carry a text from the device, or none. DeviceReason is no use here,
        // as it would turn an empty text into "Verify failed".
        device_->GetLastError(reason);
    } else {
        reason = DeviceReason("Verify", result);
    }
    // A script reads only the status text: it names a file loaded again too.
    SetStatusText(WithReloadNote(reason));
    if (work_.mode == kModePowerCycle) {
        programmer_->PowerOff();
    }
    PostDetailRow(reason);
    PostVerdictRow(SUCCEEDED(result) ? "Verify Succeeded" : "Verify Failed");
}

void CWyvelinDoc::Checksum()
{
    // Doubles as the mark for "no size known": the row naming the byte count appears only once a
    // lookup has replaced it.
    std::string flashSize = "0";
    std::int32_t checksum = -1; // kept when the attempt ends before the chip answers
    checksum_.store(checksum);
    // "matches HEX file" is said of the file the user has now.
    if (RefusedUnconnected() || !HexImageIsCurrent()) {
        SetFail();
        PostVerdictRow("Checksum Failed");
        return;
    }
    HRESULT result = ChecksumCore(checksum, flashSize);
    appframe::String message;
    if (SUCCEEDED(result) && work_.hexPath.empty()) {
        // The ProgramDevice may still hold an image the user has let go
        // (File New): a chip matching it matches no HEX file of the user's.
        message.Format("HEX file not set: the device has checksum 0x%04X",
                       static_cast<unsigned>(checksum) & 0xFFFF);
        result = E_FAIL;
    }
    // Stored after the check for a missing HEX file, which can turn a good read of the sum into a
    // failure.
    SetLastResult(result);
    if (flashSize != "0") {
        appframe::String row;
        row.Format("Attempt Checksum for %s bytes", flashSize.c_str());
        PostDetailRow(row);
    }
    checksum_.store(checksum);
    // The status text tells a script a match from a mismatch: the sum is the
    // chip's either way.
    if (SUCCEEDED(result)) {
        // Only the low 16 bits are shown: a sum of 0x1A2B3 reads 0xA2B3.
        message.Format("Checksum 0x%04X matches HEX file",
                       static_cast<unsigned>(checksum) & 0xFFFF);
        SetPass();
    } else {
        // Three sources in order: the text set above for a missing HEX file, the status text left
        // by a failed lookup, or the device's last error.
        if (message.empty()) {
            message = result == kLookupFailed ? GetStatusText() : DeviceReason("Checksum", result);
        }
        SetFail();
    }
    SetStatusText(WithReloadNote(message));
    if (work_.mode == kModePowerCycle) {
        programmer_->PowerOff();
    }
    programmer_->ReleaseChip();
    PostDetailRow(message);
    PostVerdictRow(SUCCEEDED(result) ? "Checksum Succeeded" : "Checksum Failed");
}

void CWyvelinDoc::ReadDevice()
{
    if (RefusedUnconnected()) {
        PostVerdictRow("Read Failed");
        SetFail();
        return;
    }
    std::vector<ReadBackCell> cells;
    std::vector<unsigned char> protection;
    std::int32_t flashSize = 0;
    const HRESULT result = ReadCore(cells, protection, flashSize);
    if (work_.mode == kModePowerCycle) {
        programmer_->PowerOff();
    }
    // The cells and protection bytes are already in memory, so the chip need not stay held while
    // the dump is formatted and written.
    programmer_->ReleaseChip();
    if (FAILED(result)) {
        const appframe::String reason = DeviceReason("Read", result);
        SetStatusText(reason);
        PostDetailRow(reason);
        PostVerdictRow("Read Failed");
        SetFail();
        return;
    }
    // The request owns the file, and ServeRequest keeps currentRequest_ until the work has
    // returned, so the pointer stays valid here. Without a dump path the file was not opened and
    // only the window gets the lines.
    DumpFile* dump = currentRequest_ && currentRequest_->dumpFile.IsOpen()
                         ? &currentRequest_->dumpFile
                         : nullptr;
    bool written = true;
    for (const std::string& line : DumpLines(cells, protection, flashSize)) {
        PostDumpLine(line);
        // After the first failed write the file gets no more lines, but the window still receives
        // the whole dump. The " " that makes a blank row there becomes an empty line in the file.
        if (dump && written) {
            written = dump->WriteLine(line == " " ? std::string() : line);
        }
    }
    if (dump && written) {
        written = dump->Commit();
    }
    if (!written) {
        // The dump asked for is incomplete: the Read does not pass.
        SetStatusText(dump->Error());
        PostDetailRow(dump->Error());
        PostVerdictRow("Read Failed");
        SetFail();
        return;
    }
    PostVerdictRow("Read Succeeded");
    SetPass();
}

// Sixteen cells form a row, a short last row included; then four protection bytes form a row of
// sixteen codes.
std::vector<std::string> CWyvelinDoc::DumpLines(const std::vector<ReadBackCell>& cells,
                                                const std::vector<unsigned char>& protection,
                                                std::int32_t flashSize)
{
    std::vector<std::string> lines;
    char text[16];
    for (size_t a = 0; a < cells.size(); a += 16) {
        std::snprintf(text, sizeof(text), "%04x:", static_cast<unsigned>(a));
        std::string line = text;
        // The high byte of the row's first cell stands for the whole row, so no other cell of it
        // is tested.
        const bool unreadable = (cells[a] >> 8) != 0; // the group's block was not readable
        for (size_t i = a; i < a + 16 && i < cells.size(); ++i) {
            if (unreadable) {
                line += " xx";
            } else {
                std::snprintf(text, sizeof(text), " %02x", static_cast<unsigned>(cells[i] & 0xFF));
                line += text;
            }
        }
        lines.push_back(line);
    }
    lines.push_back(" ");
    lines.push_back("--- Flash Security Data ---");
    lines.push_back(" ");
    static constexpr char kCodes[] = {'U', 'F', 'R', 'W'};
    // Each protection byte advances the address by 256, so a row covers 1024 bytes and the second
    // starts with "0400:". With 16384 bytes the rows end after byte 63, even if more protection
    // data was read. The 64-bit product keeps the comparison signed and free of overflow.
    for (size_t i = 0; i < protection.size() && 256 * static_cast<std::int64_t>(i) < flashSize;
         i += 4) {
        std::snprintf(text, sizeof(text), "%04x:", static_cast<unsigned>(256 * i));
        std::string line = text;
        for (size_t b = i; b < i + 4 && b < protection.size(); ++b) {
            for (int shift = 0; shift < 8; shift += 2) {
                line += ' ';
                // Two bits per code, lowest pair first: 0xE4 holds 0, 1, 2, 3 in that order and
                // prints " U F R W".
                line += kCodes[(protection[b] >> shift) & 0x3];
            }
        }
        lines.push_back(line);
    }
    return lines;
}
