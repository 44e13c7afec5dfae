// The pods on the kernel host: their arrivals and departures on a thread of
// the bench's own, each pod as its installation data describes it, the
// older pod's re-enumeration, and handles and requests on their stacks.
#include "PodBench.h"

#include <cwctype>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "DeviceLayer.h"
#include "kernelhost/Host.h"
#include "winsupport/SlimLock.h"

namespace usbsim {

namespace {

using zelmsim::usb::UsbPod;

// Simulates USB pods coming and going on the kernel host, and passes opens, closes and requests on
// to their stacks. Plug and Unplug queue work that one worker thread runs in order, giving pods to
// the host or surprise-removing their stacks; Settle waits for that thread and for delayed
// departures. A pod that leaves by itself reaches the same queue through Leave, after a delay set
// with the host. One mutex guards the records, handles, listeners and queue, and it is let go
// before calls into the host, whose interface callback takes it again.
constexpr GUID kOlderPod = {
    0x9C2E5A12, 0xB7D4, 0x4F63, {0xA1, 0xE8, 0x5D, 0x07, 0xC3, 0xB9, 0x4F, 0x2A}};
constexpr GUID kVornPod = {
    0x9C2E5A14, 0xB7D4, 0x4F63, {0xA1, 0xE8, 0x5D, 0x07, 0xC3, 0xB9, 0x4F, 0x2A}};

// Where the older line's installer places the firmware script, as the
// F104's installation data names it.
constexpr wchar_t kBootScript[] = L"\\SystemRoot\\system32\\qjzelm\\ZELMADA.SPT";

// Copies the GUID as it lies in memory, so on a little-endian machine kOlderPod starts with the
// bytes 12 5A 2E 9C, unlike its text form.
GuidBytes BytesOf(const GUID& guid)
{
    GuidBytes bytes;
    std::memcpy(bytes.data(), &guid, sizeof guid);
    return bytes;
}

std::wstring GuidText(const GUID& guid)
{
    // The text takes 38 characters and a terminator, so 40 is enough: kOlderPod gives
    // {9C2E5A12-B7D4-4F63-A1E8-5D07C3B94F2A}.
    wchar_t text[40];
    std::swprintf(text, 40, L"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

std::wstring Wide(const std::string& text)
{
    // Widens char by char without decoding, which suits plain ASCII serials.
    return std::wstring(text.begin(), text.end());
}

// "\??\USB#..." as user mode opens it: "\\?\USB#...".
std::wstring UserPath(const std::wstring& link)
{
    // The link must have at least the four characters of its prefix, or substr throws.
    return L"\\\\?\\" + link.substr(4);
}

bool StartsWithNoCase(const std::wstring& text, const std::wstring& prefix)
{
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::towlower(text[i]) != std::towlower(prefix[i])) {
            return false;
        }
    }
    return true;
}

// Binds the driver's configuration, so that the host can call an entry point with the usual two
// arguments.
NTSTATUS BenchDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    return QjwdmDriverEntry(QjUsbDriverConfig, driver, registryPath);
}

} // namespace

GuidBytes OlderPodGuid()
{
    return BytesOf(kOlderPod);
}

GuidBytes VornPodGuid()
{
    return BytesOf(kVornPod);
}

struct PodBench::State : UsbPod::Owner {
    // A record is made by the first Plug of its serial and is never erased, so a pod pointer taken
    // under the lock stays good after it is released. Arrive sets physical and Depart clears it,
    // both on the worker thread.
    struct PodRecord {
        std::unique_ptr<UsbPod> pod;
        std::unique_ptr<zelmsim::TargetChip> chip;
        PDEVICE_OBJECT physical = nullptr;
        ULONG busAddress = 0;
        // Arrivals and departures asked for and not yet run, and what the
        // last of them does: the bus can lag behind what was asked.
        int queued = 0;
        // Read only while queued is above 0. With the pod on the bus and an Unplug still waiting,
        // Present answers false although physical is set, so a Plug made then queues an arrival
        // behind the departure.
        bool lastQueuedArrives = false;

        // On the bus once everything asked for has run.
        bool Present() const { return queued > 0 ? lastQueuedArrives : physical != nullptr; }
    };

