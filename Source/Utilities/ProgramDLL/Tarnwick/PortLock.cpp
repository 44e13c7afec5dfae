// Taking and releasing a USB pod's port lock.
#include "PortLock.h"

PortLock& PortLock::operator=(PortLock&& other) noexcept
{
    if (this != &other) {
        Release();
        handle_ = std::move(other.handle_);
    }
    return *this;
}

PortLock PortLock::Acquire(const std::string& portName)
{
    // Made with its one count taken: whoever creates it holds the port.
    const HANDLE made = ::CreateSemaphoreA(nullptr, 0, 1, portName.c_str());
    const DWORD error = ::GetLastError();
    winsupport::UniqueKernelHandle handle(made);
    if (!handle) {
        return {}; // also when another kind of object bears the name
    }
    if (error != ERROR_ALREADY_EXISTS) {
        return PortLock(std::move(handle));
    }
    // It exists: the port is free only when its holder has given it back.
    if (::WaitForSingleObject(handle.Get(), 0) == WAIT_OBJECT_0) {
        return PortLock(std::move(handle));
    }
    return {};
}

void PortLock::Release() noexcept
{
    if (handle_) {
        ::ReleaseSemaphore(handle_.Get(), 1, nullptr);
        handle_.Reset();
    }
}
