// Registry settings. Stored values are not trusted: a text ends at the byte
// count the registry returns (a terminator is not assumed), and a number is
// taken only when exactly four bytes come back.
#include "RegistrySettings.h"

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include <winsupport/UniqueHandle.h>

using winsupport::UniqueRegKey;

namespace {

// Sizes for the first try, not limits: ReadText asks again with a larger buffer when a value is
// longer.
constexpr DWORD kTextBuffer = 256;
constexpr DWORD kColumnWidthBuffer = 1024;
constexpr size_t kLongestInstallFolder = 253;

// Opens the key, or creates it when it is missing. A failure gives an empty key, which the helpers
// below accept: reads find nothing and writes do nothing.
UniqueRegKey CreateKey(const char* path) noexcept
{
    UniqueRegKey key;
    if (::RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                          key.Put(), nullptr) != ERROR_SUCCESS) {
        key.Reset();
    }
    return key;
}

UniqueRegKey OpenKey(HKEY root, const char* path, REGSAM access) noexcept
{
    UniqueRegKey key;
    if (::RegOpenKeyExA(root, path, 0, access, key.Put()) != ERROR_SUCCESS) {
        key.Reset();
    }
    return key;
}

// The value's bytes as text, whatever its registry type: exactly the bytes
// returned, cut at the first zero among them.
std::optional<std::string> ReadText(HKEY key, const char* name, DWORD firstBuffer)
{
    if (!key) {
        return std::nullopt;
    }
    std::string bytes(firstBuffer, '\0');
    DWORD size = firstBuffer;
    LONG result = ::RegQueryValueExA(key, name, nullptr, nullptr,
                                     reinterpret_cast<BYTE*>(bytes.data()), &size);
    // The first query has put the needed byte count in size. A value of 300 bytes fails with the
    // buffer of 256, and the second query then reads it with 300. If the value grows in between,
    // the second query fails too and the value counts as missing.
    if (result == ERROR_MORE_DATA) {
        bytes.assign(size, '\0');
        result = ::RegQueryValueExA(key, name, nullptr, nullptr,
                                    reinterpret_cast<BYTE*>(bytes.data()), &size);
    }
    if (result != ERROR_SUCCESS || size > bytes.size()) {
        return std::nullopt;
    }
    // COM3 stored with its terminator returns 5 bytes and is cut to 4; stored without one it
    // returns 4 and stays whole.
    bytes.resize(size);
    if (const size_t zero = bytes.find('\0'); zero != std::string::npos) {
        bytes.resize(zero);
    }
    return bytes;
}

// Exactly four bytes, whatever the registry type; anything else fails.
std::optional<std::int32_t> ReadNumber(HKEY key, const char* name) noexcept
{
    if (!key) {
        return std::nullopt;
    }
    std::int32_t value = 0;
    DWORD size = sizeof(value);
    // A longer value fails in the query because it does not fit, and a shorter one succeeds with a
    // smaller size, so both checks are needed.
    if (::RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS ||
        size != sizeof(value)) {
        return std::nullopt;
    }
    return value;
}

// Stored with its terminating zero.
void WriteText(HKEY key, const char* name, const std::string& text) noexcept
{
    // The byte count includes the terminator, hence the 1 added: COM3 is stored as 5 bytes. A
    // failed write is not reported.
    if (key) {
        ::RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>(text.size() + 1));
    }
}

// Deleting rather than storing an empty text makes the next load return false, so the caller keeps
// its own default.
void WriteTextOrDelete(HKEY key, const char* name, const std::string& text) noexcept
{
    if (!key) {
        return;
    }
    if (text.empty()) {
        ::RegDeleteValueA(key, name);
    } else {
        WriteText(key, name, text);
    }
}

void WriteNumber(HKEY key, const char* name, std::int32_t value) noexcept
{
    if (key) {
        ::RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                         sizeof(value));
    }
}

// The output changes only on success. A value that exists but is empty is a success and gives an
// empty text.
bool ReadTextInto(HKEY key, const char* name, appframe::String& out)
{
    auto text = ReadText(key, name, kTextBuffer);
    if (!text) {
        return false;
    }
    out = std::move(*text);
    return true;
}

// One text of the Settings key; an empty text removes the value.
void SaveSetting(const char* name, const std::string& text) noexcept
{
    const UniqueRegKey key = CreateKey(RegistrySettings::kSettingsKey);
    WriteTextOrDelete(key.Get(), name, text);
}

bool LoadSetting(const char* name, appframe::String& text)
{
    // Loading goes through CreateKey as well, so the first load creates the Settings key when
    // there is none.
    const UniqueRegKey key = CreateKey(RegistrySettings::kSettingsKey);
    return ReadTextInto(key.Get(), name, text);
}

} // namespace

// The five values are written one by one, and LoadWindowLayout accepts the layout only when it can
// read all of them.
void RegistrySettings::SaveWindowLayout(const RECT& rect, std::int32_t maximized)
{
    const UniqueRegKey key = CreateKey(kLayoutKey);
    WriteNumber(key.Get(), "LEFT", rect.left);
    WriteNumber(key.Get(), "TOP", rect.top);
    WriteNumber(key.Get(), "RIGHT", rect.right);
    WriteNumber(key.Get(), "BOTTOM", rect.bottom);
    WriteNumber(key.Get(), "MAXIMIZED", maximized);
}

