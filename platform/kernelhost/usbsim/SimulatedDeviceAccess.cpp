// The device-access calls answered by the pods on the kernel host: handles,
// requests with Win32's overlapped semantics, and notices sent to windows
// from a thread of their own.
#include "SimulatedDeviceAccess.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <dbt.h>

#include "winsupport/SlimLock.h"
#include "winsupport/UniqueHandle.h"

namespace usbsim {

namespace {

// Issue stores this value in OVERLAPPED::Internal before it submits, and Win32's
// HasOverlappedIoCompleted compares that field with it. It is not negative, so Succeeded holds for
// it, and Issue has to test for it separately.
constexpr LONG kPending = 0x103;

bool Succeeded(std::int32_t status)
{
    // The top bit of a status marks warnings and errors, so both are negative as a signed number.
    // 0x80000005, a warning, counts as a failure here.
    return status >= 0;
}

// The platform's own mapping of a status to a Win32 error.
DWORD ErrorOf(std::int32_t status)
{
    using Map = ULONG(WINAPI*)(LONG);
    // Looked up at the first call and kept, since a static local is initialised once even when
    // several threads arrive together.
    static const auto map = reinterpret_cast<Map>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "RtlNtStatusToDosError")));
    return map ? map(status) : ERROR_GEN_FAILURE;
}

std::wstring Widened(const char* text)
{
    std::wstring wide;
    for (; text && *text; ++text) {
        // Going through unsigned char keeps bytes above 0x7F from being sign-extended: 0xE9
        // becomes 0x00E9, not 0xFFE9. A null text gives an empty string.
        wide += static_cast<wchar_t>(static_cast<unsigned char>(*text));
    }
    return wide;
}

// Copies ASCII text into a fixed field, cut to fit with its terminator.
template <std::size_t N> void Narrowed(const std::wstring& text, char (&field)[N])
{
    // One place is kept for the terminator: with N = 8, a text of ten characters keeps its first
    // seven and field[7] ends it.
    const std::size_t count = std::min(text.size(), N - 1);
    for (std::size_t i = 0; i < count; ++i) {
        field[i] = static_cast<char>(text[i]);
    }
    field[count] = '\0';
}

// One request from submission to its end, as its caller sees it.
struct Request {
    // Guards finished, async and result, and is held during Publish. Whoever holds it must not
    // take Impl::mutex, because KeepForThreadEnd locks the two in the other order.
    winsupport::SlimMutex mutex;
    winsupport::SlimConditionVariable done;
    // Set by the completion callback after result is stored. Each wait on done tests it, so a
    // completion that came before the wait is not missed.
    bool finished = false;
    bool async = false; // the call answered ERROR_IO_PENDING
    DWORD thread = 0;   // the thread that issued it
    IoResult result;
    // The caller's own buffer, not a copy. It must stay valid until the request has finished, as
    // Win32 asks for overlapped calls.
    void* out = nullptr;
    DWORD outSize = 0;
    OVERLAPPED* overlapped = nullptr;

    // The caller sees the result: its output, the OVERLAPPED, the event.
    void Publish()
    {
        // Copies no more than the caller's buffer holds: 512 bytes of output for a buffer of 64
        // copies 64.
        if (out && !result.output.empty()) {
            std::memcpy(out, result.output.data(),
                        std::min<std::size_t>(outSize, result.output.size()));
        }
        if (overlapped) {
            // The cast through ULONG stops a negative status from being sign-extended on 64-bit:
            // 0xC0000001 is stored as 0x00000000C0000001.
            overlapped->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(result.status));
            overlapped->InternalHigh = static_cast<ULONG_PTR>(result.information);
            // The event comes after the output and the OVERLAPPED fields, so that a thread it
            // wakes finds them written.
            if (overlapped->hEvent) {
                ::SetEvent(overlapped->hEvent);
            }
        }
        done.notify_all();
    }
};

