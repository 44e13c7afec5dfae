// The private copy of the active HEX file that the programming objects read.
#include "HexFileCopy.h"

#include <atomic>
#include <istream>
#include <streambuf>
#include <utility>
#include <vector>

#include <windows.h>

#include <IntelHexImage.h>
#include <winsupport/UniqueHandle.h>
#include <winsupport/Utf8.h>

#include "ReplacingFile.h"

using winsupport::UniqueFileHandle;
using winsupport::Utf8ToWide;
using winsupport::WideToUtf8;

namespace {

constexpr DWORD kChunk = 64 * 1024;

// Bytes in memory read as a stream, without a copy of them.
class BytesStreamBuffer : public std::streambuf {
public:
    explicit BytesStreamBuffer(std::string_view bytes)
    {
        char* first = const_cast<char*>(bytes.data()); // only read through the get area
        setg(first, first, first + bytes.size());
    }
};

std::wstring TempFolder()
{
    wchar_t folder[MAX_PATH + 1] = {};
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, folder);
    return length > 0 && length <= MAX_PATH ? std::wstring(folder, length) : std::wstring(L".\\");
}

// A new file of this process in the temporary folder; the system's error
// when none can be made.
UniqueFileHandle CreateCopyFile(std::wstring& path, DWORD& error)
{
    static std::atomic<unsigned long> serial{0};
    const std::wstring folder = TempFolder();
    for (int attempt = 0; attempt < 1000; ++attempt) {
        path = folder + L"Wyvelin image " + std::to_wstring(::GetCurrentProcessId()) + L"-" +
               std::to_wstring(++serial) + L".hex";
        UniqueFileHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                            CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr));
        if (file) {
            return file;
        }
        // A name taken (left behind by an earlier process of this id) tries
        // the next one; any other failure ends the search.
        error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    path.clear();
    return {};
}

bool WriteAll(HANDLE file, std::string_view bytes, DWORD& error)
{
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD size = bytes.size() < kChunk ? static_cast<DWORD>(bytes.size()) : kChunk;
        if (!::WriteFile(file, bytes.data(), size, &written, nullptr)) {
            error = ::GetLastError();
            return false;
        }
        if (written == 0) {
            error = ERROR_DISK_FULL; // the system took nothing and said nothing
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

} // namespace

bool HexFileCopy::ReadWhole(const std::string& path, std::string& bytes, std::string& fault)
{
    bytes.clear();
    const std::wstring wide = Utf8ToWide(path);
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        fault = "It is a folder.";
        return false;
    }
    const UniqueFileHandle file(::CreateFileW(wide.c_str(), GENERIC_READ,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        fault = SystemReason(::GetLastError());
        return false;
    }
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(file.Get(), &size) &&
        static_cast<unsigned long long>(size.QuadPart) > kLargestFile) {
        fault = "the file is too large for a HEX image (" + std::to_string(size.QuadPart) +
                " bytes)";
        return false;
    }
    // Read to its end, whatever the size said: another program may be
    // writing it; what was read is then checked as a whole.
    std::vector<char> chunk(kChunk);
    for (;;) {
        DWORD read = 0;
        if (!::ReadFile(file.Get(), chunk.data(), kChunk, &read, nullptr)) {
            fault = SystemReason(::GetLastError());
            bytes.clear();
            return false;
        }
        if (read == 0) {
            return true;
        }
        if (bytes.size() + read > kLargestFile) {
            fault = "the file is too large for a HEX image";
            bytes.clear();
            return false;
        }
        bytes.append(chunk.data(), read);
    }
}

bool HexFileCopy::CheckImage(std::string_view bytes, std::size_t& flashBytes, std::string& fault)
{
    BytesStreamBuffer buffer(bytes);
    std::istream in(&buffer);
    IntelHexImage image;
    IntelHexImage::Bytes flash;
    IntelHexImage::Bytes protection;
    if (image.Load(in, flash, protection) != S_OK) {
        fault = image.LoadFault().Text();
        return false;
    }
    flashBytes = flash.size();
    return true;
}

HexFileCopy::HexFileCopy(HexFileCopy&& other) noexcept
    : path_(std::exchange(other.path_, std::string())),
      widePath_(std::exchange(other.widePath_, std::wstring())), reason_(std::move(other.reason_))
{
}

HexFileCopy& HexFileCopy::operator=(HexFileCopy&& other) noexcept
{
    if (this != &other) {
        Delete();
        path_ = std::exchange(other.path_, std::string());
        widePath_ = std::exchange(other.widePath_, std::wstring());
        reason_ = std::move(other.reason_);
    }
    return *this;
}

bool HexFileCopy::Write(std::string_view bytes)
{
    reason_.clear();
    std::wstring path;
    DWORD error = ERROR_SUCCESS;
    bool written = false;
    {
        const UniqueFileHandle file = CreateCopyFile(path, error);
        written = file && WriteAll(file.Get(), bytes, error);
    }
    if (!written) {
        if (!path.empty()) {
            ::DeleteFileW(path.c_str());
        }
        reason_ = SystemReason(error);
        return false;
    }
    Delete();
    path_ = WideToUtf8(path);
    widePath_ = std::move(path);
    return true;
}

bool HexFileCopy::Holds(std::string_view bytes) const
{
    std::string held;
    std::string fault;
    return !path_.empty() && ReadWhole(path_, held, fault) && held == bytes;
}

void HexFileCopy::Delete() noexcept
{
    if (!widePath_.empty()) {
        ::DeleteFileW(widePath_.c_str());
    }
    widePath_.clear();
    path_.clear();
}
