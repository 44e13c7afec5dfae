// Owning BSTR and the conversions between 8-bit text (system code page) and
// BSTR used at every COM boundary.
#pragma once

#include <string>
#include <utility>
#include <windows.h>
#include <oleauto.h>

namespace winsupport {

class Bstr {
public:
    Bstr() noexcept = default;
    // Converts 8-bit text with the system code page; empty text gives an
    // empty (non-null) BSTR.
    explicit Bstr(const std::string& text) : bstr_(FromText(text)) {}
    Bstr(Bstr&& other) noexcept : bstr_(std::exchange(other.bstr_, nullptr)) {}
    Bstr& operator=(Bstr&& other) noexcept
    {
        if (this != &other) {
            Reset(other.Detach());
        }
        return *this;
    }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    ~Bstr() { Reset(); }

    static Bstr Adopt(BSTR b) noexcept
    {
        Bstr result;
        result.bstr_ = b;
        return result;
    }

    BSTR Get() const noexcept { return bstr_; }
    BSTR Detach() noexcept { return std::exchange(bstr_, nullptr); }
    void Reset(BSTR b = nullptr) noexcept
    {
        if (BSTR old = std::exchange(bstr_, b)) {
            ::SysFreeString(old);
        }
    }
    BSTR* Put() noexcept
    {
        Reset();
        return &bstr_;
    }
    std::string ToString() const { return ToText(bstr_); }

    static BSTR FromText(const std::string& text)
    {
        const int wide = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                               nullptr, 0);
        BSTR b = ::SysAllocStringLen(nullptr, static_cast<UINT>(wide));
        if (b && wide > 0) {
            ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), b, wide);
        }
        return b;
    }

    // A null BSTR reads as empty text.
    static std::string ToText(BSTR b)
    {
        const int length = static_cast<int>(::SysStringLen(b));
        if (!b || length == 0) {
            return {};
        }
        const int narrow = ::WideCharToMultiByte(CP_ACP, 0, b, length, nullptr, 0, nullptr, nullptr);
        std::string text(static_cast<size_t>(narrow), '\0');
        ::WideCharToMultiByte(CP_ACP, 0, b, length, text.data(), narrow, nullptr, nullptr);
        return text;
    }

private:
    BSTR bstr_ = nullptr;
};

} // namespace winsupport