    explicit State(const std::wstring& systemRoot)
    {
        host.SetDriverEntry(BenchDriverEntry);
        // The mapped folder must end in a backslash unless it is empty: "C:\Sim" becomes
        // "C:\Sim\", and "C:\Sim\" stays as it is.
        host.MapFiles(L"\\SystemRoot\\", systemRoot.empty() || systemRoot.back() == L'\\'
                                             ? systemRoot
                                             : systemRoot + L"\\");
        host.OnInterfaceChange([this](const kernelhost::InterfaceInfo& info) {
            std::function<void(const PodInterface&)> listener;
            {
                // The listener is copied under the lock and called without it, so it can call back
                // into the bench without meeting a mutex its own thread holds.
                std::lock_guard lock(mutex);
                listener = interfaceListener;
            }
            if (listener) {
                listener(Describe(info));
            }
        });
        // The thread starts last, when the members it uses are built and the host is set up.
        worker = std::thread([this] { Work(); });
    }

    ~State()
    {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            changed.notify_all();
        }
        // The worker uses the other members, so it has to end before they are destroyed; a
        // std::thread still joinable at its destruction would also end the process.
        worker.join();
    }

    PodInterface Describe(const kernelhost::InterfaceInfo& info)
    {
        return {BytesOf(info.guid), UserPath(info.link), host.InstanceIdOf(info.physicalDevice),
                info.enabled};
    }

    void Queue(std::function<void()> task)
    {
        std::lock_guard lock(mutex);
        tasks.push_back(std::move(task));
        changed.notify_all();
    }

    void Work()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return stopping || !tasks.empty(); });
            // The wait ends with an empty queue only when stopping is set, so tasks queued before
            // the stop still run.
            if (tasks.empty()) {
                return;
            }
            auto task = std::move(tasks.front());
            tasks.pop_front();
            // Set under the same lock as the pop: otherwise Settle could see an empty queue and an
            // idle worker while the task is about to run.
            busy = true;
            // Arrive and Depart lock the mutex themselves, so a task must run without it.
            lock.unlock();
            task();
            lock.lock();
            busy = false;
            changed.notify_all();
        }
    }

    // The pod as its installation data shows it: the interface GUID of its
    // kind, and for the F104 the firmware script that boots it.
    kernelhost::PlugOptions OptionsOf(const UsbPod& pod, ULONG busAddress)
    {
        const PodKind kind = pod.Kind();
        wchar_t product[8];
        std::swprintf(product, 8, L"%04X", zelmsim::usb::ProductId(kind));
        kernelhost::PlugOptions options;
        options.busAddress = busAddress;
        // A pod of product F105 with serial AB12 gets the instance ID USB\VID_A7C3&PID_F105\AB12.
        options.instanceId =
            L"USB\\VID_A7C3&PID_" + std::wstring(product) + L"\\" + Wide(pod.Serial());
        options.hardwareKey[L"DriverGUID"] = GuidText(kind == PodKind::F107 ? kVornPod : kOlderPod);
        if (kind == PodKind::F104) {
            options.hardwareKey[L"DriverEXECSCRIPT"] = kBootScript;
        }
        wchar_t location[40];
        std::swprintf(location, 40, L"Port_#%04lu.Hub_#0001",
                      static_cast<unsigned long>(busAddress));
        // The bus address stands in for the port number: address 1 gives Port_#0001.Hub_#0001.
        options.properties[DevicePropertyLocationInformation] = location;
        options.properties[DevicePropertyDeviceDescription] =
            kind == PodKind::F107 ? L"Zelm Vorn pod" : L"Zelm USB pod";
        return options;
    }

    UsbPod& LeavingPod(const std::string& serial)
    {
        std::lock_guard lock(mutex);
        return *pods.at(serial).pod;
    }

    // The pod arrives as kind (its own when none), unless it is on the bus.
    void Arrive(const std::string& serial, std::optional<PodKind> kind)
    {
        UsbPod* pod = nullptr;
        ULONG address = 0;
        {
            std::lock_guard lock(mutex);
            PodRecord& record = pods.at(serial);
            // A second arrival of a pod already on the bus does nothing, and its kind stays
            // unchanged.
            if (record.physical) {
                return;
            }
            pod = record.pod.get();
            address = record.busAddress;
        }
        if (kind) {
            pod->BecomeKind(*kind);
        }
        // Runs without the lock, because an interface enabled on the way calls the interface
        // callback, which takes the mutex. The kind is changed before this, since OptionsOf builds
        // the IDs and keys from it.
        const kernelhost::Arrival arrival = host.Arrive(*pod, OptionsOf(*pod, address));
        std::lock_guard lock(mutex);
        pods.at(serial).physical = arrival.physical;
    }

    // The pod left the bus: its stack is surprise-removed (removed once its
    // handles close); a booted older pod comes back as the new kind.
    void Depart(const std::string& serial, std::optional<PodKind> returnAs)
    {
        PDEVICE_OBJECT physical = nullptr;
        std::vector<FileId> handles;
        std::function<void(const std::vector<FileId>&)> listener;
        {
            std::lock_guard lock(mutex);
            PodRecord& record = pods.at(serial);
            // Cleared before the stack is removed, so PhysicalOf stops handing out the device at
            // once. It is null when the pod had already left, and the removal below is then
            // skipped.
            physical = std::exchange(record.physical, nullptr);
            // Gathers the handles open on this stack for the listener. They stay in files, so each
            // can still be closed after the removal.
            for (const auto& [file, stack] : files) {
                if (stack == physical) {
                    handles.push_back(file);
                }
            }
            listener = surpriseListener;
        }
        if (physical) {
            host.SurpriseRemove(physical);
            if (listener && !handles.empty()) {
                listener(handles);
            }
        }
        LeavingPod(serial).LeftBus();
        if (returnAs) {
            // Called directly, not queued, so no other task can run between the departure and the
            // return.
            Arrive(serial, returnAs);
        }
    }

    // An arrival (as kind) or a departure asked for from outside; they run
    // in the order asked. Called with the lock held.
    void QueueLocked(const std::string& serial, std::optional<PodKind> arriveAs)
    {
        PodRecord& record = pods.at(serial);
        // The count and the last direction change together with the queue, under the caller's
        // lock, so Present never sees one without the other. Re-enumerations that come through
        // Leave are not counted here.
        ++record.queued;
        record.lastQueuedArrives = arriveAs.has_value();
        tasks.push_back([this, serial, arriveAs] {
            {
                std::lock_guard lock(mutex);
                --pods.at(serial).queued;
            }
            if (arriveAs) {
                Arrive(serial, arriveAs);
            } else {
                Depart(serial, std::nullopt);
            }
        });
        changed.notify_all();
    }

    void Leave(UsbPod& pod, kernelhost::Ticks delay, std::optional<PodKind> returnAs) override
    {
        PDEVICE_OBJECT physical = nullptr;
        {
            std::lock_guard lock(mutex);
            physical = pods.at(pod.Serial()).physical;
            // Counted before the delay starts, so Settle waits for a departure that is not in the
            // queue yet.
            ++pendingLeaves;
        }
        const std::string serial = pod.Serial();
        host.After(delay, [this, serial, returnAs, physical] {
            if (physical) {
                host.Unplug(physical); // off the bus now; its stack goes in turn
            }
            // Queued before pendingLeaves drops. In the other order, Settle could find the count
            // at 0 and the queue empty, and return before the departure ran.
            Queue([this, serial, returnAs] { Depart(serial, returnAs); });
            std::lock_guard lock(mutex);
            --pendingLeaves;
            changed.notify_all();
        });
    }

    mutable winsupport::SlimMutex mutex;
    winsupport::SlimConditionVariable changed;
    zelmsim::EventLog log;
    // The pods outlive the host: its bus refers to them.
    std::map<std::string, PodRecord> pods;
    // Open handles, each with the physical device of its stack: Open enters them, Close erases
    // them, and Submit refuses a handle that is not here.
    std::map<FileId, PDEVICE_OBJECT> files;
    std::function<void(const PodInterface&)> interfaceListener;
    std::function<void(const std::vector<FileId>&)> surpriseListener;
    std::optional<std::uint8_t> failPipeStarts;
    std::deque<std::function<void()>> tasks;
    bool busy = false;
    bool stopping = false;
    int pendingLeaves = 0;
    ULONG nextBusAddress = 1;
    kernelhost::Host host;
    std::thread worker;
};

