// The operation locks of the pod links, one per link object of the process.
#include "OperationLock.h"

#include <map>
#include <mutex>

#include <winsupport/ComPtr.h>
#include <winsupport/SlimLock.h>

namespace {

// Whether `object` is a proxy: the proxy manager, and only it, answers
// IClientSecurity for the object it stands for.
bool IsProxy(IUnknown* object) noexcept
{
    winsupport::ComPtr<IClientSecurity> security;
    return SUCCEEDED(object->QueryInterface(IID_IClientSecurity, security.PutVoid()));
}

} // namespace

HRESULT LinkOperationLock(IUnknown* link, std::shared_ptr<OperationLock>& lock)
{
    lock.reset();
    winsupport::ComPtr<IUnknown> identity;
    if (!link || FAILED(link->QueryInterface(IID_IUnknown, identity.PutVoid())) || !identity) {
        return S_OK;
    }
    winsupport::ComPtr<IPodLinkOperation> owner;
    if (FAILED(link->QueryInterface(IID_IPodLinkOperation, owner.PutVoid()))) {
        if (IsProxy(link)) {
            return E_NOINTERFACE;
        }
        owner.Reset(); // a link that keeps no owner (a test's): only the objects refuse
    }
    // Each lock lives as long as an object wired to its link holds it, and
    // each of those holds the link, so no other link can take its address.
    static winsupport::SlimMutex mutex;
    static std::map<IUnknown*, std::weak_ptr<OperationLock>> locks;
    const std::lock_guard hold(mutex);
    std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<OperationLock>& entry = locks[identity.Get()];
    lock = entry.lock();
    if (!lock) {
        lock = std::make_shared<OperationLock>(std::move(owner));
        entry = lock;
    }
    return S_OK;
}
