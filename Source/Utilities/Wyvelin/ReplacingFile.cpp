// A file written in full beside its target before it replaces it.
#include "ReplacingFile.h"

#include <atomic>
#include <utility>

#include <winsupport/Utf8.h>

using winsupport::Utf8ToWide;
using winsupport::WideToUtf8;

namespace {

// The default write call. It drops WriteFile's overlapped argument so that its shape matches
// WriteCall and a test can put another function in its place.
BOOL SystemWrite(HANDLE file, const void* data, DWORD size, DWORD* written)
{
    return ::WriteFile(file, data, size, written, nullptr);
}

// One pointer for all ReplacingFile objects in the process. It is atomic because SetWriteCall may
// change it while another thread is in Write, which loads it anew for each pass of its loop.
std::atomic<ReplacingFile::WriteCall> writeCall{&SystemWrite};

// Asks twice: the first call gives the size with the terminating null, the second the length
// without it. For "C:\a.txt" that is 9, then 8, so the string is cut to 8 characters. If the
// second result does not fit, or either call fails, the path comes back as it was given.
std::wstring FullWidePath(const std::wstring& path)
{
    const DWORD length = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (length == 0) {
        return path;
    }
    std::wstring full(length, L'\0');
    const DWORD written = ::GetFullPathNameW(path.c_str(), length, full.data(), nullptr);
    full.resize(written < length ? written : 0);
    return full.empty() ? path : full;
}

// The file a symbolic link leads to, so that it is replaced and the link
// stays; `target` itself when it is no link or does not exist.
std::wstring LinkedFile(const std::wstring& target)
{
    // Opened with no access rights, since only the name is wanted, and with full sharing so that
    // other users of the file are not disturbed. Backup semantics lets a folder open too; Open
    // then refuses it by its attributes.
    const winsupport::UniqueFileHandle file(::CreateFileW(target.c_str(), 0,
                                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) {
        return target;
    }
    std::wstring final(MAX_PATH, L'\0');
    DWORD length = ::GetFinalPathNameByHandleW(file.Get(), final.data(), static_cast<DWORD>(final.size()), 0);
    // When the buffer is too small the call returns the size it needs instead of the length
    // written, so a result not below the buffer's size means a second try with a larger one.
    if (length >= final.size()) {
        final.assign(length + 1, L'\0');
        length = ::GetFinalPathNameByHandleW(file.Get(), final.data(), static_cast<DWORD>(final.size()), 0);
    }
    if (length == 0 || length >= final.size()) {
        return target;
    }
    final.resize(length);
    return final;
}

// A new, empty file beside `target`, named after it; the system's error when
// the folder takes no new file.
winsupport::UniqueFileHandle CreateTempBeside(const std::wstring& target, std::wstring& tempPath, DWORD& error)
{
    // The temporary file must be in the target's own folder, because Commit renames it and a
    // rename without copying cannot cross volumes. For "C:\out\log.txt" the stem is
    // "C:\out\~log.txt" and a name tried could be "C:\out\~log.txt.1a2b.tmp".
    const size_t slash = target.find_last_of(L"\\/");
    const std::wstring stem = (slash == std::wstring::npos ? std::wstring() : target.substr(0, slash + 1)) + L"~" +
                              target.substr(slash == std::wstring::npos ? 0 : slash + 1);
    const DWORD seed = ::GetCurrentProcessId() * 7919u + ::GetTickCount();
    for (DWORD attempt = 0; attempt < 1000; ++attempt) {
        wchar_t suffix[16];
        swprintf(suffix, 16, L".%04x.tmp", (seed + attempt) & 0xFFFF);
        tempPath = stem + suffix;
        // CREATE_NEW fails when the name is taken, so a file already there is never overwritten;
        // the loop then tries the next number. Any other error would meet the next name as well
        // and ends the loop.
        winsupport::UniqueFileHandle file(::CreateFileW(tempPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file) {
            return file;
        }
        error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    // The last name tried belongs to no file of ours. Left in place, it would make Discard delete
    // someone else's.
    tempPath.clear();
    return {};
}

} // namespace

std::string SystemReason(DWORD code)
{
    wchar_t text[512] = {};
    // Inserts are ignored because no arguments are passed for placeholders such as %1 in the
    // system's text.
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                          0, text, 512, nullptr);
    std::string reason = WideToUtf8(std::wstring_view(text, length));
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ')) {
        reason.pop_back();
    }
    // A code the system has no text for still gives a reason, such as "error 1234".
    return reason.empty() ? "error " + std::to_string(code) : reason;
}

std::string FullPath(const std::string& path)
{
    return WideToUtf8(FullWidePath(Utf8ToWide(path)));
}

void ReplacingFile::SetWriteCall(WriteCall call) noexcept
{
    writeCall = call ? call : &SystemWrite;
}

// tempPath_ is exchanged for an empty string, not just moved: the source's destructor calls
// Discard, which would otherwise delete the file this object now owns.
ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : file_(std::move(other.file_)), path_(std::move(other.path_)), target_(std::move(other.target_)),
      tempPath_(std::exchange(other.tempPath_, std::wstring())), reason_(std::move(other.reason_))
{
}

ReplacingFile& ReplacingFile::operator=(ReplacingFile&& other) noexcept
{
    if (this != &other) {
        // This object's own uncommitted file goes first; once tempPath_ is overwritten nothing
        // could delete it.
        Discard();
        file_ = std::move(other.file_);
        path_ = std::move(other.path_);
        target_ = std::move(other.target_);
        tempPath_ = std::exchange(other.tempPath_, std::wstring());
        reason_ = std::move(other.reason_);
    }
    return *this;
}

bool ReplacingFile::Open(const std::string& path)
{
    Discard();
    path_ = WideToUtf8(FullWidePath(Utf8ToWide(path)));
    // path_ keeps the name the caller gave, for Path(), while target_ is the file that is really
    // replaced.
    target_ = LinkedFile(Utf8ToWide(path_));
    const std::wstring& target = target_;
    reason_.clear();
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        reason_ = "It is a folder.";
        return false;
    }
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
        reason_ = "The file is read-only.";
        return false;
    }
    DWORD error = ERROR_SUCCESS;
    file_ = CreateTempBeside(target, tempPath_, error);
    return file_ || Fail(error);
}

