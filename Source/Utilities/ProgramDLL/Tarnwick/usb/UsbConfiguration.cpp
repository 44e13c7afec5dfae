// Walking a configuration descriptor: interface objects and their endpoints.
#include "UsbConfiguration.h"

#include <algorithm>
#include <cstring>

namespace {

// Descriptors of other types (class-specific ones) stepped over per interface
// before the walk stops using the entries that are left.
constexpr std::size_t kOtherDescriptorsSkipped = 11;

struct DescriptorHead {
    std::uint8_t length;
    std::uint8_t type;
};

// The head of the descriptor at `at`, when a whole descriptor of at least
// two bytes lies within the bytes received.
bool HeadAt(std::span<const std::uint8_t> bytes, std::size_t at, DescriptorHead& head)
{
    if (at + 2 > bytes.size()) {
        return false;
    }
    head = {bytes[at], bytes[at + 1]};
    return head.length >= 2 && at + head.length <= bytes.size();
}

} // namespace

std::uint8_t CUsbInterface::EndpointCount() const noexcept
{
    return std::min<std::uint8_t>(descriptor_.bNumEndpoints, kEndpointEntries - 1);
}

std::unique_ptr<CUsbEndpoint> MakeUsbEndpoint(const deviceaccess::Device& device,
                                              const UsbEndpointDescriptor& descriptor)
{
    switch (static_cast<UsbTransferType>(descriptor.bmAttributes & 3)) {
    case UsbTransferType::Isochronous:
        return std::make_unique<CUsbIsochronousEndpoint>(device, descriptor);
    case UsbTransferType::Bulk:
        return std::make_unique<CUsbBulkEndpoint>(device, descriptor);
    case UsbTransferType::Interrupt:
        return std::make_unique<CUsbInterruptEndpoint>(device, descriptor);
    case UsbTransferType::Control:
        break;
    }
    // A control-type pipe other than endpoint 0 carries pipe transfers too.
    return std::make_unique<CUsbBulkEndpoint>(device, descriptor);
}

std::unique_ptr<CUsbInterface>
CUsbConfiguration::ParseInterface(std::span<const std::uint8_t> bytes, std::size_t start,
                                  const deviceaccess::Device& device)
{
    auto object = std::make_unique<CUsbInterface>();
    std::memcpy(&object->descriptor_, bytes.data() + start, UsbInterfaceDescriptor::kSize);
    std::size_t spanned = object->descriptor_.bLength;
    std::size_t at = start + object->descriptor_.bLength;
    std::size_t others = 0;
    const std::size_t count = object->EndpointCount();
    // One pass per entry; other descriptors are stepped over without using
    // one, up to eleven of them. The twelfth is not stepped over: it and
    // every entry left count as empty entries.
    for (std::size_t entry = 1; entry <= count;) {
        DescriptorHead head{};
        if (!HeadAt(bytes, at, head)) {
            break; // the bytes received end here: the entries left stay empty
        }
        if (head.type == UsbDescriptorType::Endpoint) {
            if (head.length >= UsbEndpointDescriptor::kSize) {
                const auto descriptor = UsbEndpointDescriptor::FromBytes(
                    bytes.subspan(at).first<UsbEndpointDescriptor::kSize>());
                object->owned_[entry] = MakeUsbEndpoint(device, descriptor);
                object->entries_[entry] = object->owned_[entry].get();
            }
            spanned += head.length;
            at += head.length;
            ++entry;
        } else if (others < kOtherDescriptorsSkipped) {
            ++others;
            spanned += head.length;
            at += head.length;
        } else {
            spanned += head.length * (count - entry + 1);
            break;
        }
    }
    object->bytesSpanned_ = static_cast<std::uint16_t>(spanned);
    return object;
}

std::unique_ptr<CUsbConfiguration> CUsbConfiguration::Parse(std::span<const std::uint8_t> bytes,
                                                            const deviceaccess::Device& device)
{
    if (bytes.size() < kHeaderSize || bytes[1] != UsbDescriptorType::Configuration) {
        return nullptr;
    }
    auto configuration = std::make_unique<CUsbConfiguration>();
    configuration->bLength = bytes[0];
    configuration->bDescriptorType = bytes[1];
    configuration->wTotalLength = static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8);
    configuration->bNumInterfaces = bytes[4];
    configuration->bConfigurationValue = bytes[5];
    configuration->iConfiguration = bytes[6];
    configuration->bmAttributes = bytes[7];
    configuration->MaxPower = bytes[8];

    // Within wTotalLength and within the bytes that actually came.
    const auto walked =
        bytes.first(std::min<std::size_t>(bytes.size(), configuration->wTotalLength));
    auto& interfaces = configuration->interfaces_;
    std::size_t at = std::max<std::size_t>(configuration->bLength, kHeaderSize);
    DescriptorHead head{};
    while (HeadAt(walked, at, head)) {
        if (head.type == UsbDescriptorType::Interface &&
            head.length >= UsbInterfaceDescriptor::kSize && interfaces.size() < kMaxInterfaces) {
            interfaces.push_back(ParseInterface(walked, at, device));
            at += interfaces.back()->BytesSpanned();
        } else {
            at += head.length;
        }
    }
    for (const auto& object : interfaces) {
        object->alternateSettings_ = static_cast<std::uint8_t>(
            std::count_if(interfaces.begin(), interfaces.end(), [&](const auto& other) {
                return other->Descriptor().bInterfaceNumber ==
                       object->Descriptor().bInterfaceNumber;
            }));
    }
    return configuration;
}
