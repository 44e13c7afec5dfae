// Target access, supervisory calls and flash operations on the pod.
#include "IceDeviceOpsEngine.h"

#include <algorithm>
#include <chrono>

#include "IceHighWayProxy.h"

namespace {

namespace space {
constexpr std::uint8_t PodRegisters = 0x00;
constexpr std::uint8_t Target = 0x10;
constexpr std::uint8_t TargetRam = 0x20;
constexpr std::uint8_t CodeMemory = 0x30;
} // namespace space

// Pod registers.
constexpr std::uint16_t kPodStatus = 0x100;    // bit 3: the target runs
constexpr std::uint16_t kPodTargetIo = 0x130;  // bit 0: target reads
constexpr std::uint8_t kTargetRunning = 0x08;

// Target registers.
constexpr std::uint16_t kControl = 0x00FF; // 0x13 halts, 0x12 runs
constexpr std::uint8_t kHalt = 0x13;
constexpr std::uint8_t kRun = 0x12;
constexpr std::uint16_t kIoBankSelect = 0x00F7; // 0x10: the upper IO bank
constexpr std::uint8_t kUpperIoBank = 0x10;
constexpr std::uint16_t kFlashBank = 0x1FA;     // upper IO bank
constexpr std::uint16_t kIdentity = 0xF0;       // 0xF0 gives A, 0xF3 X
constexpr std::uint16_t kCalibrateDone = 0x1E0; // read after a calibration

// Target RAM.
constexpr std::uint16_t kParameterBlock = 0xF8;
constexpr std::uint8_t kBlockBuffer = 0x10;
constexpr std::uint8_t kSupervisoryBuffer = 0x80;
constexpr long kSupervisoryBytes = 64;
constexpr long kTableBytes = 8;

// What a caller may reach: the target's RAM is eight pages of 256 bytes, its
// IO registers two banks of 256; table numbers 0 to 7 hold the chips' tables
// (the silicon id in 0, the calibration bytes in 3 and 7). The calls carry
// addresses in 16 bits and table numbers in 8, so a value beyond these would
// reach another place than the one asked for.
constexpr long kTargetRamBytes = 0x800;
constexpr long kTargetIoRegisters = 0x200;
constexpr long kTables = 8;

constexpr int kMinimumPolls = 1000;
constexpr std::chrono::milliseconds kFirstPollDelay{5};
constexpr std::chrono::milliseconds kPollDelay{1};
constexpr long kLargestTransfer = 32767;

namespace function {
constexpr std::uint8_t SWBoot = 0x00;
constexpr std::uint8_t ReadBlock = 0x01;
constexpr std::uint8_t WriteBlock = 0x02;
constexpr std::uint8_t Protect = 0x04;
constexpr std::uint8_t EraseAll = 0x05;
constexpr std::uint8_t TableRead = 0x06;
constexpr std::uint8_t Checksum = 0x07;
constexpr std::uint8_t Calibrate0 = 0x08;
constexpr std::uint8_t Calibrate1 = 0x09;
constexpr std::uint8_t ReadSupervisoryFamily0 = 0x09;
constexpr std::uint8_t ReadSupervisory = 0x10;
constexpr std::uint8_t WriteSupervisory = 0x11;
constexpr std::uint8_t Extended12 = 0x12;
constexpr std::uint8_t WriteGeneral = 0x14;
constexpr std::uint8_t PEFun0 = 0x15;
constexpr std::uint8_t PEFun1 = 0x16;
} // namespace function

constexpr long kNoSum = static_cast<long>(0xFFFFFFFF);

void Put(long* status, long value) noexcept
{
    if (status) {
        *status = value;
    }
}

// What an operation answers when its call did not finish: a time-out is the
// operation's own failure, with status 0xFF (never the key the chip left in
// RAM 0xF8); any other failure (no link, no keys) is answered as it is.
HRESULT Unfinished(HRESULT call, HRESULT own, long* status) noexcept
{
    if (call == E_FAIL) {
        Put(status, 0xFF);
        return own;
    }
    return call;
}

bool ValidSize(long size) noexcept
{
    return size >= 0 && size <= kLargestTransfer;
}

// `size` bytes from `address` lie within the first `end` addresses.
bool Within(long address, long size, long end) noexcept
{
    return ValidSize(size) && address >= 0 && address <= end - size;
}

} // namespace