PodBench::PodBench(const std::wstring& systemRoot) : state_(std::make_unique<State>(systemRoot)) {}

PodBench::~PodBench()
{
    // The pods leave while the worker and the host still run. Serials also lists a pod whose
    // arrival is only queued, and its departure then runs after that arrival.
    for (const std::string& serial : Serials()) {
        Unplug(serial);
    }
    Settle();
}

void PodBench::Plug(PodKind kind, const std::string& serial,
                    const zelmsim::usb::UsbPodFaults& faults, const zelmsim::PodFaults& podFaults)
{
    zelmsim::usb::UsbPod* pod = nullptr;
    {
        std::lock_guard lock(state_->mutex);
        // Makes an empty record for a new serial, so the size passed to the pod below already
        // counts it: the first pod gets 1.
        auto& record = state_->pods[serial];
        if (!record.pod) {
            record.pod = std::make_unique<zelmsim::usb::UsbPod>(
                kind, serial, state_->log, static_cast<int>(state_->pods.size()));
            record.pod->SetOwner(state_.get());
            // Given once per serial, so a pod plugged in again keeps its address and its location
            // text.
            record.busAddress = state_->nextBusAddress++;
        }
        pod = record.pod.get();
    }
    // The faults are set before the arrival is queued, so they are in place when the stack starts
    // on this pod.
    pod->SetFaults(faults);
    pod->SetPodFaults(podFaults);
    std::lock_guard lock(state_->mutex);
    // A pod whose departure is still queued comes back after it.
    if (!state_->pods.at(serial).Present()) {
        state_->QueueLocked(serial, kind);
    }
}

