// Pool blocks owned by a scope: freed when it ends unless released.
#pragma once

#include "KernelApi.h"

// In test builds a helper that allocates passes its caller's place on, so
// the host names the caller in its reports.
#if defined(ZELM_KERNEL_HOST)
#define QJ_CALLER_PLACE , std::source_location place = std::source_location::current()
#define QJ_PLACE , place
#else
#define QJ_CALLER_PLACE
#define QJ_PLACE
#endif

template <typename T> class PoolPtr {
public:
    PoolPtr() noexcept = default;
    explicit PoolPtr(T* block) noexcept : block_(block) {}
    PoolPtr(PoolPtr&& other) noexcept : block_(other.Release()) {}
    PoolPtr& operator=(PoolPtr&& other) noexcept
    {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    PoolPtr(const PoolPtr&) = delete;
    PoolPtr& operator=(const PoolPtr&) = delete;
    ~PoolPtr() { Reset(); }

    T* Get() const noexcept { return block_; }
    T* operator->() const noexcept { return block_; }
    explicit operator bool() const noexcept { return block_ != nullptr; }

    T* Release() noexcept
    {
        T* block = block_;
        block_ = nullptr;
        return block;
    }
    void Reset(T* block = nullptr) noexcept
    {
        if (block_) {
            ExFreePool(block_);
        }
        block_ = block;
    }

private:
    T* block_ = nullptr;
};

// A zeroed non-paged block of the given size, owned by the caller.
template <typename T> PoolPtr<T> AllocateZeroed(SIZE_T bytes, ULONG tag QJ_CALLER_PLACE)
{
    T* block = static_cast<T*>(ExAllocatePoolWithTag(NonPagedPool, bytes, tag QJ_PLACE));
    if (block) {
        RtlZeroMemory(block, bytes);
    }
    return PoolPtr<T>(block);
}