IceDeviceOpsEngine::IceDeviceOpsEngine() : clock_(&CallClock::RealTime()) {}

IceDeviceOpsEngine::~IceDeviceOpsEngine()
{
    link_.reset(); // releases the pod link before the base's parts go
}

void IceDeviceOpsEngine::SetClock(CallClock* clock) noexcept
{
    clock_ = clock ? clock : &CallClock::RealTime();
}

bool IceDeviceOpsEngine::Linked() const noexcept
{
    return link_ && link_->Interface();
}

HRESULT IceDeviceOpsEngine::Attach(ProgrammerPortProxy*, ProgrammerProxy*,
                                   IceHighWayProxy* transport)
{
    link_.reset();
    if (transport && transport->Interface()) {
        link_ = std::make_unique<IceHighWayProxy>(transport->Interface());
        link_->Disable_Cache();
    }
    // Once per attach, not per call: a registry read costs more than a
    // block's link work.
    keys_ = ReadSupervisoryKeys();
    return S_OK;
}

// Runs `body`; when the link throws, tries to leave the target halted with
// the lower IO bank selected (ignoring a second failure) and lets the first
// exception go on.
template <typename Body> HRESULT IceDeviceOpsEngine::HaltOnException(Body body)
{
    try {
        return body();
    } catch (...) {
        try {
            link_->Write(space::Target, kControl, kHalt);
        } catch (...) {
        }
        try {
            link_->Write(space::Target, kIoBankSelect, 0x00);
        } catch (...) {
        }
        throw;
    }
}

void IceDeviceOpsEngine::QueueWrite(Bytes& sequence, std::uint8_t space, std::uint16_t address,
                                    std::uint8_t data)
{
    sequence.insert(sequence.end(), {space, static_cast<unsigned char>(address >> 8),
                                     static_cast<unsigned char>(address & 0xFF), data});
}

HRESULT IceDeviceOpsEngine::RunSupervisoryCall(const SupervisoryRegisterBlock& registers,
                                               SupervisoryParameterBlock parameters,
                                               unsigned long budgetMs)
{
    if (!Linked()) {
        return DEVOPS_E_NOTRANSPORT;
    }
    if (!keys_) {
        keys_ = ReadSupervisoryKeys();
    }
    if (!keys_) {
        return DEVOPS_E_NOKEYS;
    }
    parameters[0] = keys_->key1;
    parameters[1] = registers[0] == function::Protect ? keys_->protectKey2 : keys_->key2;

    return HaltOnException([&] {
        Bytes sequence;
        sequence.reserve(30 * 4);
        QueueWrite(sequence, space::Target, kControl, kHalt);
        for (std::uint16_t i = 0; i < parameters.size(); ++i) {
            QueueWrite(sequence, space::TargetRam, static_cast<std::uint16_t>(kParameterBlock + i),
                       parameters[i]);
        }
        constexpr std::uint16_t kRegisterAddresses[] = {0xF0, 0xF4, 0xF5, 0xF6, 0xF7};
        for (std::size_t i = 0; i < registers.size(); ++i) {
            QueueWrite(sequence, space::Target, kRegisterAddresses[i], registers[i]);
        }
        QueueWrite(sequence, space::Target, 0x00F8, 0x00);
        QueueWrite(sequence, space::Target, 0x00F9, 0x30);
        QueueWrite(sequence, space::Target, 0x00FA, 0x40);
        for (std::uint16_t i = 0; i < 5; ++i) {
            QueueWrite(sequence, space::CodeMemory, i, 0x30);
        }
        QueueWrite(sequence, space::Target, kControl, kRun);

        link_->WriteCmdSequence(sequence);
        // Each wait runs to a deadline taken when the transfer before it has
        // ended, so that no wait is shorter than the protocol asks.
        const CallClock::Duration sent = clock_->Now();
        const CallClock::Duration budget = std::chrono::milliseconds(budgetMs);
        clock_->WaitUntil(sent + kFirstPollDelay);
        // A read the link does not answer gives 0xFF: never "finished". On a
        // fast link 1000 reads pass before a long erase ends, so the budget
        // must have passed as well, before the last read began: a target
        // that takes exactly its budget then still answers that read.
        bool finished = false;
        for (int reads = 1;; ++reads) {
            const CallClock::Duration asked = clock_->Now();
            unsigned char status = 0xFF;
            link_->Read(space::PodRegisters, kPodStatus, status);
            if (!(status & kTargetRunning)) {
                finished = true;
                break;
            }
            if (reads >= kMinimumPolls && asked - sent >= budget) {
                break;
            }
            clock_->Wait(kPollDelay);
        }
        link_->Write(space::Target, kControl, kHalt);
        return finished ? S_OK : E_FAIL;
    });
}

