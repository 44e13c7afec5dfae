// The 4-byte command record every pod link speaks, and its one encoder and
// decoder. A command sequence is a byte array of whole records. Free of
// Windows headers: the simulated pod decodes the same records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

using ByteVector = std::vector<std::uint8_t>;
using AddressVector = std::vector<std::uint16_t>;

struct IceCommandRecord {
    std::uint8_t space;       // address space; kReadFlag marks a read
    std::uint8_t addressHigh; // addresses are big-endian
    std::uint8_t addressLow;
    std::uint8_t data; // byte to write, or where a read's byte comes back

    static constexpr std::uint8_t kReadFlag = 0x40;
    static constexpr std::size_t kSize = 4;

    static constexpr IceCommandRecord Write(std::uint8_t space, std::uint16_t address,
                                            std::uint8_t data) noexcept
    {
        return {space, static_cast<std::uint8_t>(address >> 8),
                static_cast<std::uint8_t>(address & 0xFF), data};
    }
    // A read record; its data byte is where the byte read comes back.
    static constexpr IceCommandRecord Read(std::uint8_t space, std::uint16_t address) noexcept
    {
        return Write(static_cast<std::uint8_t>(space | kReadFlag), address, 0);
    }
    // The record at `offset` of a sequence that holds a whole record there.
    static constexpr IceCommandRecord At(std::span<const std::uint8_t> sequence,
                                         std::size_t offset) noexcept
    {
        return {sequence[offset], sequence[offset + 1], sequence[offset + 2], sequence[offset + 3]};
    }

    // The address space, without the read flag.
    std::uint8_t Space() const noexcept { return static_cast<std::uint8_t>(space & ~kReadFlag); }
    std::uint16_t Address() const noexcept
    {
        return static_cast<std::uint16_t>(addressHigh << 8 | addressLow);
    }
    bool IsRead() const noexcept { return (space & kReadFlag) != 0; }
    std::array<std::uint8_t, kSize> Bytes() const noexcept
    {
        return {space, addressHigh, addressLow, data};
    }
    void AppendTo(ByteVector& sequence) const
    {
        sequence.insert(sequence.end(), {space, addressHigh, addressLow, data});
    }
};
static_assert(sizeof(IceCommandRecord) == IceCommandRecord::kSize);

// Appends one write record: space, address high byte, address low byte, data.
inline void QueueWriteRecord(ByteVector& sequence, std::uint8_t space, std::uint16_t address,
                             std::uint8_t data)
{
    IceCommandRecord::Write(space, address, data).AppendTo(sequence);
}

// The write records that put `data` at `start`, `start + 1`, ... of one space.
inline ByteVector WriteRangeRecords(std::uint8_t space, std::uint16_t start,
                                    std::span<const std::uint8_t> data)
{
    ByteVector sequence;
    sequence.reserve(data.size() * IceCommandRecord::kSize);
    for (std::size_t i = 0; i < data.size(); ++i) {
        QueueWriteRecord(sequence, space, static_cast<std::uint16_t>(start + i), data[i]);
    }
    return sequence;
}

// A sequence is valid only as a whole number of records.
constexpr bool IsWholeCommandSequence(std::size_t length) noexcept
{
    return length % IceCommandRecord::kSize == 0;
}

// The length of the part of a sequence made of whole records.
constexpr std::size_t WholeRecordLength(std::size_t length) noexcept
{
    return length - length % IceCommandRecord::kSize;
}
