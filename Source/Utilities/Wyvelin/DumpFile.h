// The text file a Read writes its read-back dump into. It is opened on the
// interface thread when the Read is requested, travels with the request, and
// is written and finished by the worker; each failure keeps its reason. The
// dump goes to a temporary file beside the target, which replaces the target
// only when the Read succeeded: a failed Read leaves the user's file as it was.
#pragma once

#include <string>
#include <windows.h>

#include <winsupport/UniqueHandle.h>

class DumpFile {
public:
    DumpFile() = default;
    DumpFile(DumpFile&& other) noexcept;
    DumpFile& operator=(DumpFile&& other) noexcept;
    DumpFile(const DumpFile&) = delete;
    DumpFile& operator=(const DumpFile&) = delete;
    ~DumpFile() { Discard(); }

    // Makes the temporary file beside `path`; false with the reason in Error().
    bool Open(const std::string& path);
    // The text and CR LF, flushed; false with the reason in Error().
    bool WriteLine(const std::string& text);
    // The dump replaces the target; false with the reason in Error().
    bool Commit();
    // What was written goes; the target stays as it was.
    void Discard() noexcept;

    bool IsOpen() const noexcept { return static_cast<bool>(file_); }
    const std::string& Path() const noexcept { return path_; }
    const std::string& Error() const noexcept { return error_; }

private:
    void KeepError(const char* what);

    winsupport::UniqueFileHandle file_;
    std::string path_;     // the target, as a full path
    std::string tempPath_; // the temporary file; empty when there is none
    std::string error_;
};

// Whether two paths name one file: the same full path (without regard to
// case), or, when both exist, the same file of the same volume.
bool IsSameFile(const std::string& first, const std::string& second);

// What the system says of an existing file (volume, index, size, times);
// false when it cannot be opened.
bool FileIdentity(const std::string& path, BY_HANDLE_FILE_INFORMATION& info);