HRESULT IceDeviceOpsEngine::Call(std::uint8_t function, std::uint8_t fa, std::uint8_t fb,
                                 std::uint8_t fc, std::uint8_t fe, std::uint8_t ff,
                                 unsigned long budgetMs)
{
    const std::uint8_t f6 = function == function::Protect ? 0xC0 : 0x60;
    return RunSupervisoryCall({function, 3, 0, f6, 0}, {0, 0, fa, fb, fc, 0, fe, ff}, budgetMs);
}

HRESULT IceDeviceOpsEngine::ErrorByteResult(HRESULT failure, long* status)
{
    SupervisoryParameterBlock result{};
    const HRESULT hr = ReadBack(result);
    if (FAILED(hr)) {
        return hr;
    }
    if (result[0] != 0) {
        Put(status, result[0]);
        return failure;
    }
    return S_OK;
}

HRESULT IceDeviceOpsEngine::ReadBack(SupervisoryParameterBlock& result)
{
    Bytes bytes(result.size(), 0xFF);
    const HRESULT hr = ReadRam(kParameterBlock, static_cast<long>(result.size()), bytes);
    if (SUCCEEDED(hr)) {
        bytes.resize(result.size(), 0xFF);
        std::copy(bytes.begin(), bytes.end(), result.begin());
    }
    return hr;
}

std::uint8_t IceDeviceOpsEngine::EraseTimingByte() const
{
    return static_cast<std::uint8_t>(Chip().EraseTiming());
}

std::uint8_t IceDeviceOpsEngine::WriteTimingByte() const
{
    return static_cast<std::uint8_t>(Chip().WriteTiming());
}

std::uint8_t IceDeviceOpsEngine::ClockCodeByte() const
{
    return static_cast<std::uint8_t>(Chip().ClockCode());
}

bool IceDeviceOpsEngine::InChip(long bank, long block) const noexcept
{
    const auto& chip = Chip();
    const long banks = std::max(1L, static_cast<long>(chip.banks));
    const long perBank = chip.banks ? static_cast<long>(chip.blocksPerBank)
                                    : static_cast<long>(chip.blocks);
    return bank >= 0 && bank < banks && block >= 0 && block < perBank;
}

bool IceDeviceOpsEngine::Split(long block, long& bank, long& within) const noexcept
{
    const auto& chip = Chip();
    if (block < 0 || block >= static_cast<long>(chip.blocks)) {
        return false;
    }
    if (chip.banks == 0) {
        bank = 0;
        within = block;
    } else {
        bank = block / static_cast<long>(chip.blocksPerBank);
        within = block % static_cast<long>(chip.blocksPerBank);
    }
    return InChip(bank, within);
}

// --- Target access ----------------------------------------------------------

HRESULT IceDeviceOpsEngine::Stop()
{
    if (!Linked()) {
        return DEVOPS_E_NOTRANSPORT;
    }
    return link_->Write(space::Target, kControl, kHalt);
}

HRESULT IceDeviceOpsEngine::Run()
{
    if (!Linked()) {
        return DEVOPS_E_NOTRANSPORT;
    }
    return link_->Write(space::Target, kControl, kRun);
}

