// The programming algorithm's base: HEX image, silicon id, checksum, verify.
#include "ProgramAlgorithm.h"

#include <algorithm>
#include <fstream>
#include <optional>

#include <appframe/String.h>
#include <winsupport/ErrorPropagation.h>
#include <winsupport/Utf8.h>

#include "DeviceOpsEngine.h"
#include "DeviceopsProxy.h"
#include "IntelHexImage.h"
#include "ProgramDeviceProxy.h"
#include "ProgrammerPortProxy.h"
#include "ProgrammerProxy.h"
#include "ProgrammingErrors.h"
#include "ReportProxy.h"

namespace {

constexpr long kIdTable = 0;
// Tables of the timing bytes a, b and c (bytes 3 to 5).
constexpr long kTimingTable = 3;
constexpr long kFamily0TimingTable = 7;
constexpr size_t kTimingBytesEnd = 6;
constexpr unsigned char kFamily88 = 0x88;
// Cells Verify starts with: data 0, status 1, so a block no read reaches
// counts as protected rather than as matching.
constexpr ReadBackCell kVerifyStartCell = 0x0100;

unsigned StatusOf(ReadBackCell cell) noexcept
{
    return (cell >> 8) & 0xFF;
}

// Whether protection bytes (four 2-bit codes each, the lowest block in the
// lowest bits) protect `block` against reading: codes 0 and 1 do, 2 protects
// against writing only and 3 not at all. Nothing when they do not reach it.
std::optional<bool> ReadProtectedBy(const std::vector<unsigned char>& protection, size_t block)
{
    if (block / 4 >= protection.size()) {
        return std::nullopt;
    }
    return ((protection[block / 4] >> (2 * (block % 4))) & 3) <= 1;
}

} // namespace

// What Verify found, block by block.
struct ProgramAlgorithm::VerifyTally {
    long protectedBlocks = 0;  // not read, and protected against reading
    long unreadableBlocks = 0; // not read, though nothing protects them
    long firstUnreadable = -1;
    unsigned firstUnreadableStatus = 0;
    long comparedBlocks = 0; // read, with bytes of the image to compare
    long blocksWithErrors = 0;
    long firstDifference = -1; // the cell index
};

ProgramAlgorithm::ProgramAlgorithm() = default;

ProgramAlgorithm::~ProgramAlgorithm()
{
    device_.reset();
    deviceops_.reset();
    report_.reset();
    programmer_.reset();
}

void ProgramAlgorithm::SetLastError(const std::string& text)
{
    if (device_) {
        device_->SetLastError(text);
    }
}

void ProgramAlgorithm::SetDeviceops(std::unique_ptr<DeviceopsProxy> deviceops)
{
    deviceops_ = std::move(deviceops);
}

FlashGeometry ProgramAlgorithm::ReadGeometry()
{
    FlashGeometry geometry;
    if (deviceops_) {
        geometry.blocksPerBank = deviceops_->GetFlashBlocksPerBank();
        geometry.blockSize = deviceops_->GetFlashSectorSize();
        geometry.banks = deviceops_->GetFlashBanks();
    }
    return geometry;
}

std::string ProgramAlgorithm::WithReason(const std::string& text, HRESULT hr, long status)
{
    // A call that did not finish leaves the error byte 0xFF; E_FAIL is a
    // call's time-out.
    const long errorByte = status & 0xFF;
    appframe::String reason;
    if (errorByte == 0xFF || (errorByte == 0 && hr == E_FAIL)) {
        reason = "the chip did not answer";
    } else if (errorByte != 0) {
        reason.Format("error byte 0x%02lX", errorByte);
    }
    if (text.empty() || reason.empty()) {
        return text + reason;
    }
    return text + ": " + reason;
}

HRESULT ProgramAlgorithm::ReadDeviceChecksum(long blocks, long& checksum)
{
    const HRESULT hr = deviceops_->Checksum(blocks, &checksum);
    if (FAILED(hr)) {
        constexpr char kNotRead[] = "Device checksum could not be read";
        if (hr == DEVOPS_E_CHECKSUM && (checksum & DEVOPS_CHECKSUM_UNCONFIRMED) != 0) {
            appframe::String text;
            text.Format("%s: the chip's answer 0x%04lX reads like a refusal, and a block that "
                        "does not read leaves it unconfirmed",
                        kNotRead, checksum & 0xFFFF);
            SetLastError(text);
        } else {
            // A refused call leaves the chip's error byte where the sum would be.
            SetLastError(WithReason(kNotRead, hr, hr == DEVOPS_E_CHECKSUM ? checksum : 0));
        }
    }
    return hr;
}

