// One operation at a time on a programming object that several threads call
// directly: the objects aggregate the free-threaded marshaler, so a pointer
// handed to another thread reaches the object itself. An operation (a chip
// operation, a change of wiring) holds the lock from its start to its end; a
// call the running operation makes back into its own object on its own
// thread (the algorithm writing the device's last error, an acquire reading
// the mode) nests. A call from another thread meanwhile is refused at once
// with PROG_E_BUSY, never kept waiting: the waiting thread may be the one
// whose window the operation reports to, and a whole Program is too long to
// hold a caller anyway. Status calls (texts, the port list, power) take no
// operation lock and read what they need under a short lock of their own.
//
// The objects wired to one pod link also share that link's lock (see
// LinkOperationLock): an operation of one of them (a Program) holds it too,
// so that another object's change of the link (ClosePort, OpenPort), its
// operation on the same chip (an acquire) or a device operation (Deviceops)
// is refused meanwhile. The link lock tells the link object whose thread
// runs the operation (IPodLinkOperation), and the link refuses the calls of
// other threads too: those of a client holding the link a port handed out.
// Such a call that began before the operation ends before the operation goes
// on, since the link answers only then.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include <windows.h>

#include <unknwn.h>

#include <winsupport/ComPtr.h>
#include <winsupport/ErrorObject.h>

#include "ProgrammingErrors.h"
#include "Tarnwick.h"

class OperationLock {
public:
    OperationLock() = default;
    // A pod link's lock, which tells `link` whose thread runs an operation.
    explicit OperationLock(winsupport::ComPtr<IPodLinkOperation> link) noexcept
        : link_(std::move(link))
    {
    }
    OperationLock(const OperationLock&) = delete;
    OperationLock& operator=(const OperationLock&) = delete;

    // Held while the operation runs; empty when another thread runs one.
    class Hold {
    public:
        Hold(Hold&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        Hold& operator=(Hold&&) = delete;
        ~Hold()
        {
            if (lock_) {
                lock_->Leave();
            }
        }
        explicit operator bool() const noexcept { return lock_ != nullptr; }

    private:
        friend class OperationLock;
        explicit Hold(OperationLock* lock) noexcept : lock_(lock) {}
        OperationLock* lock_;
    };

    // Whether another thread runs an operation now.
    bool HeldElsewhere() const noexcept
    {
        const DWORD owner = owner_.load(std::memory_order_acquire);
        return owner != 0 && owner != ::GetCurrentThreadId();
    }

    // Enters `operation` (a name that lives as long as the program).
    [[nodiscard]] Hold Enter(const char* operation) noexcept
    {
        const DWORD self = ::GetCurrentThreadId();
        if (owner_.load(std::memory_order_acquire) == self) {
            ++depth_; // a call from inside this thread's own operation
            return Hold(this);
        }
        DWORD free = 0;
        if (!owner_.compare_exchange_strong(free, self, std::memory_order_acquire)) {
            return Hold(nullptr);
        }
        depth_ = 1;
        running_.store(operation, std::memory_order_release);
        if (link_ && FAILED(link_->SetOperationThread(self, operation))) {
            // The link was not told: the operation does not run unguarded.
            running_.store(nullptr, std::memory_order_release);
            owner_.store(0, std::memory_order_release);
            return Hold(nullptr);
        }
        return Hold(this);
    }

    // The refusal's text: which operation runs (empty when it has just ended).
    std::string BusyText(const std::string& object) const
    {
        const char* running = running_.load(std::memory_order_acquire);
        std::string text = "the " + object + " is busy: ";
        text += running ? std::string(running) + " is running" : std::string("a call was running");
        return text + " on another thread; call again when it has ended";
    }

private:
    void Leave() noexcept
    {
        if (--depth_ == 0) {
            if (link_) {
                static_cast<void>(link_->SetOperationThread(0, nullptr)); // ending is never refused
            }
            running_.store(nullptr, std::memory_order_release);
            owner_.store(0, std::memory_order_release);
        }
    }

    std::atomic<DWORD> owner_{0}; // the thread running an operation, 0 for none
    unsigned depth_ = 0;          // only the owner touches it
    std::atomic<const char*> running_{nullptr};
    const winsupport::ComPtr<IPodLinkOperation> link_; // null: no link, or one that is not told
};

// The lock shared by the operations of every object wired to the pod link
// `link` (any interface of the link's object); null without a link. A link
// that is a proxy (its object is served in another apartment or process)
// cannot be told which thread runs an operation: E_NOINTERFACE, no lock, and
// `LinkNotToldText` says why, since its other clients could then run inside
// the operations of the objects wired to it.
HRESULT LinkOperationLock(IUnknown* link, std::shared_ptr<OperationLock>& lock);
inline constexpr char LinkNotToldText[] =
    "the pod link is served in another apartment or process, so it cannot be told which "
    "thread runs an operation: wire the programming objects to a link of this process";

// Runs `body` as one operation on `lock`: PROG_E_BUSY, without running it,
// while another thread's operation runs. Call it inside the method's guard,
// so that the refusal describes itself in the COM error object (the class's
// CodeText for PROG_E_BUSY); it leaves the last-error text alone, which
// belongs to the running operation.
template <typename Body> HRESULT Exclusive(OperationLock& lock, const char* operation, Body&& body)
{
    const OperationLock::Hold hold = lock.Enter(operation);
    if (!hold) {
        return PROG_E_BUSY;
    }
    return std::forward<Body>(body)();
}

// The same for an operation on the pod link the object is wired to: the
// object's lock, then the link's (`link` is read once the object's lock is
// held, since only an operation rewires it).
template <typename Body>
HRESULT Exclusive(OperationLock& lock, const std::shared_ptr<OperationLock>& link,
                  const char* operation, Body&& body)
{
    return Exclusive(lock, operation, [&] {
        const std::shared_ptr<OperationLock> linkLock = link;
        if (!linkLock) {
            return std::forward<Body>(body)();
        }
        return Exclusive(*linkLock, operation, std::forward<Body>(body));
    });
}

// What a class's CodeText says for PROG_E_BUSY: which lock refused. When
// neither is held by another thread, an object this call called refused it
// (a ProgramDevice's PowerOn reaching a Programmer that another thread
// holds): that object's own text says why, not this one's.
inline std::string BusyText(const OperationLock& own, const char* object,
                            const std::shared_ptr<OperationLock>& link)
{
    if (own.HeldElsewhere()) {
        return own.BusyText(object);
    }
    if (link && link->HeldElsewhere()) {
        return link->BusyText(std::string("pod link of this ") + object);
    }
    std::string callee = winsupport::TakeErrorDescription();
    return callee.empty() ? own.BusyText(object) : callee;
}
