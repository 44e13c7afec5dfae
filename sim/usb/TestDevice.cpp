// A USB device configured from tables in a test.
#include "usb/TestDevice.h"

#include <algorithm>
#include <set>

namespace zelmsim::usb {

namespace {

// Answers a host's USB traffic from tables that a test fills in. Control tries the test's control
// rules first and then falls back to the standard requests, which read the descriptor tables and
// keep the chosen configuration and alternate settings. Transfer and Isochronous look up the
// endpoint's behaviour and carry its progress in a state kept per endpoint address, so 0x01 and
// 0x81 are separate. Feed fills the queue that a loopback IN endpoint empties. The device's public
// calls take one mutex; the free functions at the end build descriptor bytes for the tables.
Answer Ack(std::uint32_t length, Ticks delay = 0)
{
    return {Handshake::Ack, length, delay};
}

std::uint32_t CopyOut(std::span<std::uint8_t> data, const Bytes& bytes, std::size_t limit)
{
    // The smallest of buffer, content and requested length wins: an 18-byte descriptor asked for
    // with length 8 yields its first 8 bytes.
    const std::size_t count = std::min({data.size(), bytes.size(), limit});
    std::copy_n(bytes.begin(), count, data.begin());
    return static_cast<std::uint32_t>(count);
}

// Low byte first, as USB orders its words. It overwrites in place, so both bytes must already
// exist.
void PutWord(Bytes& bytes, std::size_t at, std::uint16_t value)
{
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

} // namespace

Answer TestDevice::Control(const SetupPacket& setup, std::span<std::uint8_t> data)
{
    std::lock_guard lock(mutex_);
    // Recorded before any rule is tried, so stalled and NAKed requests show up in ControlRequests
    // too.
    requests_.push_back(setup);
    for (const ControlRule& rule : controlRules) {
        // The first matching rule wins, so a narrow rule must stand before a broad one. A rule
        // without value or index matches any; since rules precede the standard requests, one can
        // also override GetDescriptor.
        if (rule.requestType != setup.requestType || rule.request != setup.request ||
            (rule.value && *rule.value != setup.value) ||
            (rule.index && *rule.index != setup.index)) {
            continue;
        }
        switch (rule.reply.kind) {
        case ControlReply::Kind::Stall:
            return {Handshake::Stall, 0, rule.reply.delay};
        case ControlReply::Kind::NakForever:
            return {Handshake::Nak, 0, 0};
        case ControlReply::Kind::Data:
            if (setup.In()) {
                return Ack(CopyOut(data, rule.reply.data, setup.length), rule.reply.delay);
            }
            // For an OUT request the reply's data is unused; the answer just reports how many
            // bytes were taken.
            return Ack(static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), setup.length)),
                       rule.reply.delay);
        }
    }
    // Bits 5 and 6 hold the request type, 0 being standard. A vendor request such as 0xC0 leaves
    // 0x40 here and stalls unless a rule matched it.
    if ((setup.requestType & 0x60) == 0) {
        return StandardRequest(setup, data);
    }
    return {Handshake::Stall, 0, 0};
}

// Runs under the mutex that Control already holds.
Answer TestDevice::StandardRequest(const SetupPacket& setup, std::span<std::uint8_t> data)
{
    switch (setup.request) {
    case request::GetDescriptor:
        return Descriptor(setup, data);
    case request::SetConfiguration:
        configuration_ = static_cast<std::uint8_t>(setup.value);
        // Choosing a configuration puts its interfaces back to alternate setting 0, which is what
        // a missing entry means.
        alternates_.clear();
        return Ack(0);
    case request::SetInterface:
        alternates_[static_cast<std::uint8_t>(setup.index)] =
            static_cast<std::uint8_t>(setup.value);
        return Ack(0);
    case request::GetConfiguration:
        return Ack(CopyOut(data, {configuration_}, setup.length));
    case request::GetInterface:
        return Ack(
            CopyOut(data, {alternates_[static_cast<std::uint8_t>(setup.index)]}, setup.length));
    case request::GetStatus:
        return Ack(CopyOut(data, {0, 0}, setup.length));
    case request::SetFeature:
    case request::ClearFeature:
        return Ack(0);
    default:
        return {Handshake::Stall, 0, 0};
    }
}

