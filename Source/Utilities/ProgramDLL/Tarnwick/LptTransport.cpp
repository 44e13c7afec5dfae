// The parallel-port transport.
#include "LptTransport.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include "PodLinkErrors.h"
#include "ZelmException.h"

namespace {

// Turns the transport operations into byte records sent through the pod device. A write is one
// record of space, address high, address low and data; a read sends the first three with the read
// flag set and then fetches one byte. Each transfer needs the FPGA flag set, by a successful load
// or by the setter, and throws CZelmException otherwise. Compound operations hold the device lock
// and call Read and Write, which take it again, so the lock must allow nested use by one thread.
constexpr std::uint8_t kIntegrityProbe = 0x39;
constexpr std::uint8_t kIntegrityFailure = 0x22; // what a pod without a working link answers
constexpr std::uint8_t kAliveProbe = 0x37;
constexpr std::uint8_t kAliveStatus = 0x43;

std::string Where(const char* what, std::uint8_t space, std::uint16_t address)
{
    char text[96];
    std::snprintf(text, sizeof text, "parallel-port pod: %s failed (space 0x%02X, address 0x%04X)",
                  what, space, address);
    return text;
}

std::uint8_t High(std::uint16_t address)
{
    return static_cast<std::uint8_t>(address >> 8);
}

std::uint8_t Low(std::uint16_t address)
{
    return static_cast<std::uint8_t>(address & 0xFF);
}

// The part of a sequence made of whole records.
std::size_t WholeRecords(std::size_t length)
{
    // With four-byte records a length of 10 gives 8; the two stray bytes are ignored.
    return length - length % IceCommandRecord::kSize;
}

} // namespace

CLptTransport::CLptTransport(const std::string& portName)
    : device_(std::make_unique<CLptPodDevice>())
{
    // A failed open does not throw; it shows only through IsLinkOpen.
    linkOpen_ = device_->Open(PortIndexOf(portName));
}

CLptTransport::~CLptTransport() = default;

// Looks for the name anywhere in the text and in either case, so "lpt2:" gives 1. A name with none
// of the three falls back to the first port.
int CLptTransport::PortIndexOf(const std::string& portName)
{
    std::string upper = portName;
    // The lambda takes unsigned char because toupper is undefined for negative values other than
    // EOF.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper.find("LPT1") != std::string::npos) {
        return 0;
    }
    if (upper.find("LPT2") != std::string::npos) {
        return 1;
    }
    if (upper.find("LPT3") != std::string::npos) {
        return 2;
    }
    return 0;
}

void CLptTransport::RequireReady() const
{
    if (!fpgaProgrammed_) {
        throw CZelmException(ICE_E_NOTOPEN, "parallel-port pod: the FPGA is not loaded");
    }
}

void CLptTransport::Send(std::span<const std::uint8_t> bytes, const char* what, std::uint8_t space,
                         std::uint16_t address)
{
    const HRESULT result = device_->WriteBlock(bytes);
    if (FAILED(result)) {
        throw CZelmException(result, Where(what, space, address));
    }
}

// Runs the records one at a time under one lock, so no other thread's transfer falls between them.
// Address bytes 0x12 and 0x34 make 0x1234. A failing record throws, leaving the earlier ones
// carried out and their read bytes filled in.
HRESULT CLptTransport::RunCommand(ByteVector& sequence)
{
    auto hold = device_->HoldLock();
    for (std::size_t i = 0; i < WholeRecords(sequence.size()); i += IceCommandRecord::kSize) {
        const std::uint8_t space = sequence[i];
        const auto address = static_cast<std::uint16_t>(sequence[i + 1] << 8 | sequence[i + 2]);
        if (space & IceCommandRecord::kReadFlag) {
            sequence[i + 3] = Read(space, address);
        } else {
            Write(space, address, sequence[i + 3]);
        }
    }
    return S_OK;
}

bool CLptTransport::IsLinkOpen()
{
    return linkOpen_;
}

HRESULT CLptTransport::ProgramFPGA(const std::uint8_t* bitstream, std::uint32_t count)
{
    auto hold = device_->HoldLock();
    // A failed load also clears the flag, so later transfers throw until a load succeeds or the
    // flag is set by hand.
    fpgaProgrammed_ = device_->LoadFpga(bitstream, count);
    return fpgaProgrammed_ ? S_OK : E_FAIL;
}

bool CLptTransport::IsFPGAProgrammed()
{
    return fpgaProgrammed_;
}

void CLptTransport::SetFPGAProgrammed(bool programmed)
{
    fpgaProgrammed_ = programmed;
}

bool CLptTransport::WriteFlashImage(const ByteVector&)
{
    return false;
}

bool CLptTransport::WriteFlashProtection(const ByteVector&)
{
    return false;
}

void CLptTransport::Write(std::uint8_t space, std::uint16_t address, std::uint8_t data)
{
    auto hold = device_->HoldLock();
    RequireReady();
    const std::array<std::uint8_t, 4> record{space, High(address), Low(address), data};
    Send(record, "write", space, address);
}

