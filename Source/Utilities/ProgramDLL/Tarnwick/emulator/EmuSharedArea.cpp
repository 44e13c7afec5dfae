// The shared objects of the emulator link.
#include "EmuSharedArea.h"

#include <cstdio>
#include <cstring>

#include "EmuEngineEndNotice.h"

namespace {

// Who holds the link's objects when they already exist: an engine whose link
// has gone says so, and when it ends (EmuEngineEndNotice.h); otherwise it may
// be another link that is open.
std::string ObjectsHolder()
{
    const winsupport::UniqueKernelHandle mapping(
        ::OpenFileMappingA(FILE_MAP_READ, FALSE, kEmuEngineEndNoticeName));
    // When the name does not exist the mapping is null, so the view is too, and the general answer
    // below is given.
    const winsupport::UniqueMappedView view(
        mapping ? ::MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, sizeof(EmuEngineEndNotice))
                : nullptr);
    EmuEngineEndNotice notice;
    if (view) {
        // Copied out once, so that the validity check and the text work on the same values even if
        // the mapped memory changes meanwhile.
        std::memcpy(&notice, view.Get(), sizeof notice);
    }
    if (!view || !notice.Valid()) {
        return "another emulator link is open, or the engine of a link that has gone is still "
               "running";
    }
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    // Joins the two halves into one count of 100-nanosecond units, to compare with the notice's
    // end time.
    const std::uint64_t nowUtc = static_cast<std::uint64_t>(now.dwHighDateTime) << 32 |
                                 now.dwLowDateTime;
    // The values are unsigned: an end time already past would wrap to a huge number, so it counts
    // as 0.
    const std::uint64_t left = notice.endsAtUtc > nowUtc ? notice.endsAtUtc - nowUtc : 0;
    const FILETIME endsUtc{static_cast<DWORD>(notice.endsAtUtc),
                           static_cast<DWORD>(notice.endsAtUtc >> 32)};
    FILETIME endsLocal{};
    SYSTEMTIME ends{};
    ::FileTimeToLocalFileTime(&endsUtc, &endsLocal);
    ::FileTimeToSystemTime(&endsLocal, &ends);
    char text[192];
    // The seconds are rounded up: 10000001 units left are shown as 2 s, and 0 s appears only when
    // no time is left.
    std::snprintf(text, sizeof text,
                  "the emulator engine of a link that has gone (process %lu) is still running; "
                  "it ends by itself at %02u:%02u:%02u, in %llu s",
                  static_cast<unsigned long>(notice.processId), ends.wHour, ends.wMinute,
                  ends.wSecond, static_cast<unsigned long long>((left + 9999999) / 10000000));
    return text;
}

// Creates a named object and refuses one that someone else made first.
template <typename Make>
bool CreateFresh(winsupport::UniqueKernelHandle& handle, const char* name, Make&& make,
                 std::string& why)
{
    handle.Reset(make());
    // Read at once, before another call can change it. Creating a name that exists still succeeds
    // and returns a handle; only this code tells the two cases apart.
    const DWORD error = ::GetLastError();
    if (!handle) {
        why = std::string("cannot create \"") + name + "\" (error " + std::to_string(error) + ")";
        return false;
    }
    if (error == ERROR_ALREADY_EXISTS) {
        // Lets go of the other owner's object before asking who holds it, so this set never works
        // with a handle it did not create.
        handle.Reset();
        why = std::string("\"") + name + "\" already exists: " + ObjectsHolder();
        return false;
    }
    return true;
}

} // namespace

std::unique_ptr<EmuSharedArea> EmuSharedArea::Create(std::string& why)
{
    // The chain stops at the first failure, with the reason in `why`. The mutex starts unowned;
    // both events start unsignalled and reset themselves, so one signal releases one wait.
    auto set = std::make_unique<EmuSharedArea>(Passkey{});
    // The mutex and events first: when they exist, another link's file is
    // left alone.
    const bool made =
        CreateFresh(
            set->mutex_, kEmuMutexName,
            [] { return ::CreateMutexA(nullptr, FALSE, kEmuMutexName); }, why) &&
        CreateFresh(
            set->request_, kEmuRequestEventName,
            [] { return ::CreateEventA(nullptr, FALSE, FALSE, kEmuRequestEventName); }, why) &&
        CreateFresh(
            set->reply_, kEmuReplyEventName,
            [] { return ::CreateEventA(nullptr, FALSE, FALSE, kEmuReplyEventName); }, why) &&
        set->CreateFileAndView(why);
    // Destroying the half-made set here releases whatever had been created before the failure.
    if (!made) {
        return nullptr;
    }
    return set;
}

bool EmuSharedArea::CreateFileAndView(std::string& why)
{
    char full[MAX_PATH];
    const DWORD length = ::GetFullPathNameA(kEmuAreaName, sizeof full, full, nullptr);
    // If the buffer is too small, the call returns the size it needs instead of the length
    // written, so a result of MAX_PATH or more means `full` holds no usable path.
    if (length > 0 && length < sizeof full) {
        file_.Reset(::CreateFileA(full, GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file_) {
            // Remembered only when the file was opened here; the destructor deletes a file only if
            // this is set.
            filePath_ = full;
        } else if (::GetLastError() == ERROR_USER_MAPPED_FILE) {
            // The one file error that ends the attempt, because a mapped file belongs to a running
            // link. Other errors leave file_ empty and fall through to the paging file.
            why = std::string("\"") + full + "\" is mapped by another emulator link";
            return false;
        }
    }
    // Without a file of its own the area lives in the paging file.
    const HANDLE backing = file_ ? file_.Get() : INVALID_HANDLE_VALUE;
    // The size is given explicitly because the file has just been emptied; Windows extends it to
    // kEmuAreaSize, and an area in the paging file needs a size anyway.
    if (!CreateFresh(
            mapping_, kEmuAreaName,
            [backing] {
                return ::CreateFileMappingA(backing, nullptr, PAGE_READWRITE, 0,
                                            static_cast<DWORD>(kEmuAreaSize), kEmuAreaName);
            },
            why)) {
        return false;
    }
    view_.Reset(::MapViewOfFile(mapping_.Get(), FILE_MAP_ALL_ACCESS, 0, 0, kEmuAreaSize));
    if (!view_) {
        why = "cannot map \"" + std::string(kEmuAreaName) + "\" (error " +
              std::to_string(::GetLastError()) + ")";
        return false;
    }
    // Windows does not promise that an extended file reads as zeros, so the first byte is cleared
    // before Create hands out the set.
    Area()[0] = 0;
    return true;
}

EmuSharedArea::~EmuSharedArea()
{
    // The view, mapping and file must go before the deletion, since Windows won't delete a file
    // that is still mapped. The mutex and events are released after this body, so their names stay
    // taken until the file has been dealt with.
    view_.Reset();
    mapping_.Reset();
    file_.Reset();
    if (!filePath_.empty()) {
        ::DeleteFileA(filePath_.c_str());
    }
}
