// Command records from a byte stream.
#include "pod/CommandRecordParser.h"

#include <utility>

namespace zelmsim {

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
    const bool read = (record_[0] & kReadFlag) != 0;
    if (filled_ < (read ? 3u : 4u)) {
        return;
    }
    filled_ = 0;
    const auto address = static_cast<std::uint16_t>(record_[1] << 8 | record_[2]);
    const auto space = static_cast<std::uint8_t>(record_[0] & ~kReadFlag);
    PodEvent event;
    if (read) {
        pending_ = model_.Read(space, address);
        event = PodEvent::Record(PodEventKind::ReadRecord, space, address, *pending_);
    } else {
        model_.Write(space, address, record_[3]);
        event = PodEvent::Record(PodEventKind::WriteRecord, space, address, record_[3]);
    }
    if (model_.Conceals(space, address)) {
        event.value = 0;
        event.concealed = true;
    }
    log_.Add(std::move(event));
}

} // namespace zelmsim
