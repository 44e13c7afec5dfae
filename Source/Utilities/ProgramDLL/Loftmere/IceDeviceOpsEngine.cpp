// Target access and flash operations on the pod.
#include "IceDeviceOpsEngine.h"

#include <algorithm>

#include <winsupport/ErrorPropagation.h>

#include "IceCommandRecord.h"
#include "IceHighWayProxy.h"
#include "PodAddressMap.h"

namespace {

namespace function = SupervisoryFunction;

// Target RAM.
constexpr std::uint16_t kParameterBlock = SupervisoryParameterAddress;
// A 64-byte block from here ends at 0x4F, clear of the supervisory buffer and of the parameter
// block at 0xF8.
constexpr std::uint8_t kBlockBuffer = 0x10;
// The 64 supervisory bytes end at 0xBF, so they too stay below the parameter block.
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

constexpr long kLargestTransfer = 32767;

// A checksum has 16 bits, so this value cannot be taken for one.
constexpr long kNoSum = static_cast<long>(0xFFFFFFFF);

// Output pointers are optional throughout the engine: a null one simply drops the value.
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

// Whether RAM 0xF9-0xFF read back as the call wrote them.
bool LeftAsSent(const std::vector<unsigned char>& readBack, const SupervisoryParameterBlock& sent)
{
    // Byte 0 is left out of the comparison because the chip puts its error byte there. The sizes
    // are compared first, since std::equal would run past the end of a shorter read-back.
    return readBack.size() == sent.size() &&
           std::equal(sent.begin() + 1, sent.end(), readBack.begin() + 1);
}

bool ValidSize(long size) noexcept
{
    return size >= 0 && size <= kLargestTransfer;
}

// `size` bytes from `address` lie within the first `end` addresses.
bool Within(long address, long size, long end) noexcept
{
    // The size is checked first, so end - size cannot overflow; a size above `end` makes it
    // negative and no address passes. With an end of 0x200, address 0x1FF passes with size 1 and
    // fails with size 2.
    return ValidSize(size) && address >= 0 && address <= end - size;
}

} // namespace

// clock_ is never null: it starts at real time here and SetClock replaces null by the same clock,
// so RunSupervisoryCall dereferences it without a check.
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
    // A proxy can exist without an interface, so both are asked for. Methods that use link_
    // directly check this first; the private helpers rely on their callers having done so.
    return link_ && link_->Interface();
}

HRESULT IceDeviceOpsEngine::Attach(ProgrammerPortProxy*, ProgrammerProxy*,
                                   IceHighWayProxy* transport)
{
    // The old link goes first, so attaching a null transport, or one without an interface, leaves
    // the engine unlinked and later calls answer DEVOPS_E_NOTRANSPORT.
    link_.reset();
    if (transport && transport->Interface()) {
        link_ = std::make_unique<IceHighWayProxy>(transport->Interface());
        link_->Disable_Cache();
    }
    // Once per attach, not per call: a registry read costs more than a
    // block's link work.
    keys_ = ReadSupervisoryKeys();
    // Attaching succeeds even without a link or keys; the operations report what is missing when
    // they are called.
    return S_OK;
}

void IceDeviceOpsEngine::QueueWrite(Bytes& sequence, std::uint8_t space, std::uint16_t address,
                                    std::uint8_t data)
{
    QueueWriteRecord(sequence, space, address, data);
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
    // registers[0] is the function code, as Call lays it out. A protect call takes a second key of
    // its own, which is why Sent, built with key2, does not describe one. The parameters came by
    // value, so the caller's block never receives the keys.
    parameters[1] = registers[0] == function::Protect ? keys_->protectKey2 : keys_->key2;
    return RunSupervisoryCallOn(*link_, *clock_, registers, parameters, budgetMs);
}

HRESULT IceDeviceOpsEngine::Call(std::uint8_t function, std::uint8_t fa, std::uint8_t fb,
                                 std::uint8_t fc, std::uint8_t fe, std::uint8_t ff,
                                 unsigned long budgetMs)
{
    const std::uint8_t f6 = function == function::Protect ? 0xC0 : 0x60;
    // Entry i of the parameter block lands at RAM 0xF8 + i, so fa to fc go to 0xFA-0xFC and fe and
    // ff to 0xFE and 0xFF, with 0xFD left at 0. The two leading zeros hold the places that
    // RunSupervisoryCall fills with the keys.
    return RunSupervisoryCall({function, 3, 0, f6, 0}, {0, 0, fa, fb, fc, 0, fe, ff}, budgetMs);
}

