// The private copy of the active HEX file that the programming objects read.
#include "HexFileCopy.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <istream>
#include <optional>
#include <streambuf>
#include <utility>
#include <vector>

#include <windows.h>

#include <IntelHexImage.h>
#include <winsupport/UniqueHandle.h>
#include <winsupport/Utf8.h>

#include "ReplacingFile.h"

using winsupport::UniqueFileHandle;
using winsupport::UniqueFindHandle;
using winsupport::UniqueKernelHandle;
using winsupport::Utf8ToWide;
using winsupport::WideToUtf8;

namespace {

constexpr DWORD kChunk = 1u << 20;
constexpr size_t kSmallestChunk = 4 * 1024;
constexpr std::wstring_view kCopyStem = L"Wyvelin image ";

// Bytes in memory read as a stream, without a copy of them.
class BytesStreamBuffer : public std::streambuf {
public:
    explicit BytesStreamBuffer(std::string_view bytes)
    {
        char* first = const_cast<char*>(bytes.data()); // only read through the get area
        setg(first, first, first + bytes.size());
    }
};

// ---- Where the copies go --------------------------------------------------------

std::wstring EnvironmentValue(const wchar_t* name)
{
    std::wstring value(::GetEnvironmentVariableW(name, nullptr, 0), L'\0');
    if (value.empty()) {
        return value;
    }
    const DWORD length =
        ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    value.resize(length < value.size() ? length : 0);
    return value;
}

// The system's temporary folder, as it names it. A name longer than MAX_PATH
// is answered in full by some systems and refused by others: there the
// variables the system looks at are read in its own order. Never the current
// folder, where a copy would land among the user's files.
bool SystemTemporaryFolder(std::wstring& folder, DWORD& error)
{
    DWORD size = MAX_PATH + 1;
    error = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 4; ++attempt) {
        folder.assign(size, L'\0');
        const DWORD length = ::GetTempPathW(size, folder.data());
        if (length == 0) {
            error = ::GetLastError();
            break;
        }
        if (length < size) {
            folder.resize(length);
            return true;
        }
        size = length + 1; // the variable grew meanwhile
    }
    for (const wchar_t* name : {L"TMP", L"TEMP", L"USERPROFILE"}) {
        folder = EnvironmentValue(name);
        if (!folder.empty()) {
            return true;
        }
    }
    return false;
}

// A full path in the form the file calls take whatever its length.
std::wstring LongPathForm(const std::wstring& full)
{
    if (full.size() < MAX_PATH || full.rfind(L"\\\\?\\", 0) == 0) {
        return full;
    }
    if (full.rfind(L"\\\\", 0) == 0) {
        return L"\\\\?\\UNC\\" + full.substr(2);
    }
    return L"\\\\?\\" + full;
}

// The folder the copies go to: full, ending in a backslash.
bool CopyFolder(std::wstring& folder, std::string& fault)
{
    DWORD error = ERROR_SUCCESS;
    if (!SystemTemporaryFolder(folder, error)) {
        fault = "the temporary folder is not known (TMP, TEMP and USERPROFILE name none)";
        if (error != ERROR_SUCCESS) {
            fault += ": " + SystemReason(error);
        }
        return false;
    }
    folder = Utf8ToWide(FullPath(WideToUtf8(folder)));
    if (folder.back() != L'\\') {
        folder += L'\\';
    }
    return true;
}

// ---- Whose copy it is ------------------------------------------------------------

// When a process started: with its id, it tells the process from a later
// one given the same id.
std::uint64_t ProcessStart(HANDLE process) noexcept
{
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        return 0;
    }
    return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::wstring ThisProcessTag()
{
    wchar_t start[17] = {};
    swprintf(start, 17, L"%016llX",
             static_cast<unsigned long long>(ProcessStart(::GetCurrentProcess())));
    return std::to_wstring(::GetCurrentProcessId()) + L"-" + start;
}

// "Wyvelin image <process id>-<start>-<serial>.hex", so that a program
// starting later can tell a copy whose program is gone.
std::wstring NewCopyName()
{
    static const std::wstring tag = ThisProcessTag();
    static std::atomic<unsigned long> serial{0};
    return std::wstring(kCopyStem) + tag + L"-" + std::to_wstring(++serial) + L".hex";
}

struct CopyOwner {
    DWORD processId = 0;
    std::optional<std::uint64_t> start; // names without it come from earlier versions
};

