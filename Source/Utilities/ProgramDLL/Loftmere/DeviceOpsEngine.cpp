// The link-independent part of the device-operations engine.
#include "DeviceOpsEngine.h"

#include <algorithm>

#include "ReportProxy.h"
#include "winsupport/ErrorPropagation.h"

namespace {
// Keeps the state that device operations share, namely the chip parameters and the report proxy,
// and refuses the operations that need a link until a derived engine overrides them. Checksum is
// built on one of those: it walks the banks and calls the virtual BankChecksum for each, so
// overriding that call is enough to get the device-wide sum. SetDevice has to come before
// SetParameters, because it replaces the object that holds the calibration.
constexpr long kNoSum = static_cast<long>(0xFFFFFFFF);
} // namespace

// Starting with the 16 KB variant keeps chip_ non-null, so the getters and SetParameters work
// before the first SetDevice.
DeviceOpsEngine::DeviceOpsEngine() : chip_(std::make_unique<ChipParameters16K>()) {}

// Defined here because the header only forward-declares ReportProxy, and unique_ptr needs the
// complete type to delete it.
DeviceOpsEngine::~DeviceOpsEngine() = default;

HRESULT DeviceOpsEngine::SetReport(IUnknown* sink)
{
    if (!report_) {
        report_ = std::make_unique<ReportProxy>();
    }
    return report_->SetReport(sink);
}

HRESULT DeviceOpsEngine::SetDevice(long family, long id)
{
    // The old parameters die here, so a reference taken earlier from Chip() must not be used
    // afterwards.
    chip_.reset();
    chip_ = MakeChipParameters(family, id);
    return S_OK;
}

HRESULT DeviceOpsEngine::SetParameters(long a, long b, long c)
{
    chip_->SetParameters(static_cast<int>(a & 0xFF), static_cast<int>(b & 0xFF),
                         static_cast<int>(c & 0xFF));
    return S_OK;
}

HRESULT DeviceOpsEngine::Checksum(long count, long* sum)
{
    if (sum) {
        *sum = kNoSum;
    }
    const long banks = static_cast<long>(chip_->banks);
    const long perBank = static_cast<long>(chip_->blocksPerBank);
    long total = 0;
    // A count past the end of the device is cut off by the bank limit, and a count of 0 or less
    // gives the sum 0 with S_OK. With 4 banks of 128 blocks, a count of 300 makes calls for 128,
    // 128 and 44 blocks.
    for (long bank = 0; count > 0 && bank < banks; ++bank, count -= perBank) {
        long n = std::min(count, perBank);
        if (n == 256) {
            n = 0; // the call's count byte: 0 stands for 256
        }
        long bankSum = kNoSum;
        // In this base the call is refused, so any positive count ends here with
        // DEVOPS_E_NOTSUPPORTED.
        const HRESULT hr = BankChecksum(n, bank, &bankSum);
        if (FAILED(hr)) {
            // Any other failure leaves the sum at kNoSum, so that it can't be mistaken for an
            // error byte from the chip.
            if (sum && hr == DEVOPS_E_CHECKSUM) {
                *sum = bankSum; // the chip's error byte
            }
            return hr;
        }
        total += bankSum;
    }
    // The carry is dropped once at the end: bank sums of 0x9000 and 0x8000 add up to 0x11000 and
    // give 0x1000.
    if (sum) {
        *sum = total & 0xFFFF;
    }
    return S_OK;
}

unsigned long DeviceOpsEngine::GetFlashBanks() const
{
    return chip_->banks;
}

unsigned long DeviceOpsEngine::GetFlashBlocksPerBank() const
{
    return chip_->blocksPerBank;
}

unsigned long DeviceOpsEngine::GetFlashSectorSize() const
{
    return chip_->blockSize;
}

HRESULT DeviceOpsEngine::SetProgrammer(ProgrammerPortProxy* port, ProgrammerProxy* programmer)
{
    port_ = port;
    programmer_ = programmer;
    return S_OK;
}

