// The device's descriptors, the selected configuration and the alternate
// settings of its interfaces. A selection builds its new records first and
// swaps them in only when the bus accepted it; a switch is refused while a
// transfer runs on what it would replace.
#include "ConfigurationWalk.h"
#include "PoolMemory.h"
#include "UsbPipeEngine.h"

namespace {

// Keeps the engine's interface and pipe records in step with the device. ConfigureDevice fills the
// descriptor cache through ReadDescriptors on first use, then SelectConfiguration builds the entry
// array from the cached bytes, and SelectAltSetting later replaces the contents of one entry. The
// array is swapped under two locks: SelectionLock, held across the whole bus request, and the spin
// lock, held briefly to test or swap fields. A holder of either one can therefore rely on the
// array staying in place. The Snapshot functions copy values out under the spin lock for callers
// that hold neither.
constexpr ULONG kSelectTimeoutSeconds = 5;
// Default chunk size in packets: a pipe with 512-byte packets gets chunks of 512 * 16 = 8192 bytes
// until SetTransferSize changes it.
constexpr ULONG kChunkPackets = 16;
constexpr USHORT kEnglish = 0x0409;

// Holds the engine's selection lock for a scope.
class SelectionScope {
public:
    explicit SelectionScope(USB_PIPE_ENGINE* engine) : engine_(engine)
    {
        // The wait may block for as long as another selection's bus request takes, so it needs
        // passive level. The lock does not nest: a thread that already holds it would wait here
        // for itself.
        KeWaitForSingleObject(&engine_->SelectionLock, Executive, KernelMode, FALSE, nullptr);
    }
    SelectionScope(const SelectionScope&) = delete;
    SelectionScope& operator=(const SelectionScope&) = delete;
    ~SelectionScope() { KeSetEvent(&engine_->SelectionLock, IO_NO_INCREMENT, FALSE); }

private:
    USB_PIPE_ENGINE* engine_;
};

// Holds the engine's spin lock for a scope.
class EngineLock {
public:
    explicit EngineLock(USB_PIPE_ENGINE* engine) : engine_(engine)
    {
        // Raises to dispatch level, so nothing inside such a scope may wait; bus requests are sent
        // after the scope has closed. The lock is not recursive, which is why FindPipe and the
        // other lookups leave locking to their callers.
        KeAcquireSpinLock(&engine_->Lock, &irql_);
    }
    EngineLock(const EngineLock&) = delete;
    EngineLock& operator=(const EngineLock&) = delete;
    ~EngineLock() { KeReleaseSpinLock(&engine_->Lock, irql_); }

private:
    USB_PIPE_ENGINE* engine_;
    KIRQL irql_;
};

// The caller owns the first reference and gives it up through ReleaseCounters. Returns null when
// memory runs out.
PIPE_COUNTERS* NewCounters(ULONG pipes)
{
    // The struct already holds one Pending slot, so three pipes add two more. Zero pipes add none;
    // without the test, pipes - 1 would wrap to a huge size.
    const SIZE_T bytes = sizeof(PIPE_COUNTERS) + sizeof(LONG) * (pipes ? pipes - 1 : 0);
    auto counters = AllocateZeroed<PIPE_COUNTERS>(bytes, AllocationTag());
    if (counters) {
        counters->References = 1;
        counters->PipeCount = pipes;
    }
    return counters.Release();
}

// Accepts a half-built entry, since null members are skipped. The record is freed at once, but the
// counters only lose the entry's reference, so a transfer that still holds one can go on using
// them.
void FreeEntry(USB_INTERFACE_ENTRY& entry)
{
    if (entry.Info) {
        ExFreePool(entry.Info);
        entry.Info = nullptr;
    }
    if (entry.Counters) {
        ReleaseCounters(entry.Counters);
        entry.Counters = nullptr;
    }
}

void FreeEntries(USB_INTERFACE_ENTRY* entries, ULONG count)
{
    if (!entries) {
        return;
    }
    for (ULONG i = 0; i < count; ++i) {
        FreeEntry(entries[i]);
    }
    ExFreePool(entries);
}

// Takes the interface entries out of the engine, then frees them.
void DropInterfaces(USB_PIPE_ENGINE* engine)
{
    USB_INTERFACE_ENTRY* old = nullptr;
    ULONG count = 0;
    {
        // Unhooking under the spin lock means a lookup sees either the full array or an empty one;
        // the freeing can then happen after the lock is dropped.
        EngineLock lock(engine);
        old = engine->Interfaces;
        count = engine->InterfaceCount;
        engine->Interfaces = nullptr;
        engine->InterfaceCount = 0;
        engine->ConfigurationHandle = nullptr;
    }
    FreeEntries(old, count);
}

// The caller holds the engine's spin lock, or the answer may be out of date before it is used.
bool Busy(const USB_INTERFACE_ENTRY& entry)
{
    if (!entry.Counters) {
        return false;
    }
    for (ULONG pipe = 0; pipe < entry.Counters->PipeCount; ++pipe) {
        if (entry.Counters->Pending[pipe] > 0) {
            return true;
        }
    }
    return false;
}

// The packet size a pipe moves per interval: the size field times its extra
// transactions (bits 11-12), the reserved count 3 taken as none.
ULONG PacketBytes(USHORT wMaxPacketSize)
{
    const ULONG extra = (wMaxPacketSize >> 11) & 3;
    return (wMaxPacketSize & 0x7FFu) * (extra == 3 ? 1 : extra + 1);
}

// A view of the copy's bytes, not a second copy: it is valid for as long as the engine keeps the
// descriptors.
CONFIGURATION_WALK WalkOf(const DESCRIPTOR_COPY& copy)
{
    return {copy.Bytes, copy.Length};
}

// Reads a string descriptor whole: its first two bytes, a bLength of at
// least 4 and even, then bLength bytes. Keeps the bytes received.
NTSTATUS ReadString(PDEVICE_OBJECT device, UCHAR index, USHORT language, DESCRIPTOR_COPY& copy)
{
    UCHAR head[2] = {0, 0};
    ULONG received = 0;
    NTSTATUS status = GetDescriptor(device, USB_STRING_DESCRIPTOR_TYPE, index, language, head, 2,
                                    &received, nullptr);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    // Four bytes are the two-byte header and one 16-bit unit, the least that holds a character or
    // a language. An odd length would cut a unit in half.
    if (received < 2 || head[0] < 4 || head[0] % 2 != 0) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    auto bytes = AllocateZeroed<UCHAR>(head[0], AllocationTag());
    if (!bytes) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = GetDescriptor(device, USB_STRING_DESCRIPTOR_TYPE, index, language, bytes.Get(),
                           head[0], &received, nullptr);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    // The device may send less the second time than it announced, so the minimum is tested again;
    // callers read the word at offset 2 without a test of their own.
    if (received < 4) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    // Ownership of the buffer passes to the caller here. On the earlier returns copy is left
    // untouched.
    copy.Bytes = bytes.Release();
    copy.Length = received;
    return STATUS_SUCCESS;
}

// The serial number in the device's language: the first language listed,
// or English when it is listed later. Failures leave no serial number.
void ReadSerialNumber(PDEVICE_OBJECT device, UCHAR serialIndex, DESCRIPTOR_COPY& serial)
{
    DESCRIPTOR_COPY languages{};
    // String index 0 with language 0 is the list of supported language codes, not text.
    if (!NT_SUCCESS(ReadString(device, 0, 0, languages))) {
        return;
    }
    USHORT language = ReadWord(languages.Bytes + 2);
    // The word at offset 2 is already taken as the default, so the scan starts at 4. With Length 8
    // it looks at offsets 4 and 6; an odd byte at the end is never read as half a word.
    for (ULONG at = 4; at + 2 <= languages.Length; at += 2) {
        if (ReadWord(languages.Bytes + at) == kEnglish) {
            language = kEnglish;
        }
    }
    ExFreePool(languages.Bytes);
    ReadString(device, serialIndex, language, serial);
}

// The array is zeroed when it is made, so slots that were never filled hold null and are skipped.
// That lets ReadDescriptors use this after stopping partway.
void FreeCopies(DESCRIPTOR_COPY* copies, ULONG count)
{
    if (!copies) {
        return;
    }
    for (ULONG i = 0; i < count; ++i) {
        if (copies[i].Bytes) {
            ExFreePool(copies[i].Bytes);
        }
    }
    ExFreePool(copies);
}

// The interface descriptors a selection lists: the first setting of each
// interface number, bNumInterfaces of them, each with its endpoints present.
NTSTATUS ListInterfaces(const CONFIGURATION_WALK& walk, ULONG wanted,
                        USBD_INTERFACE_LIST_ENTRY* list)
{
    ULONG listed = 0;
    // Interface numbers may have gaps, so the whole byte range is tried. The listed < wanted test
    // also keeps the writes inside the caller's array when the descriptor holds more interfaces
    // than it declares.
    for (ULONG number = 0; number < 256 && listed < wanted; ++number) {
        const ULONG at = FindInterface(walk, static_cast<UCHAR>(number), 0, true);
        if (at == walk.Length) {
            continue;
        }
        auto* descriptor =
            reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(const_cast<UCHAR*>(walk.Bytes + at));
        // No array is passed because only the number of endpoints found matters here. Fewer than
        // bNumEndpoints would leave the request describing pipes that have no descriptor.
        if (CollectEndpoints(walk, at, nullptr, descriptor->bNumEndpoints) <
            descriptor->bNumEndpoints) {
            return STATUS_DEVICE_DATA_ERROR;
        }
        list[listed++].InterfaceDescriptor = descriptor;
    }
    return listed == wanted ? STATUS_SUCCESS : STATUS_DEVICE_DATA_ERROR;
}

// Room for the records a selection keeps: one copy of each interface record
// and its counters, made before the request so that a success cannot fail.
USB_INTERFACE_ENTRY* NewEntries(const USBD_INTERFACE_LIST_ENTRY* list, ULONG count)
{
    auto entries = AllocateZeroed<USB_INTERFACE_ENTRY>(
        sizeof(USB_INTERFACE_ENTRY) * (count ? count : 1), AllocationTag());
    if (!entries) {
        return nullptr;
    }
    for (ULONG i = 0; i < count; ++i) {
        const ULONG pipes = list[i].InterfaceDescriptor->bNumEndpoints;
        entries.Get()[i].Info = static_cast<PUSBD_INTERFACE_INFORMATION>(
            ExAllocatePoolWithTag(NonPagedPool, GET_USBD_INTERFACE_SIZE(pipes), AllocationTag()));
        entries.Get()[i].Counters = NewCounters(pipes);
        if (!entries.Get()[i].Info || !entries.Get()[i].Counters) {
            // The array was zeroed, so the entries not reached yet hold null pointers and the full
            // count can be passed.
            FreeEntries(entries.Release(), count);
            return nullptr;
        }
    }
    return entries.Release();
}

// The entry's Info must already have room for info.NumberOfPipes pipe records; NewEntries sized it
// from the descriptor's bNumEndpoints.
void KeepInterface(USB_INTERFACE_ENTRY& entry, const USBD_INTERFACE_INFORMATION& info)
{
    RtlCopyMemory(entry.Info, &info, GET_USBD_INTERFACE_SIZE(info.NumberOfPipes));
    entry.AlternateSetting = info.AlternateSetting;
}

} // namespace