bool ReplacingFile::Write(std::string_view bytes)
{
    // Also the case after a failed Write, as Fail closes the file: later calls return false and
    // Reason() keeps the first failure.
    if (!file_) {
        return false;
    }
    while (!bytes.empty()) {
        DWORD written = 0;
        if (!writeCall.load()(file_.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written)) {
            return Fail(::GetLastError());
        }
        if (written == 0) {
            return Fail(ERROR_DISK_FULL); // the system took nothing and said nothing
        }
        // A call may take only part: if 6 of 10 bytes are written, the next pass offers the other
        // 4.
        bytes.remove_prefix(written);
    }
    return true;
}

bool ReplacingFile::Commit()
{
    if (!file_ || tempPath_.empty()) {
        return false;
    }
    // Flushed before the rename, so that the target's name does not come to stand for data that
    // never reached the disk.
    if (!::FlushFileBuffers(file_.Get())) {
        return Fail(::GetLastError());
    }
    // The handle does not share delete access, so the rename would fail while it is open.
    file_.Reset();
    if (!::MoveFileExW(tempPath_.c_str(), target_.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return Fail(::GetLastError());
    }
    // The temporary name no longer exists; cleared, it leaves the destructor nothing to delete.
    tempPath_.clear();
    return true;
}

void ReplacingFile::Discard() noexcept
{
    // Closed before the delete, which the open handle would block. A second call does nothing.
    file_.Reset();
    if (!tempPath_.empty()) {
        ::DeleteFileW(tempPath_.c_str());
        tempPath_.clear();
    }
}

bool ReplacingFile::Fail(DWORD code)
{
    // The code comes in as a value, read before Discard's own system calls can change the last
    // error.
    reason_ = SystemReason(code);
    Discard();
    return false;
}
