// Clipboard text, with the clipboard opened and closed by scope.
#include "appframe/Clipboard.h"

#include <cstring>
#include <string>

#include <winsupport/UniqueHandle.h>

namespace appframe {

namespace {

class OpenClipboardScope {
public:
    explicit OpenClipboardScope(HWND owner) noexcept : open_(::OpenClipboard(owner) != FALSE) {}
    ~OpenClipboardScope()
    {
        if (open_) {
            ::CloseClipboard();
        }
    }
    OpenClipboardScope(const OpenClipboardScope&) = delete;
    OpenClipboardScope& operator=(const OpenClipboardScope&) = delete;
    bool IsOpen() const noexcept { return open_; }

private:
    bool open_;
};

} // namespace

namespace {

// A movable block holding `size` bytes from `data`; null when none could be had.
winsupport::UniqueGlobal GlobalCopy(const void* data, size_t size)
{
    winsupport::UniqueGlobal memory(::GlobalAlloc(GMEM_MOVEABLE, size));
    void* target = memory ? ::GlobalLock(memory.Get()) : nullptr;
    if (!target) {
        return {};
    }
    std::memcpy(target, data, size);
    ::GlobalUnlock(memory.Get());
    return memory;
}

} // namespace

bool PutClipboardText(HWND owner, const std::string& text)
{
    // The 8-bit text, and the same as UTF-16, converted with the process's
    // own code page, which the system would not take when it made one from
    // the other.
    winsupport::UniqueGlobal memory;
    winsupport::UniqueGlobal wideMemory;
    if (!text.empty()) {
        memory = GlobalCopy(text.c_str(), text.size() + 1);
        std::wstring wide(static_cast<size_t>(::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0)),
                          L'\0');
        ::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
        wideMemory = GlobalCopy(wide.c_str(), wide.size() * sizeof(wchar_t));
        if (!memory || !wideMemory) {
            return false;
        }
    }
    OpenClipboardScope clipboard(owner);
    if (!clipboard.IsOpen()) {
        return false;
    }
    ::EmptyClipboard();
    if (memory && ::SetClipboardData(CF_TEXT, memory.Get())) {
        memory.Detach(); // the clipboard owns it now
    }
    if (wideMemory && ::SetClipboardData(CF_UNICODETEXT, wideMemory.Get())) {
        wideMemory.Detach();
    }
    return true;
}

std::optional<std::string> ClipboardText(HWND owner)
{
    OpenClipboardScope clipboard(owner);
    if (!clipboard.IsOpen()) {
        return std::nullopt;
    }
    const HANDLE data = ::GetClipboardData(CF_TEXT);
    if (!data) {
        return std::nullopt;
    }
    const char* text = static_cast<const char*>(::GlobalLock(data));
    if (!text) {
        return std::nullopt;
    }
    std::string result(text);
    ::GlobalUnlock(data);
    return result;
}

} // namespace appframe
