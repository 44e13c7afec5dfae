// Serving the engine link's requests.
#include "engine/EngineRequests.h"

#include <vector>

#include "IceCommandRecord.h"

namespace zelmsim {

namespace {

// Checks each request against the payload format of its type, then carries it out on the pod model
// byte by byte through Read and Write, gathering any result bytes for the reply. Check must come
// before the first access: the serving code indexes the payload without bounds tests of its own.
// Addresses and counts are two bytes, high byte first, so 0x12 0x34 is 0x1234. The model and the
// interrupt flag carry over from one request to the next.
std::uint16_t AddressAt(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::uint8_t SpaceOf(std::uint8_t byte)
{
    return static_cast<std::uint8_t>(byte & ~IceCommandRecord::kReadFlag);
}

// Whether count bytes from address stay within the 16-bit space.
bool Fits(std::uint16_t address, std::size_t count)
{
    // The sum is made in size_t and cannot wrap at 16 bits: one byte from 0xFFFF reaches 0x10000
    // and fits, two do not.
    return address + count <= 0x10000;
}

} // namespace

std::uint8_t EngineRequests::Read(std::uint8_t space, std::uint16_t address)
{
    return model_.Read(space, address);
}

void EngineRequests::Write(std::uint8_t space, std::uint16_t address, std::uint8_t data)
{
    model_.Write(space, address, data);
    // The listener is optional, and calling an empty std::function would throw.
    if (space == PodSpace::Registers && address == PodRegister::EmulatorFiles && filesRegister_) {
        filesRegister_(data);
    }
}

const char* EngineRequests::Check(const EmuMessage& request) const
{
    const std::span<const std::uint8_t> p = request.Payload();
    const std::size_t n = p.size();
    switch (request.type) {
    case EmuRequest::WriteCmdSequence:
        return IsWholeCommandSequence(n) ? nullptr : "a partial command record";
    case EmuRequest::ReadRange:
        // One space byte, two of address and two of count.
        if (n != 5) {
            return "a range read is 5 bytes";
        }
        return AddressAt(p, 3) <= EmuMessage::kMaxReadRangeCount &&
                       Fits(AddressAt(p, 1), AddressAt(p, 3))
                   ? nullptr
                   : "a range read that does not fit";
    case EmuRequest::WriteRange:
        if (n < 3) {
            return "a range write without its address";
        }
        // Three bytes alone pass as a write of no data.
        return Fits(AddressAt(p, 1), n - 3) ? nullptr : "a range write past 0xFFFF";
    case EmuRequest::Write:
        return n == 4 ? nullptr : "a write is 4 bytes";
    case EmuRequest::Read:
        return n == 3 ? nullptr : "a read is 3 bytes";
    case EmuRequest::ReadIndirect:
        // A space byte and two bytes per address make an odd size. An empty payload is refused, so
        // the space byte is there to read; a lone space byte is an empty list.
        return n % 2 == 1 ? nullptr : "an address list of broken addresses";
    case EmuRequest::TestInterruptFlag:
        return n == 0 ? nullptr : "an interrupt test carries nothing";
    default:
        return "no such request type";
    }
}

EmuMessage EngineRequests::Serve(const EmuMessage& request, std::string& refusal)
{
    EmuMessage reply;
    reply.type = request.type;
    reply.reserved = EmuMessage::kReserved;
    reply.length = 0;
    const char* why = Check(request);
    refusal = why ? why : "";
    if (why) {
        return reply;
    }
    const std::span<const std::uint8_t> p = request.Payload();
    std::vector<std::uint8_t> out;
    switch (request.type) {
    case EmuRequest::WriteCmdSequence:
        for (std::size_t i = 0; i < p.size(); i += IceCommandRecord::kSize) {
            const IceCommandRecord record = IceCommandRecord::At(p, i);
            if (record.IsRead()) {
                // The byte goes nowhere, the read still counts.
                Read(record.Space(), record.Address());
            } else {
                Write(record.space, record.Address(), record.data);
            }
        }
        break;
    case EmuRequest::ReadRange:
        for (std::size_t i = 0; i < AddressAt(p, 3); ++i) {
            // Check has proved that the range ends by 0xFFFF, so the cast never wraps the address.
            out.push_back(Read(SpaceOf(p[0]), static_cast<std::uint16_t>(AddressAt(p, 1) + i)));
        }
        break;
    case EmuRequest::WriteRange:
        for (std::size_t i = 3; i < p.size(); ++i) {
            // Data starts at payload index 3, hence the subtraction: the first data byte goes to
            // the address itself.
            Write(p[0], static_cast<std::uint16_t>(AddressAt(p, 1) + i - 3), p[i]);
        }
        break;
    case EmuRequest::Write:
        Write(p[0], AddressAt(p, 1), p[3]);
        break;
    case EmuRequest::Read:
        out.push_back(Read(SpaceOf(p[0]), AddressAt(p, 1)));
        break;
    case EmuRequest::ReadIndirect:
        for (std::size_t i = 1; i < p.size(); i += 2) {
            out.push_back(Read(SpaceOf(p[0]), AddressAt(p, i)));
        }
        break;
    case EmuRequest::TestInterruptFlag:
        out.push_back(interrupt_ ? 1 : 0);
        // Reporting the line lowers it: after one raise, two tests in a row answer 1 and then 0.
        interrupt_ = false;
        break;
    default:
        break;
    }
    reply.SetPayload(out);
    return reply;
}

} // namespace zelmsim
