// The bus's physical device objects: internal device-control requests carry
// URBs to the simulated bus, completing on the DISPATCH_LEVEL thread after
// the bus's virtual latency; pending URBs can be cancelled.
#include <cstdio>

#include "HostState.h"
#include "usb/UsbBus.h"

using namespace kernelhost::detail;
using zelmsim::usb::Completion;
using zelmsim::usb::EndpointInfo;
using zelmsim::usb::InterfaceChoice;
using zelmsim::usb::Outcome;
using zelmsim::usb::SetupPacket;
using zelmsim::usb::TransferSpec;

namespace {

// The host's virtual clock as the bus's clock.
class HostClock : public zelmsim::usb::BusClock {
public:
    zelmsim::usb::Ticks Now() override { return State().scheduler.Now(); }
    std::uint64_t Schedule(zelmsim::usb::Ticks due, std::function<void()> fire) override
    {
        return AddTimer(due, std::move(fire));
    }
    bool Cancel(std::uint64_t timer) override { return CancelTimer(timer); }
};

// Scheduled: the latency timer has not handed the URB to Process yet. InBus: Process has taken it,
// and a cancel has to go through the bus.
enum class Stage { Scheduled, InBus };

// Tracks one pending URB from BusInternalControl until Finish erases it. Process and CancelUrb
// take a missing entry to mean that the request has already ended.
struct UrbState {
    Stage stage = Stage::Scheduled;
    std::uint64_t timer = 0;
    // The bus's number for the transfer, zero until Submit has returned and Process has stored it.
    std::uint64_t transfer = 0;
    bool cancelled = false;
    int port = 0;
};

// What the bus device keeps per port: the selected configuration.
struct PortState {
    // A copy of the whole descriptor, because a later select-interface URB brings none and the
    // caller's buffer need not live that long.
    std::vector<std::uint8_t> configuration;
    ULONG_PTR configurationHandle = 0;
};

struct BusDevices {
    HostClock clock;
    // Guards urbs and ports. Finish takes it, so Process, CancelUrb and BusInternalControl let go
    // of it before they end a URB.
    winsupport::SlimMutex mutex;
    std::map<PIRP, UrbState> urbs;
    std::map<int, PortState> ports;
    zelmsim::usb::Ticks latency = 0;
    ULONG_PTR nextConfigurationHandle = 0x7C000000;
};

// busState is untyped in the host state, so this cast must match what StartBus put there, and
// StartBus must have run first.
BusDevices& Bus()
{
    return *static_cast<BusDevices*>(State().busState.get());
}

// Gives the request's status and the URB's own. They differ in detail: a stall and a device that
// does not respond both fail the request with STATUS_UNSUCCESSFUL, and the USBD status tells them
// apart.
std::pair<NTSTATUS, USBD_STATUS> StatusPair(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Success:
        return {STATUS_SUCCESS, USBD_STATUS_SUCCESS};
    case Outcome::Stall:
        return {STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID};
    case Outcome::Cancelled:
        return {STATUS_CANCELLED, USBD_STATUS_CANCELED};
    case Outcome::DeviceGone:
        return {STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE};
    case Outcome::NotResponding:
        return {STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING};
    case Outcome::BadPipe:
        return {STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE};
    case Outcome::BadRequest:
        return {STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER};
    }
    return {STATUS_UNSUCCESSFUL, USBD_STATUS_INVALID_PARAMETER};
}

int PortOf(PDEVICE_OBJECT physicalDevice)
{
    HostState& state = State();
    std::lock_guard lock(state.mutex);
    return state.devices[physicalDevice].pdo.busPort;
}

// Reads the current stack location, so it has to be called before the request is completed.
PURB UrbOf(PIRP irp)
{
    return static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
}

