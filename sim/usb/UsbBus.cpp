// The simulated USB bus: ports, pipes, queued transfers and their outcomes.
#include "usb/UsbBus.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace zelmsim::usb {

// Moves transfers between their submitters and the simulated devices, with one queue per port.
// Submit queues a transfer, Process offers the first one of each endpoint to the device through
// Attempt, and a delayed answer waits in its entry until Land hands it out. Code that ends
// transfers collects them in a Finished list under mutex_ and calls Run after the lock scope, so a
// completion may submit or cancel again. A port holds the pipes and queue these methods share, and
// is itself the Events sink its device calls.
struct UsbBus::Port : UsbDevice::Events {
    UsbBus* bus = nullptr;
    int number = 0;
    UsbDevice* device = nullptr;
    bool present = true;
    bool configured = false;
    std::map<std::uint64_t, Pipe> pipes;
    std::deque<Pending> pending;
    int cycles = 0;

    // The device has news: look at its NAKed transfers again, on the timer thread.
    void Changed() override
    {
        // The work goes through the clock because a device may call this from inside a Transfer or
        // Control that Attempt is making; a nested Process could then erase the queue entry the
        // outer one still refers to.
        UsbBus* owner = bus;
        const int at = number;
        owner->clock_.Schedule(owner->clock_.Now(), [owner, at] { owner->Process(at); });
    }
};

UsbBus::UsbBus(BusClock& clock) : clock_(clock) {}

UsbBus::~UsbBus()
{
    // The devices must outlive the bus, since they are touched here. Each loses its pointer to the
    // port, so a later NotifyChanged does nothing.
    for (auto& port : ports_) {
        port->device->Attach(nullptr);
    }
}

UsbBus::Port& UsbBus::PortAt(int port) const
{
    return *ports_.at(static_cast<std::size_t>(port));
}

int UsbBus::Attach(UsbDevice& device)
{
    std::lock_guard lock(mutex_);
    auto port = std::make_unique<Port>();
    port->bus = this;
    // The port number is the index in ports_, and stays valid because entries are only ever
    // appended. The unique_ptr keeps the Port at one address while the vector grows, which the
    // device's Events pointer relies on.
    port->number = static_cast<int>(ports_.size());
    port->device = &device;
    device.Attach(port.get());
    ports_.push_back(std::move(port));
    return ports_.back()->number;
}

void UsbBus::Run(Finished& finished)
{
    for (auto& [done, completion] : finished) {
        done(completion);
    }
}

// Takes the matching transfers off the queue without calling them back: the caller holds mutex_
// and passes the list to Run after releasing it.
void UsbBus::CancelWhere(Port& port, const std::function<bool(const Pending&)>& which,
                         Outcome outcome, Finished& finished)
{
    for (auto it = port.pending.begin(); it != port.pending.end();) {
        if (!which(*it)) {
            ++it;
            continue;
        }
        // A transfer waiting to land has its answer already, but is reported with the given
        // outcome and length 0. Should its timer fire all the same, Land finds no entry with that
        // id and returns.
        if (it->landingTimer) {
            clock_.Cancel(*it->landingTimer);
        }
        finished.emplace_back(std::move(it->done), Completion{outcome, 0, {}});
        it = port.pending.erase(it);
    }
}

void UsbBus::ClosePipes(Port& port, const std::function<bool(const Pipe&)>& which,
                        Finished& finished)
{
    // The transfers must go before their pipes, because Attempt looks a pipe up with at(), which
    // throws when it is missing. Transfers on the default control pipe carry handle 0, which is
    // never in this set, and stay queued.
    std::set<std::uint64_t> closing;
    for (const auto& [handle, pipe] : port.pipes) {
        if (which(pipe)) {
            closing.insert(handle);
        }
    }
    CancelWhere(
        port, [&](const Pending& pending) { return closing.count(pending.spec.pipe) != 0; },
        Outcome::Cancelled, finished);
    for (std::uint64_t handle : closing) {
        port.pipes.erase(handle);
    }
}

std::vector<std::uint64_t> UsbBus::OpenPipes(Port& port, const InterfaceChoice& choice)
{
    std::vector<std::uint64_t> handles;
    for (const EndpointInfo& endpoint : choice.endpoints) {
        // Interfaces and pipes draw from one rising counter, so a handle kept from before a
        // reconfiguration is refused as BadPipe instead of reaching a new pipe.
        const std::uint64_t handle = nextHandle_++;
        port.pipes[handle] = {endpoint, choice.number, false};
        handles.push_back(handle);
    }
    return handles;
}