SupervisoryParameterBlock IceDeviceOpsEngine::Sent(std::uint8_t fa, std::uint8_t fb,
                                                   std::uint8_t fc, std::uint8_t fe,
                                                   std::uint8_t ff) const
{
    // The order must stay that of the block built in Call, because LeftAsSent compares the two
    // byte by byte.
    return {keys_->key1, keys_->key2, fa, fb, fc, 0, fe, ff};
}

long IceDeviceOpsEngine::RefusalStatus(std::uint8_t f8) const noexcept
{
    return keys_ && f8 == keys_->key1 ? 0xFF : f8;
}

void IceDeviceOpsEngine::NoTable(long* xa, Bytes& table)
{
    table.assign(kTableBytes, 0xFF);
    Put(xa, 0xFF);
}

HRESULT IceDeviceOpsEngine::ErrorByteResult(HRESULT failure, long* status)
{
    SupervisoryParameterBlock result{};
    RETURN_IF_FAILED(ReadBack(result));
    // Only a non-zero error byte writes the status; on success it keeps what the caller put there.
    // A read-back that fails answers the link's own code instead of `failure`, as the chip's
    // verdict is then unknown.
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
        // Forces the length to that of the block before the copy: a longer answer would overrun
        // it, and bytes missing from a shorter one become 0xFF, so a missing error byte counts as
        // a failure.
        bytes.resize(result.size(), 0xFF);
        std::copy(bytes.begin(), bytes.end(), result.begin());
    }
    return hr;
}

std::uint8_t IceDeviceOpsEngine::EraseTimingByte() const
{
    // Asked of the chip entry for each call and not kept here. The parameter block has one byte
    // for it, so only the low eight bits go out; the next two methods work alike.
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
    // A chip with no banks counts as a single bank 0 that holds all of its blocks, so bank 0 is
    // valid on every chip.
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
        // With 256 blocks per bank, block 300 becomes bank 1, block 44.
        bank = block / static_cast<long>(chip.blocksPerBank);
        within = block % static_cast<long>(chip.blocksPerBank);
    }
    // Checked again because the chip's block count and its banks times blocks per bank are
    // separate figures: a block below the first may still lie past the last bank.
    return InChip(bank, within);
}

// --- Target access ----------------------------------------------------------

HRESULT IceDeviceOpsEngine::Stop()
{
    if (!Linked()) {
        return DEVOPS_E_NOTRANSPORT;
    }
    return link_->Write(PodSpace::Target, TargetRegister::Control, TargetValue::Halt);
}

HRESULT IceDeviceOpsEngine::Run()
{
    if (!Linked()) {
        return DEVOPS_E_NOTRANSPORT;
    }
    return link_->Write(PodSpace::Target, TargetRegister::Control, TargetValue::Run);
}

// The target's registers and RAM are read with the pod's target-read bit set.
void IceDeviceOpsEngine::SetTargetRead()
{
    unsigned char control = 0;
    link_->Read(PodSpace::Registers, PodRegister::TargetControl, control);
    // The bit is added to the value just read, so that the register's other bits keep their
    // settings.
    link_->Write(PodSpace::Registers, PodRegister::TargetControl,
                 static_cast<unsigned char>(control | TargetControlBit::TargetRead));
}

// Target IO is reached with the target-read bit set and the bank of `address`
// selected.
void IceDeviceOpsEngine::SelectIoBank(long address)
{
    SetTargetRead();
    // The bank follows from the start address alone: 0x0FF selects the lower one, 0x100 the upper
    // one.
    link_->Write(PodSpace::Target, TargetRegister::IoBankSelect,
                 address >= 0x100 ? TargetValue::UpperIoBank : TargetValue::LowerIoBank);
}

