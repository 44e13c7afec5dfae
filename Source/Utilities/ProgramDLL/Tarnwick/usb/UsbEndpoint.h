// One endpoint of an open USB pod and its transfers: each transfer is one
// overlapped I/O control of the USB driver (a control transfer on endpoint 0,
// a pipe transfer on any other), with a bounded wait, abort and reset.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <windows.h>

#include "UsbDriverInterface.h"
#include "deviceaccess/DeviceAccess.h"

// The endpoint descriptor as the device declared it.
struct UsbEndpointDescriptor {
    std::uint8_t bLength = 7;
    std::uint8_t bDescriptorType = 5;
    std::uint8_t bEndpointAddress = 0;
    std::uint8_t bmAttributes = 0;
    std::uint16_t wMaxPacketSize = 0;
    std::uint8_t bInterval = 0;

    static constexpr std::size_t kSize = 7;
    // From the seven bytes of a descriptor.
    static UsbEndpointDescriptor FromBytes(std::span<const std::uint8_t, kSize> bytes) noexcept;
};

// Transfer types, bits 0-1 of bmAttributes.
enum class UsbTransferType : std::uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

// Bytes in one packet: the low 11 bits of wMaxPacketSize times the
// transactions per microframe that bits 11-12 add.
constexpr std::uint16_t UsbMaxPacketSize(std::uint16_t wMaxPacketSize) noexcept
{
    return static_cast<std::uint16_t>((wMaxPacketSize & 0x7FF) *
                                      (((wMaxPacketSize >> 11) & 3) + 1));
}

// The header's whole seconds for an endpoint time-out: 0 stays 0 (no
// limit), anything under a second becomes 1.
constexpr std::uint32_t UsbControlTimeoutSeconds(std::uint32_t timeoutMs) noexcept
{
    return timeoutMs == 0 ? 0 : timeoutMs < 1000 ? 1 : timeoutMs / 1000;
}

// The data bytes a completed request moved: the bytes returned past the data
// offset, never more than were asked for.
constexpr std::uint32_t UsbTransferredCount(std::uint32_t returned, std::uint32_t dataOffset,
                                            std::uint32_t length) noexcept
{
    if (returned < dataOffset) {
        return 0;
    }
    return returned - dataOffset < length ? returned - dataOffset : length;
}

class CUsbEndpoint;

// One transfer in flight: the buffer the driver works in (header, packet
// array, data), its OVERLAPPED (lent by the endpoint) and what submission
// made of the request. It owns the buffer, so it must outlive the request:
// destroyed while the request may still run, it aborts the pipe and waits
// for the request, then gives the OVERLAPPED back.
class UsbTransfer {
public:
    enum class State {
        NotIssued, // nothing was sent (closed device, or nothing to send)
        Completed, // the driver completed it at once
        Pending,   // it runs; its event is set when it is done
        Failed,    // the driver failed it at once: it never completes
    };

    UsbTransfer() = default;
    UsbTransfer(const UsbTransfer&) = delete;
    UsbTransfer& operator=(const UsbTransfer&) = delete;
    ~UsbTransfer();

    State GetState() const noexcept { return state_; }
    // Whether the request may still be running.
    bool Outstanding() const noexcept { return state_ == State::Pending && !returned_; }
    HANDLE Event() const noexcept { return request_ ? request_->Event() : nullptr; }
    // The error submission left: 0 for a request that completed or pends.
    DWORD SubmitError() const noexcept { return submitError_; }
    // Marks a pending request as come back (its event was seen set).
    void Returned() noexcept { returned_ = true; }
    // Waits without limit for a pending request to come back.
    void WaitReturned() noexcept;

private:
    friend class CUsbEndpoint;

    std::unique_ptr<deviceaccess::OverlappedRequest> request_;
    std::vector<std::uint8_t> buffer_;
    State state_ = State::NotIssued;
    DWORD submitError_ = ERROR_SUCCESS;
    bool returned_ = false;
    CUsbEndpoint* endpoint_ = nullptr;
    std::uint32_t dataOffset_ = 0;
    std::uint32_t dataLength_ = 0;
    std::uint32_t isoPacketOffset_ = 0;
    std::uint32_t isoPacketLength_ = 0;
};