// What stands behind a handle given out by OpenDevice. A new request on an OVERLAPPED already in
// the map takes the place of the older entry; the older request lives on as long as its completion
// callback does.
struct OpenHandle {
    FileId file = 0;
    // The last request of each OVERLAPPED, for GetOverlappedResult.
    std::map<OVERLAPPED*, std::shared_ptr<Request>> requests;
};

// One window's wish for notices. It is either for interfaces, with a GUID or all classes, or for
// one device handle, in which case interfaces stays false.
struct Registration {
    std::uint64_t serial = 0; // tells a registration from a later one at its address
    HWND window = nullptr;
    bool interfaces = false;
    GUID guid{};
    bool allClasses = false;
    HANDLE handle = nullptr;
};

// A notice on its way to the windows registered for it.
struct Notice {
    // Read for interface notices; a handle notice is sent as a removal whatever this says.
    bool arrival = false;
    bool handleNotice = false;
    GUID guid{};
    std::string path;
    HANDLE handle = nullptr;

    // The two kinds do not mix: an interface registration has a null handle, which no handle
    // notice carries, and a handle registration has interfaces false. The GUID is not compared
    // when the window asked for all classes.
    bool Wanted(const Registration& registration) const
    {
        return handleNotice ? registration.handle == handle
                            : registration.interfaces &&
                                  (registration.allClasses ||
                                   std::memcmp(&registration.guid, &guid, sizeof(GUID)) == 0);
    }
};

// Where a notice goes: the registrations there were when it was posted.
struct Target {
    // Key, serial and window are copied, so that Deliver needs nothing from the registration,
    // which may be erased once the lock is released.
    HDEVNOTIFY key = nullptr;
    std::uint64_t serial = 0;
    HWND window = nullptr;
};

} // namespace

// The state behind the table's calls. `mutex` guards the handles, thread lists, registrations and
// notice queue; each Request has a mutex of its own, and busyMutex guards the busy time.
// Impl::mutex may be held when a Request's mutex is taken, never the other way round. Calls into
// the bench are made without Impl::mutex, because the bench's listeners take it in Post.
struct SimulatedDeviceAccess::Impl {
    explicit Impl(const std::wstring& systemRoot) : bench(systemRoot)
    {
        // The listener only queues the notice. The window message is sent by the notifier thread,
        // so the bench does not wait for a window procedure.
        bench.OnInterfaceChange([this](const PodInterface& changed) {
            Notice notice;
            notice.arrival = changed.present;
            std::memcpy(&notice.guid, changed.guid.data(), sizeof notice.guid);
            notice.path = std::string(changed.path.begin(), changed.path.end());
            Post(notice);
        });
        // The bench names files, windows register for handles, so the files are first turned into
        // the handles that stand for them. The handles are gathered under the lock and posted
        // after it is released, because Post takes the same lock.
        bench.OnSurpriseRemoval([this](const std::vector<FileId>& files) {
            std::vector<HANDLE> gone;
            {
                std::lock_guard lock(mutex);
                for (const auto& [handle, open] : handles) {
                    if (std::find(files.begin(), files.end(), open.file) != files.end()) {
                        gone.push_back(handle);
                    }
                }
            }
            for (HANDLE handle : gone) {
                Notice notice;
                notice.handleNotice = true;
                notice.handle = handle;
                Post(notice);
            }
        });
        // Started in the constructor's body, when the queue, the mutex and the condition variable
        // it uses have been built.
        notifier = std::thread([this] { SendNotices(); });
    }

