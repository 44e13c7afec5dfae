// Vendor requests, the FPGA load steps and the load sequence with its verdict.
#include "UsbCoreCommands.h"

#include <algorithm>
#include <array>
#include <vector>

// Sends vendor requests over the pod's control endpoint and builds the FPGA load on them. Both
// directions end in one routine that sets up the shared control endpoint afresh for each request,
// and yields false with length 0 when there is none. The load runs in a fixed order: steps B2 and
// B3, the announced length, the bulk data, the last 20 bytes, then the status that gives the
// verdict. A step that fails by exception ends the sequence with E_FAIL. Status reads return a
// reference to one member, so the next read overwrites what an earlier caller still holds.
bool CUSBCoreCommands::Vendor(std::uint32_t direction, std::uint8_t request, std::uint16_t value,
                              std::uint16_t index, std::uint32_t timeoutMs,
                              std::span<std::uint8_t> data, std::uint32_t& length)
{
    length = 0;
    CUsbControlEndpoint* control = core_.ControlEndpoint();
    if (!control) {
        return false;
    }
    control->SetRecipient(CUsbControlEndpoint::kRecipientDevice);
    control->SetRequestType(CUsbControlEndpoint::kRequestTypeVendor);
    control->Setup(direction, request, value, index);
    control->SetTimeout(timeoutMs);
    return control->RunTransfer(data, length);
}

bool CUSBCoreCommands::VendorOut(std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                 std::uint32_t timeoutMs, std::span<std::uint8_t> data)
{
    std::uint32_t length = 0;
    return Vendor(CUsbControlEndpoint::kDirectionOut, request, value, index, timeoutMs, data,
                  length);
}

bool CUSBCoreCommands::VendorIn(std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                std::uint32_t timeoutMs, std::span<std::uint8_t> buffer)
{
    std::uint32_t received = 0;
    return VendorIn(request, value, index, timeoutMs, buffer, received);
}

bool CUSBCoreCommands::VendorIn(std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                std::uint32_t timeoutMs, std::span<std::uint8_t> buffer,
                                std::uint32_t& received)
{
    return Vendor(CUsbControlEndpoint::kDirectionIn, request, value, index, timeoutMs, buffer,
                  received);
}

const CPodStatus& CUSBCoreCommands::ReadStatusByRequest(std::uint16_t value, bool* received)
{
    CPodStatus::Bytes bytes{};
    std::uint32_t count = 0;
    // A short reply counts as a failed read, so partial bytes never reach the core's buffer.
    const bool read = VendorIn(PodVendorRequest::Status, value, 0, kStepTimeoutMs, bytes, count) &&
                      count == bytes.size();
    if (read) {
        core_.StoreStatus(bytes);
    }
    // Copied from the core's buffer, not from the local bytes: after a failed read this is the
    // last status stored there. The stamp is set to now even then, so only `received` tells a
    // fresh status from an old one.
    status_.SetBytes(core_.lastStatus_);
    status_.Stamp();
    if (received) {
        *received = read;
    }
    return status_;
}

bool CUSBCoreCommands::FpgaStep(std::uint8_t request, std::uint32_t failureCode)
{
    ReadStatusByRequest(1);
    if (!VendorOut(request, 0, 0, kStepTimeoutMs, {})) {
        throw CUSBCoreException(failureCode);
    }
    // The answer is taken from the second status; the first one's bytes are not looked at.
    return (ReadStatusByRequest(1)[PodStatusByte::Flags] & 0x01) != 0;
}

bool CUSBCoreCommands::FpgaStepB2()
{
    return FpgaStep(PodVendorRequest::FpgaStepB2, kStepB2Failed);
}

bool CUSBCoreCommands::FpgaStepB3()
{
    // Inverted against step B2: here a clear bit 0 gives true.
    return !FpgaStep(PodVendorRequest::FpgaStepB3, kStepB3Failed);
}

int CUSBCoreCommands::SendFpgaBitstream(std::span<const std::uint8_t> bitstream,
                                        std::uint8_t firstDataByte)
{
    // Needs at least kFinishBytes bytes, or the unsigned subtraction wraps; ProgramFPGA checks
    // this first.
    const auto bulkLength = static_cast<std::uint32_t>(bitstream.size() - kFinishBytes);
    std::array<std::uint8_t, kAnnounceLength> announce{firstDataByte};
    // The length travels in the setup fields, high 15 bits in value and low 16 in index: 100000
    // (0x186A0) goes as 1 and 0x86A0.
    if (!VendorOut(PodVendorRequest::FpgaAnnounce,
                   static_cast<std::uint16_t>((bulkLength >> 16) & 0x7FFF),
                   static_cast<std::uint16_t>(bulkLength), kStepTimeoutMs, announce)) {
        throw CUSBCoreException(kAnnounceFailed);
    }
    CUsbEndpoint* endpoint = core_.NumberedEndpoint(2);
    if (!endpoint) {
        return 1;
    }
    endpoint->SetTimeout(core_.GetTimeout());
    std::vector<std::uint8_t> bulk(bitstream.begin(), bitstream.begin() + bulkLength);
    std::uint32_t sent = 0;
    // A transfer that succeeds but moves fewer bytes than announced is a failure too.
    if (!endpoint->RunTransfer(bulk, sent) || sent != bulkLength) {
        ReadStatusByRequest(1);
        throw CUSBCoreException(kBitstreamFailed);
    }
    return 0;
}

bool CUSBCoreCommands::FinishFpgaLoad(std::span<const std::uint8_t> bitstream)
{
    std::array<std::uint8_t, kFinishBytes> last{};
    std::copy(bitstream.end() - kFinishBytes, bitstream.end(), last.begin());
    VendorOut(PodVendorRequest::FpgaFinish, 0, kFinishBytes, kFinishTimeoutMs, last);
    // True means not loaded.
    return ReadStatusByRequest(0)[PodStatusByte::LogicVersion] == PodStatusByte::NoLogic;
}

HRESULT CUSBCore::ProgramFPGA(std::span<const std::uint8_t> bitstream)
{
    // Exactly 20 bytes pass and give a bulk length of 0.
    if (bitstream.size() < CUSBCoreCommands::kFinishBytes) {
        return E_INVALIDARG; // no bulk length to announce: nothing is sent
    }
    // The pod needs this long before its logic is used.
    constexpr DWORD kSettleMs = 200;
    CUSBCoreCommands& commands = Commands();
    try {
        commands.FpgaStepB2();
        commands.FpgaStepB3();
        commands.SendFpgaBitstream(bitstream, 1);
        if (commands.FinishFpgaLoad(bitstream)) {
            return E_FAIL;
        }
        bool received = false;
        const std::uint8_t version =
            commands.ReadStatusByRequest(0, &received)[PodStatusByte::LogicVersion];
        ::Sleep(kSettleMs);
        // A verdict needs a status read now: an older one may predate the load.
        const bool loaded = received && version != 0 && version != PodStatusByte::NoLogic;
        // A version of 0x12 from a fresh read gives S_OK; 0, 0xFF or a failed read gives E_FAIL.
        return loaded ? S_OK : E_FAIL;
    } catch (const CUSBCoreException&) {
        commands.ReadStatusByRequest(0);
        return E_FAIL;
    }
}