void PodBench::Unplug(const std::string& serial)
{
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->pods.count(serial)) {
            return;
        }
        // Queued even if the pod is already off the bus; Depart copes with a null physical device.
        state_->QueueLocked(serial, std::nullopt);
    }
}

void PodBench::Settle()
{
    std::unique_lock lock(state_->mutex);
    // All three must hold at once: nothing queued, no task running, no delayed departure. A
    // listener running on the worker must not call Settle, because busy stays set until its own
    // task ends.
    state_->changed.wait(lock, [this] {
        return state_->tasks.empty() && !state_->busy && state_->pendingLeaves == 0;
    });
}

std::vector<std::string> PodBench::Serials() const
{
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> serials;
    for (const auto& [serial, record] : state_->pods) {
        if (record.Present()) {
            serials.push_back(serial);
        }
    }
    return serials;
}

zelmsim::usb::UsbPod* PodBench::Pod(const std::string& serial) const
{
    std::lock_guard lock(state_->mutex);
    auto found = state_->pods.find(serial);
    return found == state_->pods.end() ? nullptr : found->second.pod.get();
}

void PodBench::SetFaults(const std::string& serial, const zelmsim::usb::UsbPodFaults& faults,
                         const zelmsim::PodFaults& podFaults)
{
    if (UsbPod* pod = Pod(serial)) {
        pod->SetFaults(faults);
        pod->SetPodFaults(podFaults);
    }
}

void PodBench::AttachChip(const std::string& serial, std::unique_ptr<zelmsim::TargetChip> chip)
{
    UsbPod* pod = Pod(serial);
    if (!pod) {
        return;
    }
    // The model is switched to the new chip, or to none, while the record still owns the old one,
    // so it never refers to a destroyed chip.
    pod->WithModel([&](zelmsim::PodModel& model) {
        if (chip) {
            chip->AttachTo(model);
        } else {
            model.AttachTarget(nullptr);
        }
    });
    std::lock_guard lock(state_->mutex);
    // The chip the model no longer refers to goes only now.
    state_->pods[serial].chip = std::move(chip);
}

void PodBench::FailPipeStartsOn(std::optional<std::uint8_t> endpoint)
{
    std::lock_guard lock(state_->mutex);
    // Submit reads this for each request, so a change affects later requests only; an empty value
    // turns the failures off.
    state_->failPipeStarts = endpoint;
}

std::vector<PodInterface> PodBench::Interfaces() const
{
    std::vector<PodInterface> interfaces;
    for (const kernelhost::InterfaceInfo& info : state_->host.Interfaces()) {
        interfaces.push_back(state_->Describe(info));
    }
    return interfaces;
}

