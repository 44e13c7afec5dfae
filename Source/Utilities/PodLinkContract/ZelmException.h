// The exception a pod link transport throws when a transfer fails: an HRESULT
// of the pod link's family and a text.
#pragma once

#include <string>
#include <utility>
#include <windows.h>

class CZelmException {
public:
    CZelmException() = default;
    explicit CZelmException(HRESULT code) : code_(code) {}
    CZelmException(HRESULT code, std::string text) : code_(code), text_(std::move(text)) {}

    HRESULT Code() const noexcept { return code_; }
    std::string Text() const { return text_; }

private:
    HRESULT code_ = E_FAIL;
    std::string text_;
};