void UsbBus::Unplug(int port)
{
    Finished finished;
    {
        std::lock_guard lock(mutex_);
        Port& at = PortAt(port);
        at.present = false;
        CancelWhere(
            at, [](const Pending&) { return true; }, Outcome::DeviceGone, finished);
    }
    Run(finished);
}

bool UsbBus::Present(int port) const
{
    std::lock_guard lock(mutex_);
    return PortAt(port).present;
}

Outcome UsbBus::Configure(int port, std::uint8_t configurationValue,
                          const std::vector<InterfaceChoice>& interfaces,
                          std::vector<std::uint64_t>& interfaceHandles,
                          std::vector<std::vector<std::uint64_t>>& pipeHandles)
{
    Finished finished;
    Outcome outcome = Outcome::Success;
    {
        std::lock_guard lock(mutex_);
        Port& at = PortAt(port);
        if (!at.present) {
            return Outcome::DeviceGone;
        }
        // Two choices for one interface number are refused before the device sees anything, and so
        // before the old pipes are closed.
        std::set<std::uint8_t> numbers;
        for (const InterfaceChoice& choice : interfaces) {
            if (!numbers.insert(choice.number).second) {
                return Outcome::BadRequest;
            }
        }
        // A refused configuration leaves the device, and its pipes, as they were.
        SetupPacket setup{0x00, request::SetConfiguration, configurationValue, 0, 0};
        if (at.device->Control(setup, {}).handshake != Handshake::Ack) {
            outcome = Outcome::Stall;
        } else {
            ClosePipes(
                at, [](const Pipe&) { return true; }, finished);
            interfaceHandles.clear();
            pipeHandles.clear();
            for (const InterfaceChoice& choice : interfaces) {
                // By the USB standard SET_CONFIGURATION leaves each interface at alternate 0, so
                // only other settings need a request.
                if (choice.alternate != 0) {
                    SetupPacket select{0x01, request::SetInterface, choice.alternate, choice.number,
                                       0};
                    at.device->Control(select, {});
                }
                interfaceHandles.push_back(nextHandle_++);
                pipeHandles.push_back(OpenPipes(at, choice));
            }
            at.configured = true;
        }
    }
    Run(finished);
    return outcome;
}

void UsbBus::Deconfigure(int port)
{
    Finished finished;
    {
        std::lock_guard lock(mutex_);
        Port& at = PortAt(port);
        ClosePipes(
            at, [](const Pipe&) { return true; }, finished);
        // ClosePipes has ended the transfers that belong to a pipe; this ends the rest, those on
        // the default control pipe.
        CancelWhere(
            at, [](const Pending&) { return true; }, Outcome::Cancelled, finished);
        at.configured = false;
        if (at.present) {
            at.device->Control({0x00, request::SetConfiguration, 0, 0, 0}, {});
        }
    }
    Run(finished);
}

bool UsbBus::Configured(int port) const
{
    std::lock_guard lock(mutex_);
    return PortAt(port).configured;
}

Outcome UsbBus::SelectInterface(int port, const InterfaceChoice& choice,
                                std::uint64_t& interfaceHandle,
                                std::vector<std::uint64_t>& pipeHandles)
{
    Finished finished;
    Outcome outcome = Outcome::Success;
    {
        std::lock_guard lock(mutex_);
        Port& at = PortAt(port);
        if (!at.present) {
            return Outcome::DeviceGone;
        }
        if (!at.configured) {
            return Outcome::BadRequest;
        }
        SetupPacket select{0x01, request::SetInterface, choice.alternate, choice.number, 0};
        if (at.device->Control(select, {}).handshake != Handshake::Ack) {
            outcome = Outcome::Stall;
        } else {
            // Only this interface's pipes are replaced, so transfers and handles of the others
            // carry on. After a stall both output arguments keep their old values.
            ClosePipes(
                at, [&](const Pipe& pipe) { return pipe.interfaceNumber == choice.number; },
                finished);
            interfaceHandle = nextHandle_++;
            pipeHandles = OpenPipes(at, choice);
        }
    }
    Run(finished);
    return outcome;
}

