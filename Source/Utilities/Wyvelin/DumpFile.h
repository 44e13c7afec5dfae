// The text file a Read writes its read-back dump into. It is opened on the
// interface thread when the Read is requested, travels with the request, and
// is written and finished by the worker; each failure keeps its reason. The
// dump replaces the target only when the Read succeeded: a failed Read leaves
// the user's file as it was, and a read-only target is refused before the Read.
#pragma once

#include <string>
#include <windows.h>

#include "ReplacingFile.h"

class DumpFile {
public:
    // Makes the temporary file beside `path`; false with the reason in Error().
    bool Open(const std::string& path);
    // The text and CR LF; false with the reason in Error().
    bool WriteLine(const std::string& text);
    // The dump replaces the target; false with the reason in Error().
    bool Commit();
    // What was written goes; the target stays as it was.
    void Discard() noexcept { file_.Discard(); }

    bool IsOpen() const noexcept { return file_.IsOpen(); }
    const std::string& Path() const noexcept { return file_.Path(); }
    const std::string& Error() const noexcept { return error_; }

private:
    bool Fail(const std::string& what);

    ReplacingFile file_;
    std::string error_;
};

// Whether two paths name one file: the same full path (without regard to
// case), or, when both exist, the same file of the same volume.
bool IsSameFile(const std::string& first, const std::string& second);

// What the system says of an existing file (volume, index, size, times);
// false when it cannot be opened.
bool FileIdentity(const std::string& path, BY_HANDLE_FILE_INFORMATION& info);
