// Finding, opening and closing a USB device interface, its descriptors and
// strings, and the selection of configuration 0 and its interface.
#include "UsbDevice.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

// Takes a GUID and an index to an opened driver handle, then to a cached picture of the device.
// Open closes the old handle, finds the interface, reads the device descriptor and strings, then
// parses the configurations and selects an interface of configuration 0. The order matters, since
// each step uses fields that the one before it filled. The configuration objects own the
// interfaces and endpoints, while the selected interface and the first-of-kind table merely point
// into them, so Close drops them all together. Descriptor reads go through GetDescriptor, which
// also records the transfer status.
constexpr std::uint32_t kHeaderSize = sizeof(UsbTransferHeader);
constexpr std::uint8_t kRequestGetDescriptor = 6;
constexpr std::uint8_t kStandardDeviceIn = 0x80;
constexpr std::uint8_t kNoAlternateSetting = 0xFF;

// Used where an exception must not travel further: in the destructor, and in Open when closing the
// previous handle fails.
void TraceFailure(const std::exception& failure)
{
    ::OutputDebugStringA((std::string("USB device: ") + failure.what() + "\n").c_str());
}

} // namespace

std::string ToSystemText(std::wstring_view text)
{
    // WideCharToMultiByte fails on a length of 0, so empty text is answered here.
    if (text.empty()) {
        return {};
    }
    const int length = static_cast<int>(text.size());
    // The first call only measures. An explicit length is passed because a view need not end in a
    // zero, so no terminator is counted or written. A failed measurement gives 0 and ends as an
    // empty string.
    const int size =
        ::WideCharToMultiByte(CP_ACP, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    std::string converted(static_cast<std::size_t>(std::max(size, 0)), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, text.data(), length, converted.data(), size, nullptr, nullptr);
    return converted;
}

CUsbDevice::CUsbDevice(HWND window, const GUID& guid, const DeviceAccessTable* table)
    : table_(table ? *table : deviceaccess::SelectedTable()), window_(window), guid_(guid)
{
    // Registration has to come before Open, which asks for a handle notification only when the
    // interface notification exists.
    if (window_) {
        interfaceNotification_ =
            deviceaccess::RegisterInterfaceNotification(table_, window_, guid_);
    }
    // The result is dropped: construction succeeds even with no device present, and IsOpen tells
    // the caller how it went.
    Open(0);
}

CUsbDevice::~CUsbDevice()
{
    // Close throws on failure, and an exception leaving a destructor would end the process.
    try {
        Close();
    } catch (const std::exception& failure) {
        TraceFailure(failure);
    }
    DWORD error = ERROR_SUCCESS;
    // The interface notification is released here and not in Close, so it lasts through any number
    // of closes and reopenings.
    if (!interfaceNotification_.Unregister(error)) {
        TraceFailure(std::runtime_error("Failed to close the device notification handle."));
    }
}

std::optional<std::uint8_t> CUsbDevice::CountPresent() const
{
    const deviceaccess::InterfaceList list(table_, guid_, true);
    if (!list) {
        return std::nullopt;
    }
    std::uint8_t count = 0;
    DeviceInterfaceEntry entry{};
    DWORD error = ERROR_SUCCESS;
    // An entry that cannot be read is skipped, as the pod lists skip it; a
    // list that keeps failing ends at the last index an open can name.
    for (DWORD index = 0; index < kMaxInterfaceIndexes && count < kMaxDevices; ++index) {
        // Only ERROR_NO_MORE_ITEMS ends the walk early. With three entries of which the second is
        // unreadable, the count is 2, yet the third is still opened by index 2.
        if (list.Get(index, entry, error)) {
            ++count;
        } else if (error == ERROR_NO_MORE_ITEMS) {
            break;
        }
    }
    return count;
}

std::uint8_t CUsbDevice::CountPresentDevices()
{
    // Gives 0 both for no device and for a list that could not be made; OpenInterface uses
    // CountPresent directly and treats the two alike.
    return CountPresent().value_or(0);
}

bool CUsbDevice::OpenInterface(std::uint8_t index)
{
    const std::optional<std::uint8_t> count = CountPresent();
    // The count is refreshed even when the open then fails, so PresentDeviceCount reflects this
    // attempt.
    deviceCount_ = count.value_or(0);
    if (!count || *count == 0) {
        return false;
    }
    // The index is the interface's place in the enumeration, skipped
    // entries included, as the pod lists give it: an index past the end
    // finds no entry.
    DeviceInterfaceEntry entry{};
    DWORD error = ERROR_SUCCESS;
    // This is a second list, made after the counting one. A device may have gone in between, so
    // the result of Get decides and not the count.
    const deviceaccess::InterfaceList list(table_, guid_, true);
    if (!list.Get(index, entry, error)) {
        return false;
    }
    device_ = deviceaccess::Device::Open(table_, entry.path, error);
    return device_.IsOpen();
}

bool CUsbDevice::Open(std::uint8_t index)
{
    if (IsOpen()) {
        try {
            // Close finishes its cleanup before it throws, so a failure can be traced here and the
            // new open can go on.
            Close();
        } catch (const std::exception& failure) {
            TraceFailure(failure);
        }
    }
    if (!OpenInterface(index)) {
        return false;
    }
    openIndex_ = index;
    // This must run first: ReadConfigurations takes the configuration count from the device
    // descriptor, and the control endpoint takes its packet size from it.
    ReadDeviceInformation();
    ReadConfigurations();
    // Has to exist before SelectConfiguration0, which hands its pointer to the selected interface.
    control_ = std::make_unique<CUsbControlEndpoint>(device_, controlMaxPacket_);
    // Only slot 0 counts here. A device whose second configuration alone could be parsed still
    // gives false.
    if (!configurations_[0] || configurations_[0]->Interfaces().empty()) {
        return false; // the handle stays open, as the caller may still close it
    }
    SelectConfiguration0();
    // Handle notices go to the same window, so they are requested only if registering that window
    // worked.
    if (interfaceNotification_) {
        handleNotification_ =
            deviceaccess::Notification(table_, device_.RegisterHandleNotification(window_));
    }
    return true;
}

void CUsbDevice::Close()
{
    // Failures are remembered and thrown at the very end, so that one failing step cannot leave
    // stale objects behind. Only the first text is kept.
    std::string failure;
    if (IsOpen()) {
        DWORD error = ERROR_SUCCESS;
        // The notification was registered on the open handle, so it is given up before that handle
        // is closed.
        if (!handleNotification_.Unregister(error)) {
            failure = "Failed to close the handle notification handle.";
        }
        if (!device_.Close(error) && failure.empty()) {
            failure = "Failed to close handle to driver.";
        }
    }
    ClearDeviceInformation();
    for (auto& raw : rawConfigurations_) {
        raw.clear();
    }
    // selected_ and firstOfKind_ point into objects owned by configurations_, so they are nulled
    // along with them. Endpoint pointers and lists that callers obtained earlier are dead after
    // this.
    selected_ = nullptr;
    for (auto& configuration : configurations_) {
        configuration.reset();
    }
    control_.reset();
    for (auto& kinds : firstOfKind_) {
        kinds.fill(nullptr);
    }
    deviceCount_ = 0;
    configurationCount_ = 0;
    interfaceCount_ = 0;
    if (!failure.empty()) {
        throw std::runtime_error(failure);
    }
}

std::optional<std::size_t> CUsbDevice::GetDescriptor(std::uint8_t type, std::uint8_t index,
                                                     std::uint16_t language,
                                                     std::span<std::uint8_t> data,
                                                     bool keepNtStatus)
{
    // One buffer serves both ways: the header goes out at its front, and the driver returns the
    // header with its status fields, followed by the descriptor bytes.
    UsbTransferHeader header{};
    header.bmRequestType = kStandardDeviceIn;
    header.bRequest = kRequestGetDescriptor;
    // The descriptor type goes in the high byte and the index in the low one: string descriptor
    // (type 3) number 2 gives 0x0302.
    header.wValue = static_cast<std::uint16_t>(type << 8 | index);
    header.wIndex = type == UsbDescriptorType::String ? language : 0;
    // wLength has 16 bits, so data may hold at most 65535 bytes. The callers keep to this, as
    // their sizes come from small arrays, an 8-bit bLength or a 16-bit total length.
    header.wLength = static_cast<std::uint16_t>(data.size());
    header.TimeoutSeconds = kDescriptorTimeoutSeconds;
    header.DataOffset = kHeaderSize;
    header.DataLength = static_cast<std::uint32_t>(data.size());
    std::vector<std::uint8_t> buffer(kHeaderSize + data.size(), 0);
    std::memcpy(buffer.data(), &header, kHeaderSize);

    DWORD returned = 0;
    DWORD error = ERROR_SUCCESS;
    const auto size = static_cast<DWORD>(buffer.size());
    const bool done = device_.IoControlAndWait(IOCTL_USBDRV_CONTROL_TRANSFER, buffer.data(), size,
                                               buffer.data(), size, returned, error);
    bytesReturned_ = returned;
    // The header is read back even after a failure, so that UsbdStatus shows what this request
    // met.
    std::memcpy(&header, buffer.data(), kHeaderSize);
    usbdStatus_ = header.UsbdStatus;
    // ReadLanguage passes false, which leaves the NT status of an earlier request in place.
    if (keepNtStatus) {
        ntStatus_ = header.NtStatus;
    }
    // All three must agree. A request that never reached the driver can leave the header as it was
    // sent, with both status fields still 0, so only done shows that failure.
    if (!done || header.UsbdStatus != 0 || header.NtStatus != 0) {
        return std::nullopt;
    }
    // Only what the device sent counts.
    const std::size_t received =
        UsbTransferredCount(returned, kHeaderSize, static_cast<std::uint32_t>(data.size()));
    // Bytes past the received count are left untouched in data, which is why the callers pass
    // zeroed storage.
    std::copy_n(buffer.begin() + kHeaderSize, received, data.begin());
    return received;
}

std::vector<std::uint8_t> CUsbDevice::GetSizedDescriptor(std::uint8_t type, std::uint8_t index,
                                                         std::uint16_t language, bool keepNtStatus)
{
    std::array<std::uint8_t, 2> head{};
    const auto first = GetDescriptor(type, index, language, head, keepNtStatus);
    // The second read is sized by head[0], so a length below 2 or a foreign type is rejected
    // before anything is allocated.
    if (!first || *first < 2 || head[0] < 2 || head[1] != type) {
        return {};
    }
    std::vector<std::uint8_t> descriptor(head[0], 0);
    const auto received = GetDescriptor(type, index, language, descriptor, keepNtStatus);
    if (!received || *received < 2 || descriptor[1] != type) {
        return {};
    }
    // The smaller of what arrived and what the descriptor claims wins. If 18 bytes were asked for
    // and 10 came, 10 remain; if 18 came but the length byte now says 4, 4 remain.
    descriptor.resize(std::min<std::size_t>(*received, descriptor[0]));
    return descriptor;
}

void CUsbDevice::ReadLanguage()
{
    languageId_ = 0;
    // String index 0 holds no text but the list of language identifiers, two bytes each after the
    // two-byte head.
    const std::vector<std::uint8_t> list =
        GetSizedDescriptor(UsbDescriptorType::String, 0, 0, false);
    // Testing at + 1 drops an odd trailing byte and also covers the empty list, which leaves the
    // language at 0.
    for (std::size_t at = 2; at + 1 < list.size(); at += 2) {
        const auto language = static_cast<std::uint16_t>(list[at] | list[at + 1] << 8);
        // The first language is the default, and US English replaces it wherever it stands. A list
        // of 0x0407, 0x0409 gives 0x0409; one with 0x0407 alone keeps 0x0407.
        if (at == 2 || language == kEnglishUs) {
            languageId_ = language;
        }
        if (language == kEnglishUs) {
            break;
        }
    }
}

void CUsbDevice::ReadString(std::uint8_t index, std::array<wchar_t, kStringChars + 1>& field)
{
    // The array has one element more than the longest text and is zeroed first, so the accessors
    // can rely on a terminator.
    field.fill(L'\0');
    if (index == 0) {
        return; // string index 0 means the device has no such string
    }
    const std::vector<std::uint8_t> descriptor =
        GetSizedDescriptor(UsbDescriptorType::String, index, LanguageId(), true);
    // An even count of at most 254 bytes after the two-byte head.
    const std::size_t chars = std::min<std::size_t>(
        descriptor.size() < 2 ? 0 : (descriptor.size() - 2) / 2, kStringChars);
    for (std::size_t i = 0; i < chars; ++i) {
        // Characters arrive low byte first, so 0x41 0x00 becomes the letter A.
        field[i] = static_cast<wchar_t>(descriptor[2 + 2 * i] | descriptor[3 + 2 * i] << 8);
    }
}

bool CUsbDevice::InformationRequest(DWORD code, void* out, DWORD outSize, DWORD* returnedOut)
{
    DWORD returned = 0;
    DWORD error = ERROR_SUCCESS;
    const bool done = device_.IoControlAndWait(code, nullptr, 0, out, outSize, returned, error);
    bytesReturned_ = returned;
    if (returnedOut) {
        *returnedOut = returned;
    }
    // Only an answer of exactly the size asked for counts as success. ReadText therefore ignores
    // this result and works from the returned count, since a text is usually shorter than its
    // buffer.
    return done && returned == outSize;
}

void CUsbDevice::ReadText(DWORD code, std::array<char, kTextSize>& field)
{
    field.fill('\0');
    DWORD returned = 0;
    std::array<char, kTextSize> text{};
    InformationRequest(code, text.data(), kTextSize, &returned);
    // Up to the first zero within what came, always terminated.
    const std::size_t length = std::min<std::size_t>(returned, kTextSize - 1);
    const auto end = std::find(text.begin(), text.begin() + length, '\0');
    std::copy(text.begin(), end, field.begin());
}

void CUsbDevice::ClearDeviceInformation() noexcept
{
    // The transfer statuses and the byte count are not cleared, so a caller can still read them
    // after a close.
    deviceDescriptor_.fill(0);
    bcdUsb_ = vendorId_ = productId_ = bcdDevice_ = 0;
    deviceClass_ = deviceSubClass_ = deviceProtocol_ = controlMaxPacket_ = 0;
    configurationValue_ = configurationAttributes_ = maxPower_ = 0;
    interfaceClass_ = interfaceSubClass_ = interfaceProtocol_ = 0;
    instanceNumber_ = 0;
    languageId_ = 0;
    driverVersion_ = usbdiVersion_ = 0;
    location_.fill('\0');
    friendlyName_.fill('\0');
    manufacturer_.fill(L'\0');
    product_.fill(L'\0');
    serialNumber_.fill(L'\0');
}

void CUsbDevice::ReadDeviceInformation()
{
    ClearDeviceInformation();
    std::array<std::uint8_t, kDeviceDescriptorSize> descriptor{};
    // If this read fails, the descriptor stays all zero. Its string indexes then give empty
    // strings and its configuration count gives no configurations, so Open ends with false.
    if (GetDescriptor(UsbDescriptorType::Device, 0, 0, descriptor, true)) {
        deviceDescriptor_ = descriptor; // bytes that did not come stay 0
    }
    const auto& d = deviceDescriptor_;
    // Multi-byte fields are little-endian: 0x00 0x02 in bytes 2 and 3 reads as 0x0200, which is
    // USB 2.0.
    bcdUsb_ = static_cast<std::uint16_t>(d[2] | d[3] << 8);
    deviceClass_ = d[4];
    deviceSubClass_ = d[5];
    deviceProtocol_ = d[6];
    controlMaxPacket_ = d[7];
    vendorId_ = static_cast<std::uint16_t>(d[8] | d[9] << 8);
    productId_ = static_cast<std::uint16_t>(d[10] | d[11] << 8);
    bcdDevice_ = static_cast<std::uint16_t>(d[12] | d[13] << 8);

    // The strings that follow are requested in the language chosen here, so this comes before
    // them.
    ReadLanguage();
    ReadString(d[14], manufacturer_);
    ReadString(d[15], product_);
    ReadString(d[16], serialNumber_);

    instanceNumber_ = 0;
    // The driver writes straight into the member, so a failed or short answer may leave part of a
    // value there; it is set back to 0. The two version requests below work the same way.
    if (!InformationRequest(IOCTL_USBDRV_GET_INSTANCE_NUMBER, &instanceNumber_, 1)) {
        instanceNumber_ = 0;
    }
    ReadText(IOCTL_USBDRV_GET_LOCATION, location_);
    ReadText(IOCTL_USBDRV_GET_FRIENDLY_NAME, friendlyName_);
    driverVersion_ = 0;
    if (!InformationRequest(IOCTL_USBDRV_GET_DRIVER_VERSION, &driverVersion_, 4)) {
        driverVersion_ = 0;
    }
    usbdiVersion_ = 0;
    if (!InformationRequest(IOCTL_USBDRV_GET_USBDI_VERSION, &usbdiVersion_, 4)) {
        usbdiVersion_ = 0;
    }
}

void CUsbDevice::ReadConfigurations()
{
    // The device's full count is kept for ConfigurationCount, although only the first
    // kConfigurationSlots are read. A device that declares 3 reports 3 but has 2 slots filled.
    configurationCount_ = deviceDescriptor_[17];
    const std::size_t slots = std::min<std::size_t>(configurationCount_, kConfigurationSlots);
    for (std::size_t slot = 0; slot < slots; ++slot) {
        const auto index = static_cast<std::uint8_t>(slot);
        std::array<std::uint8_t, CUsbConfiguration::kHeaderSize> head{};
        // The fixed header is fetched first because only it tells the total length of the
        // configuration with its interfaces and endpoints.
        const auto first = GetDescriptor(UsbDescriptorType::Configuration, index, 0, head, true);
        const auto total = static_cast<std::uint16_t>(head[2] | head[3] << 8);
        if (!first || *first < head.size() || head[1] != UsbDescriptorType::Configuration ||
            total < CUsbConfiguration::kHeaderSize) {
            // A configuration that cannot be read leaves its slot null and does not stop the next
            // one from being tried.
            continue;
        }
        std::vector<std::uint8_t> raw(total, 0);
        const auto received = GetDescriptor(UsbDescriptorType::Configuration, index, 0, raw, true);
        if (!received) {
            continue;
        }
        // Cut to what arrived, so that the parser does not take the zero padding for descriptors.
        raw.resize(*received);
        configurations_[slot] = CUsbConfiguration::Parse(raw, device_);
        if (configurations_[slot]) {
            // The bytes are kept only for a configuration that parsed, and moved only after Parse
            // has used them. CopyConfiguration takes an empty entry to mean no configuration.
            rawConfigurations_[slot] = std::move(raw);
        }
    }
}

void CUsbDevice::SelectConfiguration0()
{
    // The caller must have checked that slot 0 is filled and holds at least one interface, since
    // this line and the fallback to front() rely on it.
    const CUsbConfiguration& configuration = *configurations_[0];
    configurationValue_ = configuration.bConfigurationValue;
    configurationAttributes_ = configuration.bmAttributes;
    maxPower_ = configuration.MaxPower;
    interfaceCount_ = configuration.bNumInterfaces;

    std::uint8_t setting = 0; // in: interface number 0; out: its setting
    DWORD returned = 0;
    DWORD error = ERROR_SUCCESS;
    if (!device_.IoControlAndWait(IOCTL_USBDRV_GET_ALT_SETTING, &setting, 1, &setting, 1, returned,
                                  error) ||
        returned != 1) {
        // After a failed or empty answer, setting still holds the 0 that was sent as the interface
        // number, which would look like a reported setting 0.
        setting = kNoAlternateSetting;
    }
    const auto& interfaces = configuration.Interfaces();
    const auto match = std::find_if(interfaces.begin(), interfaces.end(), [&](const auto& object) {
        return object->Descriptor().bAlternateSetting == setting;
    });
    // The driver selects the first interface object at start; it stands in
    // when none has the setting reported.
    AssignEndpoints(match != interfaces.end() ? **match : *interfaces.front());
}

void CUsbDevice::AssignEndpoints(CUsbInterface& object)
{
    // The object must belong to configurations_, because only its address is kept.
    selected_ = &object;
    interfaceClass_ = object.Descriptor().bInterfaceClass;
    interfaceSubClass_ = object.Descriptor().bInterfaceSubClass;
    interfaceProtocol_ = object.Descriptor().bInterfaceProtocol;
    object.SetControlEndpoint(control_.get());
    // Cleared first, or kinds missing from the new setting would keep endpoints of the previous
    // one.
    for (auto& kinds : firstOfKind_) {
        kinds.fill(nullptr);
    }
    // Entry 0 is the control endpoint, so the interface's own endpoints start at 1.
    for (std::size_t entry = 1; entry <= object.EndpointCount(); ++entry) {
        CUsbEndpoint* endpoint = object.Entries()[entry];
        if (!endpoint) {
            continue;
        }
        // The direction serves as the second index, false for OUT and true for IN. The first match
        // stays: with bulk IN endpoints 0x81 and then 0x83, the table keeps 0x81.
        CUsbEndpoint*& first =
            firstOfKind_[static_cast<std::size_t>(endpoint->TransferType())][endpoint->IsIn()];
        if (!first) {
            first = endpoint;
        }
    }
}

std::uint8_t CUsbDevice::EndpointListSize() const noexcept
{
    // One is added for the control endpoint: an interface with 3 endpoints gives 4.
    return selected_ && IsOpen() ? static_cast<std::uint8_t>(selected_->EndpointCount() + 1) : 0;
}

std::span<CUsbEndpoint* const> CUsbDevice::EndpointList() const noexcept
{
    if (!selected_ || !IsOpen()) {
        return {};
    }
    // The span does not own its entries and must not be kept past Close or a change of setting.
    return selected_->Entries().first(EndpointListSize());
}

CUsbEndpoint* CUsbDevice::FirstEndpoint(UsbTransferType type, bool in) const noexcept
{
    return firstOfKind_[static_cast<std::size_t>(type)][in ? 1 : 0];
}

CUsbEndpoint* CUsbDevice::FindEndpoint(std::uint8_t address) const
{
    // The control endpoint belongs to the device and not to the interface, so it is answered
    // without the list; it is null while nothing has been opened.
    if (address == 0) {
        return control_.get();
    }
    const std::span<CUsbEndpoint* const> list = EndpointList();
    for (std::size_t entry = 1; entry < list.size(); ++entry) {
        CUsbEndpoint* endpoint = list[entry];
        if (!endpoint) {
            throw std::runtime_error("Failed to find endpoint.");
        }
        if (endpoint->Address() == address) {
            return endpoint;
        }
    }
    return nullptr;
}

std::uint8_t CUsbDevice::ConfigurationCount() const noexcept
{
    return IsOpen() ? configurationCount_ : 0;
}

std::uint8_t CUsbDevice::InterfaceCount() const noexcept
{
    return IsOpen() ? interfaceCount_ : 0;
}

std::uint8_t CUsbDevice::AlternateSettingCount() const noexcept
{
    // An interface with a single setting gives 0, the same as when nothing is selected.
    return selected_ ? static_cast<std::uint8_t>(selected_->AlternateSettingCount() - 1) : 0;
}

bool CUsbDevice::SelectAlternateSetting(std::uint8_t setting)
{
    if (!configurations_[0] || !IsOpen()) {
        return false;
    }
    DWORD returned = 0;
    DWORD error = ERROR_SUCCESS;
    // The driver switches first, and the endpoint table follows only if it accepted. A refusal
    // leaves the earlier selection in use.
    if (!device_.IoControlAndWait(IOCTL_USBDRV_SELECT_ALT_SETTING, &setting, 1, nullptr, 0,
                                  returned, error)) {
        return false;
    }
    for (const auto& object : configurations_[0]->Interfaces()) {
        if (object->Descriptor().bAlternateSetting == setting) {
            // This refills the first-of-kind table, so callers have to fetch their endpoints again
            // after a change of setting.
            AssignEndpoints(*object);
            return true;
        }
    }
    return false;
}

std::array<std::uint8_t, 12> CUsbDevice::ConfigurationDescriptor() const noexcept
{
    std::array<std::uint8_t, 12> bytes{};
    const auto& raw = rawConfigurations_[0];
    // A shorter or empty descriptor leaves the remaining bytes at 0.
    std::copy_n(raw.begin(), std::min(raw.size(), bytes.size()), bytes.begin());
    return bytes;
}

UsbInterfaceDescriptor CUsbDevice::InterfaceDescriptor() const noexcept
{
    return selected_ ? selected_->Descriptor() : UsbInterfaceDescriptor{};
}

std::unique_ptr<CUsbConfiguration> CUsbDevice::CopyConfiguration(std::size_t slot) const
{
    if (slot >= kConfigurationSlots || rawConfigurations_[slot].empty()) {
        return nullptr;
    }
    // Parsing the kept bytes again yields separate objects, so the copy shares no interface or
    // endpoint with the selected configuration.
    return CUsbConfiguration::Parse(rawConfigurations_[slot], device_);
}

bool CUsbDevice::CyclePort()
{
    DWORD returned = 0;
    DWORD error = ERROR_SUCCESS;
    // Only sends the request; the descriptors and endpoints held here are not read again.
    return device_.IoControlAndWait(IOCTL_USBDRV_CYCLE_PORT, nullptr, 0, nullptr, 0, returned,
                                    error);
}

bool CUsbDevice::ResetPort()
{
    DWORD returned = 0;
    DWORD error = ERROR_SUCCESS;
    // As with CyclePort, the cached state stays as it is, whatever the port does.
    return device_.IoControlAndWait(IOCTL_USBDRV_RESET_PORT, nullptr, 0, nullptr, 0, returned,
                                    error);
}

void CUsbDevice::UsbdStatusText(std::uint32_t status, std::string& text)
{
    struct StatusName {
        std::uint32_t code;
        const char* name;
    };
    // The low 30 bits of the USBD status codes; the top two bits are the state.
    static constexpr StatusName kNames[] = {
        {0x1, "CRC"},
        {0x2, "BTSTUFF"},
        {0x3, "DATA_TOGGLE_MISMATCH"},
        {0x4, "STALL_PID"},
        {0x5, "DEV_NOT_RESPONDING"},
        {0x6, "PID_CHECK_FAILURE"},
        {0x7, "UNEXPECTED_PID"},
        {0x8, "DATA_OVERRUN"},
        {0x9, "DATA_UNDERRUN"},
        {0xA, "RESERVED1"},
        {0xB, "RESERVED2"},
        {0xC, "BUFFER_OVERRUN"},
        {0xD, "BUFFER_UNDERRUN"},
        {0xF, "NOT_ACCESSED"},
        {0x10, "FIFO"},
        {0x30, "ENDPOINT_HALTED"},
        {0x100, "NO_MEMORY"},
        {0x200, "INVALID_URB_FUNCTION"},
        {0x300, "INVALID_PARAMETER"},
        {0x400, "ERROR_BUSY"},
        {0x500, "REQUEST_FAILED"},
        {0x600, "INVALID_PIPE_HANDLE"},
        {0x700, "NO_BANDWIDTH"},
        {0x800, "INTERNAL_HC_ERROR"},
        {0x900, "ERROR_SHORT_TRANSFER"},
        {0xA00, "BAD_START_FRAME"},
        {0xB00, "ISOCH_REQUEST_FAILED"},
        {0xC00, "FRAME_CONTROL_OWNED"},
        {0xD00, "FRAME_CONTROL_NOT_OWNED"},
        {0x10000, "CANCELED"},
        {0x20000, "CANCELING"},
    };
    if ((status & 0x0FFFFFFF) == 0) {
        text = "[state=SUCCESS status=USBD_STATUS_SUCCESS]";
        return;
    }
    switch (status >> 28) {
    case 0x0:
        text = " [state=SUCCESS ";
        break;
    case 0x4:
        text = " [state=PENDING ";
        break;
    case 0x8:
        text = " [state=ERROR   ";
        break;
    case 0xC:
        text = " [state=STALLED ";
        break;
    // Other leading digits get no state part: 0x10000004 gives just "status=UNKNOWN]".
    default:
        text.clear();
        break;
    }
    // The two state bits are masked off before the lookup. For 0xC0000004 the switch has chosen
    // STALLED, the code left is 0x4, and the text becomes " [state=STALLED
    // status=USBD_STATUS_STALL_PID]".
    const std::uint32_t code = status & 0x3FFFFFFF;
    const auto name = std::find_if(std::begin(kNames), std::end(kNames),
                                   [code](const StatusName& entry) { return entry.code == code; });
    text += name != std::end(kNames) ? std::string("status=USBD_STATUS_") + name->name + "]"
                                     : std::string("status=UNKNOWN]");
}
