// COM on the calling thread for the lifetime of an object: uninitialized
// again only when the initialization succeeded, on Reset() or at the end.
#pragma once

#include <utility>

#include <objbase.h>

namespace winsupport {

class ComInitialization {
public:
    // A single-threaded apartment, as CoInitialize makes it.
    ComInitialization() noexcept : initialized_(SUCCEEDED(::CoInitialize(nullptr))) {}
    ComInitialization(const ComInitialization&) = delete;
    ComInitialization& operator=(const ComInitialization&) = delete;
    ~ComInitialization() { Reset(); }

    bool Initialized() const noexcept { return initialized_; }

    // Must run on the thread that made the object.
    void Reset() noexcept
    {
        if (std::exchange(initialized_, false)) {
            ::CoUninitialize();
        }
    }

private:
    bool initialized_;
};

} // namespace winsupport
