// Clipboard text, with the clipboard opened and closed by scope.
#include "appframe/Clipboard.h"

#include <cstring>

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

bool PutClipboardText(HWND owner, const std::string& text)
{
    winsupport::UniqueGlobal memory;
    if (!text.empty()) {
        memory.Reset(::GlobalAlloc(GMEM_MOVEABLE, text.size() + 1));
        if (!memory) {
            return false;
        }
        void* data = ::GlobalLock(memory.Get());
        if (!data) {
            return false;
        }
        std::memcpy(data, text.c_str(), text.size() + 1);
        ::GlobalUnlock(memory.Get());
    }
    OpenClipboardScope clipboard(owner);
    if (!clipboard.IsOpen()) {
        return false;
    }
    ::EmptyClipboard();
    if (memory && ::SetClipboardData(CF_TEXT, memory.Get())) {
        memory.Detach(); // the clipboard owns it now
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
