// Owning wrappers for Win32 handles: each knows its invalid value and how to
// close itself, so no handle is closed by hand in the flow of the code.
#pragma once

#include <utility>
#include <windows.h>

namespace winsupport {

// Owns one handle whose type, invalid value and closing call come from a traits struct.
// Destruction, move assignment and Put() go through Reset(), which closes the old handle unless it
// is the invalid one. Detach() gives the handle up without closing it. The traits below differ in
// their invalid value and closing call, so a handle must be wrapped with the traits that match the
// call it came from.
template <typename Traits>
class UniqueHandle {
public:
    using Handle = typename Traits::Handle;

    UniqueHandle() noexcept = default;
    explicit UniqueHandle(Handle handle) noexcept : handle_(handle) {}
    // Detaching leaves the source invalid, so only the new owner closes the handle.
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.Detach()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept
    {
        if (this != &other) {
            Reset(other.Detach());
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { Reset(); }

    Handle Get() const noexcept { return handle_; }
    // Compares with the traits' invalid value, not with zero: a null HANDLE counts as held under
    // FileHandleTraits.
    explicit operator bool() const noexcept { return handle_ != Traits::Invalid(); }

    Handle Detach() noexcept { return std::exchange(handle_, Traits::Invalid()); }
    void Reset(Handle handle = Traits::Invalid()) noexcept
    {
        // The new handle is in place before the old one is closed. Resetting to the handle already
        // held would close it and keep the stale value.
        const Handle old = std::exchange(handle_, handle);
        if (old != Traits::Invalid()) {
            Traits::Close(old);
        }
    }

    // For calls that return a handle through an out-parameter.
    Handle* Put() noexcept
    {
        // Closes the old handle first, since the call writes straight into the member and would
        // otherwise overwrite it unclosed.
        Reset();
        return &handle_;
    }

private:
    Handle handle_ = Traits::Invalid();
};

// For calls that report failure as null. A failed CreateFile gives INVALID_HANDLE_VALUE, which
// would count as held here.
struct KernelHandleTraits {
    using Handle = HANDLE;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle h) noexcept { ::CloseHandle(h); }
};

struct FileHandleTraits {
    using Handle = HANDLE;
    static Handle Invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void Close(Handle h) noexcept { ::CloseHandle(h); }
};

// Search handles fail as INVALID_HANDLE_VALUE like files, but must be closed with FindClose, not
// CloseHandle.
struct FindHandleTraits {
    using Handle = HANDLE;
    static Handle Invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void Close(Handle h) noexcept { ::FindClose(h); }
};

struct RegKeyTraits {
    using Handle = HKEY;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle h) noexcept { ::RegCloseKey(h); }
};

// FreeLibrary drops one reference, so the module stays loaded while others remain.
struct ModuleTraits {
    using Handle = HMODULE;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle h) noexcept { ::FreeLibrary(h); }
};

// The handle is the view's base address, which UnmapViewOfFile needs; a pointer further into the
// view will not do.
struct MappedViewTraits {
    using Handle = void*;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle h) noexcept { ::UnmapViewOfFile(h); }
};

struct DeviceNotifyTraits {
    using Handle = HDEVNOTIFY;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle h) noexcept { ::UnregisterDeviceNotification(h); }
};

struct SidTraits {
    using Handle = PSID;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle h) noexcept { ::FreeSid(h); }
};

// DestroyWindow works only on the thread that created the window, so the owner must be reset or
// destroyed there.
struct WindowTraits {
    using Handle = HWND;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle h) noexcept { ::DestroyWindow(h); }
};

struct GlobalMemoryTraits {
    using Handle = HGLOBAL;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle h) noexcept { ::GlobalFree(h); }
};

// Events, mutexes, threads, processes, file mappings.
using UniqueKernelHandle = UniqueHandle<KernelHandleTraits>;
// Files and devices from CreateFile.
using UniqueFileHandle = UniqueHandle<FileHandleTraits>;
// Searches from FindFirstFile.
using UniqueFindHandle = UniqueHandle<FindHandleTraits>;
using UniqueRegKey = UniqueHandle<RegKeyTraits>;
using UniqueModule = UniqueHandle<ModuleTraits>;
using UniqueMappedView = UniqueHandle<MappedViewTraits>;
using UniqueDeviceNotify = UniqueHandle<DeviceNotifyTraits>;
using UniqueWindow = UniqueHandle<WindowTraits>;
// Movable global memory (clipboard data, printer settings); Detach() when
// the system takes it over.
using UniqueGlobal = UniqueHandle<GlobalMemoryTraits>;
// Security identifiers from AllocateAndInitializeSid.
using UniqueSid = UniqueHandle<SidTraits>;

} // namespace winsupport
