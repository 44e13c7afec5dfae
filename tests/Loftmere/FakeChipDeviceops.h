// A device-operations proxy over an in-memory chip, for tests of the
// programming algorithm: it answers the silicon id and timing tables, keeps
// flash and protection per bank, and places blocks by the geometry that the
// last SetDevice chose, as the pod engine does; a block that lands outside
// the real chip is refused and logged. Faults are set per test.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ChipParameters.h"
#include "DeviceopsProxy.h"

struct FakeChip {
    std::uint8_t family = 0x12;
    std::uint8_t revision = 0x01;
    std::uint8_t t0 = 0x54;
    std::uint8_t id = 0x10;
    std::uint32_t banks = 1;
    std::uint32_t blocksPerBank = 32;
    std::uint8_t timing3[3] = {1, 2, 3};
    std::uint8_t timing7[3] = {7, 8, 9};
};

class FakeChipDeviceops : public DeviceopsProxy {
public:
    explicit FakeChipDeviceops(FakeChip chip);

    static constexpr long BlockSize = 64;

    // The chip's state and what happened to it.
    std::vector<unsigned char> flash;      // all banks
    // All banks, one byte per four blocks, 2 bits each (lowest block lowest):
    // codes 0 and 1 protect a block against reading, whose ReadBlock then
    // answers status 1 and data 0x00.
    std::vector<unsigned char> protection;
    std::vector<std::string> log;          // "SetDevice 12 10", "WriteBlock 5", ...
    std::vector<std::string> outsideChip;  // blocks placed where the chip has none

    // Faults.
    std::set<long> failingTables;           // TableRead answers E_FAIL
    std::optional<long> failingWriteBlock;  // WriteBlock answers 0x80030012
    std::optional<long> failingReadBlock;   // ReadBlock answers E_FAIL
    std::map<long, long> readStatus;        // ReadBlock status of a block, data 0x00
    bool failProtectionRead = false;        // ReadSupervisory answers 0x8003000A
    std::optional<long> failingProtect;     // ProtectBlocks answers 0x8003000C, this result
    std::optional<std::uint32_t> badReadAddress; // reads back with bit 0 flipped

    HRESULT SetDevice(unsigned char family, unsigned char id) override;
    HRESULT SetParameters(unsigned char a, unsigned char b, unsigned char c) override;
    HRESULT SetBank(long bank) override;
    HRESULT TableRead(long* xa, Bytes& table, long tableNumber, long* result) override;
    HRESULT WriteBlock(const Bytes& bytes, long blockId, long* result) override;
    HRESULT ReadBlock(unsigned char* buffer, long length, long blockId, long* result) override;
    HRESULT ReadSupervisory(Bytes& block, long blockId, long* result) override;
    HRESULT Checksum(long blockCount, long* result) override;
    HRESULT EraseAll(long* result) override;
    HRESULT ProtectBlocks(const Bytes& bytes, long* result) override;
    HRESULT Calibrate0(long* result) override;
    long GetFlashBanks() override;
    long GetFlashBlocksPerBank() override;
    long GetFlashSectorSize() override;

private:
    // The chip offset of an absolute block as the engine would place it, or
    // nothing (and a log entry) when it falls outside the real chip.
    std::optional<size_t> Place(long block, const char* what);
    unsigned char ReadByte(size_t offset) const;

    FakeChip chip_;
    std::unique_ptr<ChipParameters> parameters_; // what the engine believes
    long bank_ = 0;
};
