// The simulated USB bus behind the kernel host's bus device: ports with a
// device each, configurations and pipes with handles never reused in a run,
// transfers queued per endpoint (a NAKed one waits until its device has
// news), stalls and halts, aborts, port resets and cycles, unplugging, and,
// when a test asks for it, a log of the requests. Completions run with no
// lock held. Free of Windows headers; the clock comes from the host.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "usb/UsbDevice.h"

namespace zelmsim::usb {

class BusClock {
public:
    virtual Ticks Now() = 0;
    virtual std::uint64_t Schedule(Ticks due, std::function<void()> fire) = 0;
    virtual bool Cancel(std::uint64_t timer) = 0;

protected:
    ~BusClock() = default;
};

enum class Outcome { Success, Stall, Cancelled, DeviceGone, NotResponding, BadPipe, BadRequest };

struct Completion {
    Outcome outcome = Outcome::Success;
    std::uint32_t length = 0;
    std::vector<IsoPacketAnswer> packets;
};
using CompletionFn = std::function<void(const Completion&)>;

enum class PipeType : std::uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

struct EndpointInfo {
    std::uint8_t address = 0;
    std::uint8_t attributes = 0;
    std::uint16_t wMaxPacketSize = 0;
    std::uint8_t interval = 0;

    PipeType Type() const noexcept { return static_cast<PipeType>(attributes & 3); }
    // Bytes per interval: the size field times its extra-transaction count
    // (the reserved count 3 taken as none).
    std::uint32_t PacketBytes() const noexcept
    {
        const std::uint32_t extra = (wMaxPacketSize >> 11) & 3;
        return (wMaxPacketSize & 0x7FFu) * (extra == 3 ? 1 : extra + 1);
    }
};

struct InterfaceChoice {
    std::uint8_t number = 0;
    std::uint8_t alternate = 0;
    std::vector<EndpointInfo> endpoints;
};

struct TransferSpec {
    enum class Kind { Control, Data, Isochronous };
    Kind kind = Kind::Data;
    std::uint64_t pipe = 0; // 0: the default control pipe
    bool in = false;
    std::span<std::uint8_t> buffer;
    SetupPacket setup;
    std::uint32_t packets = 0;
};

struct UsbLogEntry {
    int port = 0;
    std::uint16_t function = 0;
    std::uint8_t endpoint = 0;
    std::uint32_t flags = 0;
    std::uint32_t length = 0;
    std::array<std::uint8_t, 8> setup{};
    Ticks at = 0;
};

class UsbBus {
public:
    explicit UsbBus(BusClock& clock);
    ~UsbBus();
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    int Attach(UsbDevice& device);
    // The device is gone: pending transfers end with DeviceGone, and so does
    // every later one.
    void Unplug(int port);
    bool Present(int port) const;

    // Selects a configuration; on success fills a handle per interface and
    // per endpoint. Pending transfers of the previous pipes are cancelled.
    Outcome Configure(int port, std::uint8_t configurationValue,
                      const std::vector<InterfaceChoice>& interfaces,
                      std::vector<std::uint64_t>& interfaceHandles,
                      std::vector<std::vector<std::uint64_t>>& pipeHandles);
    void Deconfigure(int port);
    bool Configured(int port) const;
    Outcome SelectInterface(int port, const InterfaceChoice& choice, std::uint64_t& interfaceHandle,
                            std::vector<std::uint64_t>& pipeHandles);

    std::uint64_t Submit(int port, const TransferSpec& spec, CompletionFn done);
    bool Cancel(int port, std::uint64_t transfer);
    // Every pending transfer of the pipe ends as cancelled before this returns.
    void AbortPipe(int port, std::uint64_t pipe);
    Outcome ResetPipe(int port, std::uint64_t pipe);
    void ResetPort(int port);
    void CyclePort(int port);
    int Cycles(int port) const;
    std::optional<EndpointInfo> PipeEndpoint(int port, std::uint64_t pipe) const;
    std::size_t PendingTransfers(int port) const;

    // The log of requests: kept only when a test asks for it, and then only
    // the newest `capacity` entries (0, the default: none, and drops what
    // was kept). A bus that runs all day must not grow with it.
    void KeepLog(std::size_t capacity);
    bool KeepsLog() const;
    void Record(UsbLogEntry entry);
    std::size_t LogSize() const;
    // The entries kept, oldest first; throws std::logic_error while the bus
    // keeps none, so that a test cannot read an empty log it never asked for.
    std::vector<UsbLogEntry> Log() const;
    void ClearLog();

    // What a test that reads the log asks for.
    static constexpr std::size_t kTestLogCapacity = 100'000;

private:
    struct Pending {
        std::uint64_t id = 0;
        std::uint8_t endpoint = 0;
        TransferSpec spec;
        CompletionFn done;
        std::optional<std::uint64_t> landingTimer;
        Completion landing;
    };
    struct Pipe {
        EndpointInfo endpoint;
        std::uint8_t interfaceNumber = 0;
        bool halted = false;
    };
    struct Port;
    using Finished = std::vector<std::pair<CompletionFn, Completion>>;

    Port& PortAt(int port) const;
    void Process(int port);
    void Land(int port, std::uint64_t transfer);
    bool Attempt(Port& port, Pending& pending, Finished& finished);
    void CancelWhere(Port& port, const std::function<bool(const Pending&)>& which, Outcome outcome,
                     Finished& finished);
    void ClosePipes(Port& port, const std::function<bool(const Pipe&)>& which, Finished& finished);
    // New pipes, with new handles, for the endpoints of an interface setting.
    std::vector<std::uint64_t> OpenPipes(Port& port, const InterfaceChoice& choice);
    // Cancels the pending transfers that match; how many there were.
    std::size_t CancelMatching(int port, const std::function<bool(const Pending&)>& which);
    static void Run(Finished& finished);

    BusClock& clock_;
    mutable std::recursive_mutex mutex_;
    std::vector<std::unique_ptr<Port>> ports_;
    std::uint64_t nextHandle_ = 0x10000;
    std::uint64_t nextTransfer_ = 1;
    std::deque<UsbLogEntry> log_;
    std::size_t logCapacity_ = 0;
};

} // namespace zelmsim::usb