// Ends a URB's request: no longer cancellable, then completed.
void Finish(PIRP irp, NTSTATUS status)
{
    {
        // The entry goes first, so a CancelUrb that is already under way finds nothing and leaves
        // the request alone.
        BusDevices& bus = Bus();
        std::lock_guard lock(bus.mutex);
        bus.urbs.erase(irp);
    }
    KIRQL irql;
    // Taking the cancel spin lock to clear the routine keeps a cancel from starting on a request
    // that is about to be completed. The bus mutex is already released here, so the two locks are
    // not held together.
    IoAcquireCancelSpinLock(&irql);
    IoSetCancelRoutine(irp, nullptr);
    IoReleaseCancelSpinLock(irql);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

void FinishUrb(PIRP irp, Outcome outcome)
{
    const auto [status, usbdStatus] = StatusPair(outcome);
    // Written before Finish, since the sender may free the URB as soon as the request completes.
    UrbOf(irp)->UrbHeader.Status = usbdStatus;
    Finish(irp, status);
}

// Descriptors of a configuration, walked by bLength inside its stated length.
struct ConfigurationWalk {
    const std::uint8_t* bytes;
    std::size_t length;

    // Returns the byte offset of the interface descriptor with this number and alternate setting.
    // With a 9-byte configuration descriptor followed directly by interface 0, setting 0, that is
    // 9.
    std::optional<std::size_t> FindInterface(UCHAR number, UCHAR alternate) const
    {
        // A length byte under 2 ends the walk; a zero would otherwise keep it at the same offset
        // forever. Two bytes must remain for the length and type to be read.
        for (std::size_t at = 0; at + 2 <= length && bytes[at] >= 2; at += bytes[at]) {
            // The full 9 bytes must lie inside the length, because FillInterface reads up to
            // offset 7 without checking again.
            if (bytes[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && bytes[at] >= 9 &&
                at + 9 <= length && bytes[at + 2] == number && bytes[at + 3] == alternate) {
                return at;
            }
        }
        return std::nullopt;
    }

    // Collects the endpoints of one setting: it starts just behind the interface descriptor and
    // stops at the next one, which may be another alternate setting of the same interface.
    // Descriptors of other types in between are stepped over.
    std::vector<EndpointInfo> EndpointsAfter(std::size_t interface) const
    {
        std::vector<EndpointInfo> endpoints;
        for (std::size_t at = interface + bytes[interface]; at + 2 <= length && bytes[at] >= 2;
             at += bytes[at]) {
            if (bytes[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
                break;
            }
            if (bytes[at + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && bytes[at] >= 7 &&
                at + 7 <= length) {
                // The packet size is little-endian: bytes 0x00, 0x02 give 0x0200, which is 512.
                endpoints.push_back({bytes[at + 2], bytes[at + 3],
                                     static_cast<std::uint16_t>(bytes[at + 4] | bytes[at + 5] << 8),
                                     bytes[at + 6]});
            }
        }
        return endpoints;
    }
};

// The interface's setting and endpoints from the descriptor, or nothing
// when the descriptor does not hold as many endpoints as the record asks.
std::optional<InterfaceChoice> ChoiceFor(const ConfigurationWalk& walk,
                                         const USBD_INTERFACE_INFORMATION& info)
{
    auto interface = walk.FindInterface(info.InterfaceNumber, info.AlternateSetting);
    if (!interface) {
        return std::nullopt;
    }
    InterfaceChoice choice{info.InterfaceNumber, info.AlternateSetting,
                           walk.EndpointsAfter(*interface)};
    if (choice.endpoints.size() < info.NumberOfPipes ||
        info.Length < GET_USBD_INTERFACE_SIZE(info.NumberOfPipes)) {
        return std::nullopt;
    }
    // A record may ask for fewer pipes than the setting has: with three endpoints and
    // NumberOfPipes 2, the first two are kept.
    choice.endpoints.resize(info.NumberOfPipes);
    return choice;
}

// Writes what the bus opened back into the caller's record. The choice must come from ChoiceFor on
// the same walk, as the lookup below counts on a match, and pipes must hold no more handles than
// the choice has endpoints.
void FillInterface(USBD_INTERFACE_INFORMATION& info, const ConfigurationWalk& walk,
                   const InterfaceChoice& choice, std::uint64_t interfaceHandle,
                   const std::vector<std::uint64_t>& pipes)
{
    const std::size_t at = *walk.FindInterface(choice.number, choice.alternate);
    info.Class = walk.bytes[at + 5];
    info.SubClass = walk.bytes[at + 6];
    info.Protocol = walk.bytes[at + 7];
    info.InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(interfaceHandle);
    for (std::size_t i = 0; i < pipes.size(); ++i) {
        const EndpointInfo& endpoint = choice.endpoints[i];
        USBD_PIPE_INFORMATION& pipe = info.Pipes[i];
        pipe.MaximumPacketSize = static_cast<USHORT>(endpoint.PacketBytes());
        pipe.EndpointAddress = endpoint.address;
        pipe.Interval = endpoint.interval;
        pipe.PipeType = static_cast<USBD_PIPE_TYPE>(endpoint.Type());
        pipe.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(pipes[i]);
    }
}

// Reads and checks the interface records before the bus is asked, and fills them after it agreed,
// so a refused request leaves the records and the port's stored configuration as they were.
Outcome SelectConfiguration(int port, _URB_SELECT_CONFIGURATION& select)
{
    BusDevices& devices = Bus();
    zelmsim::usb::UsbBus& bus = *State().bus;
    // No descriptor asks for the unconfigured state: the stored bytes and handle are cleared, so
    // the old configuration handle stops matching in SelectInterface.
    if (!select.ConfigurationDescriptor) {
        bus.Deconfigure(port);
        std::lock_guard lock(devices.mutex);
        devices.ports[port] = {};
        select.ConfigurationHandle = nullptr;
        return Outcome::Success;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(select.ConfigurationDescriptor);
    // wTotalLength bounds the walk and is the number of bytes copied below, so the caller's buffer
    // must really hold that many.
    const std::size_t total = select.ConfigurationDescriptor->wTotalLength;
    if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return Outcome::BadRequest;
    }
    const ConfigurationWalk walk{bytes, total};
    std::vector<InterfaceChoice> choices;
    std::vector<PUSBD_INTERFACE_INFORMATION> records;
    // The records lie one behind the other from select.Interface on, each as long as its own
    // Length says, up to the end given by the URB header's Length.
    auto* at = reinterpret_cast<char*>(&select.Interface);
    const auto* end = reinterpret_cast<char*>(&select) + select.Hdr.Length;
    while (static_cast<std::size_t>(end - at) >= sizeof(USBD_INTERFACE_INFORMATION) &&
           choices.size() < select.ConfigurationDescriptor->bNumInterfaces) {
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at);
        auto choice = ChoiceFor(walk, *info);
        // Checked before stepping on, so at cannot pass end. ChoiceFor has already refused a
        // Length too small for its pipes, so the step is not zero.
        if (!choice || info->Length > end - at) {
            return Outcome::BadRequest;
        }
        choices.push_back(std::move(*choice));
        records.push_back(info);
        at += info->Length;
    }
    if (choices.size() != select.ConfigurationDescriptor->bNumInterfaces) {
        return Outcome::BadRequest;
    }
    std::vector<std::uint64_t> interfaceHandles;
    std::vector<std::vector<std::uint64_t>> pipeHandles;
    const Outcome outcome = bus.Configure(port, select.ConfigurationDescriptor->bConfigurationValue,
                                          choices, interfaceHandles, pipeHandles);
    if (outcome != Outcome::Success) {
        return outcome;
    }
    for (std::size_t i = 0; i < choices.size(); ++i) {
        FillInterface(*records[i], walk, choices[i], interfaceHandles[i], pipeHandles[i]);
    }
    std::lock_guard lock(devices.mutex);
    PortState& state = devices.ports[port];
    state.configuration.assign(bytes, bytes + total);
    // A new value for each selection, first 0x7C000000, then 0x7C000001, so a handle from an
    // earlier selection is refused even on the same port.
    state.configurationHandle = devices.nextConfigurationHandle++;
    select.ConfigurationHandle =
        reinterpret_cast<USBD_CONFIGURATION_HANDLE>(state.configurationHandle);
    return Outcome::Success;
}

Outcome SelectInterface(int port, _URB_SELECT_INTERFACE& select)
{
    std::vector<std::uint8_t> configuration;
    {
        BusDevices& devices = Bus();
        std::lock_guard lock(devices.mutex);
        const PortState& state = devices.ports[port];
        if (!state.configurationHandle ||
            reinterpret_cast<ULONG_PTR>(select.ConfigurationHandle) != state.configurationHandle) {
            return Outcome::BadRequest;
        }
        // Copied so that the walk and the bus call run without the mutex, while another request
        // may replace the stored bytes.
        configuration = state.configuration;
    }
    const std::size_t room = select.Hdr.Length;
    if (room < sizeof(_URB_SELECT_INTERFACE) ||
        room < GET_SELECT_INTERFACE_REQUEST_SIZE(select.Interface.NumberOfPipes)) {
        return Outcome::BadRequest;
    }
    const ConfigurationWalk walk{configuration.data(), configuration.size()};
    auto choice = ChoiceFor(walk, select.Interface);
    if (!choice) {
        return Outcome::BadRequest;
    }
    std::uint64_t interfaceHandle = 0;
    std::vector<std::uint64_t> pipes;
    const Outcome outcome = State().bus->SelectInterface(port, *choice, interfaceHandle, pipes);
    if (outcome == Outcome::Success) {
        FillInterface(select.Interface, walk, *choice, interfaceHandle, pipes);
    }
    return outcome;
}

// The control requests a URB function stands for: the layout it uses and
// the setup packet's request type and request.
enum class Layout { Descriptor, Status, Feature, VendorClass, Configuration, Interface };

struct ControlFunction {
    USHORT function;
    Layout layout;
    UCHAR requestType;
    UCHAR request;
};

// Example: the row for a descriptor from an interface has request type 0x81, which is device to
// host, standard, to an interface, and request 6. In the class and vendor rows SetupOf replaces
// the request 0 and adds the direction bit, both from the URB.
constexpr ControlFunction kControlFunctions[] = {
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, Layout::Descriptor, 0x80, 6},
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, Layout::Descriptor, 0x81, 6},
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT, Layout::Descriptor, 0x82, 6},
    {URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE, Layout::Descriptor, 0x00, 7},
    {URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE, Layout::Descriptor, 0x01, 7},
    {URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT, Layout::Descriptor, 0x02, 7},
    {URB_FUNCTION_GET_STATUS_FROM_DEVICE, Layout::Status, 0x80, 0},
    {URB_FUNCTION_GET_STATUS_FROM_INTERFACE, Layout::Status, 0x81, 0},
    {URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, Layout::Status, 0x82, 0},
    {URB_FUNCTION_GET_STATUS_FROM_OTHER, Layout::Status, 0x83, 0},
    {URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE, Layout::Feature, 0x00, 1},
    {URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE, Layout::Feature, 0x01, 1},
    {URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, Layout::Feature, 0x02, 1},
    {URB_FUNCTION_CLEAR_FEATURE_TO_OTHER, Layout::Feature, 0x03, 1},
    {URB_FUNCTION_SET_FEATURE_TO_DEVICE, Layout::Feature, 0x00, 3},
    {URB_FUNCTION_SET_FEATURE_TO_INTERFACE, Layout::Feature, 0x01, 3},
    {URB_FUNCTION_SET_FEATURE_TO_ENDPOINT, Layout::Feature, 0x02, 3},
    {URB_FUNCTION_SET_FEATURE_TO_OTHER, Layout::Feature, 0x03, 3},
    {URB_FUNCTION_CLASS_DEVICE, Layout::VendorClass, 0x20, 0},
    {URB_FUNCTION_CLASS_INTERFACE, Layout::VendorClass, 0x21, 0},
    {URB_FUNCTION_CLASS_ENDPOINT, Layout::VendorClass, 0x22, 0},
    {URB_FUNCTION_CLASS_OTHER, Layout::VendorClass, 0x23, 0},
    {URB_FUNCTION_VENDOR_DEVICE, Layout::VendorClass, 0x40, 0},
    {URB_FUNCTION_VENDOR_INTERFACE, Layout::VendorClass, 0x41, 0},
    {URB_FUNCTION_VENDOR_ENDPOINT, Layout::VendorClass, 0x42, 0},
    {URB_FUNCTION_VENDOR_OTHER, Layout::VendorClass, 0x43, 0},
    {URB_FUNCTION_GET_CONFIGURATION, Layout::Configuration, 0x80, 8},
    {URB_FUNCTION_GET_INTERFACE, Layout::Interface, 0x81, 10},
};