HRESULT IceDeviceOpsEngine::ReadIO(long address, long size, Bytes& data)
{
    if (!Linked()) {
        return DEVOPS_E_NOTRANSPORT;
    }
    if (!Within(address, size, kTargetIoRegisters)) {
        return E_INVALIDARG;
    }
    // Armed before the IO bank is changed and released once it is restored: the guard is there for
    // an exception from the link in between, not for a failed HRESULT.
    auto halt = HaltTargetOnExit(*link_);
    SelectIoBank(address);
    data.assign(static_cast<std::size_t>(size), 0);
    const HRESULT hr =
        link_->ReadRangesize(PodSpace::Target, static_cast<std::uint16_t>(address), data);
    // The lower bank is selected again whatever the transfer answered, which is why its result is
    // kept in hr and returned only at the end.
    link_->Write(PodSpace::Target, TargetRegister::IoBankSelect, TargetValue::LowerIoBank);
    halt.Release();
    return hr;
}

HRESULT IceDeviceOpsEngine::WriteIO(long address, long size, const Bytes& data)
{
    if (!Linked()) {
        return DEVOPS_E_NOTRANSPORT;
    }
    if (!Within(address, size, kTargetIoRegisters)) {
        return E_INVALIDARG;
    }
    auto halt = HaltTargetOnExit(*link_);
    SelectIoBank(address);
    // The caller's vector stays as it is; the copy is cut or padded with zeros to `size`. Two
    // bytes with a size of 4 go out as those two and two zeros.
    Bytes sized = data;
    sized.resize(static_cast<std::size_t>(size), 0);
    // Only the low byte reaches the register; the bank select says which bank.
    const HRESULT hr = link_->WriteRange(PodSpace::Target,
                                         WithinIoBank(static_cast<std::uint16_t>(address)), sized);
    link_->Write(PodSpace::Target, TargetRegister::IoBankSelect, TargetValue::LowerIoBank);
    halt.Release();
    return hr;
}

HRESULT IceDeviceOpsEngine::ReadRam(long address, long size, Bytes& data)
{
    if (!Linked()) {
        return DEVOPS_E_NOTRANSPORT;
    }
    if (!Within(address, size, kTargetRamBytes)) {
        return E_INVALIDARG;
    }
    SetTargetRead();
    // The vector's length tells the link how many bytes to read. What it held before is gone even
    // when the read fails.
    data.assign(static_cast<std::size_t>(size), 0);
    return link_->ReadRangesize(PodSpace::TargetRam, static_cast<std::uint16_t>(address), data);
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
    // As in WriteIO, `size` decides how much is sent: surplus bytes are dropped and missing ones
    // go out as zeros.
    sized.resize(static_cast<std::size_t>(size), 0);
    return link_->WriteRange(PodSpace::TargetRam, static_cast<std::uint16_t>(address), sized);
}

HRESULT IceDeviceOpsEngine::SetBank(long bank)
{
    if (!Linked()) {
        return DEVOPS_E_NOTRANSPORT;
    }
    // This comes before the range check, so a chip without banks accepts any number and nothing is
    // sent.
    if (Chip().banks == 0) {
        return S_OK;
    }
    if (!InChip(bank, 0)) {
        return E_INVALIDARG;
    }
    // The bank number is an ordinary IO register write, so it passes through WriteIO's range
    // check, halt guard and IO bank selection.
    return WriteIO(TargetRegister::FlashBank, 1, Bytes{static_cast<unsigned char>(bank)});
}

// --- Flash operations -------------------------------------------------------

