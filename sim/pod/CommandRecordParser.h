// Turns the bytes a front end receives into command records and applies them
// to the pod: a space byte with the read flag starts a read record of 3 bytes
// (no data byte), any other a 4-byte write record. A read record leaves its
// byte pending until the front end collects it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "IceCommandRecord.h"
#include "pod/PodEvent.h"
#include "pod/PodModel.h"

namespace zelmsim {

class CommandRecordParser {
public:
    CommandRecordParser(PodModel& model, const PortLog& log) noexcept : model_(model), log_(log) {}

    void Byte(std::uint8_t byte);
    // The byte of the last read record, once; empty when no read is pending.
    std::optional<std::uint8_t> TakePendingRead() noexcept { return std::exchange(pending_, {}); }
    bool ReadPending() const noexcept { return pending_.has_value(); }
    // Drops a partial record and a pending read.
    void Reset() noexcept;

private:
    PodModel& model_;
    const PortLog& log_;
    std::array<std::uint8_t, 4> record_{};
    std::size_t filled_ = 0;
    std::optional<std::uint8_t> pending_;
};

} // namespace zelmsim