class CUsbEndpoint {
public:
    static constexpr std::uint32_t kDefaultTimeoutMs = 10000;

    // `device` is borrowed and outlives the endpoint.
    CUsbEndpoint(const deviceaccess::Device& device, const UsbEndpointDescriptor& descriptor);
    CUsbEndpoint(const CUsbEndpoint&) = delete;
    CUsbEndpoint& operator=(const CUsbEndpoint&) = delete;
    virtual ~CUsbEndpoint() = default;

    // Builds the transfer's buffer around `data` (copied in for either
    // direction) and issues the request. False when nothing was sent.
    virtual bool SubmitTransfer(std::span<const std::uint8_t> data, UsbTransfer& transfer) = 0;
    // Reads a transfer's result: the data bytes moved into `length` (IN data
    // into `data`), the status words, and for isochronous pipes the packet
    // results. True when the request succeeded with both status words 0.
    virtual bool CompleteTransfer(std::span<std::uint8_t> data, std::uint32_t& length,
                                  UsbTransfer& transfer,
                                  std::vector<UsbIsoPacketEntry>* packets = nullptr);

    // Waits up to the endpoint's time-out for a pending request. On a
    // time-out the pipe is aborted and the request waited for until it comes
    // back; the answer is then false. A request that completed at once is
    // done; one never issued, or failed at once, is false without a wait.
    bool AwaitTransfer(UsbTransfer& transfer);
    // Submit, wait and complete in one call.
    bool RunTransfer(std::span<std::uint8_t> data, std::uint32_t& length,
                     std::vector<UsbIsoPacketEntry>* packets = nullptr);
    // Waits up to `timeoutMs` without aborting: true when the request is done.
    bool WaitTransfer(UsbTransfer& transfer, DWORD timeoutMs);

    // A reset clears the pipe's halt; a pipe transfer that the device
    // answered with an error (a stall above all) leaves the pipe halted, so
    // the next transfer on it resets it first.
    bool ResetPipe();
    bool AbortPipe();
    bool ResetDue() const noexcept { return resetDue_; }
    // Resets the pipe when its last transfer left it halted.
    void ResetIfDue();
    // The driver's maximum transfer size of this pipe (0 when unknown).
    std::uint32_t GetMaximumTransferSize();
    // Rounded up to whole packets.
    bool SetMaximumTransferSize(std::uint32_t size);

    const UsbEndpointDescriptor& Descriptor() const noexcept { return descriptor_; }
    std::uint8_t Address() const noexcept { return descriptor_.bEndpointAddress; }
    std::uint8_t Number() const noexcept { return descriptor_.bEndpointAddress & 0x7F; }
    UsbTransferType TransferType() const noexcept
    {
        return static_cast<UsbTransferType>(descriptor_.bmAttributes & 3);
    }
    std::uint16_t MaxPacketSize() const noexcept { return maxPacketSize_; }
    virtual bool IsIn() const noexcept { return (descriptor_.bEndpointAddress & 0x80) != 0; }

    std::uint32_t GetTimeout() const noexcept { return timeoutMs_; }
    void SetTimeout(std::uint32_t timeoutMs) noexcept { timeoutMs_ = timeoutMs; }
    std::uint32_t UsbdStatus() const noexcept { return usbdStatus_; }
    std::uint32_t NtStatus() const noexcept { return ntStatus_; }
    std::uint32_t BytesTransferred() const noexcept { return bytesTransferred_; }
    DWORD LastSystemError() const noexcept { return lastSystemError_; }

protected:
    // Lays out header, zeroed packet array and data, and issues `code`.
    bool Issue(DWORD code, const UsbTransferHeader& header, std::span<const std::uint8_t> data,
               UsbTransfer& transfer);
    // Records a transfer that is not sent, and why; false.
    bool Refuse(UsbTransfer& transfer, DWORD error) noexcept;
    // A pipe transfer on this endpoint's address with `packets` packet entries.
    bool IssuePipeTransfer(std::span<const std::uint8_t> data, std::uint32_t packets,
                           UsbTransfer& transfer);

private:
    friend class UsbTransfer;

