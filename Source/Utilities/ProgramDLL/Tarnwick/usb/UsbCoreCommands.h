// Vendor requests on a pod's control endpoint: the two generic transfers,
// the FPGA load steps 0xB2 to 0xB5 and the status request 0xB7. The load
// sequence itself is CUSBCore::ProgramFPGA.
#pragma once

#include <cstdint>
#include <span>

#include "UsbCore.h"

namespace PodVendorRequest {
constexpr std::uint8_t FpgaStepB2 = 0xB2;
constexpr std::uint8_t FpgaStepB3 = 0xB3;
constexpr std::uint8_t FpgaAnnounce = 0xB4; // the bulk length of the bitstream
constexpr std::uint8_t FpgaFinish = 0xB5;   // the last 20 bytes
constexpr std::uint8_t Status = 0xB7;
constexpr std::uint8_t ControllerMemory = 0xA0;
constexpr std::uint8_t HighMemory = 0xA3;
constexpr std::uint8_t GetDescriptor = 0x06;
} // namespace PodVendorRequest

class CUSBCoreCommands {
public:
    // The bitstream's last bytes go by request 0xB5, the rest on endpoint 2.
    static constexpr std::uint32_t kFinishBytes = 20;
    static constexpr std::uint32_t kStepTimeoutMs = 100;
    static constexpr std::uint32_t kFinishTimeoutMs = 255;
    static constexpr std::uint32_t kAnnounceLength = 10;
    // CUSBCoreException codes of the steps.
    static constexpr std::uint32_t kStepB2Failed = 1;
    static constexpr std::uint32_t kStepB3Failed = 2;
    static constexpr std::uint32_t kAnnounceFailed = 3;
    static constexpr std::uint32_t kBitstreamFailed = 4;

    // The core outlives its commands object and owns the device it reaches.
    explicit CUSBCoreCommands(CUSBCore& core) noexcept : core_(core) {}

    // One vendor request of the given direction; true when it succeeded.
    bool VendorOut(std::uint8_t request, std::uint16_t value, std::uint16_t index,
                   std::uint32_t timeoutMs, std::span<std::uint8_t> data);
    bool VendorIn(std::uint8_t request, std::uint16_t value, std::uint16_t index,
                  std::uint32_t timeoutMs, std::span<std::uint8_t> buffer);
    // Like VendorIn, with the bytes that came.
    bool VendorIn(std::uint8_t request, std::uint16_t value, std::uint16_t index,
                  std::uint32_t timeoutMs, std::span<std::uint8_t> buffer, std::uint32_t& received);

    bool FpgaStepB2();
    bool FpgaStepB3();
    // 0 when sent, 1 when the pod has no endpoint 2 (nothing sent on it).
    int SendFpgaBitstream(std::span<const std::uint8_t> bitstream, std::uint8_t firstDataByte);
    // True when status byte 17 is 0xFF afterwards.
    bool FinishFpgaLoad(std::span<const std::uint8_t> bitstream);
    // Status by request 0xB7. A request that fails, or brings fewer than 64
    // bytes, leaves the core's last status; `received` tells which it was.
    const CPodStatus& ReadStatusByRequest(std::uint16_t value, bool* received = nullptr);

    const CPodStatus& LastStatus() const noexcept { return status_; }

private:
    bool Vendor(std::uint32_t direction, std::uint8_t request, std::uint16_t value,
                std::uint16_t index, std::uint32_t timeoutMs, std::span<std::uint8_t> data,
                std::uint32_t& length);
    // Status, step request, status: bit 0 of byte 9 of the last one.
    bool FpgaStep(std::uint8_t request, std::uint32_t failureCode);

    CUSBCore& core_;
    CPodStatus status_;
};
