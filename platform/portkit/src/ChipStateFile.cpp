// The chip's state file and the event that tells when it is current.
#include "ChipStateFile.h"

#include <cctype>
#include <cstdint>
#include <cstdio>

#include "chip/ChipState.h"
#include "portkit/Simulation.h"

namespace portkit::detail {

namespace {

// One event per file, whichever module or process writes it: named by a hash
// of the path as Windows compares paths.
std::string EventName(const std::string& path)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : path) {
        const char folded =
            c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        hash = (hash ^ static_cast<unsigned char>(folded)) * 1099511628211ull;
    }
    char name[64];
    std::snprintf(name, sizeof name, "Local\\ZelmSimulatedChipState-%016llx",
                  static_cast<unsigned long long>(hash));
    return name;
}

// Replaces the file by the text, through a temporary file so that a reader
// never sees half of it.
void WriteWholeFile(const std::string& path, const std::string& text)
{
    const std::string temporary = path + ".new";
    for (const std::string& target : {temporary, path}) {
        winsupport::UniqueFileHandle file(::CreateFileA(target.c_str(), GENERIC_WRITE,
                                                        FILE_SHARE_READ | FILE_SHARE_DELETE,
                                                        nullptr, CREATE_ALWAYS, 0, nullptr));
        DWORD written = 0;
        const bool whole = file &&
                           ::WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()),
                                       &written, nullptr) &&
                           written == text.size();
        file.Reset();
        if (whole && (target == path ||
                      ::MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING))) {
            return;
        }
        ::DeleteFileA(temporary.c_str());
    }
}

} // namespace

void ChipStateFile::SetPath(const std::string& path, const zelmsim::TargetChip* chip, ULONGLONG now)
{
    if (path == path_) {
        return;
    }
    Flush(chip, now);
    path_ = path;
    current_.Reset();
    waiting_ = false;
    written_ = false;
    if (!path_.empty()) {
        current_.Reset(::CreateEventA(nullptr, TRUE, TRUE, EventName(path_).c_str()));
    }
}

void ChipStateFile::Changed(const zelmsim::TargetChip& chip, ULONGLONG now)
{
    if (path_.empty()) {
        return;
    }
    lastChange_ = now;
    if (!waiting_) {
        waiting_ = true;
        ::ResetEvent(current_.Get());
    }
    if (!written_ || now - lastWrite_ >= kWritePeriodMs) {
        Write(chip, now);
    }
}

bool ChipStateFile::Due(ULONGLONG now) const noexcept
{
    return waiting_ && (now - lastChange_ >= kQuietMs || now - lastWrite_ >= kWritePeriodMs);
}

void ChipStateFile::Flush(const zelmsim::TargetChip* chip, ULONGLONG now)
{
    if (waiting_ && chip) {
        Write(*chip, now);
    }
}

void ChipStateFile::Write(const zelmsim::TargetChip& chip, ULONGLONG now)
{
    WriteChipStateFile(path_, chip);
    written_ = true;
    lastWrite_ = now;
    waiting_ = false;
    ::SetEvent(current_.Get());
}

namespace {

// Waits for the file's event (none: nobody writes the file, it is current).
bool WaitForCurrent(const std::string& path, DWORD timeoutMs)
{
    const winsupport::UniqueKernelHandle current(
        ::OpenEventA(SYNCHRONIZE, FALSE, EventName(path).c_str()));
    return !current || ::WaitForSingleObject(current.Get(), timeoutMs) == WAIT_OBJECT_0;
}

} // namespace

bool ChipStateFile::WaitUntilCurrent(const std::string& path)
{
    return WaitForCurrent(path, kReaderWaitMs);
}

bool ChipStateFile::IsCurrent(const std::string& path)
{
    return WaitForCurrent(path, 0);
}

} // namespace portkit::detail

namespace portkit {

void WriteChipStateFile(const std::string& path, const zelmsim::TargetChip& chip)
{
    detail::WriteWholeFile(path, zelmsim::DescribeChipState(chip));
}

} // namespace portkit
