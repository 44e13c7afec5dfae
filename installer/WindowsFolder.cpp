// The Windows folder and canonical path checks.
#include "WindowsFolder.h"

#include <cstring>
#include <windows.h>

namespace kelvane {

namespace {

// Resolves "." and ".." by text alone, without asking whether the path exists:
// "C:\Windows\inf\..\a.inf" becomes "C:\Windows\a.inf".
std::optional<std::string> CanonicalPath(const std::string& path)
{
    char full[MAX_PATH];
    const DWORD length = ::GetFullPathNameA(path.c_str(), MAX_PATH, full, nullptr);
    // When the buffer is too small the call returns the size it needs, so a length of MAX_PATH or
    // more means full holds no usable path.
    if (length == 0 || length >= MAX_PATH) {
        return std::nullopt;
    }
    return std::string(full, length);
}

// Both texts must have at least length characters; the invariant locale keeps the user's language
// settings out of the result.
bool SameTextIgnoringCase(const char* a, const char* b, std::size_t length) noexcept
{
    const int count = static_cast<int>(length);
    return ::CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a, count, b, count) == CSTR_EQUAL;
}

} // namespace

std::optional<std::string> WindowsFolder()
{
    char folder[MAX_PATH];
    const UINT length = ::GetWindowsDirectoryA(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return std::nullopt;
    }
    return std::string(folder, length);
}

bool LiesInsideWithExtension(const std::string& path, const std::string& folder,
                             const char* extension)
{
    const auto canonicalPath = CanonicalPath(path);
    auto canonicalFolder = CanonicalPath(folder);
    if (!canonicalPath || !canonicalFolder) {
        return false;
    }
    // Without the closing backslash, "C:\Windows\inf2\a.inf" would pass as lying inside
    // "C:\Windows\inf".
    if (canonicalFolder->back() != '\\') {
        *canonicalFolder += '\\';
    }
    const std::size_t extensionLength = std::strlen(extension);
    const std::string& full = *canonicalPath;
    // The size test must come first, as it keeps both comparisons within the path. Folder
    // "C:\Windows\inf\" (15) and ".inf" (4) need at least 19 characters.
    return full.size() >= canonicalFolder->size() + extensionLength &&
           SameTextIgnoringCase(full.c_str(), canonicalFolder->c_str(), canonicalFolder->size()) &&
           SameTextIgnoringCase(full.c_str() + full.size() - extensionLength, extension,
                                extensionLength);
}

} // namespace kelvane