// The completion can run before this returns, and so before the caller knows the id, for example
// when the device answers at once. The buffer in spec is a span, not a copy, so its memory must
// last until the completion.
std::uint64_t UsbBus::Submit(int port, const TransferSpec& spec, CompletionFn done)
{
    std::uint64_t id = 0;
    Finished finished;
    {
        std::lock_guard lock(mutex_);
        Port& at = PortAt(port);
        id = nextTransfer_++;
        if (!at.present) {
            finished.emplace_back(std::move(done), Completion{Outcome::DeviceGone, 0, {}});
        } else if (spec.pipe != 0 && !at.pipes.count(spec.pipe)) {
            finished.emplace_back(std::move(done), Completion{Outcome::BadPipe, 0, {}});
        } else {
            Pending pending;
            pending.id = id;
            pending.endpoint = spec.pipe ? at.pipes[spec.pipe].endpoint.address : 0;
            pending.spec = spec;
            pending.done = std::move(done);
            at.pending.push_back(std::move(pending));
        }
    }
    Run(finished);
    Process(port);
    return id;
}

std::size_t UsbBus::CancelMatching(int port, const std::function<bool(const Pending&)>& which)
{
    Finished finished;
    {
        std::lock_guard lock(mutex_);
        CancelWhere(PortAt(port), which, Outcome::Cancelled, finished);
    }
    Run(finished);
    return finished.size();
}

bool UsbBus::Cancel(int port, std::uint64_t transfer)
{
    if (CancelMatching(
            port, [transfer](const Pending& pending) { return pending.id == transfer; }) == 0) {
        return false;
    }
    Process(port);
    return true;
}

void UsbBus::AbortPipe(int port, std::uint64_t pipe)
{
    CancelMatching(port, [pipe](const Pending& pending) { return pending.spec.pipe == pipe; });
}

Outcome UsbBus::ResetPipe(int port, std::uint64_t pipe)
{
    std::lock_guard lock(mutex_);
    Port& at = PortAt(port);
    auto found = at.pipes.find(pipe);
    if (found == at.pipes.end()) {
        return Outcome::BadPipe;
    }
    // Until this is cleared, Attempt fails each transfer on the pipe with Stall and does not ask
    // the device.
    found->second.halted = false;
    if (at.present) {
        at.device->ResetEndpoint(found->second.endpoint.address);
    }
    return Outcome::Success;
}

void UsbBus::ResetPort(int port)
{
    CancelMatching(port, [](const Pending&) { return true; });
}

void UsbBus::CyclePort(int port)
{
    Deconfigure(port);
    std::lock_guard lock(mutex_);
    ++PortAt(port).cycles;
}

int UsbBus::Cycles(int port) const
{
    std::lock_guard lock(mutex_);
    return PortAt(port).cycles;
}

std::optional<EndpointInfo> UsbBus::PipeEndpoint(int port, std::uint64_t pipe) const
{
    std::lock_guard lock(mutex_);
    const Port& at = PortAt(port);
    auto found = at.pipes.find(pipe);
    if (found == at.pipes.end()) {
        return std::nullopt;
    }
    return found->second.endpoint;
}

std::size_t UsbBus::PendingTransfers(int port) const
{
    std::lock_guard lock(mutex_);
    return PortAt(port).pending.size();
}

// Asks the device about one transfer at the head of its endpoint's queue.
// True when the transfer has an answer (now, or landing later).
bool UsbBus::Attempt(Port& port, Pending& pending, Finished& finished)
{
    Completion completion;
    Answer answer;
    const TransferSpec& spec = pending.spec;
    Pipe* pipe = spec.pipe ? &port.pipes.at(spec.pipe) : nullptr;
    if (pipe && pipe->halted) {
        completion.outcome = Outcome::Stall;
    } else if (spec.kind == TransferSpec::Kind::Isochronous) {
        // Isochronous packets have no handshake, so the transfer ends at once; packets of 64, 0
        // and 32 bytes add up to 96.
        completion.packets = port.device->Isochronous(
            pending.endpoint, spec.buffer, pipe ? pipe->endpoint.PacketBytes() : 0, spec.packets);
        for (const IsoPacketAnswer& packet : completion.packets) {
            completion.length += packet.length;
        }
    } else {
        answer = spec.kind == TransferSpec::Kind::Control
                     ? port.device->Control(spec.setup, spec.buffer)
                     : port.device->Transfer(pending.endpoint, spec.buffer);
        switch (answer.handshake) {
        case Handshake::Nak:
            return false;
        case Handshake::Ack:
            // Clipped so that the completion never reports more bytes than the buffer holds: an
            // answer of 100 for a 64-byte buffer becomes 64.
            completion.length = std::min<std::uint32_t>(
                answer.length, static_cast<std::uint32_t>(spec.buffer.size()));
            break;
        case Handshake::Stall:
            completion.outcome = Outcome::Stall;
            if (pipe) {
                // The halt takes effect with the answer, even when the completion itself lands
                // later.
                pipe->halted = true;
            }
            break;
        case Handshake::Error:
            completion.outcome = Outcome::NotResponding;
            break;
        }
    }
    if (answer.delay > 0) {
        // The device has already dealt with the buffer; only the completion waits. The timer gets
        // the port number and transfer id, not references, because the entry may be cancelled or
        // move within the queue before it fires.
        pending.landing = completion;
        const int number = port.number;
        const std::uint64_t id = pending.id;
        pending.landingTimer =
            clock_.Schedule(clock_.Now() + answer.delay, [this, number, id] { Land(number, id); });
        return true;
    }
    auto it = std::find_if(port.pending.begin(), port.pending.end(),
                           [&](const Pending& entry) { return entry.id == pending.id; });
    finished.emplace_back(std::move(it->done), completion);
    port.pending.erase(it);
    return true;
}

