// The registry as a driver sees it: each device's hardware key with its
// values and subkeys, key handles, and the direct form of the query table.
#include <algorithm>
#include <cwctype>

#include "HostState.h"
#include "LockRules.h"

using namespace kernelhost::detail;

namespace {

// Serves registry calls from in-memory keys that are shared between the device map, the parent
// keys and the open handles. IoOpenDeviceRegistryKey gives out a handle to a device's key,
// ZwOpenKey goes from an open key to a subkey, and RtlQueryRegistryValues copies values out
// through such a handle. Names are compared without regard to case by lowering them here both when
// a value is stored and when it is looked up, so subkeys must be stored under lowered names too.
std::wstring Folded(std::wstring text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    return text;
}

std::wstring TextOf(PCUNICODE_STRING text)
{
    return text && text->Buffer ? std::wstring(text->Buffer, text->Length / sizeof(WCHAR))
                                : std::wstring();
}

// The caller holds the state mutex. Each handle is entered in two maps: handles gives its kind,
// and openKeys shares ownership of the key.
HANDLE OpenHandle(HostState& state, std::shared_ptr<HostKey> key)
{
    // Advanced before use: a counter at 100 gives 104, then 108.
    const auto handle = reinterpret_cast<HANDLE>(state.nextHandle += 4);
    state.handles[handle] = {HandleKind::Key, nullptr, {}, {}};
    state.openKeys[handle] = std::move(key);
    return handle;
}

// A direct query: strings into the caller's counted string, DWORDs into a ULONG.
NTSTATUS StoreDirect(const RTL_QUERY_REGISTRY_TABLE& entry, ULONG type, const void* data,
                     ULONG length)
{
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        auto* target = static_cast<PUNICODE_STRING>(entry.EntryContext);
        ULONG bytes = length;
        const auto* text = static_cast<const WCHAR*>(data);
        // The stored length may count the terminating zero; the string does not.
        while (bytes >= sizeof(WCHAR) && text[bytes / sizeof(WCHAR) - 1] == 0) {
            bytes -= sizeof(WCHAR);
        }
        // The caller must supply the buffer; none is allocated here.
        if (!target->Buffer) {
            return STATUS_INVALID_PARAMETER;
        }
        // With two-byte characters, "ab" stored with its zero is 6 bytes, trimmed to 4 above. A
        // buffer of 2 fails here with nothing written, one of 4 takes the text without a zero, and
        // one of 6 gets the zero as well.
        if (bytes > target->MaximumLength) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(target->Buffer, text, bytes);
        target->Length = static_cast<USHORT>(bytes);
        if (bytes + sizeof(WCHAR) <= target->MaximumLength) {
            target->Buffer[bytes / sizeof(WCHAR)] = 0;
        }
        return STATUS_SUCCESS;
    }
    // The length must match exactly, as a fixed number of bytes is copied into the caller's ULONG.
    if (type == REG_DWORD && length == sizeof(ULONG)) {
        std::memcpy(entry.EntryContext, data, sizeof(ULONG));
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

} // namespace

namespace kernelhost::detail {

std::shared_ptr<HostKey> DeviceKey(PDEVICE_OBJECT physicalDevice)
{
    HostState& state = State();
    std::lock_guard lock(state.mutex);
    // The first request for a device creates an empty key; later ones get the same object, so
    // values set through one pointer are seen through the others.
    auto& key = state.deviceKeys[physicalDevice];
    if (!key) {
        key = std::make_shared<HostKey>();
    }
    return key;
}

void SetKeyValue(HostKey& key, const std::wstring& name, ULONG type, std::vector<std::uint8_t> data)
{
    // Setting a name again, in whatever case, replaces both type and data.
    key.values[Folded(name)] = {type, std::move(data)};
}

} // namespace kernelhost::detail

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT physicalDevice, ULONG keyType,
                                 ACCESS_MASK desiredAccess, PHANDLE keyHandle,
                                 std::source_location place)
{
    kernelhost::core::NoteLastPlace(place);
    RequirePassive("IoOpenDeviceRegistryKey", place);
    (void)desiredAccess;
    HostState& state = State();
    // Still held when DeviceKey locks the same mutex below, so the mutex has to let its owner lock
    // it again.
    std::lock_guard lock(state.mutex);
    *keyHandle = nullptr;
    auto found = state.devices.find(physicalDevice);
    // Only a physical device object has a hardware key here; a driver's own device object is
    // refused.
    if (found == state.devices.end() || !found->second.physical) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (keyType != PLUGPLAY_REGKEY_DEVICE) {
        return STATUS_INVALID_PARAMETER;
    }
    *keyHandle = OpenHandle(state, DeviceKey(physicalDevice));
    return STATUS_SUCCESS;
}

