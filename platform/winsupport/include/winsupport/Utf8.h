// The program's text is UTF-8 in standard strings; these two convert it to
// and from the UTF-16 of the wide Win32 calls and of BSTRs, so that a path
// outside the system code page reaches the file system whole.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <windows.h>

namespace winsupport {

// Text that is not UTF-8 is taken in the system code page, as 8-bit text
// from elsewhere (an older setting, a process without the UTF-8 code page)
// was meant; nothing becomes U+FFFD.
inline std::wstring Utf8ToWide(std::string_view text)
{
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    UINT codePage = CP_UTF8;
    int length = ::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (length == 0) {
        codePage = CP_ACP;
        length = ::MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
    }
    std::wstring wide(static_cast<size_t>(length), L'\0');
    ::MultiByteToWideChar(codePage, 0, text.data(), size, wide.data(), length);
    return wide;
}

inline std::string WideToUtf8(std::wstring_view text)
{
    if (text.empty()) {
        return {};
    }
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                             nullptr, nullptr);
    std::string narrow(static_cast<size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), length, nullptr,
                          nullptr);
    return narrow;
}

// A UTF-8 path for the standard streams, which open it with the wide calls.
inline std::filesystem::path Utf8Path(std::string_view path)
{
    return std::filesystem::path(Utf8ToWide(path));
}

} // namespace winsupport
