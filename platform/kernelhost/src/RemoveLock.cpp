// The remove lock: references counted on the lock itself, the final
// release-and-wait, and the rules the host checks: no acquire after that
// (STATUS_DELETE_PENDING), no release without an acquire, and no reference
// held for a virtual minute (seen when it is released, or while the final
// release waits for it: that wait gives up after one virtual minute, so that
// a reference never released fails the test instead of hanging it), and no
// reference left when the driver unloads.
#include <atomic>
#include <cstring>

#include "HostState.h"
#include "LockRules.h"

using namespace kernelhost::detail;

namespace {

constexpr kernelhost::core::Ticks kMinute = 60 * kernelhost::core::kTicksPerSecond;

// A reference taken: when and where.
struct Holder {
    kernelhost::core::Ticks at;
    std::string place;
};

// The references of each lock, oldest first.
std::map<PIO_REMOVE_LOCK, std::deque<Holder>>& Books()
{
    static std::map<PIO_REMOVE_LOCK, std::deque<Holder>> books;
    return books;
}

std::atomic<std::uint64_t> gAcquires{0};

std::mutex& BooksMutex()
{
    static std::mutex mutex;
    return mutex;
}

void ReportHeldTooLong(const Holder& holder)
{
    Report("remove lock reference held for a virtual minute", "acquired at " + holder.place);
}

// Drops the oldest reference; false when none is held.
bool Drop(PIO_REMOVE_LOCK lock)
{
    Holder holder;
    {
        std::lock_guard hold(BooksMutex());
        auto book = Books().find(lock);
        if (book == Books().end() || book->second.empty()) {
            return false;
        }
        holder = book->second.front();
        book->second.pop_front();
    }
    if (State().scheduler.Now() - holder.at >= kMinute) {
        ReportHeldTooLong(holder);
    }
    return true;
}

} // namespace

void IoInitializeRemoveLockEx(PIO_REMOVE_LOCK lock, ULONG tag, ULONG maxLockedMinutes,
                              ULONG highWatermark, ULONG lockSize, std::source_location place)
{
    kernelhost::core::NoteLastPlace(place);
    RequirePassive("IoInitializeRemoveLock", place);
    if (lockSize != sizeof(IO_REMOVE_LOCK)) {
        Report("remove lock of the wrong size", "", place);
    }
    std::memset(lock, 0, sizeof *lock);
    lock->IoCount = 1;
    lock->Tag = tag;
    lock->MaxLockedMinutes = maxLockedMinutes;
    lock->HighWatermark = highWatermark;
    KeInitializeEvent(&lock->RemoveEvent, NotificationEvent, FALSE);
    std::lock_guard hold(BooksMutex());
    Books()[lock].clear();
}

NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK lock, PVOID tag, PCSTR file, ULONG line,
                               ULONG lockSize, std::source_location at)
{
    kernelhost::core::NoteLastPlace(at);
    (void)tag;
    (void)lockSize;
    ++gAcquires;
    InterlockedIncrement(&lock->IoCount);
    if (lock->Removed) {
        if (InterlockedDecrement(&lock->IoCount) == 0) {
            KeSetEvent(&lock->RemoveEvent, IO_NO_INCREMENT, FALSE);
        }
        return STATUS_DELETE_PENDING;
    }
    // The driver may name its own source for the platform's tracking; the
    // host adds the line that called.
    const std::string place =
        file && std::strcmp(file, at.file_name()) != 0
            ? std::string(file) + ":" + std::to_string(line) + " (" + Place(at) + ")"
            : Place(at);
    std::lock_guard hold(BooksMutex());
    Books()[lock].push_back({State().scheduler.Now(), place});
    return STATUS_SUCCESS;
}

void IoReleaseRemoveLockEx(PIO_REMOVE_LOCK lock, PVOID tag, ULONG lockSize,
                           std::source_location place)
{
    (void)tag;
    (void)lockSize;
    kernelhost::core::NoteLastPlace(place);
    if (!Drop(lock)) {
        Report("remove lock released without an acquire", "", place);
        return;
    }
    if (InterlockedDecrement(&lock->IoCount) == 0) {
        KeSetEvent(&lock->RemoveEvent, IO_NO_INCREMENT, FALSE);
    }
}

// The caller holds one reference; this drops it and the lock's own, then
// waits until every other holder has released. The platform would wait for
// ever; the host waits one virtual minute, reports the references still
// held once and returns, so that the test fails instead of hanging.
void IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK lock, PVOID tag, ULONG lockSize,
                                  std::source_location place)
{
    (void)tag;
    (void)lockSize;
    kernelhost::core::NoteLastPlace(place);
    RequirePassive("IoReleaseRemoveLockAndWait", place);
    if (!Drop(lock)) {
        Report("remove lock released and waited for without an acquire", "", place);
        return;
    }
    lock->Removed = TRUE;
    InterlockedDecrement(&lock->IoCount);
    if (InterlockedDecrement(&lock->IoCount) > 0) {
        LARGE_INTEGER minute;
        minute.QuadPart = -kMinute;
        if (KeWaitForSingleObject(&lock->RemoveEvent, Executive, KernelMode, FALSE, &minute) ==
            STATUS_TIMEOUT) {
            std::string holders;
            {
                std::lock_guard hold(BooksMutex());
                for (const Holder& holder : Books()[lock]) {
                    holders += (holders.empty() ? "acquired at " : ", ") + holder.place;
                }
            }
            Report("remove lock reference never released; IoReleaseRemoveLockAndWait waited a "
                   "virtual minute and gave up",
                   holders, place);
        }
    }
    std::lock_guard hold(BooksMutex());
    Books().erase(lock);
}

namespace kernelhost::detail {

void ForgetRemoveLocks()
{
    std::lock_guard hold(BooksMutex());
    Books().clear();
}

void ReportRemoveLockLeftovers(const std::string& at)
{
    std::map<PIO_REMOVE_LOCK, std::deque<Holder>> books;
    {
        std::lock_guard hold(BooksMutex());
        books.swap(Books());
    }
    for (const auto& [lock, holders] : books) {
        for (const Holder& holder : holders) {
            Report("remove lock reference still held", at + " (acquired at " + holder.place + ")");
        }
    }
}

} // namespace kernelhost::detail

std::uint64_t kernelhost::detail::RemoveLockAcquires() noexcept
{
    return gAcquires;
}
