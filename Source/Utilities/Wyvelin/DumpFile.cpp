// The read-back dump file.
#include "DumpFile.h"

#include <windows.h>

bool DumpFile::Open(const std::string& path)
{
    path_ = path;
    error_.clear();
    file_.reset(::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file_) {
        KeepError("Can't open dump file");
        return false;
    }
    return true;
}

bool DumpFile::WriteLine(const std::string& text)
{
    if (!file_) {
        return false;
    }
    const std::string line = text + "\r\n";
    DWORD written = 0;
    if (!::WriteFile(file_.get(), line.data(), static_cast<DWORD>(line.size()), &written,
                     nullptr) ||
        written != line.size() || !::FlushFileBuffers(file_.get())) {
        KeepError("Can't write dump file");
        file_.reset();
        return false;
    }
    return true;
}

void DumpFile::KeepError(const char* what)
{
    const DWORD code = ::GetLastError();
    char reason[256] = {};
    const DWORD length =
        ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                         0, reason, sizeof(reason), nullptr);
    std::string text(reason, length);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    if (text.empty()) {
        text = "error " + std::to_string(code);
    }
    error_ = std::string(what) + " " + path_ + ": " + text;
}
