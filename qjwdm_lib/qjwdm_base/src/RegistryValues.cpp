// One string value of a device's hardware key (or of a subkey of it).
#include "DriverBase.h"

namespace {

// Closes a registry key handle when the scope ends.
class KeyHandle {
public:
    KeyHandle() = default;
    // A copy would close the same handle a second time.
    KeyHandle(const KeyHandle&) = delete;
    KeyHandle& operator=(const KeyHandle&) = delete;
    ~KeyHandle()
    {
        if (handle_) {
            ZwClose(handle_);
        }
    }
    HANDLE Get() const { return handle_; }
    // The open call writes straight into the member and an earlier handle would not be closed, so
    // use this once per object.
    PHANDLE Put() { return &handle_; }

private:
    HANDLE handle_ = nullptr;
};

} // namespace

NTSTATUS QueryRegistryString(PDEVICE_OBJECT device, PCWSTR subkey, ULONG valueType,
                             PCWSTR valueName, PUNICODE_STRING destination)
{
    KeyHandle deviceKey;
    NTSTATUS status = IoOpenDeviceRegistryKey(ExtensionOf(device)->PhysicalDevice,
                                              PLUGPLAY_REGKEY_DEVICE, KEY_READ, deviceKey.Put());
    if (!NT_SUCCESS(status)) {
        return status;
    }
    KeyHandle subkeyHandle;
    // With a null subkey the value is read from the hardware key itself.
    HANDLE key = deviceKey.Get();
    if (subkey) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, subkey);
        OBJECT_ATTRIBUTES attributes;
        // The name is resolved relative to the device key, which must stay open until the subkey
        // is opened.
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                                   deviceKey.Get(), nullptr);
        status = ZwOpenKey(subkeyHandle.Put(), KEY_READ, &attributes);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        key = subkeyHandle.Get();
    }
    // The second entry stays zeroed and marks the end of the table.
    RTL_QUERY_REGISTRY_TABLE table[2];
    RtlZeroMemory(table, sizeof table);
    // DIRECT stores the value in the caller's string instead of calling a query routine; REQUIRED
    // makes a missing value an error.
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED;
    table[0].Name = const_cast<PWSTR>(valueName);
    table[0].EntryContext = destination;
    table[0].DefaultType = valueType;
    table[0].DefaultData = const_cast<PWCH>(L"");
    table[0].DefaultLength = 0;
    // RTL_REGISTRY_HANDLE makes the path argument an open key handle, hence the cast.
    return RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PWSTR>(key), table, nullptr,
                                  nullptr);
}
