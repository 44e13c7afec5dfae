// The parallel-port transport.
#include "LptTransport.h"

#include <cstdio>

#include "AsciiText.h"
#include "PodAddressMap.h"
#include "PodLinkErrors.h"
#include "ZelmException.h"

namespace {

// Turns register reads and writes, ranges and command sequences into records for the pod device.
// Write and Read are the base: most other operations are built on them, while WriteRange and
// WriteCmdSequence send many records as one block. Transfers need the FPGA flag, which ProgramFPGA
// or SetFPGAProgrammed sets, and they report failures by throwing CZelmException. TestLink and
// IsIceAlive catch those exceptions and return codes instead. The re-entrant device lock lets an
// outer operation hold it across the inner ones.
constexpr std::uint8_t kIntegrityProbe = 0x39;
constexpr std::uint8_t kIntegrityFailure = 0x22; // what a pod without a working link answers
constexpr std::uint8_t kAliveProbe = 0x37;
constexpr std::uint8_t kAliveStatus = 0x43;

std::string Where(const char* what, std::uint8_t space, std::uint16_t address)
{
    char text[96];
    // snprintf cuts a longer text to fit and still ends it with a null.
    std::snprintf(text, sizeof text, "parallel-port pod: %s failed (space 0x%02X, address 0x%04X)",
                  what, space, address);
    return text;
}

} // namespace

CLptTransport::CLptTransport(const std::string& portName, PortLock portLock)
    : portLock_(std::move(portLock)), device_(std::make_unique<CLptPodDevice>())
{
    // A failed open does not throw. The object exists with a closed link, so the caller has to ask
    // IsLinkOpen and can get the reason from OpenFailure.
    linkOpen_ = device_->Open(PortIndexOf(portName));
}

// Members are destroyed in reverse order of declaration, so device_ closes the port before
// portLock_ gives it up. Swapping the two declarations would release the lock too early.
CLptTransport::~CLptTransport() = default;

