// The pod link over a USB pod: the older pod on its USB adapter
// (CUsbTransport) and the Vorn pod (CVornUsbTransport). Each owns its USB
// core and its pod memory cache and holds the port's lock while the link is
// open. Every access to the pod goes through the cache.
//
// Two threads reach a link: its callers, and the notify thread, which closes
// it when its pod goes. A close never overlaps a call that uses the device:
// asked for while a call runs, it happens as that call ends. The notify
// thread never waits for a call, and takes no lock of the link while it holds
// its own, so the link's failure paths may close it (and unwatch) from
// inside a call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <windows.h>

#include "IceCache.h"
#include "IceTransport.h"
#include "PortLock.h"
#include "UsbCore.h"
#include "UsbNotifyThread.h"
#include "winsupport/CriticalSection.h"

class CUsbTransport : public CIceTransport, public CUsbNotifyClient {
public:
    static constexpr std::uint32_t kFpgaTimeoutMs = 20000;
    static constexpr std::uint32_t kLinkTimeoutMs = 2000;
    static constexpr std::uint8_t kLinkTestFirst = 0x39;
    static constexpr std::uint8_t kLinkTestBadAnswer = 0x22;
    static constexpr std::uint8_t kAliveTest = 0x37;
    static constexpr std::uint8_t kAliveStatusWrite = 0x43;

    // `table` null: the device-access table the simulation setting selects
    // when the pod is opened.
    explicit CUsbTransport(const DeviceAccessTable* table = nullptr,
                           CacheClock clock = CacheClock::System());
    CUsbTransport(const CUsbTransport&) = delete;
    CUsbTransport& operator=(const CUsbTransport&) = delete;
    // Stops the notify thread's calls into the link, then closes it.
    ~CUsbTransport() override;

    // Keeps the lock, makes the core and the cache, and opens pod `index` of
    // the GUID. The device must show the serial number of the port name
    // ("USB/" + serial): another pod is closed unopened (ICE_E_BADPORT)
    // before anything is loaded into it. Then the firmware is downloaded
    // when a firmware path is given (its outcome does not count). S_OK with
    // the link open; E_FAIL when the pod cannot be opened.
    virtual HRESULT Init(std::uint8_t index, const GUID& guid, const std::string& portName,
                         const std::string& basePath, const std::string& firmwarePath,
                         PortLock lock);
    // Has the notify thread tell the link of removals until it closes.
    void WatchRemoval(std::shared_ptr<CUsbNotifyThread> thread);

    // CUsbNotifyClient, also the link's own close: closes now, or as the
    // running call ends. The device, the notice and the port go; the link
    // stays closed.
    void Close() override;
    // Closes the link when `portName` is its own (exactly, case and all).
    void OnDeviceRemoved(const std::string& portName) override;

    HRESULT RunCommand(ByteVector& sequence) override;
    // E_INVALIDARG, changing nothing, unless the first word is 1 to 256.
    HRESULT SetCacheParameters(const std::uint8_t* parameters) override;
    bool IsLinkOpen() override;
    // ICE_E_NOTOPEN on a closed link.
    HRESULT ProgramFPGA(const std::uint8_t* bitstream, std::uint32_t count) override;
    bool IsFPGAProgrammed() override { return fpgaLoaded_; }
    void SetFPGAProgrammed(bool programmed) override { fpgaLoaded_ = programmed; }
    bool WriteFlashImage(const ByteVector&) override { return false; }
    bool WriteFlashProtection(const ByteVector&) override { return false; }
    // A failed write or read closes the link.
    void Write(std::uint8_t space, std::uint16_t address, std::uint8_t data) override;
    std::uint8_t Read(std::uint8_t space, std::uint16_t address) override;
    std::uint8_t ReadModifyWrite(std::uint8_t space, std::uint16_t address, std::uint8_t mask,
                                 std::uint8_t value) override;
    // One record per byte, the address wrapping after 0xFFFF.
    void WriteRange(std::uint8_t space, std::uint16_t start, const ByteVector& data) override;
    // These leave the link open when they fail.
    void ReadRange(std::uint8_t space, std::uint16_t start, ByteVector& data) override;
    void WriteCmdSequence(const ByteVector& sequence) override;
    void ReadIndirect(std::uint8_t space, const AddressVector& addresses,
                      ByteVector& data) override;
    // A failed status read closes the link.
    bool TestInterruptFlag() override;
    void ClearInterruptFlag() override;
    void PollIceMessages() override {}
    HRESULT SpareOperation(std::uint32_t) override { return S_OK; }
    HRESULT TransportIntegrity() override;
    // A pod that does not answer closes the link.
    HRESULT IsIceAlive() override;
    HRESULT Disable_Cache() override;
    HRESULT Enable_Cache() override;
    HRESULT GetGuid(GUID& guid) override;
    HRESULT SetRamPage(std::uint8_t page) override;
    HRESULT GetRamPage(std::uint8_t& page) override;
    // The time-out given before (0 at first).
    HRESULT SetTimeout(std::uint32_t milliseconds) override;

    const std::string& PortName() const noexcept { return portName_; }
    // Tests: the link's cache and core.
    CIceCache* Cache() const noexcept { return cache_.get(); }
    CUSBCore* Core() const noexcept { return core_.get(); }

protected:
    virtual std::unique_ptr<CUSBCore> MakeCore(const DeviceAccessTable* table);
    virtual std::unique_ptr<CIceCache> MakeCache(CacheClock clock);

private:
    // Holds the link for one call; a close asked for meanwhile happens as
    // the call ends.
    class LinkUse {
    public:
        explicit LinkUse(CUsbTransport& transport);
        LinkUse(const LinkUse&) = delete;
        LinkUse& operator=(const LinkUse&) = delete;
        ~LinkUse();

    private:
        CUsbTransport& transport_;
    };

    // Throws ICE_E_NOTOPEN on a closed link, saying why it closed.
    void RequireOpen() const;
    // Closes the link for a failure of the pod, which a later call on the
    // closed link names.
    void CloseBecause(const char* why);
    // With the link held: does a close that was asked for.
    void CloseIfAsked() noexcept;
    void CloseNow() noexcept;
    // The core's own exception becomes the pod link's read failure.
    template <typename Body> auto CoreFailuresAsReadFailed(Body&& body);
    // Writes a value to the link-test register and reads it back.
    std::uint8_t LinkTest(std::uint8_t value);

    const DeviceAccessTable* table_;
    CacheClock clock_;
    std::shared_ptr<CUsbNotifyThread> notifyThread_;
    PortLock portLock_;
    std::string portName_;
    std::uint32_t lastTimeout_ = 0;
    std::unique_ptr<CUSBCore> core_;
    std::atomic<bool> fpgaLoaded_{false};
    std::atomic<bool> linkOpen_{false};
    std::atomic<bool> closeAsked_{false};
    // Why the link closed, the first reason given; null while none was.
    std::atomic<const char*> closedBecause_{nullptr};
    std::unique_ptr<CIceCache> cache_;
    GUID guid_{};
    winsupport::CriticalSection useLock_;
};

class CVornUsbTransport : public CUsbTransport {
public:
    using CUsbTransport::CUsbTransport;
    ~CVornUsbTransport() override;

protected:
    std::unique_ptr<CUSBCore> MakeCore(const DeviceAccessTable* table) override;
    std::unique_ptr<CIceCache> MakeCache(CacheClock clock) override;
};
