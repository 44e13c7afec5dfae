// The operation locks of the pod links, one per link object of the process.
#include "OperationLock.h"

#include <map>
#include <mutex>

#include <winsupport/ComPtr.h>
#include <winsupport/SlimLock.h>

std::shared_ptr<OperationLock> LinkOperationLock(IUnknown* link)
{
    winsupport::ComPtr<IUnknown> identity;
    if (!link || FAILED(link->QueryInterface(IID_IUnknown, identity.PutVoid())) || !identity) {
        return nullptr;
    }
    // Each lock lives as long as an object wired to its link holds it, and
    // each of those holds the link, so no other link can take its address.
    static winsupport::SlimMutex mutex;
    static std::map<IUnknown*, std::weak_ptr<OperationLock>> locks;
    const std::lock_guard hold(mutex);
    std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<OperationLock>& entry = locks[identity.Get()];
    std::shared_ptr<OperationLock> lock = entry.lock();
    if (!lock) {
        winsupport::ComPtr<IPodLinkOperation> owner;
        if (FAILED(link->QueryInterface(IID_IPodLinkOperation, owner.PutVoid()))) {
            owner.Reset(); // a link that keeps no owner: only the objects refuse
        }
        lock = std::make_shared<OperationLock>(std::move(owner));
        entry = lock;
    }
    return lock;
}
