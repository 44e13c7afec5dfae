// Owning SAFEARRAY, and a lock that keeps its data addressable. Arrays in
// VARIANTs: VariantArrays.h.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>
#include <windows.h>
#include <oleauto.h>

namespace winsupport {

// Holds at most one SAFEARRAY and destroys it when the holder ends, is reset or takes over
// another. FromVector builds an array and fills it under a lock, and FromBytes is the same for
// VT_UI1. SafeArrayDataLock only borrows an array, so it must end before the owner destroys that
// array.
class SafeArray {
public:
    SafeArray() noexcept = default;
    explicit SafeArray(SAFEARRAY* array) noexcept : array_(array) {}
    SafeArray(SafeArray&& other) noexcept : array_(std::exchange(other.array_, nullptr)) {}
    SafeArray& operator=(SafeArray&& other) noexcept
    {
        if (this != &other) {
            Reset(other.Detach());
        }
        return *this;
    }
    SafeArray(const SafeArray&) = delete;
    SafeArray& operator=(const SafeArray&) = delete;
    ~SafeArray() { Reset(); }

    SAFEARRAY* Get() const noexcept { return array_; }
    SAFEARRAY* Detach() noexcept { return std::exchange(array_, nullptr); }
    // Takes ownership of the argument and destroys the array held before. Passing the array
    // already held would destroy it and leave a dangling pointer.
    void Reset(SAFEARRAY* array = nullptr) noexcept
    {
        if (SAFEARRAY* old = std::exchange(array_, array)) {
            ::SafeArrayDestroy(old);
        }
    }

    // A new one-dimensional array, lower bound 0, holding a copy of the
    // elements; empty on allocation failure.
    template <typename T>
    static SafeArray FromVector(VARTYPE type, const std::vector<T>& items)
    {
        SafeArray result(::SafeArrayCreateVector(type, 0, static_cast<ULONG>(items.size())));
        if (result.array_ && !items.empty()) {
            void* data = nullptr;
            if (SUCCEEDED(::SafeArrayAccessData(result.array_, &data))) {
                // The byte count comes from T, so `type` must name elements of the same size:
                // three 16-bit items copy 6 bytes, which fits VT_UI2.
                std::memcpy(data, items.data(), items.size() * sizeof(T));
                ::SafeArrayUnaccessData(result.array_);
            }
        }
        return result;
    }

    static SafeArray FromBytes(const std::vector<unsigned char>& bytes)
    {
        return FromVector(VT_UI1, bytes);
    }

private:
    SAFEARRAY* array_ = nullptr;
};

// Keeps an array's data locked and addressable for a scope.
class SafeArrayDataLock {
public:
    explicit SafeArrayDataLock(SAFEARRAY* array) noexcept : array_(array)
    {
        // A null array or a failed lock clears both members, so Locked() is false and the
        // destructor unlocks nothing.
        if (!array_ || FAILED(::SafeArrayAccessData(array_, &data_))) {
            array_ = nullptr;
            data_ = nullptr;
        }
    }
    SafeArrayDataLock(const SafeArrayDataLock&) = delete;
    SafeArrayDataLock& operator=(const SafeArrayDataLock&) = delete;
    ~SafeArrayDataLock()
    {
        if (array_) {
            ::SafeArrayUnaccessData(array_);
        }
    }
    bool Locked() const noexcept { return array_ != nullptr; }
    void* Data() const noexcept { return data_; }

private:
    // Not owned; kept so that the unlock still reaches the array after its owner has detached it.
    SAFEARRAY* array_ = nullptr;
    void* data_ = nullptr;
};

} // namespace winsupport
