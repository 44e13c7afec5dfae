// The emulator engine link's wire format: the names of the shared objects and
// the EmuMessage record in the shared area. Free of Windows headers, since the
// engine program in sim/ speaks the same format.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

// The file and its mapping, the mutex over the area and the two auto-reset
// events: the transport sets the request event, the engine the reply event.
// The events tell request from reply: after the request event the area holds
// a request, after the reply event its reply (the link has one request
// outstanding at a time). Nothing in the record itself marks a reply, and an
// engine may leave a write's request in the area as its reply. The engine
// writes its reply before it sets the reply event and touches the area at no
// other time; the link refuses one that does otherwise.
inline constexpr char kEmuAreaName[] = "PE_SHMem";
inline constexpr char kEmuMutexName[] = "PE_SHMemMutex";
inline constexpr char kEmuRequestEventName[] = "PE_ExecEmu";
inline constexpr char kEmuReplyEventName[] = "PE_ExecZelm";
inline constexpr std::size_t kEmuAreaSize = 4096;

using EmuArea = std::span<std::uint8_t, kEmuAreaSize>;
using ConstEmuArea = std::span<const std::uint8_t, kEmuAreaSize>;

// Request types. A reply carries the type of its request; the link refuses
// one of another type.
namespace EmuRequest {
constexpr std::uint8_t WriteCmdSequence = 1; // command records
constexpr std::uint8_t ReadRange = 2;        // space|0x40, address, count (16-bit)
constexpr std::uint8_t WriteRange = 3;       // space, address, the data
constexpr std::uint8_t Write = 4;            // space, address, data
constexpr std::uint8_t Read = 5;             // space|0x40, address
constexpr std::uint8_t ReadIndirect = 6;     // space, then each address
constexpr std::uint8_t TestInterruptFlag = 7;
constexpr std::uint8_t Close = 8;           // posted; no reply
constexpr std::uint8_t PollIceMessages = 9; // the reply is a line on standard output
} // namespace EmuRequest

struct EmuMessage {
    static constexpr std::size_t kHeaderSize = 8; // type, reserved, 2 unused, length
    static constexpr std::size_t kLengthOffset = 4;
    static constexpr std::size_t kMaxPayload = 4000;
    static constexpr std::uint8_t kCleared = 0xFF;
    // The reserved byte of every request (our engine's replies carry it too).
    static constexpr std::uint8_t kReserved = 0;

    // What one request can carry once its header bytes are counted.
    static constexpr std::size_t kMaxWriteRangeData = kMaxPayload - 3;
    static constexpr std::size_t kMaxReadRangeCount = kMaxPayload;
    static constexpr std::size_t kMaxIndirectAddresses = (kMaxPayload - 1) / 2;

    std::uint8_t type = kCleared;
    std::uint8_t reserved = kCleared;
    std::int32_t length = 0; // 0..kMaxPayload in every record held here
    std::array<std::uint8_t, kMaxPayload> payload{};

    void Clear() noexcept
    {
        type = kCleared;
        reserved = kCleared;
        length = 0;
    }
    std::span<const std::uint8_t> Payload() const noexcept
    {
        return {payload.data(), static_cast<std::size_t>(length)};
    }
    // The same type, reserved byte, length and payload.
    bool SameAs(const EmuMessage& other) const noexcept
    {
        return type == other.type && reserved == other.reserved && length == other.length &&
               std::memcmp(payload.data(), other.payload.data(), Payload().size()) == 0;
    }
    // Sets the payload; false, changing nothing, when it does not fit.
    bool SetPayload(std::span<const std::uint8_t> bytes) noexcept
    {
        if (bytes.size() > kMaxPayload) {
            return false;
        }
        std::memcpy(payload.data(), bytes.data(), bytes.size());
        length = static_cast<std::int32_t>(bytes.size());
        return true;
    }
};

// The length field alone, little-endian.
inline void PutEmuLength(EmuArea area, std::int32_t length) noexcept
{
    const auto value = static_cast<std::uint32_t>(length);
    for (std::size_t i = 0; i < 4; ++i) {
        area[EmuMessage::kLengthOffset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Copies a message into the area: type, reserved byte, length and the first
// length bytes of the payload (the two unused bytes are left as they are).
inline void PutEmuMessage(EmuArea area, const EmuMessage& message) noexcept
{
    area[0] = message.type;
    area[1] = message.reserved;
    PutEmuLength(area, message.length);
    std::memcpy(area.data() + EmuMessage::kHeaderSize, message.payload.data(),
                message.Payload().size());
}

// Copies a message out of the area. A length below 0 or above kMaxPayload is
// refused (false) and no payload byte is copied; `lengthSent` (when given)
// gets the length field as the area holds it. The header is read once: the
// other side may change the area meanwhile.
inline bool TakeEmuMessage(ConstEmuArea area, EmuMessage& message,
                           std::int32_t* lengthSent = nullptr) noexcept
{
    std::array<std::uint8_t, EmuMessage::kHeaderSize> header{};
    std::memcpy(header.data(), area.data(), header.size());
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(header[EmuMessage::kLengthOffset + i]) << (8 * i);
    }
    const auto length = static_cast<std::int32_t>(value);
    if (lengthSent) {
        *lengthSent = length;
    }
    message.type = header[0];
    message.reserved = header[1];
    if (length < 0 || static_cast<std::size_t>(length) > EmuMessage::kMaxPayload) {
        message.length = 0;
        return false;
    }
    message.length = length;
    std::memcpy(message.payload.data(), area.data() + EmuMessage::kHeaderSize,
                static_cast<std::size_t>(length));
    return true;
}

static_assert(EmuMessage::kHeaderSize + EmuMessage::kMaxPayload <= kEmuAreaSize);
