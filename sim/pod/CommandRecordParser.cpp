// Command records from a byte stream.
#include "pod/CommandRecordParser.h"

#include <utility>

namespace zelmsim {

// Collects bytes in record_ until a record is complete, applies it to the pod model and logs it. A
// read leaves its answer in pending_ for the front end to take.
void CommandRecordParser::Reset() noexcept
{
    filled_ = 0;
    pending_.reset();
}

void CommandRecordParser::Byte(std::uint8_t byte)
{
    if (pending_) {
        // The PC sent record bytes before it fetched the byte it asked for.
        log_.Add(PodEvent::Counted(PodEventKind::RecordByteWhileReadPending, 0, byte));
        pending_.reset();
    }
    record_[filled_++] = byte;
    const bool read = (record_[0] & IceCommandRecord::kReadFlag) != 0;
    // The first byte fixes the length, so a read completes at three bytes and leaves the fourth
    // slot stale; only the write branch uses the data.
    if (filled_ < (read ? IceCommandRecord::kSize - 1 : IceCommandRecord::kSize)) {
        return;
    }
    filled_ = 0;
    const IceCommandRecord record = IceCommandRecord::At(record_, 0);
    const std::uint16_t address = record.Address();
    const std::uint8_t space = record.Space();
    PodEvent event;
    if (read) {
        pending_ = model_.Read(space, address);
        event = PodEvent::Record(PodEventKind::ReadRecord, space, address, *pending_);
    } else {
        model_.Write(space, address, record.data);
        event = PodEvent::Record(PodEventKind::WriteRecord, space, address, record.data);
    }
    // The value is blanked before the event reaches the log; the model and pending_ keep the real
    // one.
    if (model_.Conceals(space, address)) {
        event.value = 0;
        event.concealed = true;
    }
    log_.Add(std::move(event));
}

} // namespace zelmsim