int CLptTransport::PortIndexOf(const std::string& portName)
{
    const std::string upper = ToUpperAscii(portName);
    // The names are searched for anywhere in the text and LPT1 is tried first: "lpt3:" gives 2,
    // but a name holding both LPT1 and LPT2 gives 0.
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

std::string CLptTransport::PortNameOf(int portIndex)
{
    return "LPT" + std::to_string(portIndex + 1);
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

HRESULT CLptTransport::RunCommand(ByteVector& sequence)
{
    auto hold = device_->HoldLock();
    for (std::size_t i = 0; i < WholeRecordLength(sequence.size()); i += IceCommandRecord::kSize) {
        const IceCommandRecord record = IceCommandRecord::At(sequence, i);
        if (record.IsRead()) {
            // The answer replaces the byte at offset 3 of its own record, so the caller finds the
            // results in the sequence it passed in. A failed access throws out of the loop,
            // leaving later records unsent and earlier answers in place.
            sequence[i + 3] = Read(record.space, record.Address());
        } else {
            Write(record.space, record.Address(), record.data);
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
    // A failed load also clears the flag of an earlier good one, so transfers throw until a load
    // succeeds or the flag is set by hand. Holding the lock keeps other transfers from running
    // between the load and the change of the flag.
    fpgaProgrammed_ = device_->LoadFpga(bitstream, count);
    return fpgaProgrammed_ ? S_OK : E_FAIL;
}

bool CLptTransport::IsFPGAProgrammed()
{
    return fpgaProgrammed_;
}

void CLptTransport::SetFPGAProgrammed(bool programmed)
{
    // Changes the flag alone and does not touch the hardware. Setting it lets transfers through
    // without a load by this object.
    fpgaProgrammed_ = programmed;
}

bool CLptTransport::WriteFlashImage(const ByteVector&)
{
    // Flash writing is not offered over this link, so the answer is false whatever the image.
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
    Send(IceCommandRecord::Write(space, address, data).Bytes(), "write", space, address);
}

std::uint8_t CLptTransport::Read(std::uint8_t space, std::uint16_t address)
{
    auto hold = device_->HoldLock();
    RequireReady();
    // The pod takes a read request without its data byte.
    const auto record = IceCommandRecord::Read(space, address).Bytes();
    // The record array must stay alive during this call, as the span only points into it. The
    // answer is fetched by a separate handshake below, and the lock keeps another thread's request
    // from coming between the two.
    Send(std::span(record).first(IceCommandRecord::kSize - 1), "read request", space, address);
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
    auto hold = device_->HoldLock();
    const std::uint8_t old = Read(space, address);
    // Only the bits in the mask change. With old 0xA5, mask 0x0F and value 0x3C, 0xA0 | 0x0C
    // writes 0xAC, and the caller gets 0xA5 back. The lock spans both steps, so no other transfer
    // can change the register in between.
    Write(space, address, static_cast<std::uint8_t>((old & ~mask) | (mask & value)));
    return old;
}

void CLptTransport::WriteRange(std::uint8_t space, std::uint16_t start, const ByteVector& data)
{
    WriteCmdSequence(WriteRangeRecords(space, start, data));
}

void CLptTransport::ReadRange(std::uint8_t space, std::uint16_t start, ByteVector& data)
{
    auto hold = device_->HoldLock();
    // The size of `data` on entry sets how many bytes are read. Addresses wrap at 16 bits: four
    // bytes from 0xFFFE come from 0xFFFE, 0xFFFF, 0x0000 and 0x0001.
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = Read(space, static_cast<std::uint16_t>(start + i));
    }
}

void CLptTransport::WriteCmdSequence(const ByteVector& sequence)
{
    auto hold = device_->HoldLock();
    // The check comes before the test for an empty sequence, so even an empty one throws while the
    // FPGA is not loaded.
    RequireReady();
    const std::size_t length = WholeRecordLength(sequence.size());
    if (length == 0) {
        return;
    }
    // The whole sequence goes out as one block, so an error can name only the first record's space
    // and address, even if a later record failed.
    const IceCommandRecord first = IceCommandRecord::At(sequence, 0);
    Send(std::span(sequence.data(), length), "command sequence", first.space, first.Address());
}

void CLptTransport::ReadIndirect(std::uint8_t space, const AddressVector& addresses,
                                 ByteVector& data)
{
    auto hold = device_->HoldLock();
    // Old contents are dropped and the size follows the address list. If a read throws, the
    // entries from that one on stay 0.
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

HRESULT CLptTransport::TransportIntegrity()
{
    std::string why;
    return TestLink(why);
}

HRESULT CLptTransport::TestLink(std::string& why)
{
    auto hold = device_->HoldLock();
    const auto answered = [&](std::uint8_t written, std::uint8_t read) {
        char text[96];
        std::snprintf(text, sizeof text,
                      "the pod failed the link test: register 0x122 read 0x%02X after 0x%02X",
                      read, written);
        why = text;
    };
    try {
        Write(PodSpace::Registers, PodRegister::LinkTest, kIntegrityProbe);
        const std::uint8_t read = Read(PodSpace::Registers, PodRegister::LinkTest);
        // Only this one answer fails the first step. Any other value goes on to the bit test,
        // which compares exactly.
        if (read == kIntegrityFailure) {
            answered(kIntegrityProbe, read);
            return ICE_E_INTEGRITY;
        }
    } catch (const CZelmException& failure) {
        why = "the pod failed the link test: " + failure.Text();
        // An exception in this first step is reported as a mismatch, whatever its own code. In the
        // bit test below, the exception's code is passed on.
        return ICE_E_INTEGRITYMISMATCH;
    }
    try {
        for (unsigned bit = 0; bit < 8; ++bit) {
            // Runs through 0x01, 0x02, 0x04 up to 0x80, so each data bit is once the only one set.
            // A bit 3 stuck at 0, for example, shows up as 0x00 read after 0x08.
            const auto value = static_cast<std::uint8_t>(1u << bit);
            Write(PodSpace::Registers, PodRegister::LinkTest, value);
            const std::uint8_t read = Read(PodSpace::Registers, PodRegister::LinkTest);
            if (read != value) {
                answered(value, read);
                return ICE_E_INTEGRITYMISMATCH;
            }
        }
    } catch (const CZelmException& failure) {
        why = "the pod failed the link test: " + failure.Text();
        return failure.Code();
    }
    // `why` is left as the caller passed it, since only failures write to it.
    return S_OK;
}

HRESULT CLptTransport::IsIceAlive()
{
    auto hold = device_->HoldLock();
    try {
        Write(PodSpace::Registers, PodRegister::LinkTest, kAliveProbe);
        // This write stands between the probe and its read-back. A register that merely followed
        // the latest data written would give 0x43 instead of 0x37, and the result would be E_FAIL.
        Write(PodSpace::Registers, PodRegister::Status, kAliveStatus);
        return Read(PodSpace::Registers, PodRegister::LinkTest) == kAliveProbe ? S_OK : E_FAIL;
    } catch (const CZelmException&) {
        return E_FAIL;
    }
}

HRESULT CLptTransport::Disable_Cache()
{
    // This transport keeps no cache, as each Read goes to the pod, so there is nothing to switch
    // and both calls succeed.
    return S_OK;
}

HRESULT CLptTransport::Enable_Cache()
{
    return S_OK;
}
