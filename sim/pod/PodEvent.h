// One entry of the simulated bench's log: what the port kit, the parallel
// port and the pod saw, in the order they saw it. Tests read the log to check
// wire traffic, FPGA loading and protocol violations.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zelmsim {

enum class PodEventKind : std::uint8_t {
    // Calls of the port kit (port: the port index, or -1 for machine-wide calls).
    KitDriverInstalled,  // the installation call (it changes nothing)
    KitPortPrepared,     // resource preparation; count: its second argument
    KitDeviceOpened,     // text: kit device name
    KitDeviceOpenFailed, // text: kit device name
    KitDeviceStarted,
    KitDeviceStopped,
    KitDeviceClosed,
    KitDeviceFreed,
    KitRoutineEnded, // routine; count: input length; value: control register afterwards
    KitCallRefused,  // routine; text: why the kit threw
    KitRoutineHeld,  // routine; count: the id of the thread the knob holds
    // The pod's FPGA.
    NInitLow,
    NInitHigh,
    FpgaCleared,
    FpgaBytesClocked, // count: bytes clocked; value: 1 when they equal the expected bitstream
    FpgaDone,
    StrobeAfterDone, // count: the how-manieth strobe since done rose
    // Command records the pod applied.
    WriteRecord, // space, address, value: the byte written
    ReadRecord,  // space, address, value: the byte now pending for the read strobe
    // The target chip.
    TargetAcquired, // count: the acquire attempts so far (1s written to 0x132)
    TargetReleased, // text: why
    CallStarted,    // value: function; address: flash bank; count: FA; text: FA-FF (not the keys)
    CallFinished,   // value: function; count: the error byte (0: success)
    CallCancelled,  // value: function; the target was halted before the call finished
    RunWithoutCall, // the target ran outside the supervisory program; text: why
    // Protocol violations: none of these happens on a correct link.
    ReadStrobeWithoutPendingRead,
    RecordByteWhileReadPending, // value: the byte
    HandshakeBeforeDone,
    DeviceUsedAfterFree, // text: the kit call
};

struct PodEvent {
    PodEventKind kind{};
    int port = -1;
    // The port as its users name it ("USB/AB12"); empty: "LPTn" from port.
    std::string portName;
    std::uint8_t routine = 0;
    std::uint8_t space = 0;
    std::uint16_t address = 0;
    std::uint8_t value = 0;
    std::uint32_t count = 0;
    std::string text;
    bool concealed = false; // a record whose byte must not be shown (value is 0)

    static PodEvent Of(PodEventKind kind, std::string text = {})
    {
        PodEvent event;
        event.kind = kind;
        event.text = std::move(text);
        return event;
    }
    static PodEvent Record(PodEventKind kind, std::uint8_t space, std::uint16_t address,
                           std::uint8_t value)
    {
        PodEvent event = Of(kind);
        event.space = space;
        event.address = address;
        event.value = value;
        return event;
    }
    static PodEvent Counted(PodEventKind kind, std::uint32_t count, std::uint8_t value = 0)
    {
        PodEvent event = Of(kind);
        event.count = count;
        event.value = value;
        return event;
    }
    static PodEvent Routine(PodEventKind kind, std::uint8_t routine, std::uint32_t inputLength = 0,
                            std::uint8_t control = 0)
    {
        PodEvent event = Counted(kind, inputLength, control);
        event.routine = routine;
        return event;
    }

    bool IsViolation() const noexcept;
    bool IsRecord() const noexcept
    {
        return kind == PodEventKind::WriteRecord || kind == PodEventKind::ReadRecord;
    }
    // One line for failure messages and the log file, such as
    // "LPT1 write 0x10:0x00F7=0x00".
    std::string Describe() const;
};

const char* KindName(PodEventKind kind) noexcept;

// The bench's log; every part of the bench appends to it from any thread.
// It keeps entries only when a test asks for them (KeepNewest), and then only
// the newest: a process that programs all day must not grow with its log.
class EventLog {
public:
    // capacity: as for KeepNewest.
    explicit EventLog(std::size_t capacity = 0) noexcept : capacity_(capacity) {}
    void Add(PodEvent event);
    // The entries kept, oldest first. Throws std::logic_error while the log
    // keeps none, so that a test cannot read an empty log it never asked for.
    std::vector<PodEvent> Snapshot() const;
    void Clear();
    // Entries dropped (the oldest first) to keep the log within its capacity.
    std::size_t Dropped() const;
    // Entries kept now.
    std::size_t Kept() const;
    // Also hands every new entry to `sink` (null: none), in order, under the
    // log's lock.
    void SetSink(std::function<void(const PodEvent&)> sink);
    // From now on keeps the newest `capacity` entries for Snapshot (0, the
    // default: none, and drops those kept); the sink sees every entry either
    // way. A log nobody reads costs memory and time.
    void KeepNewest(std::size_t capacity);

    // What a test that reads the log asks for: room for a whole programming run.
    static constexpr std::size_t kTestCapacity = 1'000'000;

private:
    mutable std::mutex mutex_;
    // A deque: a long run grows it without copying what is there, and the
    // oldest entry goes from its front.
    std::deque<PodEvent> events_;
    std::size_t dropped_ = 0;
    std::size_t capacity_ = 0;
    std::function<void(const PodEvent&)> sink_;
};

// The log as one port writes to it: every event is tagged with the port,
// and with its name when it has one other than "LPTn" (a USB pod's "USB/AB12").
class PortLog {
public:
    PortLog(EventLog& log, int port, std::string name = {})
        : log_(log), port_(port), name_(std::move(name))
    {
    }
    void Add(PodEvent event) const
    {
        event.port = port_;
        event.portName = name_;
        log_.Add(std::move(event));
    }
    void Add(PodEventKind kind) const { Add(PodEvent::Of(kind)); }

private:
    EventLog& log_;
    int port_;
    std::string name_;
};

} // namespace zelmsim
