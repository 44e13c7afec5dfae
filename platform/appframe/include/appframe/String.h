// The application framework's 8-bit text type: a standard string with the
// printf-style formatting that the interface code uses.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>

namespace appframe {

class String : public std::string {
public:
    using std::string::string;
    String() = default;
    String(const std::string& text) : std::string(text) {}
    String(std::string&& text) noexcept : std::string(std::move(text)) {}

    // Replaces the text with the printf-style formatted arguments.
    void FormatV(const char* format, va_list args)
    {
        va_list sizing;
        va_copy(sizing, args);
        const int length = std::vsnprintf(nullptr, 0, format, sizing);
        va_end(sizing);
        if (length < 0) {
            clear();
            return;
        }
        resize(static_cast<size_t>(length));
        std::vsnprintf(data(), static_cast<size_t>(length) + 1, format, args);
    }

    void Format(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        FormatV(format, args);
        va_end(args);
    }

    bool IsEmpty() const noexcept { return empty(); }
};

} // namespace appframe
