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

// A name of this process's own in the temporary folder, taken by no copy of
// this process before.
std::string NewCopyPath()
{
    static std::atomic<unsigned long> serial{0};
    wchar_t folder[MAX_PATH + 1] = {};
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, folder);
    const std::wstring base =
        length > 0 && length <= MAX_PATH ? std::wstring(folder, length) : std::wstring(L".\\");
    return WideToUtf8(base + L"Wyvelin image " + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                      std::to_wstring(++serial) + L".hex");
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
    // Written whole before it takes its name: a full disk leaves no half copy.
    ReplacingFile file;
    const std::string path = NewCopyPath();
    if (!file.Open(path) || !file.Write(bytes) || !file.Commit()) {
        reason_ = file.Reason();
        return false;
    }
    Delete();
    path_ = path;
    widePath_ = Utf8ToWide(path);
    reason_.clear();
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