// Target IO is reached with the pod's target-IO bit set and the bank of
// `address` selected.
void IceDeviceOpsEngine::SelectIoBank(long address)
{
    unsigned char targetIo = 0;
    link_->Read(space::PodRegisters, kPodTargetIo, targetIo);
    link_->Write(space::PodRegisters, kPodTargetIo, static_cast<unsigned char>(targetIo | 1));
    link_->Write(space::Target, kIoBankSelect, address >= 0x100 ? kUpperIoBank : 0x00);
}

HRESULT IceDeviceOpsEngine::ReadIO(long address, long size, Bytes& data)
{
    if (!Linked()) {
        return DEVOPS_E_NOTRANSPORT;
    }
    if (!Within(address, size, kTargetIoRegisters)) {
        return E_INVALIDARG;
    }
    return HaltOnException([&] {
        SelectIoBank(address);
        data.assign(static_cast<std::size_t>(size), 0);
        const HRESULT hr =
            link_->ReadRangesize(space::Target, static_cast<std::uint16_t>(address), data);
        link_->Write(space::Target, kIoBankSelect, 0x00);
        return hr;
    });
}

HRESULT IceDeviceOpsEngine::WriteIO(long address, long size, const Bytes& data)
{
    if (!Linked()) {
        return DEVOPS_E_NOTRANSPORT;
    }
    if (!Within(address, size, kTargetIoRegisters)) {
        return E_INVALIDARG;
    }
    return HaltOnException([&] {
        SelectIoBank(address);
        Bytes sized = data;
        sized.resize(static_cast<std::size_t>(size), 0);
        // Only the low byte reaches the register; the bank select says which bank.
        const HRESULT hr =
            link_->WriteRange(space::Target, static_cast<std::uint16_t>(address & 0xFF), sized);
        link_->Write(space::Target, kIoBankSelect, 0x00);
        return hr;
    });
}

HRESULT IceDeviceOpsEngine::ReadRam(long address, long size, Bytes& data)
{
    if (!Linked()) {
        return DEVOPS_E_NOTRANSPORT;
    }
    if (!Within(address, size, kTargetRamBytes)) {
        return E_INVALIDARG;
    }
    unsigned char targetIo = 0;
    link_->Read(space::PodRegisters, kPodTargetIo, targetIo);
    link_->Write(space::PodRegisters, kPodTargetIo, static_cast<unsigned char>(targetIo | 1));
    data.assign(static_cast<std::size_t>(size), 0);
    return link_->ReadRangesize(space::TargetRam, static_cast<std::uint16_t>(address), data);
}

HRESULT IceDeviceOpsEngine::WriteRam(long address, long size, const Bytes& data)
{
    if (!Linked()) {
        return DEVOPS_E_NOTRANSPORT;
    }
    if (!Within(address, size, kTargetRamBytes)) {
        return E_INVALIDARG;
    }
    Bytes sized = data;
    sized.resize(static_cast<std::size_t>(size), 0);
    return link_->WriteRange(space::TargetRam, static_cast<std::uint16_t>(address), sized);
}

HRESULT IceDeviceOpsEngine::SetBank(long bank)
{
    if (!Linked()) {
        return DEVOPS_E_NOTRANSPORT;
    }
    if (Chip().banks == 0) {
        return S_OK;
    }
    if (!InChip(bank, 0)) {
        return E_INVALIDARG;
    }
    return WriteIO(kFlashBank, 1, Bytes{static_cast<unsigned char>(bank)});
}

// --- Flash operations -------------------------------------------------------

HRESULT IceDeviceOpsEngine::ReadBlock(Bytes& data, long block, long* status)
{
    long bank = 0;
    long within = 0;
    if (!Split(block, bank, within)) {
        return E_INVALIDARG;
    }
    return ReadBlock(data, bank, within, status);
}

