// Names and one-line descriptions of the bench's log entries.
#include "pod/PodEvent.h"

#include <cstdio>
#include <stdexcept>

namespace zelmsim {

// Turns pod events into readable lines and keeps the newest of them for tests. KindName supplies
// the fixed words and Describe adds the place, the details that fit the kind and any free text.
// EventLog hands each event to the sink first and then stores it, up to a capacity that KeepNewest
// sets. One mutex guards the sink, the capacity, the entries and the dropped count, so these calls
// may come from several threads.
const char* KindName(PodEventKind kind) noexcept
{
    switch (kind) {
    case PodEventKind::KitDriverInstalled:
        return "driver installed";
    case PodEventKind::KitPortPrepared:
        return "port prepared";
    case PodEventKind::KitDeviceOpened:
        return "device opened";
    case PodEventKind::KitDeviceOpenFailed:
        return "device open failed";
    case PodEventKind::KitDeviceStarted:
        return "device started";
    case PodEventKind::KitDeviceStopped:
        return "device stopped";
    case PodEventKind::KitDeviceClosed:
        return "device closed";
    case PodEventKind::KitDeviceFreed:
        return "device freed";
    case PodEventKind::KitRoutineEnded:
        return "routine ended";
    case PodEventKind::KitCallRefused:
        return "call refused";
    case PodEventKind::KitRoutineHeld:
        return "routine held";
    case PodEventKind::NInitLow:
        return "nINIT low";
    case PodEventKind::NInitHigh:
        return "nINIT high";
    case PodEventKind::FpgaCleared:
        return "FPGA cleared";
    case PodEventKind::FpgaBytesClocked:
        return "bytes clocked";
    case PodEventKind::FpgaDone:
        return "done";
    case PodEventKind::StrobeAfterDone:
        return "strobe after done";
    case PodEventKind::WriteRecord:
        return "write";
    case PodEventKind::ReadRecord:
        return "read";
    case PodEventKind::TargetAcquired:
        return "target acquired";
    case PodEventKind::TargetReleased:
        return "target released";
    case PodEventKind::CallStarted:
        return "call started";
    case PodEventKind::CallFinished:
        return "call finished";
    case PodEventKind::CallCancelled:
        return "call cancelled";
    case PodEventKind::RunWithoutCall:
        return "run without a call";
    case PodEventKind::ReadStrobeWithoutPendingRead:
        return "VIOLATION read strobe without a pending read";
    case PodEventKind::RecordByteWhileReadPending:
        return "VIOLATION record byte while a read is pending";
    case PodEventKind::HandshakeBeforeDone:
        return "VIOLATION handshake before done";
    case PodEventKind::DeviceUsedAfterFree:
        return "VIOLATION kit device used after it was freed";
    }
    // Reached only by a value outside the cases above, as the switch has no default.
    return "?";
}

// These are the same four kinds whose names begin with VIOLATION in KindName. The two lists are
// separate, so a new violation kind has to be added to both.
bool PodEvent::IsViolation() const noexcept
{
    return kind == PodEventKind::ReadStrobeWithoutPendingRead ||
           kind == PodEventKind::RecordByteWhileReadPending ||
           kind == PodEventKind::HandshakeBeforeDone || kind == PodEventKind::DeviceUsedAfterFree;
}

std::string PodEvent::Describe() const
{
    char where[16] = "kit";
    // A negative port means the event belongs to the kit as a whole. Ports count from 0, so port 0
    // prints as LPT1.
    if (port >= 0) {
        std::snprintf(where, sizeof where, "LPT%d", port + 1);
    }
    // A port name, when the event has one, replaces the LPT number.
    const std::string place = portName.empty() ? std::string(where) : portName;
    char detail[96] = "";
    // The fields change meaning with the kind: address is a bank number for a started call, and
    // count is an error code for a finished one but a thread for a held routine. Whoever adds an
    // event must fill the fields this switch prints.
    switch (kind) {
    case PodEventKind::WriteRecord:
    case PodEventKind::ReadRecord:
        if (concealed) {
            // Stars stand in for the value, so a reader can tell a concealed byte from a real
            // zero.
            std::snprintf(detail, sizeof detail, " 0x%02X:0x%04X=0x**", space, address);
        } else {
            std::snprintf(detail, sizeof detail, " 0x%02X:0x%04X=0x%02X", space, address, value);
        }
        break;
    case PodEventKind::CallStarted:
        std::snprintf(detail, sizeof detail, " function 0x%02X bank %u", value, address);
        break;
    case PodEventKind::CallFinished:
        std::snprintf(detail, sizeof detail, " function 0x%02X error 0x%02X", value,
                      static_cast<unsigned>(count));
        break;
    case PodEventKind::CallCancelled:
        std::snprintf(detail, sizeof detail, " function 0x%02X", value);
        break;
    case PodEventKind::KitRoutineEnded:
        std::snprintf(detail, sizeof detail, " %u (%u bytes), control 0x%02X", routine,
                      static_cast<unsigned>(count), value);
        break;
    case PodEventKind::KitCallRefused:
        std::snprintf(detail, sizeof detail, " routine %u", routine);
        break;
    case PodEventKind::KitRoutineHeld:
        std::snprintf(detail, sizeof detail, " %u on thread %u", routine,
                      static_cast<unsigned>(count));
        break;
    case PodEventKind::KitPortPrepared:
    case PodEventKind::StrobeAfterDone:
    case PodEventKind::TargetAcquired:
        std::snprintf(detail, sizeof detail, " %u", static_cast<unsigned>(count));
        break;
    case PodEventKind::FpgaBytesClocked:
        // Here value is a flag: anything but 0 means the clocked bytes matched.
        std::snprintf(detail, sizeof detail, " %u (%s)", static_cast<unsigned>(count),
                      value ? "as expected" : "not the expected bitstream");
        break;
    case PodEventKind::RecordByteWhileReadPending:
        std::snprintf(detail, sizeof detail, " 0x%02X", value);
        break;
    default:
        break;
    }
    // A read on port 0 with space 0x01, address 0x1234 and value 0x5A gives "LPT1 read
    // 0x01:0x1234=0x5A".
    std::string line = place + " " + KindName(kind) + detail;
    if (!text.empty()) {
        line += " " + text;
    }
    return line;
}

void EventLog::Add(PodEvent event)
{
    std::lock_guard hold(mutex_);
    // The sink comes before the capacity test, so it receives events even when none are kept, and
    // before the move below empties the event. It runs under the lock: other threads' calls wait
    // for it, and it should not call back into this log.
    if (sink_) {
        sink_(event);
    }
    // Events passed over here do not count as dropped.
    if (capacity_ == 0) {
        return;
    }
    // With a capacity of 2, a third event pushes out the oldest and raises the dropped count to 1.
    if (events_.size() >= capacity_) {
        events_.pop_front();
        ++dropped_;
    }
    events_.push_back(std::move(event));
}

void EventLog::KeepNewest(std::size_t capacity)
{
    std::lock_guard hold(mutex_);
    capacity_ = capacity;
    // A smaller capacity takes effect at once: going from five entries to 2 discards the three
    // oldest and counts them as dropped.
    while (events_.size() > capacity_) {
        events_.pop_front();
        ++dropped_;
    }
    if (capacity_ == 0) {
        // Popping entries may leave the deque holding memory; swapping with an empty one releases
        // it.
        std::deque<PodEvent>().swap(events_); // its blocks back too
    }
}

std::size_t EventLog::Kept() const
{
    std::lock_guard hold(mutex_);
    return events_.size();
}

// Add calls the sink under the same lock, so once this returns no thread is still inside the old
// sink and what it used can go. An empty function turns the sink off.
void EventLog::SetSink(std::function<void(const PodEvent&)> sink)
{
    std::lock_guard hold(mutex_);
    sink_ = std::move(sink);
}

std::size_t EventLog::Dropped() const
{
    std::lock_guard hold(mutex_);
    return dropped_;
}

std::vector<PodEvent> EventLog::Snapshot() const
{
    std::lock_guard hold(mutex_);
    // An empty result would look like a quiet pod, and a test for the absence of violations would
    // pass without having checked anything. A log that keeps entries but has none yet returns an
    // empty vector.
    if (capacity_ == 0) {
        throw std::logic_error("the pod log keeps no entries: a test that reads it asks for "
                               "them first (EventLog::KeepNewest)");
    }
    // A copy, oldest first, which later events do not change.
    return std::vector<PodEvent>(events_.begin(), events_.end());
}

// Capacity and sink stay as they are, so logging goes on with a fresh count.
void EventLog::Clear()
{
    std::lock_guard hold(mutex_);
    events_.clear();
    dropped_ = 0;
}

} // namespace zelmsim
