// Device objects and the device stack, the WDM version, device properties,
// device interfaces and reported power states.
#include <algorithm>
#include <cstdio>

#include "HostState.h"
#include "LockRules.h"

using namespace kernelhost::detail;

namespace {

constexpr CSHORT kDeviceType = 3;

// Digits are upper case and zero-padded, so equal GUIDs give equal text, which the exact link
// comparison in IoRegisterDeviceInterface relies on. The form takes 38 characters plus the
// terminator, which fits the 40 of the buffer.
std::wstring GuidText(const GUID& guid)
{
    wchar_t text[40];
    std::swprintf(text, 40, L"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

// A counted copy in pool memory that the driver frees with RtlFreeUnicodeString.
bool CopyToPool(const std::wstring& text, PUNICODE_STRING target, const std::source_location& place)
{
    // The byte count leaves the terminator out, as a counted string's Length must; the allocation
    // and MaximumLength add it back. With two-byte WCHARs, a three-character text gives Length 6
    // and MaximumLength 8.
    const std::size_t bytes = text.size() * sizeof(WCHAR);
    auto* buffer = static_cast<PWSTR>(
        ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), 0x746E6B48 /* "Hknt" */, place));
    // The target stays as the caller passed it when the pool is exhausted.
    if (!buffer) {
        return false;
    }
    std::memcpy(buffer, text.c_str(), bytes + sizeof(WCHAR));
    target->Buffer = buffer;
    target->Length = static_cast<USHORT>(bytes);
    target->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    return true;
}

} // namespace

// Answers whether the host is at least the version asked for. Major numbers decide first and
// minors count only when they are equal: a host set to 6.0 says yes to 5.1 and no to 6.1. Until a
// version is set through Host::SetWdmVersion the answer is FALSE.
BOOLEAN IoIsWdmVersionAvailable(UCHAR major, UCHAR minor)
{
    HostState& state = State();
    std::lock_guard lock(state.mutex);
    if (!state.wdmVersion) {
        return FALSE;
    }
    const auto [hostMajor, hostMinor] = *state.wdmVersion;
    return (major < hostMajor || (major == hostMajor && minor <= hostMinor)) ? TRUE : FALSE;
}

// Makes the device object and its extension as one block, pushes it on the driver's device list
// and opens its record in the host's table. The name and the exclusive flag have no effect here.
// On failure the caller's pointer is null, because it is cleared before the first failure can
// return.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING name,
                        ULONG deviceType, ULONG characteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* device, std::source_location place)
{
    RequirePassive("IoCreateDevice", place);
    (void)name;
    (void)exclusive;
    kernelhost::core::NoteLastPlace(place);
    HostState& state = State();
    std::lock_guard lock(state.mutex);
    *device = nullptr;
    if (state.createDeviceFailures.Fire()) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Rounding up to a multiple of 16 puts the extension at an offset divisible by 16 within the
    // block: an object of 200 bytes would put it at 208.
    const std::size_t objectBytes = (sizeof(DEVICE_OBJECT) + 15) / 16 * 16;
    auto* object = static_cast<PDEVICE_OBJECT>(kernelhost::core::GuardedMemory::Instance().Allocate(
        objectBytes + extensionSize, {"device object", Place(place), "deleted device touched"},
        true));
    if (!object) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    object->Type = kDeviceType;
    // Size covers the extension too. IoDeleteDevice passes it on as the length of the block to
    // search for queued deferred calls.
    object->Size = static_cast<USHORT>(objectBytes + extensionSize);
    object->ReferenceCount = 0;
    object->DriverObject = driver;
    object->DeviceExtension =
        extensionSize ? reinterpret_cast<char*>(object) + objectBytes : nullptr;
    object->DeviceType = deviceType;
    object->Characteristics = characteristics;
    // In WDM the function driver clears this flag itself once its AddDevice routine has set the
    // device up.
    object->Flags = DO_DEVICE_INITIALIZING;
    // One stack location is right for a device that stands alone; IoAttachDeviceToDeviceStack
    // raises the number when the device goes on top of another.
    object->StackSize = 1;
    // New devices go to the head, so the driver's list runs from newest to oldest.
    object->NextDevice = driver->DeviceObject;
    driver->DeviceObject = object;
    DeviceRecord& record = state.devices[object];
    // Resetting the record first keeps an entry already stored under this address from passing old
    // state to the new device.
    record = DeviceRecord{};
    record.createdAt = Place(place);
    *device = object;
    return STATUS_SUCCESS;
}

