// The pod protocol over the bulk endpoints of one opened USB pod: command
// record exchanges, write-only record streams, register and range reads, the
// pod status and the interrupt flag. The Vorn core adds the block read on
// endpoint 8. Vendor requests on endpoint 0 are the commands object's
// (UsbCoreCommands.h); the firmware download runs inside Open
// (FirmwareDownload.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <windows.h>

#include "IceCommandRecord.h"
#include "UsbDevice.h"

class CUSBCoreCommands;

// The core's own exception: a code (1 to 4 from the FPGA load steps, 6 from
// the status read) and a text.
class CUSBCoreException {
public:
    CUSBCoreException() = default;
    explicit CUSBCoreException(std::uint32_t code) : code_(code) {}
    CUSBCoreException(std::uint32_t code, std::string text) : code_(code), text_(std::move(text)) {}

    std::uint32_t Code() const noexcept { return code_; }
    std::string Text() const { return text_; }

private:
    std::uint32_t code_ = static_cast<std::uint32_t>(E_FAIL);
    std::string text_;
};

// The pod's 64 status bytes with the performance-counter value of when they
// were read.
class CPodStatus {
public:
    static constexpr std::size_t kSize = 64;
    using Bytes = std::array<std::uint8_t, kSize>;

    CPodStatus() = default;
    explicit CPodStatus(const Bytes& bytes) noexcept : bytes_(bytes) {}
    CPodStatus(const CPodStatus&) = default;
    CPodStatus& operator=(const CPodStatus&) = default;
    virtual ~CPodStatus() = default;

    const Bytes& GetBytes() const noexcept { return bytes_; }
    std::uint8_t operator[](std::size_t index) const noexcept { return bytes_[index]; }
    std::int64_t Time() const noexcept { return time_; }
    // New bytes; the time stays that of the last good reading.
    void SetBytes(const Bytes& bytes) noexcept { bytes_ = bytes; }
    // The performance counter now, or a given counter value.
    void Stamp() noexcept;
    void Stamp(std::int64_t time) noexcept { time_ = time; }

private:
    Bytes bytes_{};
    std::int64_t time_ = 0;
};

// Status bytes with a meaning here.
namespace PodStatusByte {
constexpr std::size_t Flags = 9; // bit 0: FPGA step answer; bit 3 clear: interrupt
constexpr std::uint8_t InterruptClear = 0x08;
constexpr std::size_t CacheOff = 12;     // non-zero turns both cache mode bits off
constexpr std::size_t LogicVersion = 17; // 0xFF or 0: no configuration loaded
constexpr std::uint8_t NoLogic = 0xFF;
} // namespace PodStatusByte

class CUSBCore {
public:
    // Until the transport sets its own (20000 ms for the FPGA load, else 2000).
    static constexpr std::uint32_t kInitialTimeoutMs = 2000;
    static constexpr std::uint32_t kStatusInTimeoutMs = 100;
    static constexpr std::uint8_t kStatusInAddress = 0x81;
    static constexpr std::uint8_t kStatusOutAddress = 0x01;
    static constexpr std::size_t kEndpointSlots = 16;
    // Raised by ReadPodStatus.
    static constexpr std::uint32_t kStatusReadFailed = 6;
    // Dropping what a pod sent late: each IN pipe is read until a read
    // brings nothing or finds nothing within the wait, at most this often.
    static constexpr DWORD kDrainWaitMs = 20;
    static constexpr std::size_t kDrainRounds = 16;
    static constexpr std::size_t kDrainReadBytes = 0x10000;

    // `table` null: the device-access table the simulation setting selects
    // when the pod is opened.
    explicit CUSBCore(const DeviceAccessTable* table = nullptr) noexcept;
    CUSBCore(const CUSBCore&) = delete;
    CUSBCore& operator=(const CUSBCore&) = delete;
    virtual ~CUSBCore();

    // Opens pod `index` of the interface GUID, downloads the firmware when a
    // firmware path is given (its outcome does not count) and finds the
    // endpoints. S_OK, or E_FAIL when the pod cannot be opened.
    virtual HRESULT Open(std::uint8_t index, const GUID& guid, const std::string& basePath,
                         const std::string& firmwarePath);
    virtual bool WriteBytes(std::span<const std::uint8_t> bytes, std::uint32_t& length);
    // Sends `length` bytes on endpoint 2: true with the bytes sent; throws
    // CZelmException ICE_E_WRITEFAILED when the pod has no endpoint 2 or the
    // transfer fails.
    virtual bool WriteBuffer(ByteVector& bytes, std::uint32_t& length);
    // Turns the first `length` bytes' records into reads and exchanges them.
    virtual bool Read(ByteVector& records, std::uint32_t& length);
    // `out.size()` bytes from consecutive addresses (wrapping past 0xFFFF);
    // `count`: the bytes read.
    virtual bool ReadRange(std::uint8_t space, std::uint16_t start, ByteVector& out,
                           std::uint32_t& count);
    // Sends `outLength` bytes on one endpoint while `inLength` bytes are read
    // on another; both lengths become the bytes moved. Throws CZelmException
    // ICE_E_READFAILED when an endpoint is missing, a request cannot be
    // issued, the wait times out (after the requests came back) or a count
    // differs from the one asked for. Otherwise S_OK, or E_FAIL when a
    // transfer ended with an error status.
    virtual HRESULT Transact(CUsbEndpoint* out, CUsbEndpoint* in,
                             std::span<const std::uint8_t> outBytes, std::uint32_t& outLength,
                             std::span<std::uint8_t> inBytes, std::uint32_t& inLength);
    // Sends the records and replaces them by the reply; S_FALSE for none.
    virtual HRESULT Exchange(CUsbEndpoint* out, CUsbEndpoint* in, ByteVector& records,
                             std::uint32_t& length);
    // The records on endpoints 4 and 6, each read's byte filled in.
    virtual HRESULT RunCommand(ByteVector& records);