void ReleaseCounters(PIPE_COUNTERS* counters)
{
    // The decrement is interlocked, so holders may let go in any order and without a common lock;
    // the one that reaches zero frees the block.
    if (InterlockedDecrement(&counters->References) == 0) {
        ExFreePool(counters);
    }
}

void InitializePipeEngine(PDEVICE_OBJECT device)
{
    USB_PIPE_ENGINE* engine = EngineOf(device);
    KeInitializeSpinLock(&engine->Lock);
    // The event starts signalled, meaning the lock is free. A synchronisation event lets one
    // waiter through and resets itself, which is what makes it work as a lock.
    KeInitializeEvent(&engine->SelectionLock, SynchronizationEvent, TRUE);
    InitializeListHead(&engine->Transfers);
    KeInitializeSpinLock(&engine->TransfersLock);
}

// Everything is collected in local owners and stored in the engine at the end, so a failure leaves
// the engine as it was. A non-null DeviceDescriptor is therefore the sign that the descriptors
// have been read.
NTSTATUS ReadDescriptors(PDEVICE_OBJECT device)
{
    USB_PIPE_ENGINE* engine = EngineOf(device);
    auto descriptor =
        AllocateZeroed<USB_DEVICE_DESCRIPTOR>(sizeof(USB_DEVICE_DESCRIPTOR), AllocationTag());
    if (!descriptor) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG received = 0;
    NTSTATUS status = GetDescriptor(device, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, descriptor.Get(),
                                    sizeof(USB_DEVICE_DESCRIPTOR), &received, nullptr);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    if (received < sizeof(USB_DEVICE_DESCRIPTOR)) {
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG count = descriptor->bNumConfigurations;
    auto copies = AllocateZeroed<DESCRIPTOR_COPY>(sizeof(DESCRIPTOR_COPY) * (count ? count : 1),
                                                  AllocationTag());
    if (!copies) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
        // The total length is not known beforehand, so the fixed nine-byte head is read first. Its
        // word at offset 2, wTotalLength, sizes the second read, which fetches the head again with
        // the interfaces and endpoints behind it.
        UCHAR head[sizeof(USB_CONFIGURATION_DESCRIPTOR)] = {};
        status = GetDescriptor(device, USB_CONFIGURATION_DESCRIPTOR_TYPE, static_cast<UCHAR>(i), 0,
                               head, sizeof head, &received, nullptr);
        if (status != STATUS_SUCCESS) {
            break;
        }
        if (received < sizeof head) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        const ULONG total = ReadWord(head + 2);
        // A total shorter than the head itself would give a buffer too small for the configuration
        // fields read from it later.
        if (total < sizeof head) {
            status = STATUS_DEVICE_DATA_ERROR;
            break;
        }
        auto bytes = AllocateZeroed<UCHAR>(total, AllocationTag());
        if (!bytes) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        status = GetDescriptor(device, USB_CONFIGURATION_DESCRIPTOR_TYPE, static_cast<UCHAR>(i), 0,
                               bytes.Get(), total, &received, nullptr);
        // A short answer is refused so that the stored Length equals the descriptor's own total.
        if (status == STATUS_SUCCESS && received != total) {
            status = STATUS_DEVICE_DATA_ERROR;
        }
        if (status == STATUS_SUCCESS) {
            copies.Get()[i] = {bytes.Release(), total};
        }
    }
    if (!NT_SUCCESS(status)) {
        FreeCopies(copies.Release(), count);
        return status;
    }
    DESCRIPTOR_COPY serial{};
    // No status comes back because the device works without a serial number; on failure the record
    // simply stays empty.
    ReadSerialNumber(device, descriptor->iSerialNumber, serial);
    engine->DeviceDescriptor = descriptor.Release();
    engine->Configurations = copies.Release();
    engine->ConfigurationCount = count;
    engine->SerialNumber = serial;
    return STATUS_SUCCESS;
}