Answer TestDevice::Descriptor(const SetupPacket& setup, std::span<std::uint8_t> data)
{
    // The high byte of the value is the type and the low byte the index: 0x0302 asks for string 2.
    const std::uint8_t type = static_cast<std::uint8_t>(setup.value >> 8);
    const std::uint8_t index = static_cast<std::uint8_t>(setup.value);
    switch (type) {
    case descriptor::Device:
        if (deviceDescriptor.empty()) {
            return {Handshake::Stall, 0, 0};
        }
        return Ack(CopyOut(data, deviceDescriptor, setup.length));
    case descriptor::Configuration: {
        auto found = configurations.find(index);
        if (found == configurations.end()) {
            return {Handshake::Stall, 0, 0};
        }
        auto limit = configurationReplyLimit.find(index);
        // The limit shortens the reply but not the length field inside the descriptor: 32 bytes
        // with a limit of 20 send 20 that still announce 32.
        const std::size_t cap =
            limit == configurationReplyLimit.end() ? found->second.size() : limit->second;
        return Ack(CopyOut(data, found->second, std::min<std::size_t>(cap, setup.length)));
    }
    case descriptor::String: {
        if (index == 0) {
            if (languages.empty()) {
                return {Handshake::Stall, 0, 0};
            }
            return Ack(CopyOut(data, languages, setup.length));
        }
        // For strings the request's index field carries the language, so a known string asked for
        // in an unlisted language stalls.
        auto found = strings.find({index, setup.index});
        if (found == strings.end()) {
            return {Handshake::Stall, 0, 0};
        }
        return Ack(CopyOut(data, found->second, setup.length));
    }
    default:
        return {Handshake::Stall, 0, 0};
    }
}

Answer TestDevice::Transfer(std::uint8_t endpoint, std::span<std::uint8_t> data)
{
    std::lock_guard lock(mutex_);
    auto behaviour = endpoints.find(endpoint);
    if (behaviour == endpoints.end()) {
        return {Handshake::Stall, 0, 0};
    }
    const EndpointBehaviour& rule = behaviour->second;
    EndpointState& state = state_[endpoint];
    // Tested before the kind, so an endpoint that has used up its byte allowance keeps failing.
    if (rule.failAfterBytes && state.moved >= *rule.failAfterBytes) {
        return {Handshake::Error, 0, rule.delay};
    }
    const bool in = (endpoint & 0x80) != 0;
    Answer answer{Handshake::Ack, 0, rule.delay};
    switch (rule.kind) {
    case EndpointBehaviour::Kind::Stall:
        return {Handshake::Stall, 0, rule.delay};
    case EndpointBehaviour::Kind::NakForever:
    case EndpointBehaviour::Kind::Isochronous:
        return {Handshake::Nak, 0, 0};
    case EndpointBehaviour::Kind::Sink:
        answer.length = static_cast<std::uint32_t>(data.size());
        state.received.insert(state.received.end(), data.begin(), data.end());
        break;
    case EndpointBehaviour::Kind::Loopback:
        if (!in) {
            // Bytes sent to 0x01 wait in the state of 0x81. The IN address needs its own loopback
            // entry in endpoints, or reading it stalls.
            EndpointState& target = state_[static_cast<std::uint8_t>(endpoint | 0x80)];
            target.fifo.insert(target.fifo.end(), data.begin(), data.end());
            state.received.insert(state.received.end(), data.begin(), data.end());
            answer.length = static_cast<std::uint32_t>(data.size());
            NotifyChanged();
            break;
        }
        if (state.fifo.empty()) {
            // An empty queue means no data yet, not an error; the host may try again.
            return {Handshake::Nak, 0, 0};
        }
        answer.length = static_cast<std::uint32_t>(std::min(data.size(), state.fifo.size()));
        std::copy_n(state.fifo.begin(), answer.length, data.begin());
        state.fifo.erase(state.fifo.begin(), state.fifo.begin() + answer.length);
        break;
    case EndpointBehaviour::Kind::Source: {
        // The min keeps the subtraction from wrapping. With 100 source bytes and 64-byte reads the
        // answers are 64, 36, one zero-length packet, then NAK.
        const std::uint32_t left = rule.sourceBytes - std::min(rule.sourceBytes, state.sourced);
        if (left == 0 && state.fifo.empty()) {
            if (state.zeroLengthSent) {
                return {Handshake::Nak, 0, 0};
            }
            state.zeroLengthSent = true;
            return answer;
        }
        answer.length = std::min(static_cast<std::uint32_t>(data.size()), left);
        for (std::uint32_t i = 0; i < answer.length; ++i) {
            // The pattern is the low byte of the running offset, so it continues across transfers
            // and restarts at 0 after 256 bytes.
            data[i] = static_cast<std::uint8_t>(state.sourced + i);
        }
        state.sourced += answer.length;
        break;
    }
    }
    if (rule.failAfterBytes) {
        // The check above guarantees moved is below the limit, so this cannot wrap. With a limit
        // of 100 and 64-byte transfers, the second is cut to 36 and the third fails.
        answer.length = std::min(answer.length, *rule.failAfterBytes - state.moved);
    }
    state.moved += answer.length;
    return answer;
}