HRESULT IceDeviceOpsEngine::ReadBlock(Bytes& data, long bank, long block, long* status)
{
    if (!InChip(bank, block)) {
        return E_INVALIDARG;
    }
    SetBank(bank);
    HRESULT hr = Call(function::ReadBlock, static_cast<std::uint8_t>(block), kBlockBuffer,
                      Chip().ReadTiming, 0, 0, CallBudget::ReadBlock);
    if (FAILED(hr)) {
        return hr;
    }
    SupervisoryParameterBlock result{};
    hr = ReadBack(result);
    if (FAILED(hr)) {
        return hr;
    }
    // Family 0 reports a good read as RAM 0xFE = 1; its error byte says nothing.
    Put(status, Chip().ExtendedSupervisor ? result[0] : (result[6] == 0 ? 1 : 0));
    return ReadRam(kBlockBuffer, static_cast<long>(data.size()), data);
}

HRESULT IceDeviceOpsEngine::WriteBlock(const Bytes& data, long block, long* status)
{
    long bank = 0;
    long within = 0;
    if (!Split(block, bank, within)) {
        return E_INVALIDARG;
    }
    return WriteBlock(data, bank, within, status);
}

HRESULT IceDeviceOpsEngine::WriteBlock(const Bytes& data, long bank, long block, long* status)
{
    // The chip programs exactly one block from RAM 0x10: fewer bytes would
    // program stale RAM, more would overrun the parameter block.
    if (data.size() != Chip().blockSize || !InChip(bank, block)) {
        return E_INVALIDARG;
    }
    SetBank(bank);
    HRESULT hr = WriteRam(kBlockBuffer, static_cast<long>(data.size()), data);
    if (FAILED(hr)) {
        return hr;
    }
    hr = Call(function::WriteBlock, static_cast<std::uint8_t>(block), kBlockBuffer,
              WriteTimingByte(), ClockCodeByte(), 0, CallBudget::WriteBlock);
    if (FAILED(hr)) {
        return hr;
    }
    return ErrorByteResult(DEVOPS_E_WRITEBLOCK, status);
}

HRESULT IceDeviceOpsEngine::EraseBlock(long, long, long*)
{
    return DEVOPS_E_NOTSUPPORTED;
}

HRESULT IceDeviceOpsEngine::EraseBlock(long, long*)
{
    return DEVOPS_E_NOTSUPPORTED;
}

HRESULT IceDeviceOpsEngine::EraseAll(long* status)
{
    Put(status, 0);
    HRESULT hr = Call(function::EraseAll, 0, kBlockBuffer, EraseTimingByte(), ClockCodeByte(), 0,
                      CallBudget::EraseAll);
    if (FAILED(hr)) {
        return Unfinished(hr, DEVOPS_E_ERASEALL, status);
    }
    return ErrorByteResult(DEVOPS_E_ERASEALL, status);
}

HRESULT IceDeviceOpsEngine::ProtectBlocks(const Bytes& bytes, long bank, long* status)
{
    if (!InChip(bank, 0)) {
        return E_INVALIDARG;
    }
    // The call carries no length: the chip always takes a whole bank's bytes.
    Bytes bankBytes = bytes;
    bankBytes.resize(Chip().blocksPerBank / 4, 0xFF);
    SetBank(bank);
    HRESULT hr = WriteRam(kSupervisoryBuffer, static_cast<long>(bankBytes.size()), bankBytes);
    if (FAILED(hr)) {
        return hr;
    }
    hr = Call(function::Protect, 0, kSupervisoryBuffer, WriteTimingByte(), ClockCodeByte(), 0,
              CallBudget::Protect);
    if (FAILED(hr)) {
        return Unfinished(hr, DEVOPS_E_PROTECT, status);
    }
    return ErrorByteResult(DEVOPS_E_PROTECT, status);
}

