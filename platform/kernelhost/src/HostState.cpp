// The kernel host's state: the one current host, report helpers and the
// check for what a driver leaves behind.
#include "HostState.h"

#include <cstdio>
#include <cstdlib>

#include "usb/UsbBus.h"

namespace kernelhost::detail {

namespace {
// Holds the pointer to the current host and the helpers through which the other kernel calls reach
// and report on it. Install sets the pointer, and State hands it out or ends the process, so
// Install has to come before the first kernel call. The Report forms turn a rule, a detail and a
// place into one violation record for the core. ReportDriverLeftovers walks the host's records and
// makes one report for each object still held.
HostState* gState = nullptr;
} // namespace

// Defined here and not in the header because the header only forward-declares UsbBus, and the
// unique_ptr to it needs the full type to destroy it.
HostState::HostState() = default;
HostState::~HostState() = default;

HostState& State()
{
    if (!gState) {
        std::fprintf(stderr, "kernel host: a kernel call was made with no host running\n");
        std::abort();
    }
    return *gState;
}

void Install(HostState* state)
{
    // Only the pointer changes: the previous host is not destroyed, and after a null the next
    // State() aborts.
    gState = state;
}

std::string TagText(ULONG tag)
{
    std::string text;
    // The lowest byte comes first, so 0x74736554 gives 0x54, 0x65, 0x73, 0x74 and reads "Test".
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        // Bytes from 0x80 up fail one of the two bounds whether char is signed or not, so they
        // become '?' too.
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text;
}

std::string Place(const std::source_location& place)
{
    return core::FormatPlace(place);
}

void Report(std::string rule, std::string detail, const std::source_location& place)
{
    core::ReportViolation({std::move(rule), std::move(detail), Place(place)});
}

void Report(std::string rule, std::string detail, std::string place)
{
    core::ReportViolation({std::move(rule), std::move(detail), std::move(place)});
}

std::string MajorName(UCHAR major)
{
    switch (major) {
    case IRP_MJ_CREATE:
        return "IRP_MJ_CREATE";
    case IRP_MJ_CLOSE:
        return "IRP_MJ_CLOSE";
    case IRP_MJ_READ:
        return "IRP_MJ_READ";
    case IRP_MJ_WRITE:
        return "IRP_MJ_WRITE";
    case IRP_MJ_DEVICE_CONTROL:
        return "IRP_MJ_DEVICE_CONTROL";
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        return "IRP_MJ_INTERNAL_DEVICE_CONTROL";
    case IRP_MJ_POWER:
        return "IRP_MJ_POWER";
    case IRP_MJ_PNP:
        return "IRP_MJ_PNP";
    default: {
        char text[16];
        std::snprintf(text, sizeof text, "IRP_MJ 0x%02x", major);
        return text;
    }
    }
}

void ReportDriverLeftovers(PDRIVER_OBJECT driver, const char* when)
{
    HostState& state = State();
    std::lock_guard lock(state.mutex);
    const std::string at = std::string("at ") + when;
    for (PDEVICE_OBJECT device = driver->DeviceObject; device; device = device->NextDevice) {
        Report("device object left", at + " (created at " + state.devices[device].createdAt + ")");
    }
    for (const auto& [irp, record] : state.irps) {
        // A freed record can still be listed while an IoCallDriver frame is using it, so being in
        // the map does not mean being left over.
        if (record.freed || record.origin == IrpOrigin::Host) {
            continue;
        }
        if (record.origin == IrpOrigin::Driver) {
            Report("request left", at + " (allocated at " + record.allocatedAt + ")");
        } else {
            Report("request left", at + " (built at " + record.allocatedAt +
                                       (record.keptAtTop ? "; its completion routine kept it "
                                                           "and nothing completed it after"
                                                         : "; never completed") +
                                       ")");
        }
    }
    for (const auto& [item, record] : state.workItems) {
        Report("work item left", at + " (allocated at " + record.allocatedAt + ")");
    }
    for (const auto& [block, info] : state.poolBlocks) {
        Report("pool block left", at + ": tag '" + TagText(info.tag) + "', " +
                                      std::to_string(info.size) + " bytes (allocated at " +
                                      info.allocatedAt + ")");
    }
    for (const auto& [handle, entry] : state.handles) {
        Report(entry.kind == HandleKind::Key      ? "registry key handle left"
               : entry.kind == HandleKind::Thread ? "thread handle left"
                                                  : "file handle left",
               at);
    }
    ReportThreadLeftovers(at);
    ReportRemoveLockLeftovers(at);
    // The queue of deferred calls is guarded by the scheduler's lock, which is taken here while
    // the host's mutex is still held.
    std::unique_lock schedulerLock(state.scheduler.Mutex());
    if (!state.dpcQueue.empty()) {
        Report("deferred procedure call left queued", at);
    }
}

} // namespace kernelhost::detail
