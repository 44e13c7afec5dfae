// Owning BSTR and the conversions between the program's UTF-8 text and BSTR
// used at every COM boundary.
#pragma once

#include <string>
#include <utility>
#include <windows.h>
#include <oleauto.h>

#include <winsupport/Utf8.h>

namespace winsupport {

class Bstr {
public:
    Bstr() noexcept = default;
    // Converts UTF-8 text; empty text gives an empty (non-null) BSTR.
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
        const std::wstring wide = Utf8ToWide(text);
        return ::SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    }

    // A null BSTR reads as empty text.
    static std::string ToText(BSTR b)
    {
        return b ? WideToUtf8(std::wstring_view(b, ::SysStringLen(b))) : std::string();
    }

private:
    BSTR bstr_ = nullptr;
};

} // namespace winsupport