std::int32_t PodBench::Open(const std::wstring& path, FileId& file)
{
    file = 0;
    for (const kernelhost::InterfaceInfo& info : state_->host.Interfaces()) {
        const std::wstring base = UserPath(info.link);
        // The interface path must be followed by a backslash or by nothing. With "\PIPE81" after
        // it, the driver gets that as file name; with "X" after it, the path belongs to no such
        // interface; the bare path opens with an empty name.
        if (!StartsWithNoCase(path, base) ||
            (path.size() > base.size() && path[base.size()] != L'\\')) {
            continue;
        }
        // A disabled interface ends the search, and the caller gets the same status as for an
        // unknown path.
        if (!info.enabled) {
            break;
        }
        const kernelhost::OpenFile opened =
            state_->host.Open(info.physicalDevice, path.substr(base.size()));
        if (NT_SUCCESS(opened.status)) {
            file = reinterpret_cast<FileId>(opened.file);
            std::lock_guard lock(state_->mutex);
            state_->files[file] = info.physicalDevice;
        }
        return opened.status;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

std::int32_t PodBench::Close(FileId file)
{
    {
        std::lock_guard lock(state_->mutex);
        // Erased before the host closes the file, so a second Close of the same handle is refused
        // here and its value is never used as a pointer.
        if (!state_->files.erase(file)) {
            return STATUS_INVALID_HANDLE;
        }
    }
    return state_->host.Close(reinterpret_cast<PFILE_OBJECT>(file));
}

std::int32_t PodBench::Submit(FileId file, const IoRequest& request,
                              std::function<void(const IoResult&)> finished)
{
    std::optional<std::uint8_t> failStarts;
    {
        std::lock_guard lock(state_->mutex);
        // The handle is checked before it is used as a pointer further down, so an unknown number
        // is never dereferenced.
        if (!state_->files.count(file)) {
            return STATUS_INVALID_HANDLE;
        }
        failStarts = state_->failPipeStarts;
    }
    auto* object = reinterpret_cast<PFILE_OBJECT>(file);
    kernelhost::Request sent;
    sent.major = request.major;
    sent.ioControlCode = request.code;
    sent.input = request.input;
    sent.outputLength = request.outputLength;
    sent.file = object;
    sent.thread = request.thread;
    // The size test has to come before the endpoint byte is read, since a shorter input may not
    // hold it. Other requests and other endpoints pass unchanged.
    if (failStarts && request.major == major::DeviceControl &&
        request.code == IOCTL_USBDRV_PIPE_TRANSFER && request.input.size() >= usbdrv::kHeaderSize &&
        request.input[offsetof(UsbTransferHeader, EndpointAddress)] == *failStarts) {
        state_->host.FailPoolAllocation(kDriverTag, 1);
    }
    // The lock is already released, because finished may run before this returns and may call the
    // bench again.
    return state_->host.Submit(
        object->DeviceObject, sent,
        [finished = std::move(finished)](const kernelhost::RequestResult& r) {
            finished({r.status, r.information, r.output});
        });
}

std::size_t PodBench::CancelThreadRequests(std::uint32_t thread)
{
    return state_->host.CancelThreadRequests(thread);
}

void PodBench::OnInterfaceChange(std::function<void(const PodInterface&)> listener)
{
    std::lock_guard lock(state_->mutex);
    // A notification already under way may still call the listener replaced here, because it works
    // on its own copy.
    state_->interfaceListener = std::move(listener);
}

void PodBench::OnSurpriseRemoval(std::function<void(const std::vector<FileId>&)> listener)
{
    std::lock_guard lock(state_->mutex);
    state_->surpriseListener = std::move(listener);
}

std::vector<std::string> PodBench::TakeViolations()
{
    return state_->host.TakeViolations();
}

zelmsim::EventLog& PodBench::Log()
{
    return state_->log;
}

zelmsim::usb::UsbBus& PodBench::Bus()
{
    return state_->host.Bus();
}

} // namespace usbsim

#include "PodBenchHost.h"

namespace usbsim {

kernelhost::Host& HostOf(PodBench& bench)
{
    return bench.state_->host;
}

PDEVICE_OBJECT PhysicalOf(PodBench& bench, const std::string& serial)
{
    std::lock_guard lock(bench.state_->mutex);
    auto found = bench.state_->pods.find(serial);
    // An unknown serial also gives null. The answer holds for this moment only, as the worker can
    // remove the stack once the lock is released; call Settle first for a steady one.
    return found == bench.state_->pods.end() ? nullptr : found->second.physical;
}

} // namespace usbsim