    // Reads the status on endpoints 0x01/0x81 into both status copies.
    // Throws CUSBCoreException 6 when the exchange failed or byte 17 is 0xFF;
    // the current status then keeps the time of its last good reading.
    // Virtual so that a test core can answer it without a pod.
    virtual const CPodStatus::Bytes& ReadPodStatus();
    // Whether the link may be out of step: an exchange failed (or its reply
    // did not match), so the pod may still answer it. The next exchange
    // first drops whatever the pod sent late.
    bool OutOfStep() const noexcept { return outOfStep_; }
    // Why the last exchange failed, as a sentence ("" when it did not, or
    // when its transfers do not tell).
    const std::string& LastExchangeFault() const noexcept { return lastExchangeFault_; }
    void MarkOutOfStep() noexcept { outOfStep_ = true; }
    // Resets every pipe of the pod and reads what its IN pipes still hold,
    // so that the next exchange's reply is its own.
    void Resynchronise();

    // Bit 3 of status byte 9 clear, in the current status; kept as the flag.
    bool InterruptPending() noexcept;
    void ClearInterruptPending() noexcept { interruptFlag_ = false; }
    bool InterruptFlag() const noexcept { return interruptFlag_; }

    // The previous time-out.
    std::uint32_t SetTimeout(std::uint32_t timeoutMs) noexcept;
    std::uint32_t GetTimeout() const noexcept { return timeoutMs_; }

    CUSBCoreCommands& Commands();
    CUsbControlEndpoint* ControlEndpoint() const noexcept;
    // Closes the pod; the device's close failure passes as std::runtime_error.
    void Close();
    CUsbDevice* Device() const noexcept { return device_.get(); }

    // The pod's FPGA load (UsbCoreCommands.cpp).
    HRESULT ProgramFPGA(std::span<const std::uint8_t> bitstream);
    // The firmware download (FirmwareDownload.cpp): 0 skipped or confirmed,
    // 1 firmware file missing, 2 serial not confirmed, 3 the core's exception.
    int DownloadFirmware(const std::string& basePath, const std::string& firmwarePath);

    // What the cache reads, and the copy the status check looks at.
    const CPodStatus& CurrentStatus() const noexcept { return currentStatus_; }
    const CPodStatus& CheckedStatus() const noexcept { return checkedStatus_; }
    // The endpoint found for number 2, 4, 6 or 8 (null when none).
    CUsbEndpoint* NumberedEndpoint(std::uint8_t number) const noexcept;
    bool LastWriteResult() const noexcept { return lastWriteResult_; }
    DWORD LastWriteError() const noexcept { return lastWriteError_; }

    // Empty or 0 without a device.
    std::string SerialNumber() const;
    std::string Location() const;
    std::string FriendlyName() const;
    std::string Manufacturer() const;
    std::string Product() const;
    std::uint32_t DriverVersion() const noexcept;
    std::uint32_t UsbdiVersion() const noexcept;

protected:
    // Fills the slot of each endpoint numbered 2, 4, 6 or 8 (the last of a
    // number in list order), when `number`'s slot is still empty.
    void LookUpNumberedEndpoints(std::uint8_t number);
    // Takes a status reply into both copies; the current one is stamped with
    // `time` only when the reply is good.
    void AcceptStatus(const CPodStatus::Bytes& reply, bool good, std::int64_t time) noexcept;

private:
    friend class CUSBCoreCommands;

    void ClearEndpointSlots() noexcept;
    // Reads and drops what the IN pipes of the exchanges hold.
    void DrainInPipes();
    CUsbEndpoint* LookUpAddress(std::uint8_t address) const noexcept;
    // Stores a status reply in the core's status buffer (shared with the
    // commands object's status request).
    void StoreStatus(const CPodStatus::Bytes& bytes) noexcept { lastStatus_ = bytes; }

    const DeviceAccessTable* table_;
    std::unique_ptr<CUsbDevice> device_;
    std::unique_ptr<CUSBCoreCommands> commands_;
    std::array<CUsbEndpoint*, kEndpointSlots> slots_{};
    CUsbEndpoint* statusIn_ = nullptr;
    CUsbEndpoint* statusOut_ = nullptr;
    CPodStatus currentStatus_;
    CPodStatus checkedStatus_;
    // The last status bytes either status read received: this pod's only.
    CPodStatus::Bytes lastStatus_{};
    bool lastWriteResult_ = false;
    DWORD lastWriteError_ = ERROR_SUCCESS;
    std::uint32_t timeoutMs_ = kInitialTimeoutMs;
    std::string lastExchangeFault_;
    bool interruptFlag_ = false;
    bool outOfStep_ = false;
    std::string basePath_;
    std::string firmwarePath_;
};

// The Vorn pod: block reads of some spaces come on endpoint 8.
class CVornUSBCore : public CUSBCore {
public:
    using CUSBCore::CUSBCore;
    ~CVornUSBCore() override;

    HRESULT Open(std::uint8_t index, const GUID& guid, const std::string& basePath,
                 const std::string& firmwarePath) override;
    bool Read(ByteVector& records, std::uint32_t& length) override;
    bool ReadRange(std::uint8_t space, std::uint16_t start, ByteVector& out,
                   std::uint32_t& count) override;

    // Spaces the block read serves: bit 0x80 with bits 3-5 either 0 (and a
    // non-zero value in bits 0-2) or 4.
    static bool UsesBlockRead(std::uint8_t space) noexcept;
    static constexpr std::size_t kBlockReadCommandSize = 12;
};