// A new device reads its descriptors once; a stopped one (a rebalance)
// selects its configuration again.
NTSTATUS ConfigureDevice(PDEVICE_OBJECT device)
{
    const ULONG state = ExtensionOf(device)->PnpState;
    if (state != PnpStateNew && state != PnpStateStopped) {
        return STATUS_UNSUCCESSFUL;
    }
    // The descriptors outlive a stop, so the second start skips the bus reads and goes straight to
    // the selection.
    if (!EngineOf(device)->DeviceDescriptor) {
        const NTSTATUS status = ReadDescriptors(device);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return SelectConfiguration(device, EngineOf(device)->CurrentConfiguration);
}

// The sequence is to check the descriptor, allocate, refuse if transfers run, ask the bus, then
// swap. Until the swap the old entries stay in force, so a refusal or a failed request changes no
// records.
NTSTATUS SelectConfiguration(PDEVICE_OBJECT device, ULONG index)
{
    USB_PIPE_ENGINE* engine = EngineOf(device);
    SelectionScope selection(engine);
    if (!engine->DeviceDescriptor || index >= engine->ConfigurationCount) {
        return STATUS_INVALID_PARAMETER;
    }
    const CONFIGURATION_WALK walk = WalkOf(engine->Configurations[index]);
    NTSTATUS status = CheckDescriptorLengths(walk);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* descriptor =
        reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(const_cast<UCHAR*>(walk.Bytes));
    const ULONG count = descriptor->bNumInterfaces;
    // The extra zeroed element is the null InterfaceDescriptor that ends the list for
    // USBD_CreateConfigurationRequestEx.
    auto list = AllocateZeroed<USBD_INTERFACE_LIST_ENTRY>(
        sizeof(USBD_INTERFACE_LIST_ENTRY) * (count + 1), AllocationTag());
    if (!list) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = ListInterfaces(walk, count, list.Get());
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The call also points each list element's Interface at its record inside the request block,
    // which is how the results are found after the submit.
    PoolPtr<URB> urb(USBD_CreateConfigurationRequestEx(descriptor, list.Get()));
    USB_INTERFACE_ENTRY* entries = NewEntries(list.Get(), count);
    if (!urb || !entries) {
        FreeEntries(entries, count);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    {
        // The count is tested and the flag set under one hold of the lock. Done separately, a
        // transfer could start in between and run on pipes that are about to go.
        EngineLock lock(engine);
        if (OutstandingTransfers(device) > 0) {
            status = STATUS_INVALID_DEVICE_STATE;
        } else {
            engine->Reconfiguring = TRUE;
        }
    }
    // Still success when no transfer was running; after a refusal nothing is sent and the code
    // falls through to the clean-up.
    if (status == STATUS_SUCCESS) {
        status = SubmitUrbSync(device, urb.Get(), kSelectTimeoutSeconds);
    }
    USB_INTERFACE_ENTRY* old = nullptr;
    ULONG oldCount = 0;
    if (status == STATUS_SUCCESS) {
        for (ULONG i = 0; i < count; ++i) {
            PUSBD_INTERFACE_INFORMATION info = list.Get()[i].Interface;
            for (ULONG pipe = 0; pipe < info->NumberOfPipes; ++pipe) {
                // Chunk sizes start from the default again here, so a size set through
                // SetTransferSize does not carry over a new configuration.
                info->Pipes[pipe].MaximumTransferSize =
                    info->Pipes[pipe].MaximumPacketSize * kChunkPackets;
                info->Pipes[pipe].PipeFlags = 0;
            }
            // The results live in the request block, which is released on return, so they are
            // copied out. No lock is needed yet because the new entries are not visible to others.
            KeepInterface(entries[i], *info);
        }
        EngineLock lock(engine);
        old = engine->Interfaces;
        oldCount = engine->InterfaceCount;
        engine->Interfaces = entries;
        engine->InterfaceCount = count;
        // SelectAltSetting must quote this handle in its own request.
        engine->ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
        engine->CurrentConfiguration = index;
        engine->Reconfiguring = FALSE;
        // The engine owns the new entries now; without this the clean-up below would free them
        // while in use.
        entries = nullptr;
    } else {
        EngineLock lock(engine);
        engine->Reconfiguring = FALSE;
    }
    // One of the two is null: after a swap the old entries are freed, otherwise the unused new
    // ones. FreeEntries accepts null.
    FreeEntries(entries, count);
    FreeEntries(old, oldCount);
    return status;
}

NTSTATUS DeconfigureDevice(PDEVICE_OBJECT device)
{
    USB_PIPE_ENGINE* engine = EngineOf(device);
    SelectionScope selection(engine);
    // The block is zeroed, so its configuration descriptor is null, which asks the bus driver to
    // put the device in the unconfigured state.
    auto urb = AllocateZeroed<URB>(sizeof(_URB_SELECT_CONFIGURATION), AllocationTag());
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (urb) {
        urb->UrbHeader.Length = sizeof(_URB_SELECT_CONFIGURATION);
        urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
        status = SubmitUrbSync(device, urb.Get(), 0);
    }
    // The entries go whatever the request returned, even when it could not be allocated, because
    // the caller is done with the configuration.
    DropInterfaces(engine);
    return status;
}

// Sends nothing to the device and just releases memory. Pointers and counts are cleared as they
// are freed, so a second call finds nothing to do, and a later ReadDescriptors can start afresh.
void FreeConfiguration(PDEVICE_OBJECT device)
{
    USB_PIPE_ENGINE* engine = EngineOf(device);
    SelectionScope selection(engine);
    DropInterfaces(engine);
    FreeCopies(engine->Configurations, engine->ConfigurationCount);
    engine->Configurations = nullptr;
    engine->ConfigurationCount = 0;
    if (engine->DeviceDescriptor) {
        ExFreePool(engine->DeviceDescriptor);
        engine->DeviceDescriptor = nullptr;
    }
    if (engine->SerialNumber.Bytes) {
        ExFreePool(engine->SerialNumber.Bytes);
        engine->SerialNumber = {};
    }
}

// The pointer leads into the engine's own copy and stays valid until FreeConfiguration; the caller
// must not free it.
PUSB_CONFIGURATION_DESCRIPTOR CurrentConfigurationDescriptor(PDEVICE_OBJECT device)
{
    USB_PIPE_ENGINE* engine = EngineOf(device);
    if (!engine->DeviceDescriptor || !engine->Configurations ||
        engine->CurrentConfiguration >= engine->ConfigurationCount) {
        return nullptr;
    }
    return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
        engine->Configurations[engine->CurrentConfiguration].Bytes);
}

// Takes no lock, so the caller must keep the entries from changing. An unknown number also answers
// 0.
ULONG InterfaceIndexOf(PDEVICE_OBJECT device, UCHAR interfaceNumber)
{
    USB_PIPE_ENGINE* engine = EngineOf(device);
    for (ULONG i = 0; i < engine->InterfaceCount; ++i) {
        if (engine->Interfaces[i].Info->InterfaceNumber == interfaceNumber) {
            return i;
        }
    }
    return 0;
}

namespace {

// The first pipe of the current settings, interfaces and pipes in order, that
// matches; its place in interfaceIndex and pipeIndex.
template <typename Match>
PUSBD_PIPE_INFORMATION FirstPipe(PDEVICE_OBJECT device, Match matches, PULONG interfaceIndex,
                                 PULONG pipeIndex)
{
    // The caller holds the engine's lock for the scan and for as long as it uses the returned
    // record. Without a match the two indexes are left unwritten.
    USB_PIPE_ENGINE* engine = EngineOf(device);
    for (ULONG i = 0; i < engine->InterfaceCount; ++i) {
        PUSBD_INTERFACE_INFORMATION info = engine->Interfaces[i].Info;
        for (ULONG pipe = 0; pipe < info->NumberOfPipes; ++pipe) {
            if (matches(info->Pipes[pipe])) {
                *interfaceIndex = i;
                *pipeIndex = pipe;
                return &info->Pipes[pipe];
            }
        }
    }
    return nullptr;
}

} // namespace

PUSBD_PIPE_INFORMATION FindPipe(PDEVICE_OBJECT device, UCHAR endpointAddress, PULONG interfaceIndex,
                                PULONG pipeIndex)
{
    return FirstPipe(
        device,
        [endpointAddress](const USBD_PIPE_INFORMATION& pipe) {
            // The whole byte is compared, direction bit included, so 0x81 and 0x01 are different
            // pipes.
            return pipe.EndpointAddress == endpointAddress;
        },
        interfaceIndex, pipeIndex);
}

PUSBD_PIPE_INFORMATION FindPipeByHandle(PDEVICE_OBJECT device, USBD_PIPE_HANDLE handle)
{
    ULONG interfaceIndex = 0;
    ULONG pipeIndex = 0;
    return FirstPipe(
        device, [handle](const USBD_PIPE_INFORMATION& pipe) { return pipe.PipeHandle == handle; },
        &interfaceIndex, &pipeIndex);
}

// Works in two short spin-lock scopes around the bus request: the first checks for transfers and
// marks the entry, the second clears the mark and swaps the records. The selection lock spans
// both, so the entry's index and the descriptor bytes stay valid in between.
NTSTATUS SelectAltSetting(PDEVICE_OBJECT device, UCHAR interfaceNumber, UCHAR alternateSetting)
{
    USB_PIPE_ENGINE* engine = EngineOf(device);
    SelectionScope selection(engine);
    if (!CurrentConfigurationDescriptor(device) || !engine->Interfaces) {
        return STATUS_UNSUCCESSFUL;
    }
    const CONFIGURATION_WALK walk = WalkOf(engine->Configurations[engine->CurrentConfiguration]);
    const ULONG at = FindInterface(walk, interfaceNumber, alternateSetting);
    if (at == walk.Length) {
        return STATUS_UNSUCCESSFUL;
    }
    const auto* descriptor = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(walk.Bytes + at);
    const ULONG pipes = descriptor->bNumEndpoints;
    // Receives the offsets of the setting's endpoint descriptors within the configuration. A
    // setting may have no endpoints; one slot is still allocated so that null means failure.
    auto endpoints = AllocateZeroed<ULONG>(sizeof(ULONG) * (pipes ? pipes : 1), AllocationTag());
    if (!endpoints) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (CollectEndpoints(walk, at, endpoints.Get(), pipes) < pipes) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    // The count itself stands for not found, as no valid index can equal it.
    ULONG entry = engine->InterfaceCount;
    for (ULONG i = 0; i < engine->InterfaceCount; ++i) {
        if (engine->Interfaces[i].Info->InterfaceNumber == interfaceNumber) {
            entry = i;
        }
    }
    if (entry == engine->InterfaceCount) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG urbBytes = GET_SELECT_INTERFACE_REQUEST_SIZE(pipes);
    auto urb = AllocateZeroed<URB>(urbBytes, AllocationTag());
    // The block for the new record is obtained now so that, once the device has switched, nothing
    // is left that can run out of memory.
    PoolPtr<USBD_INTERFACE_INFORMATION> copy(static_cast<PUSBD_INTERFACE_INFORMATION>(
        ExAllocatePoolWithTag(NonPagedPool, GET_USBD_INTERFACE_SIZE(pipes), AllocationTag())));
    PIPE_COUNTERS* counters = NewCounters(pipes);
    if (!urb || !copy || !counters) {
        if (counters) {
            ReleaseCounters(counters);
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    _URB_SELECT_INTERFACE& select = urb->UrbSelectInterface;
    select.Hdr.Length = static_cast<USHORT>(urbBytes);
    select.Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
    select.ConfigurationHandle = engine->ConfigurationHandle;
    USBD_INTERFACE_INFORMATION& info = select.Interface;
    info.Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(pipes));
    info.InterfaceNumber = interfaceNumber;
    info.AlternateSetting = alternateSetting;
    info.Class = descriptor->bInterfaceClass;
    info.SubClass = descriptor->bInterfaceSubClass;
    info.Protocol = descriptor->bInterfaceProtocol;
    info.NumberOfPipes = pipes;
    {
        EngineLock lock(engine);
        USB_INTERFACE_ENTRY& current = engine->Interfaces[entry];
        // Just this interface has to be idle; transfers on the others may continue during the
        // switch.
        if (Busy(current)) {
            // Nobody else has seen these counters, so dropping the one reference frees them.
            ReleaseCounters(counters);
            return STATUS_INVALID_DEVICE_STATE;
        }
        current.Switching = TRUE;
        for (ULONG pipe = 0; pipe < pipes; ++pipe) {
            // Offsets in an endpoint descriptor: 2 is the address, 3 the attributes with the
            // transfer type in the low bits, 4 the packet size word and 6 the interval.
            const UCHAR* endpoint = walk.Bytes + endpoints.Get()[pipe];
            USBD_PIPE_INFORMATION& record = info.Pipes[pipe];
            record.MaximumPacketSize = static_cast<USHORT>(PacketBytes(ReadWord(endpoint + 4)));
            record.EndpointAddress = endpoint[2];
            record.Interval = endpoint[6];
            record.PipeType = static_cast<USBD_PIPE_TYPE>(endpoint[3] & USB_ENDPOINT_TYPE_MASK);
            record.MaximumTransferSize = record.MaximumPacketSize * kChunkPackets;
            record.PipeFlags = 0;
            // A chunk size set by I/O control survives the switch.
            ULONG at1 = 0;
            ULONG at2 = 0;
            // The engine still holds the old setting, so this finds the pipe as it was before the
            // switch. With 512-byte packets the default is 8192, but if 4096 was set for that
            // address, 4096 is kept; an address without an old pipe keeps the default.
            if (PUSBD_PIPE_INFORMATION old = FindPipe(device, record.EndpointAddress, &at1, &at2)) {
                record.MaximumTransferSize = old->MaximumTransferSize;
            }
        }
    }
    // Sent with the spin lock released, because the call waits. Switching stands in for the lock
    // meanwhile.
    const NTSTATUS status = SubmitUrbSync(device, urb.Get(), kSelectTimeoutSeconds);
    PUSBD_INTERFACE_INFORMATION oldInfo = nullptr;
    PIPE_COUNTERS* oldCounters = nullptr;
    {
        EngineLock lock(engine);
        USB_INTERFACE_ENTRY& current = engine->Interfaces[entry];
        // Cleared on failure too, or the interface would stay closed to transfers although its old
        // setting is still recorded.
        current.Switching = FALSE;
        if (status == STATUS_SUCCESS) {
            // The bus driver has filled in the pipe handles by now, so the copy must follow the
            // request. Record and counters change together under the lock, keeping the pipe count
            // of one in line with the other.
            RtlCopyMemory(copy.Get(), &info, GET_USBD_INTERFACE_SIZE(pipes));
            oldInfo = current.Info;
            oldCounters = current.Counters;
            current.Info = copy.Release();
            current.Counters = counters;
            current.AlternateSetting = alternateSetting;
            counters = nullptr;
        }
    }
    if (oldInfo) {
        ExFreePool(oldInfo);
    }
    if (oldCounters) {
        // Gives up the entry's reference; a transfer that is just finishing may still hold its
        // own.
        ReleaseCounters(oldCounters);
    }
    // Still set when the switch failed, as the entry took them over only on success.
    if (counters) {
        ReleaseCounters(counters);
    }
    return status;
}

namespace {

// Called with the engine's lock held. Values are copied because a switch can free the record as
// soon as the lock is dropped.
void Snapshot(const USBD_PIPE_INFORMATION& record, PIPE_SNAPSHOT* pipe)
{
    pipe->Handle = record.PipeHandle;
    pipe->Type = record.PipeType;
    pipe->Address = record.EndpointAddress;
    pipe->PacketSize = record.MaximumPacketSize;
    pipe->TransferSize = record.MaximumTransferSize;
}

void Snapshot(const USB_INTERFACE_ENTRY& record, INTERFACE_SNAPSHOT* entry)
{
    entry->Number = record.Info->InterfaceNumber;
    entry->Pipes = record.Info->NumberOfPipes;
    entry->AlternateSetting = record.AlternateSetting;
}

} // namespace

// On false the caller's snapshot is left unwritten. The handle in it is a value from the moment of
// the call and may be outdated after a later switch.
bool SnapshotPipe(PDEVICE_OBJECT device, UCHAR endpointAddress, PIPE_SNAPSHOT* pipe)
{
    EngineLock lock(EngineOf(device));
    ULONG interfaceIndex = 0;
    ULONG pipeIndex = 0;
    PUSBD_PIPE_INFORMATION record = FindPipe(device, endpointAddress, &interfaceIndex, &pipeIndex);
    if (record) {
        Snapshot(*record, pipe);
    }
    return record != nullptr;
}

bool SnapshotPipeByHandle(PDEVICE_OBJECT device, USBD_PIPE_HANDLE handle, PIPE_SNAPSHOT* pipe)
{
    EngineLock lock(EngineOf(device));
    // A null handle is turned away first, since it would match a record whose own PipeHandle is
    // null.
    PUSBD_PIPE_INFORMATION record = handle ? FindPipeByHandle(device, handle) : nullptr;
    if (record) {
        Snapshot(*record, pipe);
    }
    return record != nullptr;
}

bool SnapshotInterface(PDEVICE_OBJECT device, ULONG slot, INTERFACE_SNAPSHOT* entry)
{
    USB_PIPE_ENGINE* engine = EngineOf(device);
    EngineLock lock(engine);
    if (slot >= engine->InterfaceCount) {
        return false;
    }
    Snapshot(engine->Interfaces[slot], entry);
    return true;
}

bool SnapshotInterfaceNumber(PDEVICE_OBJECT device, UCHAR number, INTERFACE_SNAPSHOT* entry)
{
    USB_PIPE_ENGINE* engine = EngineOf(device);
    EngineLock lock(engine);
    for (ULONG i = 0; i < engine->InterfaceCount; ++i) {
        if (engine->Interfaces[i].Info->InterfaceNumber == number) {
            Snapshot(engine->Interfaces[i], entry);
            return true;
        }
    }
    return false;
}

// Changes the live record under the lock. SelectAltSetting carries the value to the same endpoint
// address in the new setting.
bool SetTransferSize(PDEVICE_OBJECT device, UCHAR endpointAddress, ULONG size)
{
    EngineLock lock(EngineOf(device));
    ULONG interfaceIndex = 0;
    ULONG pipeIndex = 0;
    PUSBD_PIPE_INFORMATION record = FindPipe(device, endpointAddress, &interfaceIndex, &pipeIndex);
    if (record) {
        record->MaximumTransferSize = size;
    }
    return record != nullptr;
}