std::uint8_t CLptTransport::Read(std::uint8_t space, std::uint16_t address)
{
    auto hold = device_->HoldLock();
    RequireReady();
    const std::array<std::uint8_t, 3> record{
        static_cast<std::uint8_t>(space | IceCommandRecord::kReadFlag), High(address),
        Low(address)};
    Send(record, "read request", space, address);
    std::uint8_t byte = 0;
    const HRESULT result = device_->ReadByte(byte);
    if (FAILED(result)) {
        throw CZelmException(result, Where("read", space, address));
    }
    return byte;
}

std::uint8_t CLptTransport::ReadModifyWrite(std::uint8_t space, std::uint16_t address,
                                            std::uint8_t mask, std::uint8_t value)
{
    // Held across both transfers, so no other thread can change the byte between the read and the
    // write.
    auto hold = device_->HoldLock();
    const std::uint8_t old = Read(space, address);
    // With old 0xA5, mask 0x0F and value 0x3C, 0xA0 is kept and 0x0C is taken, so 0xAC is written
    // and 0xA5 returned.
    Write(space, address, static_cast<std::uint8_t>((old & ~mask) | (mask & value)));
    return old;
}

// Builds one sequence and sends it as a single block instead of one transfer per byte. Addresses
// wrap at 16 bits: the byte after 0xFFFF goes to 0x0000.
void CLptTransport::WriteRange(std::uint8_t space, std::uint16_t start, const ByteVector& data)
{
    ByteVector sequence;
    sequence.reserve(data.size() * IceCommandRecord::kSize);
    for (std::size_t i = 0; i < data.size(); ++i) {
        QueueWriteCmd(sequence, space, static_cast<std::uint16_t>(start + i), data[i]);
    }
    WriteCmdSequence(sequence);
}

// The caller sets the count through the size of data. If a read throws, the bytes before it are
// already replaced.
void CLptTransport::ReadRange(std::uint8_t space, std::uint16_t start, ByteVector& data)
{
    auto hold = device_->HoldLock();
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = Read(space, static_cast<std::uint16_t>(start + i));
    }
}

void CLptTransport::WriteCmdSequence(const ByteVector& sequence)
{
    auto hold = device_->HoldLock();
    RequireReady();
    const std::size_t length = WholeRecords(sequence.size());
    // The readiness check has already run, so even an empty sequence throws while the FPGA is not
    // loaded. Past this point the first record exists and can supply the space and address for an
    // error text.
    if (length == 0) {
        return;
    }
    Send(std::span(sequence.data(), length), "command sequence", sequence[0],
         static_cast<std::uint16_t>(sequence[1] << 8 | sequence[2]));
}

void CLptTransport::ReadIndirect(std::uint8_t space, const AddressVector& addresses,
                                 ByteVector& data)
{
    auto hold = device_->HoldLock();
    data.assign(addresses.size(), 0);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        data[i] = Read(space, addresses[i]);
    }
}

bool CLptTransport::TestInterruptFlag()
{
    return device_->TestInterruptFlag();
}

void CLptTransport::ClearInterruptFlag()
{
    device_->ClearInterruptFlag();
}

void CLptTransport::PollIceMessages() {}

HRESULT CLptTransport::SpareOperation(std::uint32_t)
{
    return E_FAIL;
}

// Works in two stages. The first rejects only the answer 0x22; any other byte goes on to the
// second, which writes 0x01, 0x02, 0x04 up to 0x80 and wants each back unchanged, so every data
// bit is tried alone. A transfer that throws gives ICE_E_INTEGRITYMISMATCH in the first stage and
// its own code in the second.
HRESULT CLptTransport::TransportIntegrity()
{
    auto hold = device_->HoldLock();
    try {
        Write(PodSpace::Registers, PodRegister::LinkTest, kIntegrityProbe);
        if (Read(PodSpace::Registers, PodRegister::LinkTest) == kIntegrityFailure) {
            return ICE_E_INTEGRITY;
        }
    } catch (const CZelmException&) {
        return ICE_E_INTEGRITYMISMATCH;
    }
    try {
        for (unsigned bit = 0; bit < 8; ++bit) {
            const auto value = static_cast<std::uint8_t>(1u << bit);
            Write(PodSpace::Registers, PodRegister::LinkTest, value);
            if (Read(PodSpace::Registers, PodRegister::LinkTest) != value) {
                return ICE_E_INTEGRITYMISMATCH;
            }
        }
    } catch (const CZelmException& failure) {
        return failure.Code();
    }
    return S_OK;
}

HRESULT CLptTransport::IsIceAlive()
{
    auto hold = device_->HoldLock();
    try {
        Write(PodSpace::Registers, PodRegister::LinkTest, kAliveProbe);
        // This write puts a different data byte on the link, so an echo of the latest data, 0x43,
        // does not pass for the expected 0x37.
        Write(PodSpace::Registers, PodRegister::Status, kAliveStatus);
        return Read(PodSpace::Registers, PodRegister::LinkTest) == kAliveProbe ? S_OK : E_FAIL;
    } catch (const CZelmException&) {
        return E_FAIL;
    }
}

HRESULT CLptTransport::Disable_Cache()
{
    return S_OK;
}

HRESULT CLptTransport::Enable_Cache()
{
    return S_OK;
}