HRESULT ProgramAlgorithm::IdentifyChip(FlashGeometry& geometry)
{
    if (!deviceops_) {
        return E_FAIL;
    }
    Bytes id;
    const HRESULT hr = ReadIdTables(id);
    RETURN_IF_FAILED(hr);
    geometry = ReadGeometry();
    if (!geometry.Valid()) {
        SetLastError("Device geometry could not be read");
        return E_FAIL;
    }
    return hr;
}

HRESULT ProgramAlgorithm::ReleaseProgrammer()
{
    return S_OK;
}

HRESULT ProgramAlgorithm::Calibrate()
{
    return PROG_E_NOALGORITHM;
}

HRESULT ProgramAlgorithm::Erase()
{
    return PROG_E_NOALGORITHM;
}

HRESULT ProgramAlgorithm::Program()
{
    return PROG_E_NOALGORITHM;
}

HRESULT ProgramAlgorithm::Protect()
{
    return PROG_E_NOALGORITHM;
}

HRESULT ProgramAlgorithm::Checksum(long lastBlock, long& checksum)
{
    return CompareChecksum(lastBlock, checksum);
}

HRESULT ProgramAlgorithm::ReadSiliconId(Bytes& id)
{
    return ReadIdTables(id);
}

HRESULT ProgramAlgorithm::ReadIdTables(Bytes& id)
{
    long status = 0;
    const HRESULT hr = ReadIdWithStatus(id, status);
    if (FAILED(hr) && deviceops_) {
        const std::string text =
            WithReason("Chips timing parameters could not be read", hr, status);
        SetLastError(text);
        TimingsNotRead(text, hr);
    }
    return hr;
}

HRESULT ProgramAlgorithm::RequireTimings()
{
    if (timingsRead_) {
        return S_OK;
    }
    SetLastError(
        std::string("the chip's timings are not read: ") +
        (timingsFailure_.empty() ? "call Calibrate (or ReadSiliconId) first" : timingsFailure_));
    return timingsFailureCode_;
}

void ProgramAlgorithm::TimingsRead() noexcept
{
    timingsRead_ = true;
}

void ProgramAlgorithm::TimingsNotRead(const std::string& why, HRESULT code)
{
    // Timings read before stay in the device operations.
    if (!timingsRead_) {
        timingsFailure_ = why;
        timingsFailureCode_ = code;
    }
}

HRESULT ProgramAlgorithm::ReadIdWithStatus(Bytes& id, long& status)
{
    if (!deviceops_) {
        return E_FAIL;
    }
    deviceops_->SetBank(0);
    long xa = 0;
    Bytes table;
    const HRESULT idRead = deviceops_->TableRead(&xa, table, kIdTable, &status);
    id.resize(4, 0xFF);
    if (FAILED(idRead)) {
        return idRead;
    }
    table.resize(std::max<size_t>(table.size(), 2), 0xFF);
    const auto revision = static_cast<unsigned char>(xa & 0xFF);
    auto family = static_cast<unsigned char>((xa >> 8) & 0xFF);
    id[0] = table[0];
    id[1] = table[1];
    id[2] = revision;
    id[3] = family;

    // Revision fix-ups; they also choose the table of the timing bytes.
    long timingTable = kTimingTable;
    if (family == kFamily88 && revision == 0x00) {
        family = 0x00;
        id[3] = 0x00;
        id[2] = 0x12;
        timingTable = kFamily0TimingTable;
    } else if (family == 0x00) {
        if ((revision & 0x0F) == 3) {
            id[2] = 0x13;
        }
        timingTable = kFamily0TimingTable;
    }

    Bytes timing;
    const HRESULT timingRead = deviceops_->TableRead(&xa, timing, timingTable, &status);
    if (FAILED(timingRead) || timing.size() < kTimingBytesEnd) {
        // A failed read gives 0xFF bytes, which are no timings: the chip set
        // up before (by Calibrate or an earlier read) stays as it is.
        return FAILED(timingRead) ? timingRead : E_FAIL;
    }
    deviceops_->SetDevice(family, id[1]);
    deviceops_->SetParameters(timing[3], timing[4], timing[5]);
    TimingsRead();
    return timingRead;
}

