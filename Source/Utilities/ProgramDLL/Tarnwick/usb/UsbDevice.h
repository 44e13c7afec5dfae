// The user-mode client of the USB driver for one device interface: finds the
// n-th present device of an interface GUID, opens it for overlapped I/O,
// reads its descriptors and strings, builds the endpoint objects of the
// selected interface, and issues the driver's other I/O controls. Every call
// goes through the device-access table.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <windows.h>

#include "UsbConfiguration.h"
#include "UsbEndpoint.h"
#include "deviceaccess/DeviceAccess.h"

// Text the device sent (UTF-16) in the system code page.
std::string ToSystemText(std::wstring_view text);

class CUsbDevice {
public:
    static constexpr std::size_t kDeviceDescriptorSize = 18;
    static constexpr std::size_t kConfigurationSlots = 2;
    static constexpr std::size_t kTextSize = 256;    // location and friendly name
    static constexpr std::size_t kStringChars = 127; // UTF-16 strings, terminator apart
    static constexpr std::uint8_t kMaxDevices = 255; // the count is 8-bit
    // Indexes an open can name (8-bit).
    static constexpr DWORD kMaxInterfaceIndexes = 256;
    static constexpr std::uint16_t kEnglishUs = 0x0409;
    // Descriptor requests: the driver waits this long at most.
    static constexpr std::uint32_t kDescriptorTimeoutSeconds = 5;

    // Registers for the GUID's interface notices when a window is given, then
    // opens device 0 of the GUID. `table` null: the table the simulation
    // setting selects now.
    CUsbDevice(HWND window, const GUID& guid, const DeviceAccessTable* table = nullptr);
    CUsbDevice(const CUsbDevice&) = delete;
    CUsbDevice& operator=(const CUsbDevice&) = delete;
    // Closes and unregisters; a failure there is written to the debugger
    // output, never thrown.
    ~CUsbDevice();

    // Opens present device `index` of the GUID (closing what is open first).
    // False when it is not there, cannot be opened, or its configuration 0 is
    // missing or holds no interface (the handle then stays open).
    bool Open(std::uint8_t index);
    // Closes the handle and frees every configuration and endpoint object
    // with what the device showed; it is closed afterwards whatever failed. A failing close or
    // unregistration is then thrown as std::runtime_error with its text.
    void Close();
    bool IsOpen() const noexcept { return device_.IsOpen(); }
    // The open handle and the table it belongs to (closed when not open).
    const deviceaccess::Device& Handle() const noexcept { return device_; }

    // Present devices of the GUID, counted afresh (0 when they cannot be
    // listed).
    std::uint8_t CountPresentDevices();
    std::uint8_t PresentDeviceCount() const noexcept { return deviceCount_; }
    std::uint8_t OpenIndex() const noexcept { return openIndex_; }

    // The selected interface's endpoints plus the control endpoint at entry 0.
    std::uint8_t EndpointListSize() const noexcept;
    std::span<CUsbEndpoint* const> EndpointList() const noexcept;
    CUsbControlEndpoint* ControlEndpoint() const noexcept { return control_.get(); }
    // The first endpoint of a kind and direction in the selected setting.
    CUsbEndpoint* FirstEndpoint(UsbTransferType type, bool in) const noexcept;
    // Address 0 gives the control endpoint; not found gives null. An empty
    // entry in the list throws std::runtime_error.
    CUsbEndpoint* FindEndpoint(std::uint8_t address) const;

    // Strings as the device declared them (UTF-16) and the driver's texts.
    std::wstring Manufacturer() const { return manufacturer_.data(); }
    std::wstring Product() const { return product_.data(); }
    std::wstring SerialNumber() const { return serialNumber_.data(); }
    std::string Location() const { return location_.data(); }
    std::string FriendlyName() const { return friendlyName_.data(); }
    std::uint16_t LanguageId() const noexcept { return static_cast<std::uint16_t>(languageId_); }
    std::uint8_t InstanceNumber() const noexcept { return instanceNumber_; }
    std::uint32_t DriverVersion() const noexcept { return driverVersion_; }
    std::uint32_t UsbdiVersion() const noexcept { return usbdiVersion_; }
    std::uint32_t UsbdStatus() const noexcept { return usbdStatus_; }
    std::uint32_t NtStatus() const noexcept { return ntStatus_; }
    std::uint32_t BytesReturned() const noexcept { return bytesReturned_; }

    std::uint16_t VendorId() const noexcept { return vendorId_; }
    std::uint16_t ProductId() const noexcept { return productId_; }
    std::uint16_t BcdUsb() const noexcept { return bcdUsb_; }
    std::uint16_t BcdDevice() const noexcept { return bcdDevice_; }
    std::uint8_t DeviceClass() const noexcept { return deviceClass_; }
    std::uint8_t DeviceSubClass() const noexcept { return deviceSubClass_; }
    std::uint8_t DeviceProtocol() const noexcept { return deviceProtocol_; }
    std::uint8_t ControlMaxPacketSize() const noexcept { return controlMaxPacket_; }
    std::uint8_t ConfigurationValue() const noexcept { return configurationValue_; }
    std::uint8_t ConfigurationAttributes() const noexcept { return configurationAttributes_; }
    std::uint8_t MaxPower() const noexcept { return maxPower_; }
    std::uint8_t InterfaceClass() const noexcept { return interfaceClass_; }
    std::uint8_t InterfaceSubClass() const noexcept { return interfaceSubClass_; }
    std::uint8_t InterfaceProtocol() const noexcept { return interfaceProtocol_; }
    const CUsbInterface* SelectedInterface() const noexcept { return selected_; }

