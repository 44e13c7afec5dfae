// The programming algorithm's base: HEX image, silicon id, checksum, verify.
#include "ProgramAlgorithm.h"

#include <algorithm>
#include <fstream>

#include <appframe/String.h>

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

} // namespace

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

ProgramAlgorithm::Geometry ProgramAlgorithm::ReadGeometry()
{
    Geometry geometry;
    if (deviceops_) {
        geometry.blocksPerBank = deviceops_->GetFlashBlocksPerBank();
        geometry.blockSize = deviceops_->GetFlashSectorSize();
        geometry.banks = deviceops_->GetFlashBanks();
    }
    return geometry;
}

HRESULT ProgramAlgorithm::IdentifyChip(Geometry& geometry)
{
    if (!deviceops_) {
        return E_FAIL;
    }
    Bytes id;
    const HRESULT hr = ReadSiliconId(id);
    if (FAILED(hr)) {
        SetLastError("Chips timing parameters could not be read");
        return hr;
    }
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
    if (!deviceops_) {
        return E_FAIL;
    }
    deviceops_->SetBank(0);
    long xa = 0;
    long result = 0;
    Bytes table;
    const HRESULT idRead = deviceops_->TableRead(&xa, table, kIdTable, &result);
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
    const HRESULT timingRead = deviceops_->TableRead(&xa, timing, timingTable, &result);
    if (FAILED(timingRead) || timing.size() < kTimingBytesEnd) {
        // A failed read gives 0xFF bytes, which are no timings: the chip set
        // up before (by Calibrate or an earlier read) stays as it is.
        return FAILED(timingRead) ? timingRead : E_FAIL;
    }
    deviceops_->SetDevice(family, id[1]);
    deviceops_->SetParameters(timing[3], timing[4], timing[5]);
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
    const HRESULT hr = deviceops_->Checksum(lastBlock, &device);
    if (FAILED(hr)) {
        return hr;
    }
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
    Geometry geometry;
    HRESULT hr = IdentifyChip(geometry);
    if (FAILED(hr)) {
        return hr;
    }
    const long total = geometry.Blocks();
    long deviceChecksum = 0;
    if (flash_.empty()) {
        // Nothing to verify against: say so rather than match an empty image.
        long checksum = 0;
        return CompareChecksum(total, checksum);
    }

    Cells cells(static_cast<size_t>(total) * static_cast<size_t>(geometry.blockSize),
                kVerifyStartCell);
    Bytes protection;
    hr = ReadProgram(0, total, cells, protection);
    if (FAILED(hr)) {
        return hr;
    }
    hr = deviceops_->Checksum(total, &deviceChecksum);
    if (FAILED(hr)) {
        return hr;
    }

    long protectedBlocks = 0;
    long blocksWithErrors = 0;
    const size_t blockSize = static_cast<size_t>(geometry.blockSize);
    for (size_t block = 0; block < static_cast<size_t>(total); ++block) {
        const size_t first = block * blockSize;
        if (first < cells.size() && StatusOf(cells[first]) != 0) {
            ++protectedBlocks;
        }
        for (size_t index = first; index < first + blockSize; ++index) {
            if (index >= cells.size() || index >= flash_.size()) {
                break;
            }
            if (StatusOf(cells[index]) == 0 && (cells[index] & 0xFF) != flash_[index]) {
                ++blocksWithErrors;
                break;
            }
        }
    }

    appframe::String text;
    if (blocksWithErrors == 0 && deviceChecksum == imageChecksum_) {
        text.Format("Verified %ld UN-PROTECTED blocks of %ld blocks; Device checksum 0x%04X "
                    "matches HEX file",
                    total - protectedBlocks, total, static_cast<unsigned>(imageChecksum_));
        SetLastError(text);
        return static_cast<HRESULT>(protectedBlocks);
    }
    appframe::String errors;
    errors.Format("%ld block(s) had errors in the remaining %ld UN-PROTECTED blocks",
                  blocksWithErrors, total - protectedBlocks);
    text.Format("Found %ld PROTECTED blocks; %s; Device checksum 0x%04X, HEX file checksum 0x%04X",
                protectedBlocks, errors.c_str(), static_cast<unsigned>(deviceChecksum),
                static_cast<unsigned>(imageChecksum_));
    SetLastError(text);
    return PROG_E_VERIFY;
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
    std::ifstream file(fileName);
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
        SetLastError("Read error on " + fileName);
        return hr;
    }
    imageChecksum_ = image.Checksum();
    flash_ = std::move(flash);
    protection_ = std::move(protection);
    return hr;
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