HRESULT IceDeviceOpsEngine::ProtectBlocks(const Bytes& bytes, long* status)
{
    const auto& chip = Chip();
    if (chip.banks == 0 || bytes.empty()) {
        return DEVOPS_E_PROTECT;
    }
    const long perBank = static_cast<long>(chip.blocksPerBank);
    long left = 4 * static_cast<long>(bytes.size());
    HRESULT hr = DEVOPS_E_PROTECT;
    std::size_t taken = 0;
    for (long bank = 0; left > 0 && bank < static_cast<long>(chip.banks); ++bank) {
        const auto count = static_cast<std::size_t>(std::min(left, perBank) / 4);
        const Bytes bankBytes(bytes.begin() + static_cast<std::ptrdiff_t>(taken),
                              bytes.begin() + static_cast<std::ptrdiff_t>(taken + count));
        taken += count;
        long bankStatus = 0;
        hr = ProtectBlocks(bankBytes, bank, &bankStatus);
        if (FAILED(hr)) {
            Put(status, bank << 8 | (bankStatus & 0xFF));
            return hr;
        }
        left -= perBank;
    }
    return hr;
}

HRESULT IceDeviceOpsEngine::BankChecksum(long count, long bank, long* sum)
{
    Put(sum, kNoSum);
    if (!InChip(bank, 0)) {
        return E_INVALIDARG;
    }
    SetBank(bank);
    HRESULT hr = Call(function::Checksum, static_cast<std::uint8_t>(count & 0xFF), kBlockBuffer,
                      Chip().ChecksumTiming, 0, 0, CallBudget::BankChecksum);
    // After a time-out RAM 0xF8/0xF9 still hold the keys, not a checksum.
    if (FAILED(hr)) {
        return hr;
    }
    SupervisoryParameterBlock result{};
    hr = ReadBack(result);
    if (FAILED(hr)) {
        return hr;
    }
    Put(sum, result[1] * 256 + result[0]);
    return S_OK;
}

HRESULT IceDeviceOpsEngine::TableRead(long* xa, Bytes& table, long tableNumber, long*)
{
    if (tableNumber < 0 || tableNumber >= kTables) {
        return E_INVALIDARG;
    }
    const HRESULT hr = Call(function::TableRead, static_cast<std::uint8_t>(tableNumber & 0xFF),
                            kBlockBuffer, Chip().ReadTiming, 0, 0, CallBudget::TableRead);
    if (FAILED(hr)) {
        table.assign(kTableBytes, 0xFF);
        Put(xa, 0xFF);
        return hr;
    }
    Bytes identity(6, 0);
    ReadIO(kIdentity, 6, identity);
    if (identity.size() >= 4) {
        Put(xa, identity[3] * 256 + identity[0]);
    }
    ReadRam(kParameterBlock, kTableBytes, table);
    return S_OK;
}

HRESULT IceDeviceOpsEngine::Calibrate0(long)
{
    HRESULT hr = Call(function::Calibrate0, 0, kBlockBuffer, Chip().CalibrateTiming, 0, 0,
                      CallBudget::Calibrate0);
    if (FAILED(hr)) {
        return Unfinished(hr, DEVOPS_E_CALIBRATE0, nullptr);
    }
    hr = ErrorByteResult(DEVOPS_E_CALIBRATE0, nullptr);
    if (FAILED(hr)) {
        return hr;
    }
    Bytes table;
    long xa = 0;
    hr = TableRead(&xa, table, CalibrateTableNumber, nullptr);
    if (FAILED(hr)) {
        return hr; // a failed read gives 0xFF bytes: keep the timings as they were
    }
    table.resize(kTableBytes, 0xFF);
    SetParameters(table[3], table[4], table[5]);
    Bytes done(1, 0);
    ReadIO(kCalibrateDone, 1, done);
    return S_OK;
}

HRESULT IceDeviceOpsEngine::Calibrate1(long* status)
{
    HRESULT hr = Call(function::Calibrate1, 0, kBlockBuffer, EraseTimingByte(), ClockCodeByte(),
                      0, CallBudget::Calibrate1);
    if (FAILED(hr)) {
        return Unfinished(hr, DEVOPS_E_CALIBRATE1, status);
    }
    return ErrorByteResult(DEVOPS_E_CALIBRATE1, status);
}

