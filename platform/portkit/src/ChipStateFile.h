// The chip's state file (STATE_FILE), written without slowing the link: the
// chip reports at its quiet points that its state changed, and the file is
// rewritten at the first change, then at most every kWritePeriodMs while the
// chip keeps changing, once the chip has been quiet for kQuietMs (Due), and at
// once on Flush (a link closing, a reader in this module). A named event per file, set while no
// change is waiting, tells readers in any module or process when the file is
// current.
#pragma once

#include <string>

#include <windows.h>

#include "chip/TargetChip.h"
#include "winsupport/UniqueHandle.h"

namespace portkit::detail {

class ChipStateFile {
public:
    // All but WaitUntilCurrent and IsCurrent run under the lock of the chip's
    // port; `now` is GetTickCount64's time.
    ChipStateFile() = default;
    ChipStateFile(const ChipStateFile&) = delete;
    ChipStateFile& operator=(const ChipStateFile&) = delete;

    // A new path (empty: none); what waits for the old one is written first.
    void SetPath(const std::string& path, const zelmsim::TargetChip* chip, ULONGLONG now);
    // The chip's state changed.
    void Changed(const zelmsim::TargetChip& chip, ULONGLONG now);
    // Whether what waits is due: the chip has been quiet long enough, or the
    // last write is a period ago. Asked on register accesses outside
    // routines, which the device's status poll makes every few ms.
    bool Due(ULONGLONG now) const noexcept;
    // Writes what waits now. Let the chip report first (TargetChip::
    // FlushState): a state written between its quiet points that the chip
    // then leaves again (a call that ran) would otherwise stay in the file.
    void Flush(const zelmsim::TargetChip* chip, ULONGLONG now);
    // Whether a change waits to be written.
    bool Waiting() const noexcept { return waiting_; }

    // Returns once no module or process has a change waiting for the file at
    // `path` (true), or after kReaderWaitMs (false).
    static bool WaitUntilCurrent(const std::string& path);
    // Whether no module or process has a change waiting for that file now:
    // a reader would not wait.
    static bool IsCurrent(const std::string& path);

    static constexpr ULONGLONG kWritePeriodMs = 250;
    static constexpr ULONGLONG kQuietMs = 50;
    static constexpr DWORD kReaderWaitMs = 2000;

private:
    void Write(const zelmsim::TargetChip& chip, ULONGLONG now);

    std::string path_;
    winsupport::UniqueKernelHandle current_; // set: nothing waits
    bool waiting_ = false;
    bool written_ = false; // the first change is written at once
    ULONGLONG lastChange_ = 0;
    ULONGLONG lastWrite_ = 0;
};

} // namespace portkit::detail