    bool PipeRequest(DWORD code);
    // An OVERLAPPED with its event for a transfer, kept from earlier ones
    // where there is one: making an event per transfer costs system calls.
    std::unique_ptr<deviceaccess::OverlappedRequest> LendRequest();
    void TakeBack(std::unique_ptr<deviceaccess::OverlappedRequest> request) noexcept;

    const deviceaccess::Device& device_;
    UsbEndpointDescriptor descriptor_;
    std::uint16_t maxPacketSize_;
    std::uint32_t timeoutMs_ = kDefaultTimeoutMs;
    std::uint32_t usbdStatus_ = 0;
    std::uint32_t ntStatus_ = 0;
    std::uint32_t bytesTransferred_ = 0;
    DWORD lastSystemError_ = ERROR_SUCCESS;
    bool resetDue_ = false;
    std::mutex sparesMutex_;
    std::vector<std::unique_ptr<deviceaccess::OverlappedRequest>> spares_;
};

// Endpoint 0: vendor and standard requests.
class CUsbControlEndpoint : public CUsbEndpoint {
public:
    static constexpr std::uint32_t kRecipientDevice = 0;
    static constexpr std::uint32_t kRequestTypeStandard = 0;
    static constexpr std::uint32_t kRequestTypeVendor = 2;
    static constexpr std::uint32_t kDirectionOut = 0;
    static constexpr std::uint32_t kDirectionIn = 1;

    CUsbControlEndpoint(const deviceaccess::Device& device, std::uint8_t maxPacketSize);

    bool SubmitTransfer(std::span<const std::uint8_t> data, UsbTransfer& transfer) override;
    bool IsIn() const noexcept override { return direction_ == kDirectionIn; }

    // The setup of the next request.
    void Setup(std::uint32_t direction, std::uint8_t request, std::uint16_t value,
               std::uint16_t index) noexcept;
    void SetRecipient(std::uint32_t recipient) noexcept { recipient_ = recipient; }
    void SetRequestType(std::uint32_t requestType) noexcept { requestType_ = requestType; }
    std::uint8_t RequestTypeByte() const noexcept;

    // The request as set up, IN or OUT.
    bool Read(std::span<std::uint8_t> data, std::uint32_t& length);
    bool Write(std::span<std::uint8_t> data, std::uint32_t& length);

private:
    std::uint32_t recipient_ = kRecipientDevice;
    std::uint32_t requestType_ = kRequestTypeVendor;
    std::uint32_t direction_ = kDirectionOut;
    std::uint8_t request_ = 0;
    std::uint16_t value_ = 0;
    std::uint16_t index_ = 0;
};

// Bulk and interrupt pipes: the data follows the header.
class CUsbBulkEndpoint : public CUsbEndpoint {
public:
    using CUsbEndpoint::CUsbEndpoint;
    bool SubmitTransfer(std::span<const std::uint8_t> data, UsbTransfer& transfer) override
    {
        return IssuePipeTransfer(data, 0, transfer);
    }
};

class CUsbInterruptEndpoint : public CUsbEndpoint {
public:
    using CUsbEndpoint::CUsbEndpoint;
    bool SubmitTransfer(std::span<const std::uint8_t> data, UsbTransfer& transfer) override
    {
        return IssuePipeTransfer(data, 0, transfer);
    }
};

// Isochronous pipes: a packet array, one entry per packet, before the data.
class CUsbIsochronousEndpoint : public CUsbEndpoint {
public:
    using CUsbEndpoint::CUsbEndpoint;
    bool SubmitTransfer(std::span<const std::uint8_t> data, UsbTransfer& transfer) override;
    // ceil(length / max packet); 0 when the pipe has no packet size.
    std::uint32_t PacketCount(std::size_t length) const noexcept;
};