HRESULT ProgramAlgorithm::SetSiliconId(const Bytes& id)
{
    givenSiliconId_ = id;
    return S_OK;
}

HRESULT ProgramAlgorithm::CompareChecksum(long lastBlock, long& checksum)
{
    if (!deviceops_) {
        return E_FAIL;
    }
    long device = 0;
    const HRESULT hr = ReadDeviceChecksum(lastBlock, device);
    RETURN_IF_FAILED(hr);
    checksum = device;
    appframe::String text;
    if (flash_.empty()) {
        text.Format("HEX file not Loaded, Device has checksum  0x%04X",
                    static_cast<unsigned>(device));
        SetLastError(text);
        return PROG_E_CHECKSUM;
    }
    if (device == imageChecksum_) {
        return hr;
    }
    text.Format("Mismatch with HEX file at 0x%04X and Device at 0x%04X",
                static_cast<unsigned>(imageChecksum_), static_cast<unsigned>(device));
    SetLastError(text);
    return PROG_E_CHECKSUM;
}

HRESULT ProgramAlgorithm::Verify()
{
    // The silicon id sets the chip's geometry; a fresh Deviceops would
    // otherwise answer its default one.
    FlashGeometry geometry;
    RETURN_IF_FAILED(IdentifyChip(geometry));
    const FlashLayout layout(geometry);
    const long total = geometry.Blocks();
    long deviceChecksum = 0;
    if (flash_.empty()) {
        // Nothing to verify against: say so rather than match an empty image.
        long checksum = 0;
        return CompareChecksum(total, checksum);
    }

    Cells cells(layout.Bytes(), kVerifyStartCell);
    Bytes protection;
    RETURN_IF_FAILED(ReadProgram(0, total, cells, protection));
    RETURN_IF_FAILED(ReadDeviceChecksum(total, deviceChecksum));

    const VerifyTally tally = Tally(cells, protection, layout);
    appframe::String text;
    if (tally.unreadableBlocks > 0) {
        // A read that failed is no protected block: the chip says nothing
        // protects it, so its bytes are unknown.
        text.Format("%ld block(s) could not be read; first: block %ld, read status 0x%02X",
                    tally.unreadableBlocks, tally.firstUnreadable, tally.firstUnreadableStatus);
        SetLastError(text);
        return PROG_E_VERIFY;
    }
    if (tally.comparedBlocks == 0 && ImageHasReadableBlocks(layout)) {
        text.Format("No block could be compared: all %ld blocks read as protected, but the HEX "
                    "file protects not all of them against reading",
                    tally.protectedBlocks);
        SetLastError(text);
        return PROG_E_VERIFY;
    }
    if (tally.blocksWithErrors == 0 && deviceChecksum == imageChecksum_) {
        text.Format("Verified %ld UN-PROTECTED blocks of %ld blocks; Device checksum 0x%04X "
                    "matches HEX file",
                    total - tally.protectedBlocks, total, static_cast<unsigned>(imageChecksum_));
        SetLastError(text);
        return static_cast<HRESULT>(tally.protectedBlocks);
    }
    appframe::String errors;
    errors.Format("%ld block(s) had errors in the remaining %ld UN-PROTECTED blocks",
                  tally.blocksWithErrors, total - tally.protectedBlocks);
    text.Format("Found %ld PROTECTED blocks; %s; Device checksum 0x%04X, HEX file checksum 0x%04X",
                tally.protectedBlocks, errors.c_str(), static_cast<unsigned>(deviceChecksum),
                static_cast<unsigned>(imageChecksum_));
    if (tally.firstDifference >= 0) {
        appframe::String where;
        where.Format("; first difference in block %ld at 0x%04lX",
                     tally.firstDifference / geometry.blockSize, tally.firstDifference);
        text += where;
    }
    SetLastError(text);
    return PROG_E_VERIFY;
}

