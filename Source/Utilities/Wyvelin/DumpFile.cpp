// The read-back dump file.
#include "DumpFile.h"

#include <windows.h>

#include <winsupport/UniqueHandle.h>
#include <winsupport/Utf8.h>

namespace {

} // namespace

bool FileIdentity(const std::string& path, BY_HANDLE_FILE_INFORMATION& info)
{
    // Zero access asks only for the file's attributes, so a file that can't be opened for reading
    // can still be identified; FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened too.
    const winsupport::UniqueFileHandle file(
        ::CreateFileW(winsupport::Utf8ToWide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return file && ::GetFileInformationByHandle(file.Get(), &info);
}

bool IsSameFile(const std::string& first, const std::string& second)
{
    // An empty path names no file, so even two empty paths don't match.
    if (first.empty() || second.empty()) {
        return false;
    }
    // Comparing names first also matches a file that doesn't exist yet, which has no identity to
    // read.
    if (::lstrcmpiW(winsupport::Utf8ToWide(FullPath(first)).c_str(),
                    winsupport::Utf8ToWide(FullPath(second)).c_str()) == 0) {
        return true;
    }
    // Different names can still reach one file, as hard links do; volume serial and both index
    // halves must agree.
    BY_HANDLE_FILE_INFORMATION a{};
    BY_HANDLE_FILE_INFORMATION b{};
    return FileIdentity(first, a) && FileIdentity(second, b) &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

bool DumpFile::Open(const std::string& path)
{
    // Fail keeps a reason already set, so an old one must go first.
    error_.clear();
    if (!file_.Open(path)) {
        error_ = "Can't open dump file " + path + ": " + file_.Reason();
        return false;
    }
    return true;
}

bool DumpFile::WriteLine(const std::string& text)
{
    return file_.Write(text + "\r\n") || Fail("Can't write dump file ");
}

bool DumpFile::Commit()
{
    return file_.Commit() || Fail("Can't write dump file ");
}

bool DumpFile::Fail(const std::string& what)
{
    // The first failure's reason stays: if WriteLine fails and then Commit does, Error() still
    // tells of the write.
    if (error_.empty()) {
        error_ = what + file_.Path() + ": " + file_.Reason();
    }
    return false;
}