// Link operations: this engine has no link.
HRESULT DeviceOpsEngine::Stop() { return DEVOPS_E_NOTSUPPORTED; }
// These refusals leave data and status arguments untouched, so a caller has to test the HRESULT
// before it looks at either.
HRESULT DeviceOpsEngine::Run() { return DEVOPS_E_NOTSUPPORTED; }
HRESULT DeviceOpsEngine::ReadIO(long, long, Bytes&) { return DEVOPS_E_NOTSUPPORTED; }
HRESULT DeviceOpsEngine::WriteIO(long, long, const Bytes&) { return DEVOPS_E_NOTSUPPORTED; }
HRESULT DeviceOpsEngine::WriteRam(long, long, const Bytes&) { return DEVOPS_E_NOTSUPPORTED; }
HRESULT DeviceOpsEngine::ReadRam(long, long, Bytes&) { return DEVOPS_E_NOTSUPPORTED; }
HRESULT DeviceOpsEngine::Reserved1(long) { return DEVOPS_E_NOTSUPPORTED; }
HRESULT DeviceOpsEngine::Reserved2(long) { return DEVOPS_E_NOTSUPPORTED; }
// Overriding one overload in a derived class hides the other for calls made through that class's
// type; calls through this base still reach both.
HRESULT DeviceOpsEngine::PEFun1(Bytes&, long, long*) { return DEVOPS_E_NOTSUPPORTED; }
HRESULT DeviceOpsEngine::PEFun1(Bytes&, long*) { return DEVOPS_E_NOTSUPPORTED; }
HRESULT DeviceOpsEngine::PEFun0(Bytes&, long, long*) { return DEVOPS_E_NOTSUPPORTED; }
HRESULT DeviceOpsEngine::PEFun0(Bytes&, long*) { return DEVOPS_E_NOTSUPPORTED; }
HRESULT DeviceOpsEngine::WriteGeneral(const Bytes&, long, long, long*) { return DEVOPS_E_NOTSUPPORTED; }
HRESULT DeviceOpsEngine::WriteGeneral(const Bytes&, long, long*) { return DEVOPS_E_NOTSUPPORTED; }
HRESULT DeviceOpsEngine::ReadGeneral(Bytes&, long, long, long*) { return DEVOPS_E_NOTSUPPORTED; }
HRESULT DeviceOpsEngine::ReadGeneral(Bytes&, long, long*) { return DEVOPS_E_NOTSUPPORTED; }
HRESULT DeviceOpsEngine::EraseSupervisory(long, long, long*) { return DEVOPS_E_NOTSUPPORTED; }
HRESULT DeviceOpsEngine::EraseSupervisory(long, long*) { return DEVOPS_E_NOTSUPPORTED; }
HRESULT DeviceOpsEngine::WriteSupervisory(const Bytes&, long, long, long*) { return DEVOPS_E_NOTSUPPORTED; }
HRESULT DeviceOpsEngine::WriteSupervisory(const Bytes&, long, long*) { return DEVOPS_E_NOTSUPPORTED; }
HRESULT DeviceOpsEngine::ReadSupervisory(Bytes&, long, long, long*) { return DEVOPS_E_NOTSUPPORTED; }
HRESULT DeviceOpsEngine::ReadSupervisory(Bytes&, long, long*) { return DEVOPS_E_NOTSUPPORTED; }
HRESULT DeviceOpsEngine::EraseAll(long*) { return DEVOPS_E_NOTSUPPORTED; }
HRESULT DeviceOpsEngine::ProtectBlocks(const Bytes&, long, long*) { return DEVOPS_E_NOTSUPPORTED; }
HRESULT DeviceOpsEngine::ProtectBlocks(const Bytes&, long*) { return DEVOPS_E_NOTSUPPORTED; }
HRESULT DeviceOpsEngine::Calibrate1(long*) { return DEVOPS_E_NOTSUPPORTED; }
HRESULT DeviceOpsEngine::Calibrate0(long*) { return DEVOPS_E_NOTSUPPORTED; }
HRESULT DeviceOpsEngine::BankChecksum(long, long, long*) { return DEVOPS_E_NOTSUPPORTED; }
HRESULT DeviceOpsEngine::TableRead(long*, Bytes&, long, long*) { return DEVOPS_E_NOTSUPPORTED; }
// The block comes first here and the second argument is unused, unlike WriteBlock and ReadBlock,
// where the bank precedes the block.
HRESULT DeviceOpsEngine::EraseBlock(long, long, long*) { return DEVOPS_E_NOTSUPPORTED; }
HRESULT DeviceOpsEngine::EraseBlock(long, long*) { return DEVOPS_E_NOTSUPPORTED; }
HRESULT DeviceOpsEngine::WriteBlock(const Bytes&, long, long, long*) { return DEVOPS_E_NOTSUPPORTED; }
HRESULT DeviceOpsEngine::WriteBlock(const Bytes&, long, long*) { return DEVOPS_E_NOTSUPPORTED; }
HRESULT DeviceOpsEngine::ReadBlock(Bytes&, long, long, long*) { return DEVOPS_E_NOTSUPPORTED; }
HRESULT DeviceOpsEngine::ReadBlock(Bytes&, long, long*) { return DEVOPS_E_NOTSUPPORTED; }
HRESULT DeviceOpsEngine::SWBoot(long) { return DEVOPS_E_NOTSUPPORTED; }
HRESULT DeviceOpsEngine::SetBank(long) { return DEVOPS_E_NOTSUPPORTED; }
HRESULT DeviceOpsEngine::Reserved3(long, long) { return DEVOPS_E_NOTSUPPORTED; }
