// The in-memory chip behind FakeChipDeviceops.
#include "FakeChipDeviceops.h"

#include <algorithm>

namespace {

// Uppercase, with no prefix and no padding: 0x0A becomes "A". Expected log lines have to be
// written the same way.
std::string Hex(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

} // namespace

// The proxy base gets a null object, as the chip lives in this class. Flash starts erased at 0xFF.
// Protection holds two bits per block, so 256 blocks need 64 bytes, and 0xFF leaves them all
// readable.
FakeChipDeviceops::FakeChipDeviceops(FakeChip chip)
    : DeviceopsProxy(static_cast<IUnknown*>(nullptr)),
      flash(static_cast<size_t>(chip.banks * chip.blocksPerBank * BlockSize), 0xFF),
      protection(static_cast<size_t>(chip.banks * chip.blocksPerBank / 4), 0xFF), chip_(chip),
      parameters_(std::make_unique<ChipParameters16K>())
{
}

HRESULT FakeChipDeviceops::SetDevice(unsigned char family, unsigned char id)
{
    log.push_back("SetDevice " + Hex(family) + " " + Hex(id));
    // Replaces only the assumed geometry. The real size stays in chip_, so a wrong id makes the
    // two disagree, which Place then detects.
    parameters_ = MakeChipParameters(family, id);
    return S_OK;
}

HRESULT FakeChipDeviceops::SetParameters(unsigned char a, unsigned char b, unsigned char c)
{
    log.push_back("SetParameters " + std::to_string(a) + " " + std::to_string(b) + " " +
                  std::to_string(c));
    return S_OK;
}

HRESULT FakeChipDeviceops::SetBank(long bank)
{
    // Stored without a check. Only ReadSupervisory uses it, since block calls carry the bank in
    // the block number.
    bank_ = bank;
    log.push_back("SetBank " + std::to_string(bank));
    return S_OK;
}

// A failing table still fills both outputs, with 0xFF. Otherwise xa combines family and revision:
// 1 and 2 give 0x0102.
HRESULT FakeChipDeviceops::TableRead(long* xa, Bytes& table, long tableNumber, long*)
{
    log.push_back("TableRead " + std::to_string(tableNumber));
    if (failingTables.count(tableNumber)) {
        table.assign(8, 0xFF);
        *xa = 0xFF;
        return E_FAIL;
    }
    table.assign(8, 0);
    if (tableNumber == 0) {
        table[0] = chip_.t0;
        table[1] = chip_.id;
    } else {
        // Table 7 has its own timing bytes and every other nonzero table shares timing3; they go
        // to positions 3 to 5.
        const std::uint8_t* abc = tableNumber == 7 ? chip_.timing7 : chip_.timing3;
        std::copy(abc, abc + 3, table.begin() + 3);
    }
    *xa = chip_.family << 8 | chip_.revision;
    return S_OK;
}

// Splits the number by the assumed geometry and checks it against the real one. With 256 blocks
// per bank assumed and two banks of 128 present, block 300 is bank 1, block 44, stored at block
// 172; block 200 lies outside and is recorded.
std::optional<size_t> FakeChipDeviceops::Place(long block, const char* what)
{
    const long perBank = static_cast<long>(parameters_->blocksPerBank);
    const long bank = block / perBank;
    const long within = block % perBank;
    if (block < 0 || bank >= static_cast<long>(chip_.banks) ||
        within >= static_cast<long>(chip_.blocksPerBank)) {
        outsideChip.push_back(std::string(what) + " " + std::to_string(block));
        return std::nullopt;
    }
    return (static_cast<size_t>(bank) * chip_.blocksPerBank + static_cast<size_t>(within)) *
           BlockSize;
}

unsigned char FakeChipDeviceops::ReadByte(size_t offset) const
{
    // Flips the lowest bit on reading only, so 0xFF comes back as 0xFE while the stored byte stays
    // intact.
    const unsigned char byte = flash[offset];
    return badReadAddress && *badReadAddress == offset ? byte ^ 0x01 : byte;
}

HRESULT FakeChipDeviceops::WriteBlock(const Bytes& bytes, long blockId, long*)
{
    log.push_back("WriteBlock " + std::to_string(blockId));
    // Tested before Place, so a planned failure neither changes flash nor counts as outside the
    // chip.
    if (failingWriteBlock && *failingWriteBlock == blockId) {
        return static_cast<HRESULT>(0x80030012);
    }
    const auto offset = Place(blockId, "WriteBlock");
    if (!offset || bytes.size() != BlockSize) {
        return E_INVALIDARG;
    }
    // Overwrites the old bytes whether or not they were erased first.
    std::copy(bytes.begin(), bytes.end(), flash.begin() + static_cast<std::ptrdiff_t>(*offset));
    return S_OK;
}

HRESULT FakeChipDeviceops::ReadBlock(unsigned char* buffer, long length, long blockId,
                                     long* result)
{
    log.push_back("ReadBlock " + std::to_string(blockId));
    if (failingReadBlock && *failingReadBlock == blockId) {
        return E_FAIL;
    }
    const auto offset = Place(blockId, "ReadBlock");
    if (!offset) {
        return E_INVALIDARG;
    }
    const size_t block = *offset / BlockSize;
    // Block 5 uses bits 2 and 3 of byte 1: 0xF7 there gives code 1, so the result is 1 and the
    // data reads as zeros. Codes 2 and 3 give the real bytes.
    const unsigned code = (protection[block / 4] >> (2 * (block % 4))) & 3;
    // A status set for this block takes precedence over its protection code.
    const auto faulty = readStatus.find(blockId);
    *result = faulty != readStatus.end() ? faulty->second : code <= 1 ? 1 : 0;
    // Copies one block at most and leaves the rest of a longer buffer untouched.
    for (long i = 0; i < std::min(length, BlockSize); ++i) {
        buffer[i] = *result != 0 ? 0x00 : ReadByte(*offset + static_cast<size_t>(i));
    }
    return S_OK;
}

HRESULT FakeChipDeviceops::ReadSupervisory(Bytes& block, long, long*)
{
    log.push_back("ReadSupervisory bank " + std::to_string(bank_));
    if (failProtectionRead) {
        block.clear();
        return static_cast<HRESULT>(0x8003000A);
    }
    // With 128 blocks per bank, 32 bytes are protection and the other 32 stay zero. A bank the
    // chip lacks gives 64 zeros and still S_OK.
    const size_t perBank = chip_.blocksPerBank / 4;
    block.assign(64, 0x00);
    if (bank_ >= 0 && static_cast<std::uint32_t>(bank_) < chip_.banks) {
        std::copy_n(protection.begin() + static_cast<std::ptrdiff_t>(perBank * bank_), perBank,
                    block.begin());
    }
    return S_OK;
}

HRESULT FakeChipDeviceops::Checksum(long blockCount, long* result)
{
    log.push_back("Checksum " + std::to_string(blockCount));
    unsigned sum = 0;
    // A negative count sums nothing and a large one stops at the end of flash. The sum goes
    // through ReadByte, so a bad address alters it too; 64 erased bytes give 0x3FC0.
    const size_t end = std::min(flash.size(), static_cast<size_t>(std::max(0L, blockCount)) *
                                                  static_cast<size_t>(BlockSize));
    for (size_t i = 0; i < end; ++i) {
        sum += ReadByte(i);
    }
    *result = static_cast<long>(sum & 0xFFFF);
    return S_OK;
}

HRESULT FakeChipDeviceops::EraseAll(long* result)
{
    log.push_back("EraseAll");
    std::fill(flash.begin(), flash.end(), 0xFF);
    // Erasing lifts the protection as well, so every block can be read again.
    std::fill(protection.begin(), protection.end(), 0xFF);
    *result = 0;
    return S_OK;
}

HRESULT FakeChipDeviceops::ProtectBlocks(const Bytes& bytes, long* result)
{
    log.push_back("ProtectBlocks " + std::to_string(bytes.size()));
    // The set value is handed out together with the failing code, and the protection stays as it
    // was.
    if (failingProtect) {
        *result = *failingProtect;
        return static_cast<HRESULT>(0x8003000C);
    }
    // A short array changes only the leading bytes, and a long one is cut to the chip's size.
    std::copy_n(bytes.begin(), std::min(bytes.size(), protection.size()), protection.begin());
    return S_OK;
}

HRESULT FakeChipDeviceops::Calibrate0(long*)
{
    log.push_back("Calibrate0");
    return S_OK;
}

// This getter and the two below answer from the assumed parameters, not from chip_, so a caller
// sees the geometry of the id given to SetDevice.
long FakeChipDeviceops::GetFlashBanks()
{
    return static_cast<long>(parameters_->banks);
}

long FakeChipDeviceops::GetFlashBlocksPerBank()
{
    return static_cast<long>(parameters_->blocksPerBank);
}

long FakeChipDeviceops::GetFlashSectorSize()
{
    return static_cast<long>(parameters_->blockSize);
}