// Reports what still refers to the device, takes it off the driver's list and then frees it, or
// leaves the freeing to ReleaseDevice while references remain. The reports don't stop the
// deletion; only a pointer missing from the device table does.
void IoDeleteDevice(PDEVICE_OBJECT device, std::source_location place)
{
    RequirePassive("IoDeleteDevice", place);
    kernelhost::core::NoteLastPlace(place);
    HostState& state = State();
    std::lock_guard lock(state.mutex);
    auto found = state.devices.find(device);
    if (found == state.devices.end()) {
        Report("deletion of no device object", "", place);
        return;
    }
    DeviceRecord& record = found->second;
    // The link below is cut only if it still points at this device, so another device attached
    // there since then keeps its place. Cutting it keeps the lower device from pointing at memory
    // that is about to be freed.
    if (record.attached && record.lower && record.lower->AttachedDevice == device) {
        Report("device deleted while attached", "to the device below it", place);
        record.lower->AttachedDevice = nullptr;
    }
    if (device->AttachedDevice) {
        Report("device deleted with a device attached above it", "", place);
    }
    for (PIRP irp : RequestsHeldBy(device)) {
        const IrpRecord& request = state.irps[irp];
        Report("request left at device deletion",
               MajorName(IoGetCurrentIrpStackLocation(irp)->MajorFunction) + " (allocated at " +
                   request.allocatedAt + ")",
               place);
    }
    for (const auto& [item, itemRecord] : state.workItems) {
        // A queued or running item still frees itself.
        if (itemRecord.device == device && !itemRecord.queued && !itemRecord.running) {
            Report("work item left at device deletion",
                   "not freed (allocated at " + itemRecord.allocatedAt + ")", place);
        }
    }
    // The range is the object and its extension together, because drivers commonly embed their
    // KDPC in the extension, where it would vanish with the block.
    if (QueuedDpcWithin(device, device->Size)) {
        Report("deferred procedure call left queued at device deletion", "in the device extension",
               place);
    }
    // With these entries gone, IoSetDeviceInterfaceState no longer takes a buffer registered for
    // this device as belonging to an old stack, and goes by the link text alone.
    std::erase_if(state.linkRegistrations,
                  [device](const auto& registration) { return registration.second == device; });
    // Walking the address of each link rather than the devices lets one assignment unlink the head
    // and a middle entry alike. If the device is not on the list, the walk ends at a null link and
    // nothing changes.
    PDEVICE_OBJECT* link = &device->DriverObject->DeviceObject;
    while (*link && *link != device) {
        link = &(*link)->NextDevice;
    }
    if (*link) {
        *link = device->NextDevice;
    }
    // Both the record and the memory outlive this call while someone holds a reference. The place
    // is stored so that the later free is still attributed to this deletion.
    if (record.references > 0) {
        record.deletePending = true;
        record.deletedAt = Place(place);
        return;
    }
    // The record reference is dead after this erase, so nothing below may use it.
    state.devices.erase(found);
    kernelhost::core::GuardedMemory::Instance().Free(device, Place(place));
}

namespace kernelhost::detail {

// Drops one reference and finishes a deletion that IoDeleteDevice had to put off. The order of the
// tests matters: the count goes down only for a known device, and the pending mark is looked at
// only when it reaches zero. With two references on a deleted device, the first call returns early
// and the second frees it.
void ReleaseDevice(PDEVICE_OBJECT device)
{
    HostState& state = State();
    std::lock_guard lock(state.mutex);
    auto found = state.devices.find(device);
    if (found == state.devices.end() || --found->second.references > 0 ||
        !found->second.deletePending) {
        return;
    }
    // Copied out because erasing the record destroys the string that the free below needs.
    const std::string deletedAt = found->second.deletedAt;
    state.devices.erase(found);
    kernelhost::core::GuardedMemory::Instance().Free(device, deletedAt);
}

} // namespace kernelhost::detail

// Puts the source on top of whatever stack the target belongs to and returns the device it really
// sits on, which need not be the target. That is the device a driver must send requests down to
// and later name in IoDetachDevice. Null means an armed failure fired, and nothing has changed
// then.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target)
{
    HostState& state = State();
    std::lock_guard lock(state.mutex);
    if (state.attachFailures.Fire()) {
        return nullptr;
    }
    PDEVICE_OBJECT top = target;
    while (top->AttachedDevice) {
        top = top->AttachedDevice;
    }
    top->AttachedDevice = source;
    // A request needs a stack location for every device it passes, so the size grows by one per
    // level: 1 for the bottom device, 2 for the next, 3 above that.
    source->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    // IoDeleteDevice reads these two fields to tell whether the device is going away while still
    // attached.
    state.devices[source].lower = top;
    state.devices[source].attached = true;
    return top;
}

// Takes the lower device, not the one being detached, and finds the upper one through the link.
void IoDetachDevice(PDEVICE_OBJECT target, std::source_location place)
{
    kernelhost::core::NoteLastPlace(place);
    RequirePassive("IoDetachDevice", place);
    HostState& state = State();
    std::lock_guard lock(state.mutex);
    PDEVICE_OBJECT attached = target->AttachedDevice;
    if (!attached) {
        Report("detach of a device with nothing attached", "", place);
        return;
    }
    target->AttachedDevice = nullptr;
    // The record keeps its lower pointer; clearing the flag is enough, since IoDeleteDevice tests
    // the flag before it follows the pointer.
    state.devices[attached].attached = false;
}