// Gives each endpoint's first transfer to the device until none moves.
void UsbBus::Process(int port)
{
    for (;;) {
        Finished finished;
        {
            std::lock_guard lock(mutex_);
            Port& at = PortAt(port);
            if (!at.present) {
                return;
            }
            std::set<std::uint8_t> seen;
            for (std::size_t i = 0; i < at.pending.size(); ++i) {
                Pending& pending = at.pending[i];
                // The insert runs first, so a head that was NAKed or waits to land still claims
                // its endpoint, and those behind it keep their order. With A and B on 0x81 and C
                // on 0x02, a NAK for A skips B but lets C through.
                if (!seen.insert(pending.endpoint).second || pending.landingTimer) {
                    continue;
                }
                // A delayed answer returns true with nothing finished, and the pass goes on. A
                // finished transfer has been erased from the deque, so i, pending and seen no
                // longer fit, and a new pass starts after its completion has run.
                if (Attempt(at, pending, finished) && !finished.empty()) {
                    break;
                }
            }
        }
        if (finished.empty()) {
            return;
        }
        Run(finished);
    }
}

void UsbBus::Land(int port, std::uint64_t transfer)
{
    Finished finished;
    {
        std::lock_guard lock(mutex_);
        Port& at = PortAt(port);
        auto it = std::find_if(at.pending.begin(), at.pending.end(),
                               [&](const Pending& entry) { return entry.id == transfer; });
        // The transfer was cancelled after its timer had begun to fire, and its completion was
        // taken then.
        if (it == at.pending.end()) {
            return;
        }
        finished.emplace_back(std::move(it->done), it->landing);
        at.pending.erase(it);
    }
    Run(finished);
    Process(port);
}

void UsbBus::Record(UsbLogEntry entry)
{
    std::lock_guard lock(mutex_);
    if (logCapacity_ == 0) {
        return;
    }
    if (log_.size() >= logCapacity_) {
        log_.pop_front();
    }
    entry.at = clock_.Now();
    log_.push_back(entry);
}

void UsbBus::KeepLog(std::size_t capacity)
{
    std::lock_guard lock(mutex_);
    logCapacity_ = capacity;
    while (log_.size() > logCapacity_) {
        log_.pop_front();
    }
    if (logCapacity_ == 0) {
        // The swap gives the deque's memory back, which clearing need not do.
        std::deque<UsbLogEntry>().swap(log_);
    }
}

bool UsbBus::KeepsLog() const
{
    std::lock_guard lock(mutex_);
    return logCapacity_ != 0;
}

std::size_t UsbBus::LogSize() const
{
    std::lock_guard lock(mutex_);
    return log_.size();
}

std::vector<UsbLogEntry> UsbBus::Log() const
{
    std::lock_guard lock(mutex_);
    if (logCapacity_ == 0) {
        throw std::logic_error("the bus keeps no log of its requests: a test that reads it asks "
                               "for it first (UsbBus::KeepLog)");
    }
    return {log_.begin(), log_.end()};
}

void UsbBus::ClearLog()
{
    std::lock_guard lock(mutex_);
    log_.clear();
}

} // namespace zelmsim::usb