// Only opens the key, so a first start finds none and returns false. The rectangle is filled field
// by field: if RIGHT is missing, left and top have already changed when false comes back, and the
// caller must then discard the rectangle.
bool RegistrySettings::LoadWindowLayout(RECT& rect, std::int32_t& maximized)
{
    const UniqueRegKey key = OpenKey(HKEY_CURRENT_USER, kLayoutKey, KEY_ALL_ACCESS);
    if (!key) {
        return false;
    }
    LONG* const fields[] = {&rect.left, &rect.top, &rect.right, &rect.bottom};
    const char* const names[] = {"LEFT", "TOP", "RIGHT", "BOTTOM"};
    for (size_t i = 0; i < 4; ++i) {
        const auto value = ReadNumber(key.Get(), names[i]);
        if (!value) {
            return false;
        }
        *fields[i] = *value;
    }
    const auto value = ReadNumber(key.Get(), "MAXIMIZED");
    if (!value) {
        return false;
    }
    maximized = *value;
    return true;
}

void RegistrySettings::SaveColumnWidths(const std::vector<std::int32_t>& widths)
{
    const UniqueRegKey key = CreateKey(kDisplayKey);
    // No widths means no value, so LoadColumnWidths returns false rather than an empty list.
    if (widths.empty()) {
        WriteTextOrDelete(key.Get(), "COLUMN_WIDTH", {});
        return;
    }
    std::string text;
    for (const std::int32_t width : widths) {
        // Each width is followed by a space, so 80 and 120 are stored as "80 120 "; the reader
        // splits at white space and ignores the last one.
        text += std::to_string(width) + " ";
    }
    WriteText(key.Get(), "COLUMN_WIDTH", text);
}

bool RegistrySettings::LoadColumnWidths(std::vector<std::int32_t>& widths)
{
    const UniqueRegKey key = CreateKey(kDisplayKey);
    const auto text = ReadText(key.Get(), "COLUMN_WIDTH", kColumnWidthBuffer);
    if (!text) {
        return false;
    }
    // Collected apart, so the caller's widths stay as they were when the value is missing.
    std::vector<std::int32_t> read;
    std::istringstream tokens(*text);
    std::string token;
    while (tokens >> token) {
        // A token that does not start with a number becomes 0 and still takes its place, so the
        // later widths keep their columns: "80 x 120" gives 80, 0, 120. The values are not checked
        // against a range.
        read.push_back(static_cast<std::int32_t>(std::strtol(token.c_str(), nullptr, 10)));
    }
    widths = std::move(read);
    return true;
}

void RegistrySettings::SavePort(const appframe::String& port)
{
    SaveSetting("PORT", port);
}

bool RegistrySettings::LoadPort(appframe::String& port)
{
    return LoadSetting("PORT", port);
}

void RegistrySettings::SaveDevice(const appframe::String& family, const appframe::String& device)
{
    SaveSetting("DEVICE_FAMILY", family);
    SaveSetting("DEVICE", device);
}

bool RegistrySettings::LoadDevice(appframe::String& family, appframe::String& device)
{
    // The device is not read when the family is missing. When only the device is missing, the
    // result is false but the family has already been replaced.
    return LoadSetting("DEVICE_FAMILY", family) && LoadSetting("DEVICE", device);
}

void RegistrySettings::SaveMode(std::int32_t mode)
{
    const UniqueRegKey key = CreateKey(kSettingsKey);
    WriteNumber(key.Get(), "RESET_POWERCYCLE", mode);
}

bool RegistrySettings::LoadMode(std::int32_t& mode)
{
    // Unlike the text settings, this does not create the key. A missing key arrives empty at
    // ReadNumber, which finds nothing, and the mode stays unchanged.
    const UniqueRegKey key = OpenKey(HKEY_CURRENT_USER, kSettingsKey, KEY_ALL_ACCESS);
    const auto value = ReadNumber(key.Get(), "RESET_POWERCYCLE");
    if (!value) {
        return false;
    }
    mode = *value;
    return true;
}

void RegistrySettings::SaveLastHexFolder(const appframe::String& folder)
{
    SaveSetting("LAST_HEX_PATH", folder);
}

bool RegistrySettings::LoadLastHexFolder(appframe::String& folder)
{
    return LoadSetting("LAST_HEX_PATH", folder);
}

appframe::String RegistrySettings::GetInstallFolder()
{
    // Machine-wide and written by the setup: opened for querying only.
    const UniqueRegKey key = OpenKey(HKEY_LOCAL_MACHINE, kAppPathsKey, KEY_QUERY_VALUE);
    const auto folder = ReadText(key.Get(), "Path", kTextBuffer);
    // An empty result stands for a missing key or value and for a folder that is too long: 253
    // bytes still pass, 254 do not. Callers must be ready for an empty folder.
    if (!folder || folder->size() > kLongestInstallFolder) {
        return {};
    }
    return *folder;
}