bool ParseNumber(std::wstring_view text, int base, std::uint64_t& value) noexcept
{
    if (text.empty() || text.size() > 16) {
        return false;
    }
    value = 0;
    for (const wchar_t c : text) {
        int digit = -1;
        if (c >= L'0' && c <= L'9') {
            digit = c - L'0';
        } else if (base == 16 && c >= L'A' && c <= L'F') {
            digit = c - L'A' + 10;
        }
        if (digit < 0 || digit >= base) {
            return false;
        }
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    }
    return true;
}

// The program a copy's name names: "[~]Wyvelin image <id>-<start>-<serial>.hex"
// (with ".<n>.tmp" after it while half written), or an earlier version's
// "<id>-<serial>"; nothing for any other name.
std::optional<CopyOwner> OwnerOf(std::wstring_view name) noexcept
{
    if (!name.empty() && name.front() == L'~') {
        name.remove_prefix(1);
    }
    if (name.substr(0, kCopyStem.size()) != kCopyStem) {
        return std::nullopt;
    }
    name.remove_prefix(kCopyStem.size());
    const size_t extension = name.find(L".hex");
    if (extension == std::wstring_view::npos) {
        return std::nullopt;
    }
    name = name.substr(0, extension);
    std::wstring_view parts[3];
    size_t count = 0;
    while (count < 3) {
        const size_t dash = name.find(L'-');
        parts[count++] = name.substr(0, dash);
        if (dash == std::wstring_view::npos) {
            break;
        }
        name.remove_prefix(dash + 1);
        if (count == 3) {
            return std::nullopt; // more parts than any copy's name has
        }
    }
    std::uint64_t id = 0;
    std::uint64_t serial = 0;
    if (count < 2 || !ParseNumber(parts[0], 10, id) || id > 0xFFFFFFFFu ||
        !ParseNumber(parts[count - 1], 10, serial)) {
        return std::nullopt;
    }
    CopyOwner owner{static_cast<DWORD>(id), std::nullopt};
    if (count == 3) {
        std::uint64_t start = 0;
        if (parts[1].size() != 16 || !ParseNumber(parts[1], 16, start)) {
            return std::nullopt;
        }
        owner.start = start;
    }
    return owner;
}

