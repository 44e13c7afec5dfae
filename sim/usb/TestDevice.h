// A USB device configured from tables in a test: its descriptors given
// byte for byte (so hostile ones are only data), a behaviour per endpoint
// and a reply per control request. Free of Windows headers.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "usb/UsbDevice.h"

namespace zelmsim::usb {

using Bytes = std::vector<std::uint8_t>;

struct EndpointBehaviour {
    enum class Kind {
        Loopback,   // OUT feeds the IN endpoint of the same number
        Sink,       // OUT takes everything
        Source,     // IN gives sourceBytes bytes, then one zero-length packet, then NAK
        Stall,      // every transfer stalls
        NakForever, // nothing ever comes
        Isochronous // packets answer with isoPackets, in turn
    };
    Kind kind = Kind::Sink;
    std::uint32_t sourceBytes = 0;
    Ticks delay = 0;
    // After this many bytes moved, every transfer fails (device not responding).
    std::optional<std::uint32_t> failAfterBytes = {};
    std::vector<IsoPacketAnswer> isoPackets = {};
};

struct ControlReply {
    enum class Kind { Data, Stall, NakForever };
    Kind kind = Kind::Data;
    // IN: the bytes the device sends (a short reply is just fewer bytes).
    Bytes data;
    Ticks delay = 0;
};

class TestDevice : public UsbDevice {
public:
    // Descriptors as the device sends them. A reply to GET_DESCRIPTOR gives
    // min(asked, stored) bytes unless cut shorter by a reply limit.
    Bytes deviceDescriptor;
    std::map<std::uint8_t, Bytes> configurations;
    std::map<std::uint8_t, std::size_t> configurationReplyLimit;
    // Strings by index; index 0 is the language list. Other indexes by language.
    Bytes languages;
    std::map<std::pair<std::uint8_t, std::uint16_t>, Bytes> strings;
    std::map<std::uint8_t, EndpointBehaviour> endpoints;

    // A reply for every request matching (requestType, request), ahead of the
    // standard answers; value or index narrow it when given.
    struct ControlRule {
        std::uint8_t requestType = 0;
        std::uint8_t request = 0;
        std::optional<std::uint16_t> value;
        std::optional<std::uint16_t> index;
        ControlReply reply;
    };
    std::vector<ControlRule> controlRules;

    Answer Control(const SetupPacket& setup, std::span<std::uint8_t> data) override;
    Answer Transfer(std::uint8_t endpoint, std::span<std::uint8_t> data) override;
    std::vector<IsoPacketAnswer> Isochronous(std::uint8_t endpoint, std::span<std::uint8_t> data,
                                             std::uint32_t packetSize,
                                             std::uint32_t packets) override;
    void ResetEndpoint(std::uint8_t endpoint) override;

    // Bytes for a Loopback or Source IN endpoint, from the test.
    void Feed(std::uint8_t endpoint, const Bytes& bytes);
    // What OUT transfers and control requests brought.
    Bytes Received(std::uint8_t endpoint) const;
    std::vector<SetupPacket> ControlRequests() const;
    std::uint8_t Configuration() const;
    std::uint8_t AlternateSetting(std::uint8_t interfaceNumber) const;
    int EndpointResets(std::uint8_t endpoint) const;

private:
    struct EndpointState {
        std::deque<std::uint8_t> fifo;
        Bytes received;
        std::uint32_t moved = 0;
        std::uint32_t sourced = 0;
        bool zeroLengthSent = false;
        std::size_t isoTurn = 0;
        int resets = 0;
    };

    Answer StandardRequest(const SetupPacket& setup, std::span<std::uint8_t> data);
    Answer Descriptor(const SetupPacket& setup, std::span<std::uint8_t> data);

    mutable std::mutex mutex_;
    std::map<std::uint8_t, EndpointState> state_;
    std::vector<SetupPacket> requests_;
    std::uint8_t configuration_ = 0;
    std::map<std::uint8_t, std::uint8_t> alternates_;
};

// Descriptor bytes for tables: a standard device, configuration, interface,
// endpoint and string descriptor with the fields tests vary.
Bytes DeviceDescriptor(std::uint16_t vendor, std::uint16_t product, std::uint8_t serialIndex,
                       std::uint8_t configurations = 1);
Bytes InterfaceDescriptor(std::uint8_t number, std::uint8_t alternate, std::uint8_t endpoints);
Bytes EndpointDescriptor(std::uint8_t address, std::uint8_t attributes,
                         std::uint16_t wMaxPacketSize, std::uint8_t interval = 0);
// A configuration descriptor in front of the given parts, wTotalLength and
// bNumInterfaces filled in unless given.
Bytes ConfigurationDescriptor(const std::vector<Bytes>& parts, std::uint8_t attributes = 0x80,
                              std::optional<std::uint16_t> totalLength = {},
                              std::optional<std::uint8_t> interfaces = {});
Bytes StringDescriptor(const std::u16string& text);
Bytes LanguageList(const std::vector<std::uint16_t>& languages);

} // namespace zelmsim::usb
