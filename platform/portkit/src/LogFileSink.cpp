// LOG_FILE: the pods' log as lines of a file that every module and process
// running pods adds to.
#include "portkit/LogFileSink.h"

#include <cwchar>
#include <memory>

#include "portkit/Simulation.h"

#include "winsupport/UniqueHandle.h"
#include "winsupport/Utf8.h"

namespace portkit {

namespace {

// Each line is one write at the file's end, under a lock that every writer
// of the file takes: an append-only handle alone does not keep two writers
// apart under Wine (a line landed over another's). The lock is on a byte far
// past any end the file reaches, so readers are not kept out; it goes with
// the handle should a process end while holding it. A reopened port adds to
// what its last run wrote: nothing a reader has not seen is cut away.
class LogFile {
public:
    explicit LogFile(std::string path) : path_(std::move(path)) {}

    void Add(const zelmsim::PodEvent& event)
    {
        if (!opened_) {
            opened_ = true;
            // Read access too: a byte-range lock asks for read or write access.
            file_.Reset(::CreateFileW(winsupport::Utf8ToWide(path_).c_str(),
                                      FILE_READ_DATA | FILE_APPEND_DATA | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, 0, nullptr));
        }
        if (!file_) {
            return;
        }
        const std::string line = event.Describe() + "\n";
        OVERLAPPED lockRange{};
        lockRange.OffsetHigh = kLockOffsetHigh;
        const bool locked =
            ::LockFileEx(file_.Get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &lockRange) != FALSE;
        DWORD written = 0;
        ::WriteFile(file_.Get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        if (locked) {
            ::UnlockFileEx(file_.Get(), 0, 1, 0, &lockRange);
        }
    }

private:
    static constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

    std::string path_;
    bool opened_ = false;
    winsupport::UniqueFileHandle file_;
};

} // namespace

std::string ReadLogFileSetting(HKEY key)
{
    const std::wstring name = winsupport::Utf8ToWide(kLogFile);
    DWORD type = 0;
    DWORD size = 0;
    if (::RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return {};
    }
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    if (::RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(value.data()),
                           &size) != ERROR_SUCCESS) {
        return {};
    }
    value.resize(std::wcslen(value.c_str())); // the terminator, when stored, and what follows
    return winsupport::WideToUtf8(value);
}

std::function<void(const zelmsim::PodEvent&)> LogFileSink(const std::string& path)
{
    return [file = std::make_shared<LogFile>(path)](const zelmsim::PodEvent& event) {
        file->Add(event);
    };
}

} // namespace portkit