    std::uint8_t ConfigurationCount() const noexcept;
    std::uint8_t InterfaceCount() const noexcept;
    // Settings of the selected interface minus one.
    std::uint8_t AlternateSettingCount() const noexcept;
    bool SelectAlternateSetting(std::uint8_t setting);
    std::array<std::uint8_t, kDeviceDescriptorSize> DeviceDescriptor() const noexcept
    {
        return deviceDescriptor_;
    }
    // The first 12 bytes of the selected configuration descriptor.
    std::array<std::uint8_t, 12> ConfigurationDescriptor() const noexcept;
    UsbInterfaceDescriptor InterfaceDescriptor() const noexcept;
    // A configuration object of its own, with new interfaces and endpoints.
    std::unique_ptr<CUsbConfiguration> CopyConfiguration(std::size_t slot) const;
    bool CyclePort();
    bool ResetPort();

    // " [state=ERROR   status=USBD_STATUS_STALL_PID]" and the like.
    static void UsbdStatusText(std::uint32_t status, std::string& text);

private:
    // Present interfaces of the GUID whose entries can be read; nothing when
    // the list cannot be made.
    std::optional<std::uint8_t> CountPresent() const;
    bool OpenInterface(std::uint8_t index);
    // What the last device showed: nothing of it stays once it is closed.
    void ClearDeviceInformation() noexcept;
    void ReadDeviceInformation();
    void ReadConfigurations();
    void SelectConfiguration0();
    void AssignEndpoints(CUsbInterface& object);

    // A standard GET_DESCRIPTOR into `data`; the bytes received, or nothing
    // when the request failed.
    std::optional<std::size_t> GetDescriptor(std::uint8_t type, std::uint8_t index,
                                             std::uint16_t language, std::span<std::uint8_t> data,
                                             bool keepNtStatus);
    // A descriptor read as its first two bytes, then bLength bytes.
    std::vector<std::uint8_t> GetSizedDescriptor(std::uint8_t type, std::uint8_t index,
                                                 std::uint16_t language, bool keepNtStatus);
    void ReadLanguage();
    void ReadString(std::uint8_t index, std::array<wchar_t, kStringChars + 1>& field);
    bool InformationRequest(DWORD code, void* out, DWORD outSize, DWORD* returned = nullptr);
    void ReadText(DWORD code, std::array<char, kTextSize>& field);

    const DeviceAccessTable& table_;
    deviceaccess::Device device_;
    HWND window_;
    GUID guid_;
    deviceaccess::Notification interfaceNotification_;
    deviceaccess::Notification handleNotification_;

    std::unique_ptr<CUsbControlEndpoint> control_;
    std::array<std::vector<std::uint8_t>, kConfigurationSlots> rawConfigurations_;
    std::array<std::unique_ptr<CUsbConfiguration>, kConfigurationSlots> configurations_;
    CUsbInterface* selected_ = nullptr;
    // First endpoint per transfer type (index) and direction (0 OUT, 1 IN).
    std::array<std::array<CUsbEndpoint*, 2>, 4> firstOfKind_{};

    std::uint32_t languageId_ = 0;
    std::uint32_t usbdStatus_ = 0;
    std::uint32_t ntStatus_ = 0;
    std::uint32_t driverVersion_ = 0;
    std::uint32_t usbdiVersion_ = 0;
    std::uint32_t bytesReturned_ = 0;
    std::array<char, kTextSize> location_{};
    std::array<char, kTextSize> friendlyName_{};
    std::array<wchar_t, kStringChars + 1> manufacturer_{};
    std::array<wchar_t, kStringChars + 1> product_{};
    std::array<wchar_t, kStringChars + 1> serialNumber_{};
    std::array<std::uint8_t, kDeviceDescriptorSize> deviceDescriptor_{};

    std::uint16_t bcdUsb_ = 0;
    std::uint16_t vendorId_ = 0;
    std::uint16_t productId_ = 0;
    std::uint16_t bcdDevice_ = 0;
    std::uint8_t instanceNumber_ = 0;
    std::uint8_t deviceClass_ = 0;
    std::uint8_t deviceSubClass_ = 0;
    std::uint8_t deviceProtocol_ = 0;
    std::uint8_t controlMaxPacket_ = 0;
    std::uint8_t configurationValue_ = 0;
    std::uint8_t configurationAttributes_ = 0;
    std::uint8_t maxPower_ = 0;
    std::uint8_t interfaceClass_ = 0;
    std::uint8_t interfaceSubClass_ = 0;
    std::uint8_t interfaceProtocol_ = 0;

    std::uint8_t deviceCount_ = 0;
    std::uint8_t configurationCount_ = 0;
    std::uint8_t interfaceCount_ = 0;
    std::uint8_t openIndex_ = 0;
};
