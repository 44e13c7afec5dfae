// A configuration descriptor as the pod sent it, parsed into interface
// objects that own one endpoint object per endpoint descriptor. The bytes come
// from the device: every walk stays within the bytes received, and only the
// fixed slots (eight interfaces, fifteen endpoints each) are ever written.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "UsbEndpoint.h"

struct UsbInterfaceDescriptor {
    std::uint8_t bLength = 0;
    std::uint8_t bDescriptorType = 0;
    std::uint8_t bInterfaceNumber = 0;
    std::uint8_t bAlternateSetting = 0;
    std::uint8_t bNumEndpoints = 0;
    std::uint8_t bInterfaceClass = 0;
    std::uint8_t bInterfaceSubClass = 0;
    std::uint8_t bInterfaceProtocol = 0;
    std::uint8_t iInterface = 0;

    static constexpr std::size_t kSize = 9;
};
static_assert(sizeof(UsbInterfaceDescriptor) == UsbInterfaceDescriptor::kSize);

namespace UsbDescriptorType {
constexpr std::uint8_t Device = 1;
constexpr std::uint8_t Configuration = 2;
constexpr std::uint8_t String = 3;
constexpr std::uint8_t Interface = 4;
constexpr std::uint8_t Endpoint = 5;
} // namespace UsbDescriptorType

// One interface setting: its descriptor and a table of 16 endpoint entries.
// Entry 0 is the device's control endpoint once the setting is selected (not
// owned); entries 1 to 15 are its own endpoints in descriptor order, null
// where the descriptors left an entry empty.
class CUsbInterface {
public:
    static constexpr std::size_t kEndpointEntries = 16;

    const UsbInterfaceDescriptor& Descriptor() const noexcept { return descriptor_; }
    // Entries 1.. that the descriptor declares, at most 15.
    std::uint8_t EndpointCount() const noexcept;
    std::span<CUsbEndpoint* const, kEndpointEntries> Entries() const noexcept { return entries_; }
    void SetControlEndpoint(CUsbEndpoint* control) noexcept { entries_[0] = control; }
    // The interface objects of the configuration with this interface number.
    std::uint8_t AlternateSettingCount() const noexcept { return alternateSettings_; }
    // Descriptor bytes from the interface descriptor on that the walk skipped.
    std::uint16_t BytesSpanned() const noexcept { return bytesSpanned_; }

private:
    friend class CUsbConfiguration;

    UsbInterfaceDescriptor descriptor_;
    std::array<std::unique_ptr<CUsbEndpoint>, kEndpointEntries> owned_;
    std::array<CUsbEndpoint*, kEndpointEntries> entries_{};
    std::uint8_t alternateSettings_ = 0;
    std::uint16_t bytesSpanned_ = 0;
};

class CUsbConfiguration {
public:
    static constexpr std::size_t kMaxInterfaces = 8;
    static constexpr std::size_t kHeaderSize = 9;

    // Parses the bytes received for one configuration descriptor; null when
    // they hold no configuration descriptor (fewer than 9 bytes, wrong type).
    // The endpoints made borrow `device`.
    static std::unique_ptr<CUsbConfiguration> Parse(std::span<const std::uint8_t> bytes,
                                                    const deviceaccess::Device& device);

    std::uint8_t bLength = 0;
    std::uint8_t bDescriptorType = 0;
    std::uint16_t wTotalLength = 0;
    std::uint8_t bNumInterfaces = 0;
    std::uint8_t bConfigurationValue = 0;
    std::uint8_t iConfiguration = 0;
    std::uint8_t bmAttributes = 0;
    std::uint8_t MaxPower = 0;

    const std::vector<std::unique_ptr<CUsbInterface>>& Interfaces() const noexcept
    {
        return interfaces_;
    }

private:
    // The interface descriptor at `start` and the endpoints after it.
    static std::unique_ptr<CUsbInterface> ParseInterface(std::span<const std::uint8_t> bytes,
                                                         std::size_t start,
                                                         const deviceaccess::Device& device);

    std::vector<std::unique_ptr<CUsbInterface>> interfaces_;
};

// An endpoint object of the descriptor's transfer type.
std::unique_ptr<CUsbEndpoint> MakeUsbEndpoint(const deviceaccess::Device& device,
                                              const UsbEndpointDescriptor& descriptor);