HRESULT IceDeviceOpsEngine::ReadBlock(Bytes& data, long block, long* status)
{
    long bank = 0;
    long within = 0;
    // Turns the absolute block into a bank and a block within it, the form that the other overload
    // and the chip's calls use.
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
    // The call carries only the block's number within its bank, in one byte, so the bank has to be
    // selected beforehand.
    SetBank(bank);
    RETURN_IF_FAILED(Call(function::ReadBlock, static_cast<std::uint8_t>(block), kBlockBuffer,
                          Chip().ReadTiming, 0, 0, CallBudget::ReadBlock));
    SupervisoryParameterBlock result{};
    RETURN_IF_FAILED(ReadBack(result));
    // Family 0 reports a good read as RAM 0xFE = 1; its error byte says nothing.
    Put(status, Chip().ExtendedSupervisor ? result[0] : (result[6] == 0 ? 1 : 0));
    // The vector's size on entry sets how many bytes are fetched. A non-zero status neither stops
    // the fetch nor changes the result code, so a caller has to look at both, as SumBlocksRead
    // does.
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
    // The data has to be in RAM before the call, which programs the block from there; if this
    // write fails, nothing is programmed.
    RETURN_IF_FAILED(WriteRam(kBlockBuffer, static_cast<long>(data.size()), data));
    RETURN_IF_FAILED(Call(function::WriteBlock, static_cast<std::uint8_t>(block), kBlockBuffer,
                          WriteTimingByte(), ClockCodeByte(), 0, CallBudget::WriteBlock));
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
    // ErrorByteResult leaves the status alone on success, so it is cleared here for a good erase
    // to report 0.
    Put(status, 0);
    HRESULT hr = Call(function::EraseAll, 0, kBlockBuffer, EraseTimingByte(), ClockCodeByte(), 0,
                      CallBudget::EraseAll);
    if (FAILED(hr)) {
        // A time-out answers DEVOPS_E_ERASEALL with status 0xFF, while a missing link answers
        // DEVOPS_E_NOTRANSPORT and the status stays 0.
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
    // One byte covers four blocks, so a bank of 256 blocks takes 64 bytes.
    bankBytes.resize(Chip().blocksPerBank / 4, 0xFF);
    SetBank(bank);
    RETURN_IF_FAILED(WriteRam(kSupervisoryBuffer, static_cast<long>(bankBytes.size()), bankBytes));
    const HRESULT hr = Call(function::Protect, 0, kSupervisoryBuffer, WriteTimingByte(),
                            ClockCodeByte(), 0, CallBudget::Protect);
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
    // Counts blocks, not bytes. On two banks of 256 blocks, 100 bytes give 400: bank 0 takes 64
    // bytes and leaves 144, bank 1 takes the other 36, and the loop ends at -112. The per-bank
    // overload pads those 36 to 64. Bytes beyond the last bank are not used.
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
            // Bank 1 failing with error byte 3 gives 0x103. Banks before it stay protected, as
            // nothing is undone.
            Put(status, bank << 8 | (bankStatus & 0xFF));
            return hr;
        }
        left -= perBank;
    }
    return hr;
}

// The count travels in one byte, so 256 goes out as 0, which SumBlocksRead likewise takes as 256
// blocks. The bank must already be selected.
HRESULT IceDeviceOpsEngine::ChecksumCall(long count, std::uint16_t& value)
{
    // After a time-out RAM 0xF8/0xF9 still hold the keys, not a checksum.
    RETURN_IF_FAILED(Call(function::Checksum, static_cast<std::uint8_t>(count & 0xFF), kBlockBuffer,
                          Chip().ChecksumTiming, 0, 0, CallBudget::BankChecksum));
    SupervisoryParameterBlock result{};
    RETURN_IF_FAILED(ReadBack(result));
    // The low byte comes first: 0x34 in 0xF8 and 0x12 in 0xF9 make 0x1234.
    value = static_cast<std::uint16_t>(result[1] * 256 + result[0]);
    return S_OK;
}

HRESULT IceDeviceOpsEngine::BankChecksum(long count, long bank, long* sum)
{
    // Set first, so that each early return below that gives no other value leaves "no sum" behind.
    Put(sum, kNoSum);
    if (!InChip(bank, 0)) {
        return E_INVALIDARG;
    }
    SetBank(bank);
    std::uint16_t value = 0;
    RETURN_IF_FAILED(ChecksumCall(count, value));
    // A call the chip refuses leaves Key2 in 0xF9 and its error byte (never
    // 0) in 0xF8, which a sum can equal. A call over another count tells most
    // sums apart: the chip refuses it alike, while a sum changes with the
    // blocks it covers, unless those sum to 0 modulo 65536 (zero padding).
    // Then the blocks themselves, read and summed, decide: an answer that is
    // not their sum is a refusal, one that is their sum is the chip's sum.
    if (keys_ && value >> 8 == keys_->key2 && (value & 0xFF) != 0) {
        std::uint16_t other = 0;
        // The second count must differ from the first, hence 2 when one block was asked for and 1
        // otherwise. If the answers differ, the first one was a sum and is returned as it is.
        RETURN_IF_FAILED(ChecksumCall(count == 1 ? 2 : 1, other));
        if (other == value) {
            BlockSum read;
            RETURN_IF_FAILED(SumBlocksRead(count, bank, read));
            const auto errorByte = static_cast<std::uint8_t>(value & 0xFF);
            if (read.unreadStatus != 0 && read.unreadStatus != errorByte) {
                // A block that does not read (protected against reading)
                // leaves the answer unconfirmed: no pass on it.
                Put(sum, DEVOPS_CHECKSUM_UNCONFIRMED | value);
                return DEVOPS_E_CHECKSUM;
            }
            // Either the block read was refused with the very error byte of the checksum answer,
            // or all blocks were read and add up to something else. Both mean that the chip
            // refused. If the sums agree, control falls through and the value stands.
            if (read.unreadStatus != 0 || read.sum != value) {
                Put(sum, RefusalStatus(errorByte));
                return DEVOPS_E_CHECKSUM;
            }
        }
    }
    Put(sum, value);
    return S_OK;
}