const ControlFunction* ControlFunctionOf(USHORT function)
{
    for (const ControlFunction& entry : kControlFunctions) {
        if (entry.function == function) {
            return &entry;
        }
    }
    return nullptr;
}

std::uint16_t Word(const UCHAR* bytes)
{
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

// The setup packet of a control-request URB.
std::optional<SetupPacket> SetupOf(const URB& urb)
{
    if (urb.UrbHeader.Function == URB_FUNCTION_CONTROL_TRANSFER) {
        // The URB carries the eight raw bytes. 80 06 00 01 00 00 12 00 gives value 0x0100, index 0
        // and length 0x12, as the words are little-endian.
        const UCHAR* s = urb.UrbControlTransfer.SetupPacket;
        return SetupPacket{s[0], s[1], Word(s + 2), Word(s + 4), Word(s + 6)};
    }
    const ControlFunction* control = ControlFunctionOf(urb.UrbHeader.Function);
    if (!control) {
        return std::nullopt;
    }
    SetupPacket setup{control->requestType, control->request, 0, 0, 0};
    switch (control->layout) {
    case Layout::Descriptor: {
        const auto& r = urb.UrbControlDescriptorRequest;
        // Type in the high byte, index in the low one: type 3, index 2 gives 0x0302.
        setup.value = static_cast<std::uint16_t>(r.DescriptorType << 8 | r.Index);
        setup.index = r.LanguageId;
        setup.length = static_cast<std::uint16_t>(r.TransferBufferLength);
        break;
    }
    case Layout::Status:
        setup.index = urb.UrbControlGetStatusRequest.Index;
        setup.length =
            static_cast<std::uint16_t>(urb.UrbControlGetStatusRequest.TransferBufferLength);
        break;
    case Layout::Feature:
        setup.value = urb.UrbControlFeatureRequest.FeatureSelector;
        setup.index = urb.UrbControlFeatureRequest.Index;
        break;
    case Layout::VendorClass: {
        const auto& r = urb.UrbControlVendorClassRequest;
        // The table rows are host to device; a read sets the direction bit, so 0x21 becomes 0xA1.
        if (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) {
            setup.requestType |= 0x80;
        }
        setup.request = r.Request;
        setup.value = r.Value;
        setup.index = r.Index;
        setup.length = static_cast<std::uint16_t>(r.TransferBufferLength);
        break;
    }
    case Layout::Configuration:
        setup.length =
            static_cast<std::uint16_t>(urb.UrbControlGetConfigurationRequest.TransferBufferLength);
        break;
    case Layout::Interface:
        setup.index = urb.UrbControlGetInterfaceRequest.Interface;
        setup.length =
            static_cast<std::uint16_t>(urb.UrbControlGetInterfaceRequest.TransferBufferLength);
        break;
    }
    return setup;
}

// Where a URB keeps its data buffer and the length moved (none for a
// feature request).
struct BufferFields {
    PVOID buffer;
    // Points into the URB itself, so OnTransferDone can write the moved length back through it.
    ULONG* length;
};

BufferFields BufferOf(URB& urb)
{
    switch (urb.UrbHeader.Function) {
    case URB_FUNCTION_CONTROL_TRANSFER:
        return {urb.UrbControlTransfer.TransferBuffer,
                &urb.UrbControlTransfer.TransferBufferLength};
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return {urb.UrbBulkOrInterruptTransfer.TransferBuffer,
                &urb.UrbBulkOrInterruptTransfer.TransferBufferLength};
    case URB_FUNCTION_ISOCH_TRANSFER:
        return {urb.UrbIsochronousTransfer.TransferBuffer,
                &urb.UrbIsochronousTransfer.TransferBufferLength};
    default:
        break;
    }
    const ControlFunction* control = ControlFunctionOf(urb.UrbHeader.Function);
    // A function outside the table is treated like a feature request and gets neither buffer nor
    // length.
    switch (control ? control->layout : Layout::Feature) {
    case Layout::Descriptor:
        return {urb.UrbControlDescriptorRequest.TransferBuffer,
                &urb.UrbControlDescriptorRequest.TransferBufferLength};
    case Layout::Status:
        return {urb.UrbControlGetStatusRequest.TransferBuffer,
                &urb.UrbControlGetStatusRequest.TransferBufferLength};
    case Layout::VendorClass:
        return {urb.UrbControlVendorClassRequest.TransferBuffer,
                &urb.UrbControlVendorClassRequest.TransferBufferLength};
    case Layout::Configuration:
        return {urb.UrbControlGetConfigurationRequest.TransferBuffer,
                &urb.UrbControlGetConfigurationRequest.TransferBufferLength};
    case Layout::Interface:
        return {urb.UrbControlGetInterfaceRequest.TransferBuffer,
                &urb.UrbControlGetInterfaceRequest.TransferBufferLength};
    case Layout::Feature:
        break;
    }
    return {nullptr, nullptr};
}

ULONG LengthOf(const BufferFields& fields)
{
    return fields.length ? *fields.length : 0;
}

// The callback given to Submit. It fills in the URB's results first and ends the request last,
// because the URB belongs to its sender again after FinishUrb.
void OnTransferDone(PIRP irp, const Completion& completion)
{
    URB& urb = *UrbOf(irp);
    if (urb.UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
        auto& iso = urb.UrbIsochronousTransfer;
        iso.ErrorCount = 0;
        // Stops at the shorter of the two lists. Packet statuses 0, 5, 0 would leave an ErrorCount
        // of 1.
        for (ULONG i = 0; i < iso.NumberOfPackets && i < completion.packets.size(); ++i) {
            iso.IsoPacket[i].Status = completion.packets[i].status;
            iso.IsoPacket[i].Length = completion.packets[i].length;
            if (completion.packets[i].status != 0) {
                ++iso.ErrorCount;
            }
        }
    }
    // A failed or cancelled transfer reports 0 bytes, not the length that was asked for.
    if (ULONG* length = BufferOf(urb).length) {
        *length = completion.outcome == Outcome::Success ? completion.length : 0;
    }
    FinishUrb(irp, completion.outcome);
}

// Runs a URB that reached the bus (on the DISPATCH_LEVEL thread).
void Process(PIRP irp, int port)
{
    {
        BusDevices& devices = Bus();
        std::unique_lock lock(devices.mutex);
        auto found = devices.urbs.find(irp);
        // The request has already ended, so irp must not be touched.
        if (found == devices.urbs.end()) {
            return;
        }
        // CancelUrb came after the timer had fired and could not stop it, so it left the flag and
        // the completion to this call.
        if (found->second.cancelled) {
            lock.unlock();
            FinishUrb(irp, Outcome::Cancelled);
            return;
        }
        found->second.stage = Stage::InBus;
    }
    zelmsim::usb::UsbBus& bus = *State().bus;
    URB& urb = *UrbOf(irp);
    TransferSpec spec;
    switch (urb.UrbHeader.Function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        FinishUrb(irp, SelectConfiguration(port, urb.UrbSelectConfiguration));
        return;
    case URB_FUNCTION_SELECT_INTERFACE:
        FinishUrb(irp, SelectInterface(port, urb.UrbSelectInterface));
        return;
    case URB_FUNCTION_ABORT_PIPE: {
        const auto pipe = reinterpret_cast<std::uint64_t>(urb.UrbPipeRequest.PipeHandle);
        if (!bus.PipeEndpoint(port, pipe)) {
            FinishUrb(irp, Outcome::BadPipe);
            return;
        }
        bus.AbortPipe(port, pipe);
        FinishUrb(irp, Outcome::Success);
        return;
    }
    case URB_FUNCTION_RESET_PIPE:
        FinishUrb(irp, bus.ResetPipe(
                           port, reinterpret_cast<std::uint64_t>(urb.UrbPipeRequest.PipeHandle)));
        return;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
    case URB_FUNCTION_ISOCH_TRANSFER: {
        // The isochronous layout has its PipeHandle in the same place, so one view serves both
        // functions.
        const auto& r = urb.UrbBulkOrInterruptTransfer;
        spec.pipe = reinterpret_cast<std::uint64_t>(r.PipeHandle);
        auto endpoint = bus.PipeEndpoint(port, spec.pipe);
        // Bit 7 of the endpoint address is the direction, set for IN: 0x81 is IN, 0x01 is OUT. For
        // an unknown pipe, in stays false and the spec still goes to Submit.
        spec.in = endpoint && (endpoint->address & 0x80);
        spec.kind = urb.UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER
                        ? TransferSpec::Kind::Isochronous
                        : TransferSpec::Kind::Data;
        spec.packets = urb.UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER
                           ? urb.UrbIsochronousTransfer.NumberOfPackets
                           : 0;
        break;
    }
    default: {
        auto setup = SetupOf(urb);
        if (!setup) {
            UrbOf(irp)->UrbHeader.Status = USBD_STATUS_INVALID_URB_FUNCTION;
            Finish(irp, STATUS_INVALID_PARAMETER);
            return;
        }
        spec.kind = TransferSpec::Kind::Control;
        spec.setup = *setup;
        spec.in = setup->In();
        if (urb.UrbHeader.Function == URB_FUNCTION_CONTROL_TRANSFER) {
            spec.pipe = reinterpret_cast<std::uint64_t>(urb.UrbControlTransfer.PipeHandle);
            // A zero handle is left as it is and skips the check; a named pipe must exist and be a
            // control pipe.
            auto endpoint = spec.pipe ? bus.PipeEndpoint(port, spec.pipe) : std::nullopt;
            if (spec.pipe && (!endpoint || endpoint->Type() != zelmsim::usb::PipeType::Control)) {
                FinishUrb(irp, Outcome::BadPipe);
                return;
            }
        }
        break;
    }
    }
    BufferFields fields = BufferOf(urb);
    if (LengthOf(fields) && !fields.buffer) {
        Report("URB with a length and no buffer (the host takes no MDLs)", "",
               kernelhost::core::LastPlace());
        FinishUrb(irp, Outcome::BadRequest);
        return;
    }
    spec.buffer = {static_cast<std::uint8_t*>(fields.buffer), LengthOf(fields)};
    // The transfer may be over before Submit returns. Its entry is then gone, and the lookup below
    // finds nothing to update.
    const std::uint64_t transfer = bus.Submit(
        port, spec, [irp](const Completion& completion) { OnTransferDone(irp, completion); });
    bool cancel = false;
    {
        BusDevices& devices = Bus();
        std::lock_guard lock(devices.mutex);
        auto found = devices.urbs.find(irp);
        if (found != devices.urbs.end()) {
            found->second.transfer = transfer;
            // A cancel that came between the change of stage and this point found transfer still
            // zero and could do no more than set the flag, so it is passed on to the bus here.
            cancel = found->second.cancelled;
        }
    }
    if (cancel) {
        bus.Cancel(port, transfer);
    }
}

void CancelUrb(PDEVICE_OBJECT device, PIRP irp)
{
    (void)device;
    // The cancel routine is entered with the cancel spin lock held and has to release it, at the
    // level saved in the irp. Doing so before taking the bus mutex keeps the two apart, as in
    // Finish.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    BusDevices& devices = Bus();
    std::unique_lock lock(devices.mutex);
    auto found = devices.urbs.find(irp);
    if (found == devices.urbs.end()) {
        return;
    }
    UrbState& urb = found->second;
    urb.cancelled = true;
    if (urb.stage == Stage::Scheduled) {
        // If the timer is stopped, Process will not run and the request is ended here. If it has
        // already fired, Process is on its way, sees the flag and ends it, so just one of them
        // completes the request.
        if (CancelTimer(urb.timer)) {
            lock.unlock();
            FinishUrb(irp, Outcome::Cancelled);
        }
        return;
    }
    // Copied while locked, since Finish on another thread may erase the entry after the unlock.
    const int port = urb.port;
    const std::uint64_t transfer = urb.transfer;
    lock.unlock();
    // Zero means that Process has not stored the transfer yet; it will see the flag and cancel.
    if (transfer) {
        State().bus->Cancel(port, transfer);
    }
}

void LogUrb(int port, const URB& urb)
{
    zelmsim::usb::UsbBus& bus = *State().bus;
    if (!bus.KeepsLog()) {
        return; // no test asked for it
    }
    zelmsim::usb::UsbLogEntry entry;
    entry.port = port;
    entry.function = urb.UrbHeader.Function;
    switch (urb.UrbHeader.Function) {
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
    case URB_FUNCTION_ISOCH_TRANSFER:
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_RESET_PIPE:
    case URB_FUNCTION_CONTROL_TRANSFER: {
        // These five layouts share the place of PipeHandle, so the pipe request's view fits them.
        // An unknown pipe leaves the entry's endpoint at its default.
        const auto pipe = reinterpret_cast<std::uint64_t>(urb.UrbPipeRequest.PipeHandle);
        if (auto endpoint = bus.PipeEndpoint(port, pipe)) {
            entry.endpoint = endpoint->address;
        }
        break;
    }
    default:
        break;
    }
    switch (urb.UrbHeader.Function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
    case URB_FUNCTION_SELECT_INTERFACE:
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_RESET_PIPE:
        break;
    default: {
        URB& fields = const_cast<URB&>(urb);
        entry.length = LengthOf(BufferOf(fields));
        if (urb.UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER ||
            urb.UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER ||
            urb.UrbHeader.Function == URB_FUNCTION_CONTROL_TRANSFER) {
            entry.flags = urb.UrbBulkOrInterruptTransfer.TransferFlags;
        } else if (const ControlFunction* control = ControlFunctionOf(urb.UrbHeader.Function);
                   control && control->layout == Layout::VendorClass) {
            entry.flags = urb.UrbControlVendorClassRequest.TransferFlags;
        }
        if (auto setup = SetupOf(urb)) {
            entry.setup = setup->Bytes();
        }
        break;
    }
    }
    bus.Record(entry);
}

NTSTATUS BusInternalControl(PDEVICE_OBJECT device, PIRP irp)
{
    const int port = PortOf(device);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
    BusDevices& devices = Bus();
    if (code == IOCTL_INTERNAL_USB_SUBMIT_URB) {
        PURB urb = UrbOf(irp);
        if (!urb) {
            irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_INVALID_PARAMETER;
        }
        LogUrb(port, *urb);
        // Must come before the timer is set, as the request can complete on the other thread right
        // after. From here on the return value has to be STATUS_PENDING, even if the URB is ended
        // below.
        IoMarkIrpPending(irp);
        bool cancelledOnTheWay = false;
        {
            std::lock_guard lock(devices.mutex);
            UrbState& state = devices.urbs[irp];
            state = UrbState{};
            state.port = port;
            // Set before irp->Cancel is read. A cancel that comes in between then finds the
            // routine, and one that came earlier shows in the flag.
            IoSetCancelRoutine(irp, CancelUrb);
            // Cancelled before it got here: ended as cancelled, as the
            // platform's bus driver does.
            cancelledOnTheWay = irp->Cancel && IoSetCancelRoutine(irp, nullptr);
            // If the cancel flag is set but IoSetCancelRoutine gave back null, CancelUrb has
            // already been picked up and will need the mutex. The timer is set as usual and
            // CancelUrb stops it. Under the mutex, Process cannot look before state.timer is
            // stored.
            if (!cancelledOnTheWay) {
                state.timer = AddTimer(State().scheduler.Now() + devices.latency,
                                       [irp, port] { Process(irp, port); });
            }
        }
        if (cancelledOnTheWay) {
            FinishUrb(irp, Outcome::Cancelled);
        }
        return STATUS_PENDING;
    }
    if (code == IOCTL_INTERNAL_USB_RESET_PORT || code == IOCTL_INTERNAL_USB_CYCLE_PORT) {
        // Port requests have no UrbState and no cancel routine, so they run to the end once the
        // timer is set.
        IoMarkIrpPending(irp);
        const bool cycle = code == IOCTL_INTERNAL_USB_CYCLE_PORT;
        zelmsim::usb::UsbLogEntry entry;
        entry.port = port;
        entry.function = cycle ? 0xFFFE : 0xFFFF;
        State().bus->Record(entry);
        AddTimer(State().scheduler.Now() + devices.latency, [irp, port, cycle] {
            if (cycle) {
                State().bus->CyclePort(port);
                std::lock_guard lock(Bus().mutex);
                // Cycling loses the configuration, so older configuration handles are refused; a
                // reset keeps the stored one.
                Bus().ports[port] = {};
            } else {
                State().bus->ResetPort(port);
            }
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        });
        return STATUS_PENDING;
    }
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS BusOther(PDEVICE_OBJECT device, PIRP irp)
{
    (void)device;
    // Read before completion, after which irp may be gone. The status already in the request is
    // passed back unchanged.
    const NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

} // namespace

namespace kernelhost::detail {

void StartBus(HostState& state)
{
    auto* driver = static_cast<PDRIVER_OBJECT>(core::GuardedMemory::Instance().Allocate(
        sizeof(DRIVER_OBJECT), {"bus driver object", "host"}, true));
    // Fills the whole table first; the three entries set below must come after the loop or they
    // would be overwritten.
    for (auto& dispatch : driver->MajorFunction) {
        dispatch = BusOther;
    }
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = BusInternalControl;
    driver->MajorFunction[IRP_MJ_PNP] = BusPnp;
    driver->MajorFunction[IRP_MJ_POWER] = BusPower;
    state.busDriver = driver;
    // Made before the bus, which is built on the clock inside it.
    state.busState = std::make_shared<BusDevices>();
    state.bus = std::make_unique<zelmsim::usb::UsbBus>(
        static_cast<BusDevices*>(state.busState.get())->clock);
}

PDEVICE_OBJECT CreatePhysicalDevice(zelmsim::usb::UsbDevice& device, PhysicalDeviceInfo info)
{
    HostState& state = State();
    PDEVICE_OBJECT physical = nullptr;
    {
        std::lock_guard lock(state.mutex);
        // The planned failures are put aside for this one call, so the host's own device neither
        // fails nor uses up a failure meant for a driver. The mutex is held until the plan is
        // back.
        FailurePlan saved = state.createDeviceFailures;
        state.createDeviceFailures = {};
        IoCreateDevice(state.busDriver, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &physical);
        state.createDeviceFailures = saved;
    }
    std::lock_guard lock(state.mutex);
    physical->Flags &= ~DO_DEVICE_INITIALIZING;
    // The port has to be in info before info is moved into the record, where PortOf reads it.
    info.busPort = state.bus->Attach(device);
    DeviceRecord& record = state.devices[physical];
    record.physical = true;
    record.pdo = std::move(info);
    return physical;
}

// Applies to requests that arrive later; timers already set keep their due time.
void SetBusLatency(zelmsim::usb::Ticks latency)
{
    BusDevices& devices = Bus();
    std::lock_guard lock(devices.mutex);
    devices.latency = latency;
}

} // namespace kernelhost::detail
