// The read-back dump file.
#include "DumpFile.h"

#include <utility>
#include <windows.h>

namespace {

std::string FullPath(const std::string& path)
{
    const DWORD length = ::GetFullPathNameA(path.c_str(), 0, nullptr, nullptr);
    if (length == 0) {
        return path;
    }
    std::string full(length, '\0');
    const DWORD written = ::GetFullPathNameA(path.c_str(), length, full.data(), nullptr);
    full.resize(written < length ? written : 0);
    return full.empty() ? path : full;
}

} // namespace

bool FileIdentity(const std::string& path, BY_HANDLE_FILE_INFORMATION& info)
{
    const winsupport::UniqueFileHandle file(
        ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return file && ::GetFileInformationByHandle(file.Get(), &info);
}

bool IsSameFile(const std::string& first, const std::string& second)
{
    if (first.empty() || second.empty()) {
        return false;
    }
    if (::lstrcmpiA(FullPath(first).c_str(), FullPath(second).c_str()) == 0) {
        return true;
    }
    BY_HANDLE_FILE_INFORMATION a{};
    BY_HANDLE_FILE_INFORMATION b{};
    return FileIdentity(first, a) && FileIdentity(second, b) &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

DumpFile::DumpFile(DumpFile&& other) noexcept
    : file_(std::move(other.file_)), path_(std::move(other.path_)),
      tempPath_(std::exchange(other.tempPath_, std::string())), error_(std::move(other.error_))
{
}

DumpFile& DumpFile::operator=(DumpFile&& other) noexcept
{
    if (this != &other) {
        Discard();
        file_ = std::move(other.file_);
        path_ = std::move(other.path_);
        tempPath_ = std::exchange(other.tempPath_, std::string());
        error_ = std::move(other.error_);
    }
    return *this;
}

bool DumpFile::Open(const std::string& path)
{
    Discard();
    path_ = FullPath(path);
    error_.clear();
    const DWORD attributes = ::GetFileAttributesA(path_.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        error_ = "Can't open dump file " + path + ": it is a folder";
        return false;
    }
    const size_t slash = path_.find_last_of("\\/");
    const std::string folder =
        slash == std::string::npos ? std::string(".") : path_.substr(0, slash + 1);
    char temp[MAX_PATH] = {};
    if (!::GetTempFileNameA(folder.c_str(), "dmp", 0, temp)) {
        path_ = path;
        KeepError("Can't open dump file");
        return false;
    }
    tempPath_ = temp;
    file_.Reset(::CreateFileA(temp, GENERIC_WRITE, FILE_SHARE_READ, nullptr, TRUNCATE_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file_) {
        KeepError("Can't open dump file");
        Discard();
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
    if (!::WriteFile(file_.Get(), line.data(), static_cast<DWORD>(line.size()), &written,
                     nullptr) ||
        written != line.size() || !::FlushFileBuffers(file_.Get())) {
        KeepError("Can't write dump file");
        file_.Reset();
        return false;
    }
    return true;
}

bool DumpFile::Commit()
{
    if (!file_ || tempPath_.empty()) {
        return false;
    }
    file_.Reset();
    if (!::MoveFileExA(tempPath_.c_str(), path_.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        KeepError("Can't write dump file");
        Discard();
        return false;
    }
    tempPath_.clear();
    return true;
}

void DumpFile::Discard() noexcept
{
    file_.Reset();
    if (!tempPath_.empty()) {
        ::DeleteFileA(tempPath_.c_str());
        tempPath_.clear();
    }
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