// Whether the program that wrote a copy has ended. A process this one may
// not look at is taken as running: its copies are not this program's to judge.
bool OwnerIsGone(const CopyOwner& owner) noexcept
{
    const UniqueKernelHandle process(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, owner.processId));
    if (!process) {
        return ::GetLastError() == ERROR_INVALID_PARAMETER; // no process has that id
    }
    DWORD exitCode = 0;
    if (::GetExitCodeProcess(process.Get(), &exitCode) && exitCode != STILL_ACTIVE) {
        return true;
    }
    return owner.start && ProcessStart(process.Get()) != *owner.start;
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
    // writing it; what was read is then checked as a whole. The string grows
    // once, to the size given; the buffer is no larger than the file needs.
    const size_t expected = static_cast<size_t>(size.QuadPart);
    bytes.reserve(expected);
    std::vector<char> chunk(std::clamp<size_t>(expected + 1, kSmallestChunk, kChunk));
    for (;;) {
        DWORD read = 0;
        if (!::ReadFile(file.Get(), chunk.data(), static_cast<DWORD>(chunk.size()), &read,
                        nullptr)) {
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

std::size_t HexFileCopy::RemoveOrphans() noexcept
{
    std::size_t removed = 0;
    try {
        std::wstring folder;
        std::string fault;
        if (!CopyFolder(folder, fault)) {
            return 0;
        }
        // Whole copies, and half-written ones beside them (ReplacingFile's "~<name>.<n>.tmp").
        for (const wchar_t* pattern : {L"Wyvelin image *.hex", L"~Wyvelin image *.tmp"}) {
            WIN32_FIND_DATAW found{};
            const UniqueFindHandle search(
                ::FindFirstFileW(LongPathForm(folder + pattern).c_str(), &found));
            for (bool more = static_cast<bool>(search); more;
                 more = ::FindNextFileW(search.Get(), &found)) {
                if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                    continue;
                }
                const std::optional<CopyOwner> owner = OwnerOf(found.cFileName);
                if (owner && OwnerIsGone(*owner) &&
                    ::DeleteFileW(LongPathForm(folder + found.cFileName).c_str())) {
                    ++removed;
                }
            }
        }
    } catch (...) {
        // Out of memory: the copies wait for the next start.
    }
    return removed;
}

HexFileCopy::HexFileCopy(HexFileCopy&& other) noexcept
    : path_(std::exchange(other.path_, std::string())),
      widePath_(std::exchange(other.widePath_, std::wstring())), reason_(std::move(other.reason_)),
      size_(other.size_), digest_(other.digest_)
{
}

HexFileCopy& HexFileCopy::operator=(HexFileCopy&& other) noexcept
{
    if (this != &other) {
        Delete();
        path_ = std::exchange(other.path_, std::string());
        widePath_ = std::exchange(other.widePath_, std::wstring());
        reason_ = std::move(other.reason_);
        size_ = other.size_;
        digest_ = other.digest_;
    }
    return *this;
}

bool HexFileCopy::Write(std::string_view bytes)
{
    std::wstring folder;
    std::string fault;
    if (!CopyFolder(folder, fault)) {
        reason_ = "as " + fault;
        return false;
    }
    // Written whole before it takes its name: a full disk leaves no half copy.
    ReplacingFile file;
    const std::wstring path = LongPathForm(folder + NewCopyName());
    if (!file.Open(WideToUtf8(path)) || !file.Write(bytes) || !file.Commit()) {
        reason_ = "in the temporary folder " + WideToUtf8(folder) + ": " + file.Reason();
        return false;
    }
    Delete();
    path_ = WideToUtf8(path);
    widePath_ = path;
    reason_.clear();
    size_ = bytes.size();
    digest_ = DigestOf(bytes);
    return true;
}

bool HexFileCopy::Holds(std::string_view bytes) const noexcept
{
    return !path_.empty() && bytes.size() == size_ && DigestOf(bytes) == digest_;
}

bool HexFileCopy::Present() const noexcept
{
    return !widePath_.empty() && ::GetFileAttributesW(widePath_.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// 128 bits over four lanes of 64-bit words, as fast as the file is read.
// Not a cryptographic digest: it tells a file that changed from the same
// file (whose size is compared as well), and a file made to collide would
// still only keep the image that was checked.
HexFileCopy::Digest HexFileCopy::DigestOf(std::string_view bytes) noexcept
{
    constexpr std::uint64_t kMultiplier1 = 0x9E3779B97F4A7C15ull;
    constexpr std::uint64_t kMultiplier2 = 0xBF58476D1CE4E5B9ull;
    constexpr std::uint64_t kMultiplier3 = 0x94D049BB133111EBull;
    const auto rotate = [](std::uint64_t value, int bits) {
        return (value << bits) | (value >> (64 - bits));
    };
    const auto mix = [&](std::uint64_t lane, std::uint64_t word) {
        return rotate(lane ^ (word * kMultiplier2), 29) * kMultiplier1;
    };
    const auto finish = [](std::uint64_t value) {
        value = (value ^ (value >> 30)) * kMultiplier2;
        value = (value ^ (value >> 27)) * kMultiplier3;
        return value ^ (value >> 31);
    };
    std::uint64_t lanes[4] = {kMultiplier1, kMultiplier2, kMultiplier3, ~kMultiplier1};
    const char* data = bytes.data();
    size_t left = bytes.size();
    for (; left >= 32; data += 32, left -= 32) {
        for (int lane = 0; lane < 4; ++lane) {
            std::uint64_t word = 0;
            std::memcpy(&word, data + 8 * lane, 8);
            lanes[lane] = mix(lanes[lane], word);
        }
    }
    for (int lane = 0; left > 0; lane = (lane + 1) & 3) {
        std::uint64_t word = 0;
        const size_t taken = left < 8 ? left : 8;
        std::memcpy(&word, data, taken);
        lanes[lane] = mix(lanes[lane], word ^ (static_cast<std::uint64_t>(taken) << 59));
        data += taken;
        left -= taken;
    }
    const std::uint64_t size = bytes.size();
    const std::uint64_t first = finish(lanes[0] ^ rotate(lanes[2], 17) ^ size);
    const std::uint64_t second = finish(lanes[1] ^ rotate(lanes[3], 41) ^ first);
    return {finish(first ^ rotate(second, 23)), second};
}

void HexFileCopy::Delete() noexcept
{
    if (!widePath_.empty()) {
        ::DeleteFileW(widePath_.c_str());
    }
    widePath_.clear();
    path_.clear();
    size_ = 0;
    digest_ = {};
}
