// The text file a Read writes its read-back dump into. It is opened on the
// interface thread when the Read is requested, travels with the request, and
// is written and closed by the worker; each failure keeps its reason.
#pragma once

#include <string>

#include <winsupport/UniqueHandle.h>

class DumpFile {
public:
    DumpFile() = default;
    DumpFile(DumpFile&&) noexcept = default;
    DumpFile& operator=(DumpFile&&) noexcept = default;

    // Creates or truncates the file; false with the reason in Error().
    bool Open(const std::string& path);
    // The text and CR LF, flushed; false with the reason in Error().
    bool WriteLine(const std::string& text);
    void Close() noexcept { file_.reset(); }

    bool IsOpen() const noexcept { return static_cast<bool>(file_); }
    const std::string& Path() const noexcept { return path_; }
    const std::string& Error() const noexcept { return error_; }

private:
    void KeepError(const char* what);

    winsupport::UniqueFileHandle file_;
    std::string path_;
    std::string error_;
};
