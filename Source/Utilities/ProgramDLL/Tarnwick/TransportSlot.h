// The pod link object's current transport, shared with the calls running on
// it. The application calls one object from two threads, so a close can come
// while another thread is inside a transfer: each call holds the transport it
// started with until it returns, and taking a transport out of the slot waits
// for those calls before deleting it. No call runs on a deleted transport, and
// two transports of one object never drive the same port at once.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "IceTransport.h"

class TransportSlot {
public:
    // The transport one call runs on, held until the lease goes; empty when
    // no link was open as the call started.
    class Lease {
    public:
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();

        explicit operator bool() const noexcept { return transport_ != nullptr; }
        CIceTransport& operator*() const noexcept { return *transport_; }
        CIceTransport* operator->() const noexcept { return transport_.get(); }

    private:
        friend class TransportSlot;
        Lease(TransportSlot& slot, std::shared_ptr<CIceTransport> transport) noexcept
            : slot_(slot), transport_(std::move(transport))
        {
        }

        TransportSlot& slot_;
        std::shared_ptr<CIceTransport> transport_;
    };

    TransportSlot() = default;
    TransportSlot(const TransportSlot&) = delete;
    TransportSlot& operator=(const TransportSlot&) = delete;

    [[nodiscard]] Lease Acquire();
    // Puts `transport` in (null empties the slot). The one it held is deleted
    // here, once the calls running on it have returned; calls that start
    // meanwhile already get the new one.
    void Replace(std::unique_ptr<CIceTransport> transport);

private:
    std::mutex mutex_;
    std::condition_variable callEnded_;
    std::shared_ptr<CIceTransport> current_;
};
