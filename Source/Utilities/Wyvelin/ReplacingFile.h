// A file written whole before it takes its target's place: the bytes go to a
// temporary file beside the target, which replaces the target only on Commit,
// so a failed write (a full disk, a pulled stick) leaves the user's file as
// it was. A read-only target is refused before anything is written, and each
// failure keeps the system's own reason. Paths are UTF-8. A symbolic link is
// written through: the file it leads to is replaced and the link stays. A
// file with several hard links gets a new file under the name written to;
// its other names keep the old contents.
#pragma once

#include <string>
#include <string_view>
#include <windows.h>

#include <winsupport/UniqueHandle.h>

class ReplacingFile {
public:
    // The call every write goes through: WriteFile, or for tests one that
    // fails as a full disk does.
    using WriteCall = BOOL (*)(HANDLE file, const void* data, DWORD size, DWORD* written);
    // Puts `call` in place for every file (nullptr puts WriteFile back).
    static void SetWriteCall(WriteCall call) noexcept;

    ReplacingFile() = default;
    ReplacingFile(ReplacingFile&& other) noexcept;
    ReplacingFile& operator=(ReplacingFile&& other) noexcept;
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;
    ~ReplacingFile() { Discard(); }

    // Makes the temporary file beside `path`; false with the reason in
    // Reason() for a folder, a read-only file or a folder that takes no file.
    bool Open(const std::string& path);
    // All of `bytes`; false with the reason (a short write counts as a full disk).
    bool Write(std::string_view bytes);
    // The written file replaces the target; false with the reason.
    bool Commit();
    // What was written goes; the target stays as it was.
    void Discard() noexcept;

    bool IsOpen() const noexcept { return static_cast<bool>(file_); }
    // The target as a full path.
    const std::string& Path() const noexcept { return path_; }
    // Why the last step failed, as the system words it.
    const std::string& Reason() const noexcept { return reason_; }

private:
    bool Fail(DWORD code);

    winsupport::UniqueFileHandle file_;
    std::string path_;
    std::wstring target_; // the file replaced: where a symbolic link at path_ leads
    std::wstring tempPath_; // empty when there is none
    std::string reason_;
};

// The system's text for an error code, without its line end.
std::string SystemReason(DWORD code);
// A path made full, as UTF-8.
std::string FullPath(const std::string& path);
