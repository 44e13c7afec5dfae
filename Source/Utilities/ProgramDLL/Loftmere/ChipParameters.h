// What the device-operations engine knows about the chip it works on: the
// flash geometry, the constants of the supervisory calls and the programming
// timings computed from the chip's three calibration bytes. A base with the
// default geometry, and one variant per chip family and id.
#pragma once

#include <cstdint>
#include <memory>

class ChipParameters {
public:
    ChipParameters() = default;
    ChipParameters(const ChipParameters&) = delete;
    ChipParameters& operator=(const ChipParameters&) = delete;
    virtual ~ChipParameters() = default;

    // The chip's calibration bytes, stored as doubles.
    virtual void SetParameters(int a, int b, int c);
    virtual std::int32_t EraseTiming() const;
    virtual std::int32_t WriteTiming() const;
    std::int32_t ClockCode() const;

    // Timing bytes of the calibrate, read and checksum calls.
    std::uint8_t CalibrateTiming = 6;
    std::uint8_t ReadTiming = 3;
    std::uint8_t ChecksumTiming = 6;
    std::uint32_t flashSize = 16384;
    std::uint32_t blockSize = 64;
    std::uint32_t blocks = 256;
    std::uint32_t banks = 1;
    std::uint32_t blocksPerBank = 256;
    // Times the block number gives the offset of a supervisory read.
    std::int32_t SupervisoryStride = 64;
    // Zero until the first SetParameters, so that timings computed before it
    // are defined (they come out as 0) rather than taken from stray memory.
    double a = 0;
    double b = 0;
    double c = 0;
    double clock = 12'000'000;
    // True: supervisory reads use call 0x10 and a block read reports the
    // error byte; false: call 0x09, and the read status comes from RAM 0xFE.
    bool ExtendedSupervisor = true;

protected:
    // Sets flash size, blocks, banks and blocks per bank from size and banks.
    void SetGeometry(std::uint32_t size, std::uint32_t bankCount);
    // x + 0.5 truncated toward zero.
    static std::int32_t Round(double x);
};

class ChipParameters16K final : public ChipParameters {};

// Family 0, sized by its silicon id: 1 gives 4 KB, 2 gives 8 KB, any other 16 KB.
class ChipParametersFamily0 final : public ChipParameters {
public:
    explicit ChipParametersFamily0(std::uint8_t id);
    // Any calibration byte of 0 puts all three to 16, 46 and 64.
    void SetParameters(int a, int b, int c) override;
    // Without the factor 3 of the other families.
    std::int32_t EraseTiming() const override;
};

class ChipParameters2K final : public ChipParameters {
public:
    ChipParameters2K();
};

class ChipParameters32K final : public ChipParameters {
public:
    ChipParameters32K();
};

class ChipParameters4KStride32 final : public ChipParameters {
public:
    ChipParameters4KStride32();
};

class ChipParameters16KTwoBanks final : public ChipParameters {
public:
    ChipParameters16KTwoBanks();
};

class ChipParameters4K final : public ChipParameters {
public:
    ChipParameters4K();
};

class ChipParameters8K final : public ChipParameters {
public:
    ChipParameters8K();
};

// The variant for a chip family byte and silicon-id byte (low bytes only).
std::unique_ptr<ChipParameters> MakeChipParameters(long family, long id);