HRESULT IceDeviceOpsEngine::SumBlocksRead(long count, long bank, BlockSum& result)
{
    // The sum stops at the end of the bank: a count of 0 means 256, but on a bank of 128 blocks
    // only 128 are read.
    const long blocks = std::min(count == 0 ? 256 : count, static_cast<long>(Chip().blocksPerBank));
    Bytes data(Chip().blockSize);
    std::uint32_t total = 0;
    for (long block = 0; block < blocks; ++block) {
        long status = 0;
        RETURN_IF_FAILED(ReadBlock(data, bank, block, &status));
        if (status != 0) {
            result.unreadStatus = static_cast<std::uint8_t>(status & 0xFF);
            return S_OK; // the chip refused it alike, or it is protected
        }
        for (const unsigned char byte : data) {
            total += byte;
        }
    }
    // Cut to 16 bits like the chip's own answer, so that the two can be compared directly.
    result.sum = static_cast<std::uint16_t>(total & 0xFFFF);
    return S_OK;
}

HRESULT IceDeviceOpsEngine::TableRead(long* xa, Bytes& table, long tableNumber, long* status)
{
    if (tableNumber < 0 || tableNumber >= kTables) {
        return E_INVALIDARG;
    }
    const auto number = static_cast<std::uint8_t>(tableNumber & 0xFF);
    const std::uint8_t timing = Chip().ReadTiming;
    // A refusal is recognised below by finding these same arguments still in RAM, so a change here
    // has to be made in the call of Sent as well.
    const HRESULT hr =
        Call(function::TableRead, number, kBlockBuffer, timing, 0, 0, CallBudget::TableRead);
    if (FAILED(hr)) {
        NoTable(xa, table);
        return hr;
    }
    Bytes identity(6, 0);
    ReadIO(TargetRegister::Function, 6, identity);
    ReadRam(kParameterBlock, kTableBytes, table);
    // A table fills 0xF8-0xFF; a refused call leaves 0xF9-0xFF as they went
    // in. Nothing of a refused read is kept.
    if (keys_ && LeftAsSent(table, Sent(number, kBlockBuffer, timing, 0, 0))) {
        // The error byte has to be taken before NoTable overwrites table[0] with 0xFF.
        Put(status, RefusalStatus(table[0]));
        NoTable(xa, table);
        return DEVOPS_E_TABLEREAD;
    }
    if (identity.size() >= 4) {
        // Register bytes 0x12 at offset 3 and 0x34 at offset 0 give an XA of 0x1234. The status is
        // not written on this path.
        Put(xa, identity[3] * 256 + identity[0]);
    }
    return S_OK;
}

HRESULT IceDeviceOpsEngine::Calibrate0(long* status)
{
    HRESULT hr = Call(function::Calibrate0, 0, kBlockBuffer, Chip().CalibrateTiming, 0, 0,
                      CallBudget::Calibrate0);
    if (FAILED(hr)) {
        return Unfinished(hr, DEVOPS_E_CALIBRATE0, status);
    }
    RETURN_IF_FAILED(ErrorByteResult(DEVOPS_E_CALIBRATE0, status));
    Bytes table;
    long xa = 0;
    // The calibration leaves its results in a table, so a second call fetches them before they can
    // be used.
    hr = TableRead(&xa, table, CalibrateTableNumber, status);
    if (FAILED(hr)) {
        // A failed or refused read gives 0xFF bytes: keep the timings as they were.
        if (hr == E_FAIL) {
            // TableRead writes the status only for a refusal, so the time-out is marked here; a
            // refusal's error byte is kept.
            Put(status, 0xFF);
        }
        return hr;
    }
    // Makes sure that bytes 3 to 5 exist before they are indexed.
    table.resize(kTableBytes, 0xFF);
    SetParameters(table[3], table[4], table[5]);
    Bytes done(1, 0);
    ReadIO(TargetRegister::Options, 1, done);
    return S_OK;
}