NTSTATUS ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES attributes,
                   std::source_location place)
{
    kernelhost::core::NoteLastPlace(place);
    RequirePassive("ZwOpenKey", place);
    (void)desiredAccess;
    HostState& state = State();
    std::lock_guard lock(state.mutex);
    *keyHandle = nullptr;
    // The root must be an open key handle, since names are resolved only relative to one.
    auto parent = state.openKeys.find(attributes->RootDirectory);
    if (parent == state.openKeys.end()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // The whole name is looked up as one subkey; it is not split at backslashes.
    const std::wstring name = Folded(TextOf(attributes->ObjectName));
    auto child = parent->second->subkeys.find(name);
    if (child == parent->second->subkeys.end()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    *keyHandle = OpenHandle(state, child->second);
    return STATUS_SUCCESS;
}

NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE table,
                                PVOID context, PVOID environment, std::source_location place)
{
    kernelhost::core::NoteLastPlace(place);
    RequirePassive("RtlQueryRegistryValues", place);
    (void)context;
    (void)environment;
    if ((relativeTo & ~RTL_REGISTRY_OPTIONAL) != RTL_REGISTRY_HANDLE) {
        Report("registry query the host does not serve", "only RTL_REGISTRY_HANDLE", place);
        return STATUS_NOT_SUPPORTED;
    }
    std::shared_ptr<HostKey> key;
    {
        HostState& state = State();
        std::lock_guard lock(state.mutex);
        // For RTL_REGISTRY_HANDLE, the path argument carries the key handle instead of text.
        auto found = state.openKeys.find(const_cast<PWSTR>(path));
        if (found == state.openKeys.end()) {
            return STATUS_INVALID_HANDLE;
        }
        // The shared pointer keeps the key alive after the lock is dropped, even if the handle is
        // closed during the query.
        key = found->second;
    }
    for (PRTL_QUERY_REGISTRY_TABLE entry = table; entry->QueryRoutine || entry->Name; ++entry) {
        // Rejecting entries with a routine also guarantees a name below, because the loop only
        // admits entries that have one or the other.
        if (!(entry->Flags & RTL_QUERY_REGISTRY_DIRECT) || entry->QueryRoutine) {
            Report("registry query the host does not serve", "only direct queries", place);
            return STATUS_NOT_SUPPORTED;
        }
        auto value = key->values.find(Folded(entry->Name));
        NTSTATUS status;
        if (value != key->values.end()) {
            status = StoreDirect(*entry, value->second.first, value->second.second.data(),
                                 static_cast<ULONG>(value->second.second.size()));
        } else if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) {
            // A required value fails when missing, even if the entry has a default.
            status = STATUS_OBJECT_NAME_NOT_FOUND;
        } else if (entry->DefaultType == REG_NONE) {
            // Missing, with no default: the caller's variable keeps what it held.
            status = STATUS_SUCCESS;
        } else {
            ULONG length = entry->DefaultLength;
            if (length == 0 &&
                (entry->DefaultType == REG_SZ || entry->DefaultType == REG_EXPAND_SZ)) {
                const auto* text = static_cast<const WCHAR*>(entry->DefaultData);
                // A zero length means that the string is measured, terminator included: "ab"
                // counts as 3 characters.
                length = static_cast<ULONG>((std::wcslen(text) + 1) * sizeof(WCHAR));
            }
            status = StoreDirect(*entry, entry->DefaultType, entry->DefaultData, length);
        }
        if (!NT_SUCCESS(status)) {
            // The first failure ends the query; results of earlier entries have already been
            // written.
            return status;
        }
    }
    return STATUS_SUCCESS;
}