// Judges each block of the read-back: a block that was not read counts as
// protected only when the chip's protection bytes (or, beyond them, the
// image's) protect it against reading; a block that was read is compared
// with the image.
ProgramAlgorithm::VerifyTally ProgramAlgorithm::Tally(const Cells& cells,
                                                      const Bytes& chipProtection,
                                                      const FlashLayout& layout) const
{
    VerifyTally tally;
    const auto blockSize = static_cast<size_t>(layout.Geometry().blockSize);
    const size_t blocks = cells.size() / blockSize;
    for (size_t block = 0; block < blocks; ++block) {
        const size_t first = layout.FirstByte(static_cast<long>(block));
        if (const unsigned status = StatusOf(cells[first]); status != 0) {
            const bool readProtected =
                ReadProtectedBy(chipProtection, block)
                    .value_or(ReadProtectedBy(protection_, block).value_or(false));
            if (readProtected) {
                ++tally.protectedBlocks;
            } else if (tally.unreadableBlocks++ == 0) {
                tally.firstUnreadable = static_cast<long>(block);
                tally.firstUnreadableStatus = status;
            }
            continue;
        }
        if (first >= flash_.size()) {
            continue;
        }
        ++tally.comparedBlocks;
        const size_t end = std::min(first + blockSize, flash_.size());
        for (size_t index = first; index < end; ++index) {
            if ((cells[index] & 0xFF) != flash_[index]) {
                ++tally.blocksWithErrors;
                if (tally.firstDifference < 0) {
                    tally.firstDifference = static_cast<long>(index);
                }
                break;
            }
        }
    }
    return tally;
}

// Whether the image asks for a block that can be read: one within its flash
// bytes that its protection bytes leave readable (or do not reach).
bool ProgramAlgorithm::ImageHasReadableBlocks(const FlashLayout& layout) const
{
    const auto blocks = static_cast<size_t>(layout.BlocksHolding(flash_.size()));
    for (size_t block = 0; block < blocks; ++block) {
        if (!ReadProtectedBy(protection_, block).value_or(false)) {
            return true;
        }
    }
    return false;
}

HRESULT ProgramAlgorithm::Attach(IProgramDevice* device,
                                 std::unique_ptr<ProgrammerProxy>& programmer,
                                 ProgrammerPortProxy* port)
{
    device_.reset();
    device_ = std::make_unique<ProgramDeviceProxy>(device);
    if (report_ && report_->GetSink()) {
        device_->SetReport(report_->GetSink());
    }
    if (!device_->Interface()) {
        device_.reset();
        return PROG_E_NOPROGRAMDEVICE;
    }
    programmer_ = std::move(programmer);
    port_ = port;
    return S_OK;
}

HRESULT ProgramAlgorithm::SetHexFile(const std::string& fileName)
{
    std::ifstream file(winsupport::Utf8Path(fileName));
    if (!file.is_open()) {
        SetLastError("Can't open HEX file " + fileName);
        return PROG_E_HEXFILEOPEN;
    }
    IntelHexImage image;
    Bytes flash;
    Bytes protection;
    const HRESULT hr = image.Load(file, flash, protection);
    if (FAILED(hr)) {
        // The image loaded before stays in force.
        SetLastError("Read error on " + fileName + ": " + image.LoadFault().Text());
        return hr;
    }
    imageChecksum_ = image.Checksum();
    flash_ = std::move(flash);
    protection_ = std::move(protection);
    return hr;
}

ProgramAlgorithm::LoadedImage ProgramAlgorithm::TakeImage() noexcept
{
    LoadedImage image{std::move(flash_), std::move(protection_), imageChecksum_};
    flash_.clear();
    protection_.clear();
    imageChecksum_ = 0;
    return image;
}

void ProgramAlgorithm::KeepImage(LoadedImage image) noexcept
{
    flash_ = std::move(image.flash);
    protection_ = std::move(image.protection);
    imageChecksum_ = image.checksum;
}

HRESULT ProgramAlgorithm::ReadProgram(long, long, Cells&, Bytes&)
{
    return PROG_E_NOALGORITHM;
}

HRESULT ProgramAlgorithm::SetReport(IUnknown* sink)
{
    if (!report_) {
        report_ = std::make_unique<ReportProxy>();
    }
    return report_->SetReport(sink);
}

HRESULT ProgramAlgorithm::GetDeviceops(IUnknown** deviceops)
{
    *deviceops = nullptr;
    if (deviceops_ && deviceops_->Interface()) {
        *deviceops = deviceops_->Interface();
        return S_OK;
    }
    return E_FAIL;
}