// Serves properties from what was recorded when the device was plugged in, and only for physical
// devices. The needed size is stored before the buffer is checked, so a caller can ask with length
// zero, allocate, and ask again.
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT physicalDevice, DEVICE_REGISTRY_PROPERTY property,
                             ULONG bufferLength, PVOID buffer, PULONG resultLength,
                             std::source_location place)
{
    kernelhost::core::NoteLastPlace(place);
    RequirePassive("IoGetDeviceProperty", place);
    HostState& state = State();
    std::lock_guard lock(state.mutex);
    *resultLength = 0;
    auto found = state.devices.find(physicalDevice);
    if (found == state.devices.end() || !found->second.physical) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const PhysicalDeviceInfo& info = found->second.pdo;
    // The address is the one property kept as a number; the others are looked up as text.
    if (property == DevicePropertyAddress) {
        if (!info.busAddress) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        *resultLength = sizeof(ULONG);
        if (bufferLength < sizeof(ULONG)) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(buffer, &*info.busAddress, sizeof(ULONG));
        return STATUS_SUCCESS;
    }
    auto text = info.textProperties.find(property);
    if (text == info.textProperties.end()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // The size includes the terminator: three characters need 8 bytes where a WCHAR has two.
    const ULONG bytes = static_cast<ULONG>((text->second.size() + 1) * sizeof(WCHAR));
    *resultLength = bytes;
    if (bufferLength < bytes) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, text->second.c_str(), bytes);
    return STATUS_SUCCESS;
}

// Derives the link from the instance id and the class alone, so registering the same device and
// class again finds the existing entry instead of adding a second one. The reference string has no
// part in it.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDevice, const GUID* interfaceClass,
                                   PUNICODE_STRING referenceString,
                                   PUNICODE_STRING symbolicLinkName, std::source_location place)
{
    RequirePassive("IoRegisterDeviceInterface", place);
    (void)referenceString;
    HostState& state = State();
    std::lock_guard lock(state.mutex);
    auto found = state.devices.find(physicalDevice);
    if (found == state.devices.end() || !found->second.physical) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (state.interfaceFailures.Fire()) {
        return state.interfaceFailureStatus;
    }
    std::wstring link = L"\\??\\" + found->second.pdo.instanceId + L"#" + GuidText(*interfaceClass);
    std::replace(link.begin() + 4, link.end(), L'\\', L'#');
    auto existing = std::find_if(state.interfaces.begin(), state.interfaces.end(),
                                 [&](const InterfaceInfo& entry) { return entry.link == link; });
    if (existing == state.interfaces.end()) {
        state.interfaces.push_back({physicalDevice, *interfaceClass, link, false});
    } else {
        // The same device back on the bus: the interface is its new stack's.
        existing->physicalDevice = physicalDevice;
    }
    if (!CopyToPool(link, symbolicLinkName, place)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The key is the buffer's address, not its text. An old and a new stack of one device hold
    // equal links in different buffers, and this is how IoSetDeviceInterfaceState tells them
    // apart.
    state.linkRegistrations[symbolicLinkName->Buffer] = physicalDevice;
    return STATUS_SUCCESS;
}

// Finds the interface by its link text, changes its state under the lock and notifies after
// releasing it. A request for the state it already has succeeds without a notification.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable,
                                   std::source_location place)
{
    kernelhost::core::NoteLastPlace(place);
    RequirePassive("IoSetDeviceInterfaceState", place);
    HostState& state = State();
    const std::wstring link(symbolicLinkName->Buffer, symbolicLinkName->Length / sizeof(WCHAR));
    InterfaceInfo changed;
    {
        std::lock_guard lock(state.mutex);
        auto entry = std::find_if(state.interfaces.begin(), state.interfaces.end(),
                                  [&](const InterfaceInfo& info) { return info.link == link; });
        if (entry == state.interfaces.end()) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        // The old stack of a device that is back on the bus, going at last:
        // the link is the new stack's now and stays as that one set it.
        const auto registration = state.linkRegistrations.find(symbolicLinkName->Buffer);
        if (registration != state.linkRegistrations.end() &&
            registration->second != entry->physicalDevice) {
            return STATUS_SUCCESS;
        }
        if (entry->enabled == (enable != FALSE)) {
            return STATUS_SUCCESS;
        }
        entry->enabled = enable != FALSE;
        // The copy lets the notification run outside the lock, where the entry itself could change
        // or move as the vector grows.
        changed = *entry;
    }
    NotifyInterface(changed);
    return STATUS_SUCCESS;
}

// Returns the state reported before, as the real routine does, and keeps the new one for
// Host::ReportedPowerState. Only device power is tracked; for a system power state nothing is
// stored and the result is zeroed.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state)
{
    HostState& host = State();
    std::lock_guard lock(host.mutex);
    POWER_STATE previous{};
    if (type == DevicePowerState) {
        DeviceRecord& record = host.devices[device];
        previous.DeviceState = record.reportedPower;
        record.reportedPower = state.DeviceState;
    }
    return previous;
}