std::vector<IsoPacketAnswer> TestDevice::Isochronous(std::uint8_t endpoint,
                                                     std::span<std::uint8_t> data,
                                                     std::uint32_t packetSize,
                                                     std::uint32_t packets)
{
    std::lock_guard lock(mutex_);
    std::vector<IsoPacketAnswer> answers;
    auto behaviour = endpoints.find(endpoint);
    EndpointState& state = state_[endpoint];
    for (std::uint32_t i = 0; i < packets; ++i) {
        IsoPacketAnswer answer{0, packetSize};
        if (behaviour != endpoints.end() && !behaviour->second.isoPackets.empty()) {
            const auto& table = behaviour->second.isoPackets;
            // The turn outlives the call: with three entries, five packets use 0, 1, 2, 0, 1 and
            // the next call starts at entry 2.
            answer = table[state.isoTurn++ % table.size()];
        }
        const std::size_t offset = static_cast<std::size_t>(i) * packetSize;
        // Keeps the packet inside the buffer: with 400 bytes and a packet size of 192, packet 2
        // starts at 384 and gets at most 16, and packet 3 gets 0.
        answer.length = std::min<std::uint32_t>(
            answer.length,
            offset < data.size() ? static_cast<std::uint32_t>(data.size() - offset) : 0);
        // IN packets are filled with their own number, so a test can tell which packet a byte came
        // from.
        for (std::uint32_t b = 0; b < answer.length && (endpoint & 0x80); ++b) {
            data[offset + b] = static_cast<std::uint8_t>(i);
        }
        answers.push_back(answer);
    }
    return answers;
}

void TestDevice::ResetEndpoint(std::uint8_t endpoint)
{
    std::lock_guard lock(mutex_);
    // Counts the reset and changes nothing else: queued bytes and the failure count survive, so a
    // failed endpoint goes on failing.
    ++state_[endpoint].resets;
}

// Give the IN address, such as 0x81, since that is the queue a loopback read empties. The inner
// block frees the mutex before NotifyChanged.
void TestDevice::Feed(std::uint8_t endpoint, const Bytes& bytes)
{
    {
        std::lock_guard lock(mutex_);
        EndpointState& state = state_[endpoint];
        state.fifo.insert(state.fifo.end(), bytes.begin(), bytes.end());
    }
    NotifyChanged();
}

Bytes TestDevice::Received(std::uint8_t endpoint) const
{
    std::lock_guard lock(mutex_);
    // A lookup by find adds no entry for an endpoint that has seen no traffic.
    auto found = state_.find(endpoint);
    return found == state_.end() ? Bytes{} : found->second.received;
}

