// An object's last-error text as its failures describe themselves through
// the COM error object (winsupport/ErrorObject.h, DescribedFailures in
// MethodGuards.h).
#pragma once

#include <string>
#include <utility>

namespace comserver {

// The last-error text, counting its writes: a failed call shows it only when
// that call wrote it, never a text left by an earlier one.
class ErrorText {
public:
    ErrorText& operator=(std::string text)
    {
        text_ = std::move(text);
        ++writes_;
        return *this;
    }
    const std::string& Text() const noexcept { return text_; }
    operator const std::string&() const noexcept { return text_; }
    unsigned long Writes() const noexcept { return writes_; }

private:
    std::string text_;
    unsigned long writes_ = 0;
};

} // namespace comserver