    // The notifier ends first, and it sends what is still queued before it returns. Handles the
    // user left open are closed next, while the bench still stands; the bench itself goes with the
    // members.
    ~Impl()
    {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            noticesChanged.notify_all();
        }
        notifier.join();
        // The handles are copied because CloseDevice locks the mutex itself and erases from the
        // map being walked.
        std::vector<HANDLE> open;
        {
            std::lock_guard lock(mutex);
            for (const auto& [handle, entry] : handles) {
                open.push_back(handle);
            }
        }
        for (HANDLE handle : open) {
            CloseDevice(handle);
        }
    }

    // The context is the Impl pointer the constructor of SimulatedDeviceAccess put into the table;
    // the cast relies on that.
    static Impl& Of(void* context) { return *static_cast<Impl*>(context); }

    void BeforeLooking()
    {
        // Called with no lock of this class held, so the hook may plug or unplug pods, whose
        // notices need `mutex`.
        if (beforeLooking) {
            beforeLooking();
        }
    }

    // Gives a copy of the id, so the caller needs no lock afterwards. A handle that was never
    // opened, or is closed already, gives nullopt.
    std::optional<FileId> FileOf(HANDLE handle)
    {
        std::lock_guard lock(mutex);
        auto found = handles.find(handle);
        if (found == handles.end()) {
            return std::nullopt;
        }
        return found->second.file;
    }

    HANDLE OpenDevice(const char* path)
    {
        FileId file = 0;
        const std::int32_t status = bench.Open(Widened(path), file);
        if (!Succeeded(status)) {
            ::SetLastError(ErrorOf(status));
            return INVALID_HANDLE_VALUE;
        }
        // A real handle of this process names it, so that it is unique.
        HANDLE handle = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!handle) {
            // The file was opened before the handle failed, so it is closed again here; no entry
            // names it yet.
            bench.Close(file);
            return INVALID_HANDLE_VALUE;
        }
        std::lock_guard lock(mutex);
        handles[handle].file = file;
        return handle;
    }

    // The entry is erased under the lock before anything is closed, so a second close of the same
    // handle finds nothing and fails with ERROR_INVALID_HANDLE. The event goes last: until then
    // Windows cannot give its value to a new handle, so a new open cannot meet the old entry.
    BOOL CloseDevice(HANDLE handle)
    {
        FileId file = 0;
        {
            std::lock_guard lock(mutex);
            auto found = handles.find(handle);
            if (found == handles.end()) {
                ::SetLastError(ERROR_INVALID_HANDLE);
                return FALSE;
            }
            file = found->second.file;
            handles.erase(found);
        }
        bench.Close(file);
        ::CloseHandle(handle);
        return TRUE;
    }

    // Sends a request as the I/O manager does for a handle: the answer of
    // the call, and its completion where the call says it comes.
    BOOL Issue(HANDLE handle, const IoRequest& io, void* out, DWORD outSize, DWORD* returned,
               OVERLAPPED* overlapped)
    {
        // Cleared first, so that a failed or pending request leaves 0 in it.
        if (returned) {
            *returned = 0;
        }
        const auto file = FileOf(handle);
        if (!file) {
            ::SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // Shared, because the completion may run long after this call has returned. The callback
        // and the handle's map each hold it.
        auto request = std::make_shared<Request>();
        request->out = out;
        request->outSize = outSize;
        request->overlapped = overlapped;
        request->thread = ::GetCurrentThreadId();
        IoRequest sent = io;
        // Stamps the request with its thread, the same id EndThread later gives to
        // CancelThreadRequests.
        sent.thread = request->thread;
        // The OVERLAPPED is made ready and recorded before Submit, since the completion may come
        // while Submit still runs. Resetting the event afterwards could wipe out that completion's
        // signal, and not resetting it would let an earlier request's signal wake the caller.
        if (overlapped) {
            overlapped->Internal = kPending;
            overlapped->InternalHigh = 0;
            if (overlapped->hEvent) {
                ::ResetEvent(overlapped->hEvent);
            }
            std::lock_guard lock(mutex);
            handles[handle].requests[overlapped] = request;
        }
        // The request's mutex is not held across Submit: the callback locks it, and may run inside
        // Submit on this very thread.
        const std::int32_t answer =
            bench.Submit(*file, sent, [this, request](const IoResult& result) {
                std::lock_guard lock(request->mutex);
                request->result = result;
                request->finished = true;
                // If Issue has already answered pending, nobody else is left to publish, so it is
                // done here. Otherwise the result is only recorded, and Issue decides what the
                // caller sees.
                if (request->async) {
                    request->Publish();
                    EndBusy();
                } else {
                    request->done.notify_all(); // a caller waiting in Issue
                }
            });
        // From here on Issue and the completion see async and finished under one lock, so the
        // result is published by one of them and not by both.
        std::unique_lock lock(request->mutex);
        if (answer == kPending && overlapped) {
            request->async = true;
            // The completion ran after Submit answered pending but before this lock was taken. It
            // saw async false and published nothing, so Issue does it. No busy count was begun for
            // it, and none will be ended.
            if (request->finished) {
                request->Publish();
            } else {
                // Done while the request is still locked, so that the completion's EndBusy cannot
                // come before it.
                BeginBusy(); // until the completion publishes it
                // Released first, because KeepForThreadEnd takes Impl::mutex and then the mutexes
                // of queued requests.
                lock.unlock();
                KeepForThreadEnd(request);
            }
            ::SetLastError(ERROR_IO_PENDING);
            return FALSE;
        }
        // A handle without OVERLAPPED waits; so does a request done at once.
        request->done.wait(lock, [&] { return request->finished; });
        if (!Succeeded(request->result.status)) {
            // A failure at once completes nothing: no event, no output.
            ::SetLastError(ErrorOf(request->result.status));
            return FALSE;
        }
        // A request that succeeds at once also fills the OVERLAPPED and sets its event, as Win32
        // does.
        request->Publish();
        if (returned) {
            *returned = static_cast<DWORD>(request->result.information);
        }
        return TRUE;
    }

    // A request left pending is queued to its thread, as the I/O manager
    // keeps it; finished ones are dropped as others come.
    void KeepForThreadEnd(const std::shared_ptr<Request>& request)
    {
        std::lock_guard lock(mutex);
        auto& queued = threadRequests[request->thread];
        // Drops requests that are gone or finished, so the list does not grow with each request
        // the thread has ever made. The entries are weak and keep no request alive by themselves.
        std::erase_if(queued, [](const std::weak_ptr<Request>& weak) {
            const auto kept = weak.lock();
            if (!kept) {
                return true;
            }
            std::lock_guard held(kept->mutex);
            return kept->finished;
        });
        queued.push_back(request);
    }

    // A thread's end: the I/O manager cancels the requests the thread left
    // pending and waits until each has completed before the thread is gone.
    void EndThread(DWORD thread)
    {
        // Strong references, so that the requests outlive the wait below even if their handle is
        // closed meanwhile.
        std::vector<std::shared_ptr<Request>> pending;
        {
            std::lock_guard lock(mutex);
            auto found = threadRequests.find(thread);
            if (found == threadRequests.end()) {
                return;
            }
            for (const auto& weak : found->second) {
                if (auto request = weak.lock()) {
                    pending.push_back(std::move(request));
                }
            }
            // Windows reuses thread ids, so a later thread with this id must start with an empty
            // list.
            threadRequests.erase(found);
        }
        if (pending.empty()) {
            return;
        }
        // Called with no lock held, since cancelled requests may complete inside the call and
        // their callbacks lock the request.
        bench.CancelThreadRequests(thread);
        for (const auto& request : pending) {
            std::unique_lock lock(request->mutex);
            // Returns at once for a request that finished before or during the cancelling;
            // otherwise it sleeps until the callback notifies.
            request->done.wait(lock, [&] { return request->finished; });
        }
    }

    // Finds the request by handle and OVERLAPPED address and answers from the stored result, not
    // from the OVERLAPPED's fields. The entry stays in the map, so the same result can be asked
    // for again until the OVERLAPPED is reused or the handle closed.
    BOOL OverlappedResult(HANDLE handle, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait)
    {
        std::shared_ptr<Request> request;
        {
            std::lock_guard lock(mutex);
            auto found = handles.find(handle);
            if (found != handles.end()) {
                auto entry = found->second.requests.find(overlapped);
                if (entry != found->second.requests.end()) {
                    request = entry->second;
                }
            }
        }
        if (!request) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::unique_lock lock(request->mutex);
        if (!request->finished && !wait) {
            ::SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        // Once Issue has answered pending, the completion sets finished and publishes under one
        // hold of the mutex, so a caller let through here finds its output in place.
        request->done.wait(lock, [&] { return request->finished; });
        // Written for a failed request too, before the status is looked at.
        if (transferred) {
            *transferred = static_cast<DWORD>(request->result.information);
        }
        if (!Succeeded(request->result.status)) {
            ::SetLastError(ErrorOf(request->result.status));
            return FALSE;
        }
        return TRUE;
    }

    HDEVNOTIFY Register(HANDLE recipient, void* filter, DWORD flags)
    {
        const auto* header = static_cast<const DEV_BROADCAST_HDR*>(filter);
        // Flags of 0 mean a window handle as recipient. The one further flag taken asks for all
        // interface classes; a service handle as recipient is refused.
        if (!recipient || !header || (flags & ~DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        auto registration = std::make_unique<Registration>();
        registration->window = static_cast<HWND>(recipient);
        if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
            registration->interfaces = true;
            registration->guid =
                static_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(filter)->dbcc_classguid;
            registration->allClasses = (flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0;
        } else if (header->dbch_devicetype == DBT_DEVTYP_HANDLE) {
            registration->handle = static_cast<const DEV_BROADCAST_HANDLE*>(filter)->dbch_handle;
            // The handle must be one that OpenDevice gave out and that is still open; any other
            // fails before a registration is stored.
            if (!FileOf(registration->handle)) {
                ::SetLastError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
        } else {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        std::lock_guard lock(mutex);
        registration->serial = ++registrationSerial;
        // The key is the registration's own address. It is taken before the move below, which
        // leaves the local pointer null.
        auto* key = reinterpret_cast<HDEVNOTIFY>(registration.get());
        registrations[key] = std::move(registration);
        return key;
    }

    BOOL Unregister(HDEVNOTIFY notification)
    {
        std::lock_guard lock(mutex);
        // erase returns how many entries it removed, so 0 means the key is unknown or was
        // unregistered already.
        if (!registrations.erase(notification)) {
            ::SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        return TRUE;
    }

    // A notice goes to the windows registered for it when it happens (not
    // to one registered later), unless unregistered before it is sent.
    void Post(const Notice& notice)
    {
        std::lock_guard lock(mutex);
        std::vector<Target> targets;
        for (const auto& [key, registration] : registrations) {
            if (notice.Wanted(*registration)) {
                targets.push_back({key, registration->serial, registration->window});
            }
        }
        // A notice nobody wants is dropped, and noticesSent stays as it was. Otherwise the event
        // is reset under the same lock as the queue changes, so the two agree.
        if (!targets.empty()) {
            notices.emplace_back(notice, std::move(targets));
            ::ResetEvent(noticesSent.Get());
            noticesChanged.notify_all();
        }
    }

    // Call with `mutex` held. The address alone is not enough: if registration 3 is erased and
    // number 4 is allocated at the same address, a target with serial 3 no longer matches.
    bool StillRegistered(const Target& target) const
    {
        auto found = registrations.find(target.key);
        return found != registrations.end() && found->second->serial == target.serial;
    }

    // Returns once every notice posted so far has been sent (or after
    // `timeoutMs`). Notices sent meanwhile to the caller's own windows are
    // taken here, as a thread waiting in SendMessage would.
    bool WaitForNotices(DWORD timeoutMs)
    {
        // The deadline is fixed once, so sent messages handled on the way do not lengthen the
        // wait: with 500 ms allowed and 120 gone, the next wait is for 380.
        const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
        for (;;) {
            const ULONGLONG now = ::GetTickCount64();
            if (now >= deadline) {
                return false;
            }
            const HANDLE sent = noticesSent.Get();
            // The notifier's SendMessage blocks until the window's thread takes the message. If
            // that is the thread waiting here, a wait on the event alone would hold both up, so
            // incoming sent messages end the wait as well.
            const DWORD woken = ::MsgWaitForMultipleObjects(
                1, &sent, FALSE, static_cast<DWORD>(deadline - now), QS_SENDMESSAGE);
            if (woken == WAIT_OBJECT_0) {
                return true;
            }
            // Peeking lets the system deliver waiting sent messages to their window procedures;
            // PM_NOREMOVE leaves posted messages alone.
            MSG message;
            ::PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
        }
    }

    // Sends each notice to its windows, in order, holding no lock: a window
    // procedure may call back into the table.
    void SendNotices()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            noticesChanged.wait(lock, [this] { return stopping || !notices.empty(); });
            // Reached with an empty queue only when stopping, so notices queued before the stop
            // are still sent.
            if (notices.empty()) {
                return;
            }
            // Taken out of the queue into locals, because other threads may post while the lock is
            // released for sending.
            const auto [notice, targets] = std::move(notices.front());
            notices.pop_front();
            for (const Target& target : targets) {
                // Looked up anew for each target: the window procedure of the one before may have
                // unregistered this one.
                if (!StillRegistered(target)) {
                    continue;
                }
                lock.unlock();
                Deliver(notice, target.key, target.window);
                lock.lock();
            }
            // Looked at under the lock again, so a notice posted while sending keeps the event
            // reset until it too has been sent.
            if (notices.empty()) {
                ::SetEvent(noticesSent.Get());
            }
        }
    }

    static void Deliver(const Notice& notice, HDEVNOTIFY key, HWND window)
    {
        if (notice.handleNotice) {
            // A local is enough, since SendMessage returns after the window procedure has finished
            // with it.
            DEV_BROADCAST_HANDLE broadcast{};
            broadcast.dbch_size = sizeof broadcast;
            broadcast.dbch_devicetype = DBT_DEVTYP_HANDLE;
            broadcast.dbch_handle = notice.handle;
            broadcast.dbch_hdevnotify = key;
            ::SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE,
                           reinterpret_cast<LPARAM>(&broadcast));
            return;
        }
        // The structure already has one character of dbcc_name, which makes room for the
        // terminator: a path of 60 characters adds 60 bytes, and 61 are copied.
        std::vector<char> bytes(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) + notice.path.size());
        auto* broadcast = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(bytes.data());
        broadcast->dbcc_size = static_cast<DWORD>(bytes.size());
        broadcast->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        broadcast->dbcc_classguid = notice.guid;
        std::memcpy(broadcast->dbcc_name, notice.path.c_str(), notice.path.size() + 1);
        ::SendMessageA(window, WM_DEVICECHANGE,
                       notice.arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE,
                       reinterpret_cast<LPARAM>(broadcast));
    }

    // The stack has the host's work in hand from a call's start, or a
    // request's submission, until the last of them ends or completes.
    void BeginBusy() noexcept
    {
        std::lock_guard lock(busyMutex);
        // Only the first of several overlapping pieces of work starts the clock, so shared time
        // counts once: a call from tick 10 to 30 and a request from 20 to 50 make 40 ticks, not
        // 50.
        if (busyCount++ == 0) {
            busySince = Counter();
        }
    }

    // Pairs with one BeginBusy, either of a BusyTime or of a request that Issue left pending.
    void EndBusy() noexcept
    {
        std::lock_guard lock(busyMutex);
        if (--busyCount == 0) {
            busyTicks += Counter() - busySince;
        }
    }

    std::int64_t BusyTicks() noexcept
    {
        std::lock_guard lock(busyMutex);
        // Adds the stretch still running, so the time can be read while work is in hand.
        return busyTicks + (busyCount ? Counter() - busySince : 0);
    }

    static std::int64_t Counter() noexcept
    {
        LARGE_INTEGER counter{};
        ::QueryPerformanceCounter(&counter);
        return counter.QuadPart;
    }

    DeviceAccessTable table{};
    std::function<void()> beforeLooking;
    // Separate from `mutex` because BeginBusy and EndBusy run while a Request's mutex is held,
    // when `mutex` must not be taken.
    winsupport::SlimMutex busyMutex;
    int busyCount = 0;
    std::int64_t busySince = 0;
    // Performance-counter ticks during which the stack had work in hand.
    std::int64_t busyTicks = 0;
    winsupport::SlimMutex mutex;
    std::map<HANDLE, OpenHandle> handles;
    // By issuing thread, the requests left pending; filled by KeepForThreadEnd and emptied by
    // EndThread.
    std::map<DWORD, std::vector<std::weak_ptr<Request>>> threadRequests;
    std::map<HDEVNOTIFY, std::unique_ptr<Registration>> registrations;
    // Each notice waits together with the targets chosen when it was posted, in the order of
    // posting.
    std::deque<std::pair<Notice, std::vector<Target>>> notices;
    std::uint64_t registrationSerial = 0;
    winsupport::SlimConditionVariable noticesChanged;
    // Set while no notice waits or is being sent.
    winsupport::UniqueKernelHandle noticesSent{::CreateEventA(nullptr, TRUE, TRUE, nullptr)};
    bool stopping = false;
    std::thread notifier;
    // Last, so gone first: its pods leave at its end and tell the listeners
    // above, which still stand then.
    PodBench bench;
};

namespace {

using Impl = SimulatedDeviceAccess::Impl;

// Counts one call into the simulated stack as work in hand.
class BusyTime {
public:
    explicit BusyTime(void* context) noexcept : impl_(Impl::Of(context)) { impl_.BeginBusy(); }
    ~BusyTime() { impl_.EndBusy(); }
    // A copy would end a count it never began.
    BusyTime(const BusyTime&) = delete;
    BusyTime& operator=(const BusyTime&) = delete;

private:
    Impl& impl_;
};

// The interfaces of a GUID as one list.
struct InterfaceList {
    GUID guid;
    std::vector<PodInterface> entries;
};

// Takes a snapshot the caller must give back through CloseList. A GUID without interfaces gives an
// empty list, not null; without presentOnly, interfaces of pods that have left are listed too.
void* OpenList(void* context, const GUID* guid, BOOL presentOnly)
{
    if (!guid) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const BusyTime busy(context);
    Impl::Of(context).BeforeLooking();
    auto list = std::make_unique<InterfaceList>();
    list->guid = *guid;
    for (const PodInterface& entry : Impl::Of(context).bench.Interfaces()) {
        if (std::memcmp(entry.guid.data(), guid, sizeof(GUID)) == 0 &&
            (entry.present || !presentOnly)) {
            list->entries.push_back(entry);
        }
    }
    return list.release();
}

// The index refers to the snapshot, so it stays valid while pods come and go. Callers count up
// from 0 until ERROR_NO_MORE_ITEMS; texts too long for the entry's fields are cut.
BOOL GetEntry(void*, void* list, const GUID*, DWORD index, DeviceInterfaceEntry* entry)
{
    const auto* interfaces = static_cast<const InterfaceList*>(list);
    if (!interfaces || !entry) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (index >= interfaces->entries.size()) {
        ::SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    Narrowed(interfaces->entries[index].path, entry->path);
    Narrowed(interfaces->entries[index].instanceId, entry->instanceId);
    return TRUE;
}

void CloseList(void*, void* list)
{
    delete static_cast<InterfaceList*>(list);
}

// Access, sharing and flags are ignored. Whether a request may be left pending depends on the
// OVERLAPPED given with it, not on how the device was opened.
HANDLE OpenDevice(void* context, const char* path, DWORD, DWORD, DWORD)
{
    const BusyTime busy(context);
    Impl::Of(context).BeforeLooking();
    return Impl::Of(context).OpenDevice(path);
}

BOOL CloseDevice(void* context, HANDLE device)
{
    const BusyTime busy(context);
    return Impl::Of(context).CloseDevice(device);
}

BOOL IoControl(void* context, HANDLE device, DWORD code, void* in, DWORD inSize, void* out,
               DWORD outSize, DWORD* returned, OVERLAPPED* overlapped)
{
    const BusyTime busy(context);
    IoRequest request;
    request.major = major::DeviceControl;
    request.code = code;
    if (in && inSize) {
        const auto* bytes = static_cast<const std::uint8_t*>(in);
        request.input.assign(bytes, bytes + inSize);
    }
    // Without a buffer the driver is offered a length of 0, whatever size the caller gave.
    request.outputLength = out ? outSize : 0;
    return Impl::Of(context).Issue(device, request, out, outSize, returned, overlapped);
}

BOOL OverlappedResult(void* context, HANDLE device, OVERLAPPED* overlapped, DWORD* transferred,
                      BOOL wait)
{
    const BusyTime busy(context);
    return Impl::Of(context).OverlappedResult(device, overlapped, transferred, wait);
}

BOOL Read(void* context, HANDLE file, void* buffer, DWORD size, DWORD* read, OVERLAPPED* overlapped)
{
    const BusyTime busy(context);
    IoRequest request;
    request.major = major::Read;
    request.outputLength = size;
    return Impl::Of(context).Issue(file, request, buffer, size, read, overlapped);
}

BOOL Write(void* context, HANDLE file, const void* buffer, DWORD size, DWORD* written,
           OVERLAPPED* overlapped)
{
    const BusyTime busy(context);
    IoRequest request;
    request.major = major::Write;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    // The data is copied into the request, which therefore does not refer to the caller's buffer
    // afterwards.
    request.input.assign(bytes, bytes + size);
    return Impl::Of(context).Issue(file, request, nullptr, 0, written, overlapped);
}

HDEVNOTIFY Register(void* context, HANDLE recipient, void* filter, DWORD flags)
{
    // Not counted as busy time: registering touches this class's own lists and asks nothing of the
    // pods.
    return Impl::Of(context).Register(recipient, filter, flags);
}

BOOL Unregister(void* context, HDEVNOTIFY notification)
{
    return Impl::Of(context).Unregister(notification);
}

} // namespace

SimulatedDeviceAccess::SimulatedDeviceAccess(const std::wstring& systemRoot)
    : impl_(std::make_unique<Impl>(systemRoot))
{
    // Filled by position, so the order must be that of the members of DeviceAccessTable: its size,
    // the context, then the calls. The table lives in the Impl on the heap, so a reference from
    // Table() holds as long as this object.
    impl_->table = {sizeof(DeviceAccessTable),
                    impl_.get(),
                    OpenList,
                    GetEntry,
                    CloseList,
                    OpenDevice,
                    CloseDevice,
                    IoControl,
                    OverlappedResult,
                    Read,
                    Write,
                    Register,
                    Unregister};
}

// Defined here because the unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
SimulatedDeviceAccess::~SimulatedDeviceAccess() = default;

const DeviceAccessTable& SimulatedDeviceAccess::Table() const noexcept
{
    return impl_->table;
}

PodBench& SimulatedDeviceAccess::Bench() noexcept
{
    return impl_->bench;
}

void SimulatedDeviceAccess::BeforeLooking(std::function<void()> catchUp)
{
    // Stored without a lock, so it is to be set before other threads list or open devices.
    impl_->beforeLooking = std::move(catchUp);
}

bool SimulatedDeviceAccess::WaitForNotices(DWORD timeoutMs)
{
    return impl_->WaitForNotices(timeoutMs);
}

void SimulatedDeviceAccess::EndThread(DWORD thread)
{
    impl_->EndThread(thread);
}

double SimulatedDeviceAccess::BusySeconds() const noexcept
{
    LARGE_INTEGER frequency{};
    ::QueryPerformanceFrequency(&frequency);
    // Converted before dividing, to keep fractions: 5,000,000 ticks at 10,000,000 a second give
    // 0.5.
    return static_cast<double>(impl_->BusyTicks()) / static_cast<double>(frequency.QuadPart);
}

} // namespace usbsim