std::vector<SetupPacket> TestDevice::ControlRequests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

std::uint8_t TestDevice::Configuration() const
{
    std::lock_guard lock(mutex_);
    return configuration_;
}

std::uint8_t TestDevice::AlternateSetting(std::uint8_t interfaceNumber) const
{
    std::lock_guard lock(mutex_);
    auto found = alternates_.find(interfaceNumber);
    return found == alternates_.end() ? 0 : found->second;
}

int TestDevice::EndpointResets(std::uint8_t endpoint) const
{
    std::lock_guard lock(mutex_);
    auto found = state_.find(endpoint);
    return found == state_.end() ? 0 : found->second.resets;
}

Bytes DeviceDescriptor(std::uint16_t vendor, std::uint16_t product, std::uint8_t serialIndex,
                       std::uint8_t configurations)
{
    // Announces USB 2.00, a 64-byte endpoint 0 and device release 1.00. The manufacturer and
    // product strings are fixed at indexes 1 and 2; a serial index of 0 means none.
    Bytes bytes{18, descriptor::Device, 0x00,          0x02, 0, 0, 0, 64, 0, 0, 0, 0, 0x00, 0x01, 1,
                2,  serialIndex,        configurations};
    PutWord(bytes, 8, vendor);
    PutWord(bytes, 10, product);
    return bytes;
}

Bytes InterfaceDescriptor(std::uint8_t number, std::uint8_t alternate, std::uint8_t endpoints)
{
    // Class 0xFF marks the interface as vendor-specific.
    return {9, descriptor::Interface, number, alternate, endpoints, 0xFF, 0, 0, 0};
}

Bytes EndpointDescriptor(std::uint8_t address, std::uint8_t attributes,
                         std::uint16_t wMaxPacketSize, std::uint8_t interval)
{
    Bytes bytes{7, descriptor::Endpoint, address, attributes, 0, 0, interval};
    PutWord(bytes, 4, wMaxPacketSize);
    return bytes;
}

Bytes ConfigurationDescriptor(const std::vector<Bytes>& parts, std::uint8_t attributes,
                              std::optional<std::uint16_t> totalLength,
                              std::optional<std::uint8_t> interfaces)
{
    // The configuration value is fixed at 1, and 50 stands for 100 mA in units of 2 mA. Total
    // length and interface count are filled in below.
    Bytes bytes{9, descriptor::Configuration, 0, 0, 0, 1, 0, attributes, 50};
    std::set<std::uint8_t> numbers;
    for (const Bytes& part : parts) {
        // The set counts alternate settings of one interface once. A part shorter than 3 bytes is
        // still appended but has no number to read.
        if (part.size() >= 3 && part[1] == descriptor::Interface) {
            numbers.insert(part[2]);
        }
        bytes.insert(bytes.end(), part.begin(), part.end());
    }
    // One interface with two endpoints gives 9 + 9 + 7 + 7 = 32. The optional arguments let a test
    // announce a length or count that differs from the content.
    PutWord(bytes, 2, totalLength.value_or(static_cast<std::uint16_t>(bytes.size())));
    bytes[4] = interfaces.value_or(static_cast<std::uint8_t>(numbers.size()));
    return bytes;
}

Bytes StringDescriptor(const std::u16string& text)
{
    // The length is one byte, so the text may have at most 126 UTF-16 units (2 + 252 = 254).
    Bytes bytes{static_cast<std::uint8_t>(2 + 2 * text.size()), descriptor::String};
    for (char16_t c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return bytes;
}

Bytes LanguageList(const std::vector<std::uint16_t>& languages)
{
    // Same layout as a string, with language codes for characters: 0x0409 alone gives 4, 3, 0x09,
    // 0x04.
    Bytes bytes{static_cast<std::uint8_t>(2 + 2 * languages.size()), descriptor::String};
    for (std::uint16_t language : languages) {
        bytes.push_back(static_cast<std::uint8_t>(language));
        bytes.push_back(static_cast<std::uint8_t>(language >> 8));
    }
    return bytes;
}

} // namespace zelmsim::usb
