// The USBD library calls: the interface version and the select-configuration
// request built from a configuration descriptor and an interface list.
#include "HostState.h"

using namespace kernelhost::detail;

namespace {
constexpr ULONG kUsbdTag = 0x44425355; // "USBD"
constexpr ULONG kDefaultTransferSize = 0x1000;
} // namespace

void USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION version, std::source_location place)
{
    kernelhost::core::NoteLastPlace(place);
    HostState& state = State();
    std::lock_guard lock(state.mutex);
    *version = state.usbdVersion;
}

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                       PUSBD_INTERFACE_LIST_ENTRY interfaces,
                                       std::source_location place)
{
    kernelhost::core::NoteLastPlace(place);
    (void)configuration;
    // The URB type already contains one interface record, so that is taken off here and each
    // interface is then added at its own size, which depends on its endpoint count.
    std::size_t size = sizeof(_URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
    // The list ends at the first entry with a null descriptor, so the caller must supply that
    // entry even for no interfaces.
    for (PUSBD_INTERFACE_LIST_ENTRY entry = interfaces; entry->InterfaceDescriptor; ++entry) {
        size += GET_USBD_INTERFACE_SIZE(entry->InterfaceDescriptor->bNumEndpoints);
    }
    // An empty list would otherwise give less than the whole structure.
    size = std::max(size, sizeof(_URB_SELECT_CONFIGURATION));
    // UrbHeader.Length has 16 bits: a size of 0x10000 would be stored as 0.
    if (size > 0xFFFF) {
        return nullptr;
    }
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kUsbdTag));
    if (!urb) {
        return nullptr;
    }
    std::memset(urb, 0, size);
    urb->UrbHeader.Length = static_cast<USHORT>(size);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = configuration;
    // Records of varying length lie back to back from here. Stepping by Length, which comes from
    // the same macro as the sum above, keeps the last one inside the allocation.
    auto* at = reinterpret_cast<char*>(&urb->UrbSelectConfiguration.Interface);
    for (PUSBD_INTERFACE_LIST_ENTRY entry = interfaces; entry->InterfaceDescriptor; ++entry) {
        const PUSB_INTERFACE_DESCRIPTOR descriptor = entry->InterfaceDescriptor;
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at);
        info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints));
        info->InterfaceNumber = descriptor->bInterfaceNumber;
        info->AlternateSetting = descriptor->bAlternateSetting;
        info->NumberOfPipes = descriptor->bNumEndpoints;
        for (ULONG i = 0; i < info->NumberOfPipes; ++i) {
            info->Pipes[i].MaximumTransferSize = kDefaultTransferSize;
        }
        // The caller gets a pointer into the URB, valid only as long as the URB is.
        entry->Interface = info;
        at += info->Length;
    }
    return urb;
}