HRESULT IceDeviceOpsEngine::Calibrate1(long* status)
{
    HRESULT hr = Call(function::Calibrate1, 0, kBlockBuffer, EraseTimingByte(), ClockCodeByte(),
                      0, CallBudget::Calibrate1);
    if (FAILED(hr)) {
        return Unfinished(hr, DEVOPS_E_CALIBRATE1, status);
    }
    // No table is read afterwards, so unlike Calibrate0 this leaves the parameters set earlier
    // alone.
    return ErrorByteResult(DEVOPS_E_CALIBRATE1, status);
}

HRESULT IceDeviceOpsEngine::ReadSupervisory(Bytes& data, long block, long* status)
{
    Put(status, 0);
    const auto& chip = Chip();
    const std::uint8_t call =
        chip.ExtendedSupervisor ? function::ReadSupervisory : function::ReadSupervisoryFamily0;
    // Only the low byte of the product fits the call: with a stride of 64, block 5 gives 320,
    // which goes out as 0x40.
    const auto offset = static_cast<std::uint8_t>((chip.SupervisoryStride * block) & 0xFF);
    HRESULT hr = Call(call, static_cast<std::uint8_t>(block & 0xFF), kSupervisoryBuffer,
                      EraseTimingByte(), 0xC0, offset, CallBudget::ReadSupervisory);
    if (FAILED(hr)) {
        return Unfinished(hr, DEVOPS_E_READSUPERVISORY, status);
    }
    RETURN_IF_FAILED(ErrorByteResult(DEVOPS_E_READSUPERVISORY, status));
    // The amount is fixed at 64 bytes, whatever size the caller's vector had.
    return ReadRam(kSupervisoryBuffer, kSupervisoryBytes, data);
}

HRESULT IceDeviceOpsEngine::SWBoot(long)
{
    RETURN_IF_FAILED(Call(function::SWBoot, 0, kBlockBuffer, 0, 0, 0, CallBudget::SWBoot));
    SupervisoryParameterBlock result{};
    RETURN_IF_FAILED(ReadBack(result));
    // There is no status to hand the error byte to, so any non-zero value becomes the one failure
    // code.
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
    // Cleared only after the bank check, so a bank outside the chip leaves the caller's status as
    // it was.
    Put(status, 0);
    HRESULT hr = Call(function, fa, kBlockBuffer, fc, fe, 0, CallBudget::Extended);
    if (FAILED(hr)) {
        return Unfinished(hr, code, status);
    }
    SupervisoryParameterBlock result{};
    RETURN_IF_FAILED(ReadBack(result));
    if (result[0] != 0) {
        // Only ReadSupervisory asks for the chip's error byte. For the others the status stays 0
        // when the chip reports an error, and only `code` tells of it; a time-out still sets 0xFF
        // for all.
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
    // The caller gets no status, so null is passed and Put drops whatever would be written.
    return ExtendedCall(function::Extended12, bank, 0, EraseTimingByte(), ClockCodeByte(),
                        DEVOPS_E_EXTENDED12, nullptr, false);
}

HRESULT IceDeviceOpsEngine::WriteGeneral(const Bytes&, long bank, long block, long* status)
{
    // Of the extended calls here, this one alone passes a block number on, cut to its low byte;
    // the others send 0 in its place.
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
    // Both timing bytes go out as 0 here, where the other extended calls send the chip's erase
    // timing and clock code.
    return ExtendedCall(function::PEFun1, bank, 0, 0, 0, DEVOPS_E_PEFUN1, status, false);
}

HRESULT IceDeviceOpsEngine::Reserved4(long, long, long)
{
    return DEVOPS_E_NOTSUPPORTED;
}
