// The lock that makes a pod the property of one link while the link is open,
// against other links of this process and of any other: a named semaphore of
// one count, named after the port. Unlike a mutex it belongs to the process,
// not to a thread, so the link may be closed on any thread (the notify thread
// closes a USB link when its pod goes), and a thread that ends while the link
// is open leaves nothing abandoned that a second process could take. The system removes it when its
// last handle closes, also when the holding process dies.
#pragma once

#include <string>

#include <windows.h>

#include "winsupport/UniqueHandle.h"

class PortLock {
public:
    PortLock() noexcept = default;
    PortLock(PortLock&&) noexcept = default;
    PortLock& operator=(PortLock&& other) noexcept;
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;
    ~PortLock() { Release(); }

    // Takes the port's lock without waiting; an empty lock when another
    // process (or another link of this one) holds it.
    static PortLock Acquire(const std::string& portName);

    explicit operator bool() const noexcept { return static_cast<bool>(handle_); }
    void Release() noexcept;

private:
    explicit PortLock(winsupport::UniqueKernelHandle handle) noexcept : handle_(std::move(handle))
    {
    }

    winsupport::UniqueKernelHandle handle_;
};
