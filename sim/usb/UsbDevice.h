// A simulated USB device as the bus sees it: control requests on endpoint 0
// (standard ones included), bulk and interrupt transfers, isochronous
// packets. Each answer is ACK with a byte count, STALL, NAK (nothing yet) or
// an error, after an optional virtual delay. Free of Windows headers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace zelmsim::usb {

// Virtual time in units of 100 ns.
using Ticks = std::int64_t;
inline constexpr Ticks kTicksPerMillisecond = 10'000;
inline constexpr Ticks kTicksPerSecond = 10'000'000;

struct SetupPacket {
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;

    bool In() const noexcept { return (requestType & 0x80) != 0; }
    std::array<std::uint8_t, 8> Bytes() const noexcept
    {
        return {requestType,
                request,
                static_cast<std::uint8_t>(value),
                static_cast<std::uint8_t>(value >> 8),
                static_cast<std::uint8_t>(index),
                static_cast<std::uint8_t>(index >> 8),
                static_cast<std::uint8_t>(length),
                static_cast<std::uint8_t>(length >> 8)};
    }
};

// Standard requests and descriptor types the bus and devices speak.
namespace request {
constexpr std::uint8_t GetStatus = 0;
constexpr std::uint8_t ClearFeature = 1;
constexpr std::uint8_t SetFeature = 3;
constexpr std::uint8_t GetDescriptor = 6;
constexpr std::uint8_t GetConfiguration = 8;
constexpr std::uint8_t SetConfiguration = 9;
constexpr std::uint8_t GetInterface = 10;
constexpr std::uint8_t SetInterface = 11;
} // namespace request

namespace descriptor {
constexpr std::uint8_t Device = 1;
constexpr std::uint8_t Configuration = 2;
constexpr std::uint8_t String = 3;
constexpr std::uint8_t Interface = 4;
constexpr std::uint8_t Endpoint = 5;
} // namespace descriptor

enum class Handshake { Ack, Stall, Nak, Error };

struct Answer {
    Handshake handshake = Handshake::Ack;
    // Bytes moved: written into the buffer (IN) or taken from it (OUT).
    std::uint32_t length = 0;
    // Virtual time before the answer reaches the bus.
    Ticks delay = 0;
};

struct IsoPacketAnswer {
    // USBD status of the packet (0 = success) and its byte count.
    std::int32_t status = 0;
    std::uint32_t length = 0;
};

class UsbDevice {
public:
    // How a device tells the bus that a NAKed endpoint may have news.
    class Events {
    public:
        virtual void Changed() = 0;

    protected:
        ~Events() = default;
    };

    virtual ~UsbDevice() = default;

    virtual Answer Control(const SetupPacket& setup, std::span<std::uint8_t> data) = 0;
    virtual Answer Transfer(std::uint8_t endpoint, std::span<std::uint8_t> data) = 0;
    virtual std::vector<IsoPacketAnswer> Isochronous(std::uint8_t endpoint,
                                                     std::span<std::uint8_t> data,
                                                     std::uint32_t packetSize,
                                                     std::uint32_t packets) = 0;
    // The endpoint's halt was cleared by a reset-pipe request.
    virtual void ResetEndpoint(std::uint8_t endpoint) { (void)endpoint; }

    void Attach(Events* events) noexcept { events_ = events; }

protected:
    void NotifyChanged()
    {
        if (events_) {
            events_->Changed();
        }
    }

private:
    Events* events_ = nullptr;
};

} // namespace zelmsim::usb