HRESULT IceDeviceOpsEngine::ReadSupervisory(Bytes& data, long block, long* status)
{
    Put(status, 0);
    const auto& chip = Chip();
    const std::uint8_t call =
        chip.ExtendedSupervisor ? function::ReadSupervisory : function::ReadSupervisoryFamily0;
    const auto offset = static_cast<std::uint8_t>((chip.SupervisoryStride * block) & 0xFF);
    HRESULT hr = Call(call, static_cast<std::uint8_t>(block & 0xFF), kSupervisoryBuffer,
                      EraseTimingByte(), 0xC0, offset, CallBudget::ReadSupervisory);
    if (FAILED(hr)) {
        return Unfinished(hr, DEVOPS_E_READSUPERVISORY, status);
    }
    hr = ErrorByteResult(DEVOPS_E_READSUPERVISORY, status);
    if (FAILED(hr)) {
        return hr;
    }
    return ReadRam(kSupervisoryBuffer, kSupervisoryBytes, data);
}

HRESULT IceDeviceOpsEngine::SWBoot(long)
{
    HRESULT hr = Call(function::SWBoot, 0, kBlockBuffer, 0, 0, 0, CallBudget::SWBoot);
    if (FAILED(hr)) {
        return hr;
    }
    SupervisoryParameterBlock result{};
    hr = ReadBack(result);
    if (FAILED(hr)) {
        return hr;
    }
    return result[0] != 0 ? DEVOPS_E_SWBOOT : S_OK;
}

// --- Extended calls ---------------------------------------------------------

HRESULT IceDeviceOpsEngine::ExtendedCall(std::uint8_t function, long bank, std::uint8_t fa,
                                         std::uint8_t fc, std::uint8_t fe, HRESULT code,
                                         long* status, bool errorToStatus)
{
    if (!InChip(bank, 0)) {
        return E_INVALIDARG;
    }
    SetBank(bank);
    Put(status, 0);
    HRESULT hr = Call(function, fa, kBlockBuffer, fc, fe, 0, CallBudget::Extended);
    if (FAILED(hr)) {
        return Unfinished(hr, code, status);
    }
    SupervisoryParameterBlock result{};
    hr = ReadBack(result);
    if (FAILED(hr)) {
        return hr;
    }
    if (result[0] != 0) {
        if (errorToStatus) {
            Put(status, result[0]);
        }
        return code;
    }
    return S_OK;
}

HRESULT IceDeviceOpsEngine::ReadSupervisory(Bytes&, long bank, long, long* status)
{
    return ExtendedCall(function::ReadSupervisory, bank, 0, EraseTimingByte(), ClockCodeByte(),
                        DEVOPS_E_READSUPERVISORY, status, true);
}

HRESULT IceDeviceOpsEngine::WriteSupervisory(const Bytes&, long bank, long, long* status)
{
    return ExtendedCall(function::WriteSupervisory, bank, 0, EraseTimingByte(), ClockCodeByte(),
                        DEVOPS_E_WRITESUPERVISORY, status, false);
}

HRESULT IceDeviceOpsEngine::ExtendedCall12(long bank)
{
    return ExtendedCall(function::Extended12, bank, 0, EraseTimingByte(), ClockCodeByte(),
                        DEVOPS_E_EXTENDED12, nullptr, false);
}

HRESULT IceDeviceOpsEngine::WriteGeneral(const Bytes&, long bank, long block, long* status)
{
    return ExtendedCall(function::WriteGeneral, bank, static_cast<std::uint8_t>(block & 0xFF),
                        EraseTimingByte(), ClockCodeByte(), DEVOPS_E_WRITEGENERAL, status, false);
}

HRESULT IceDeviceOpsEngine::PEFun0(Bytes&, long bank, long* status)
{
    return ExtendedCall(function::PEFun0, bank, 0, EraseTimingByte(), ClockCodeByte(),
                        DEVOPS_E_PEFUN0, status, false);
}

HRESULT IceDeviceOpsEngine::PEFun1(Bytes&, long bank, long* status)
{
    return ExtendedCall(function::PEFun1, bank, 0, 0, 0, DEVOPS_E_PEFUN1, status, false);
}

HRESULT IceDeviceOpsEngine::Reserved4(long, long, long)
{
    return DEVOPS_E_NOTSUPPORTED;
}
