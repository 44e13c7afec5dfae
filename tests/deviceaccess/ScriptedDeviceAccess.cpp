// The scripted device-access table: enumeration, handles, the scripted USB
// driver's answers and the Win32 completion rules.
#include "ScriptedDeviceAccess.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include <dbt.h>

namespace scripted {

namespace {

// Plays a USB driver and the Windows device calls around it, so that a client can be tested
// against scripted devices without hardware. A client goes through the function table: it lists
// interfaces, opens a path to get a handle, then sends I/O controls, which the addressed device's
// script answers at once, later or with a failure. Devices are known by their index everywhere, in
// lists, handles and pending requests alike. One recursive lock guards the shared state; it is
// released before window messages are sent and while a result is waited for, since other threads
// must get in then.
constexpr std::uint32_t kHeaderSize = sizeof(UsbTransferHeader);
constexpr std::uint8_t kGetDescriptor = 6;

// The text is 38 characters and a terminator, so it fits the 40-byte buffer.
std::string GuidText(const GUID& guid)
{
    char text[40];
    std::snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                  guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

// Win32's error for a request that completed with an error status.
DWORD ErrorOf(std::uint32_t status)
{
    switch (status) {
    case status::Cancelled:
        return ERROR_OPERATION_ABORTED;
    case status::InvalidDeviceState:
        return ERROR_BAD_COMMAND;
    case status::InvalidParameter:
        return ERROR_INVALID_PARAMETER;
    default:
        return ERROR_GEN_FAILURE;
    }
}

std::uint8_t Lo(std::uint16_t value)
{
    return static_cast<std::uint8_t>(value);
}

std::uint8_t Hi(std::uint16_t value)
{
    return static_cast<std::uint8_t>(value >> 8);
}

bool IsTransfer(DWORD code)
{
    return code == IOCTL_USBDRV_CONTROL_TRANSFER || code == IOCTL_USBDRV_PIPE_TRANSFER;
}

// Gives lower-case digits without padding: 0xF105 becomes "0xf105". PathOf cuts off the two
// leading characters.
std::string Hex(DWORD value)
{
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
}

} // namespace

// The request itself still completes at once and successfully; only the status words in the
// returned header tell of the stall. The count is set to 0 because an OUT transfer would otherwise
// report its full length as moved.
TransferAnswer TransferAnswer::Stall()
{
    TransferAnswer answer;
    answer.ntStatus = status::Unsuccessful;
    answer.usbdStatus = status::UsbdStall;
    answer.count = 0;
    return answer;
}

TransferAnswer TransferAnswer::In(std::vector<std::uint8_t> bytes)
{
    TransferAnswer answer;
    answer.data = std::move(bytes);
    return answer;
}

// The delay keeps its default of INFINITE, so no timer is started and only AbortPending can finish
// the request.
TransferAnswer TransferAnswer::Silent()
{
    TransferAnswer answer;
    answer.how = How::Pend;
    return answer;
}

TransferAnswer TransferAnswer::Failing(DWORD error)
{
    TransferAnswer answer;
    answer.how = How::FailAtOnce;
    answer.error = error;
    return answer;
}

UsbTransferHeader IoCall::Header() const
{
    UsbTransferHeader header{};
    // An input shorter than the header leaves the remaining fields zero instead of reading past
    // its end.
    std::memcpy(&header, input.data(), std::min<std::size_t>(input.size(), kHeaderSize));
    return header;
}

std::vector<std::uint8_t> IoCall::Data() const
{
    const UsbTransferHeader header = Header();
    // The offset comes from the client's own header, so it is checked against the input before
    // use. A transfer with nothing after the header gives an empty vector.
    if (input.size() <= header.DataOffset) {
        return {};
    }
    return {input.begin() + header.DataOffset, input.end()};
}

namespace descriptors {

std::vector<std::uint8_t> DeviceDescriptor(std::uint16_t vendor, std::uint16_t product,
                                           std::uint8_t configurations, std::uint8_t maxPacket0)
{
    // Multi-byte fields go low byte first: vendor 0x1234 is stored as 0x34, 0x12. The 1, 2 and 3
    // near the end are string indexes, so a device that is to answer for them needs those keys in
    // its strings map; Descriptor stalls the others.
    return {18,   1,          0x00,       0x02,       0xFF,        0xFF,
            0xFF, maxPacket0, Lo(vendor), Hi(vendor), Lo(product), Hi(product),
            0x01, 0x00,       1,          2,          3,           configurations};
}

std::vector<std::uint8_t> String(const std::wstring& text)
{
    // The length byte counts itself, the type byte and two bytes for each character: "ab" gives 6,
    // 3, 'a', 0, 'b', 0. The text may have at most 126 characters, as a longer one does not fit
    // the one-byte length.
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
    for (const wchar_t c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return bytes;
}

std::vector<std::uint8_t> Endpoint(std::uint8_t address, std::uint8_t attributes,
                                   std::uint16_t maxPacket)
{
    return {7, 5, address, attributes, Lo(maxPacket), Hi(maxPacket), 0};
}

std::vector<std::uint8_t> Interface(std::uint8_t number, std::uint8_t alternate,
                                    std::uint8_t endpoints)
{
    return {9, 4, number, alternate, endpoints, 0xFF, 0x00, 0x00, 0};
}

std::vector<std::uint8_t> Configuration(const std::vector<std::uint8_t>& body,
                                        std::uint8_t interfaces)
{
    // The total covers the 9-byte head and everything in the body. One interface with two
    // endpoints has a body of 9 + 7 + 7 = 23 bytes, so the total is 32, stored as 0x20, 0x00. The
    // interface count is taken from the caller and not checked against the body.
    const auto total = static_cast<std::uint16_t>(9 + body.size());
    const std::uint8_t head[] = {9, 2, Lo(total), Hi(total), interfaces, 1, 0, 0x80, 50};
    std::vector<std::uint8_t> bytes(total);
    std::copy(std::begin(head), std::end(head), bytes.begin());
    std::copy(body.begin(), body.end(), bytes.begin() + 9);
    return bytes;
}

std::vector<std::uint8_t> Concat(std::initializer_list<std::vector<std::uint8_t>> parts)
{
    std::vector<std::uint8_t> bytes;
    for (const auto& part : parts) {
        bytes.insert(bytes.end(), part.begin(), part.end());
    }
    return bytes;
}

} // namespace descriptors

ScriptedDeviceAccess::ScriptedDeviceAccess()
{
    // The order must match the fields of DeviceAccessTable. The second entry is the context each
    // callback receives and turns back into this object with Of, so the object must stay at its
    // address while a client holds the table.
    table_ = {sizeof(DeviceAccessTable),
              this,
              OpenList,
              GetInterface,
              CloseList,
              OpenDevice,
              CloseDevice,
              IoControl,
              OverlappedResult,
              ReadFileCall,
              WriteFileCall,
              Register,
              Unregister};
}

ScriptedDeviceAccess::~ScriptedDeviceAccess()
{
    // Joined without the lock, because the timer threads take it to finish their work. Destruction
    // therefore lasts until the longest delay still running has passed.
    for (auto& timer : timers_) {
        timer.join();
    }
    // A request still pending here belongs to a client that forgot it; its
    // buffer may be gone, so nothing is written.
}

ScriptedDeviceAccess& ScriptedDeviceAccess::Of(void* context)
{
    return *static_cast<ScriptedDeviceAccess*>(context);
}

// Devices are never erased, so an index stays valid for the life of the table. No window is told
// of the new device; Plug does that.
int ScriptedDeviceAccess::Add(Device device)
{
    std::lock_guard hold(lock_);
    devices_.push_back(std::move(device));
    return static_cast<int>(devices_.size() - 1);
}

// The lock is released on return, so changes made through the reference are not guarded against
// other threads. The reference holds only until the next Add or Plug, which may move the devices.
// An index out of range throws.
Device& ScriptedDeviceAccess::At(int index)
{
    std::lock_guard hold(lock_);
    return devices_.at(static_cast<std::size_t>(index));
}

// Call with the lock held. OpenDevice compares whole paths, so changing a device's product, serial
// or GUID after enumeration makes its earlier path unknown. The index keeps two otherwise equal
// devices apart. A default device at index 0 starts with
// "\\?\SCRIPTED#VID_A7C3&PID_f105#SCRIPT#0#".
std::string ScriptedDeviceAccess::PathOf(int index) const
{
    const Device& device = devices_[static_cast<std::size_t>(index)];
    return "\\\\?\\SCRIPTED#VID_A7C3&PID_" + Hex(device.productId).substr(2) + "#" + device.serial +
           "#" + std::to_string(index) + "#" + GuidText(device.guid);
}

void* ScriptedDeviceAccess::OpenList(void* context, const GUID* guid, BOOL presentOnly)
{
    auto& self = Of(context);
    std::lock_guard hold(self.lock_);
    if (self.listFails) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The list is a snapshot of matching indexes, and its address is the opaque value given to the
    // client. Each one is allocated separately so that the address holds when lists_ grows. No
    // match gives an empty list, not a failure; GetInterface then reports the end at index 0.
    auto list = std::make_unique<std::vector<int>>();
    for (std::size_t i = 0; i < self.devices_.size(); ++i) {
        const Device& device = self.devices_[i];
        // Without presentOnly, unplugged and absent devices are listed too.
        if (IsEqualGUID(device.guid, *guid) &&
            (!presentOnly || (device.present && !device.removed))) {
            list->push_back(static_cast<int>(i));
        }
    }
    self.lists_.push_back(std::move(list));
    return self.lists_.back().get();
}

BOOL ScriptedDeviceAccess::GetInterface(void* context, void* list, const GUID*, DWORD index,
                                        DeviceInterfaceEntry* entry)
{
    auto& self = Of(context);
    std::lock_guard hold(self.lock_);
    const auto& members = *static_cast<const std::vector<int>*>(list);
    // Scripted failures come before the end-of-list check. With two devices and entriesFailFrom
    // set to 2, index 2 reports entryError instead of ERROR_NO_MORE_ITEMS, which lets a test break
    // the enumeration at its very end.
    if ((self.entriesFailFrom && index >= *self.entriesFailFrom) ||
        self.failingEntries.count(index)) {
        ::SetLastError(self.entryError);
        return FALSE;
    }
    if (index >= members.size()) {
        ::SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    const int device = members[index];
    const std::string path = self.PathOf(device);
    std::snprintf(entry->path, sizeof entry->path, "%s", path.c_str());
    std::snprintf(entry->instanceId, sizeof entry->instanceId, "USB\\VID_A7C3&PID_%04X\\%s",
                  self.devices_[static_cast<std::size_t>(device)].productId,
                  self.devices_[static_cast<std::size_t>(device)].serial.c_str());
    return TRUE;
}

void ScriptedDeviceAccess::CloseList(void* context, void* list)
{
    auto& self = Of(context);
    std::lock_guard hold(self.lock_);
    std::erase_if(self.lists_, [&](const auto& owned) { return owned.get() == list; });
}

HANDLE ScriptedDeviceAccess::OpenDevice(void* context, const char* path, DWORD, DWORD, DWORD flags)
{
    auto& self = Of(context);
    std::lock_guard hold(self.lock_);
    // Only logged: the open goes on, so the test sees the violation as well as what the client
    // does next.
    if (!(flags & FILE_FLAG_OVERLAPPED)) {
        self.violations_.push_back("device opened without FILE_FLAG_OVERLAPPED");
    }
    for (std::size_t i = 0; i < self.devices_.size(); ++i) {
        // An unknown path, an unplugged device and the openFails knob all end in the same
        // ERROR_FILE_NOT_FOUND.
        if (self.PathOf(static_cast<int>(i)) == path && !self.devices_[i].removed &&
            !self.openFails) {
            // Handle values only grow, the first being 0x5C004, and are not reused, so a closed
            // handle is recognised as unknown later. Register draws from the same counter.
            const auto handle = reinterpret_cast<HANDLE>(self.nextHandle_ += 4);
            self.handles_[handle] = static_cast<int>(i);
            return handle;
        }
    }
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

BOOL ScriptedDeviceAccess::CloseDevice(void* context, HANDLE device)
{
    auto& self = Of(context);
    std::lock_guard hold(self.lock_);
    const auto found = self.handles_.find(device);
    if (found == self.handles_.end()) {
        self.violations_.push_back("close of an unknown handle");
        ::SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Pending requests are matched by device, not by handle, so a request sent through a second
    // handle to the same device counts here too.
    if (std::any_of(self.pending_.begin(), self.pending_.end(),
                    [&](const auto& pending) { return pending->device == found->second; })) {
        self.violations_.push_back("handle closed with a request pending");
    }
    // The handle is forgotten before the closeFails knob is looked at. A client that retries after
    // such a failure is logged for closing an unknown handle.
    self.handles_.erase(found);
    if (self.closeFails) {
        ::SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    return TRUE;
}

// The input must hold at least a whole header, which TransferRequest and the intercept branch of
// Answer check first. The output starts as a copy of the input, so header fields that are not set
// here come back as the client sent them.
ScriptedDeviceAccess::Completion
ScriptedDeviceAccess::TransferCompletion(DWORD code, const std::vector<std::uint8_t>& input,
                                         const TransferAnswer& answer)
{
    UsbTransferHeader header{};
    std::memcpy(&header, input.data(), kHeaderSize);
    const bool control = code == IOCTL_USBDRV_CONTROL_TRANSFER;
    // Bit 7 marks the IN direction, in the request type for control transfers and in the endpoint
    // address for pipes.
    const bool in =
        control ? (header.bmRequestType & 0x80) != 0 : (header.EndpointAddress & 0x80) != 0;
    const std::uint32_t asked = control ? header.wLength : header.DataLength;
    // IN data is counted up to the length asked for, and OUT counts as fully moved, unless the
    // script sets a count. An 18-byte answer to a request for 8 bytes counts 8.
    const std::uint32_t count = answer.count.value_or(
        in ? std::min(static_cast<std::uint32_t>(answer.data.size()), asked) : asked);
    Completion completion{status::Success, input, 0};
    auto& output = completion.output;
    header.NtStatus = answer.ntStatus;
    header.UsbdStatus = answer.usbdStatus;
    header.DataLength = count;
    std::memcpy(output.data(), &header, kHeaderSize);
    if (in) {
        // IN data goes only into the space the client's input buffer had after the header. A
        // 46-byte buffer with its data at offset 38 takes 8 bytes, however long the scripted
        // answer is.
        const std::size_t room =
            output.size() > header.DataOffset ? output.size() - header.DataOffset : 0;
        std::copy_n(answer.data.begin(), std::min(room, answer.data.size()),
                    output.begin() + header.DataOffset);
    }
    completion.information = answer.information.value_or(kHeaderSize + count);
    return completion;
}

TransferAnswer ScriptedDeviceAccess::Descriptor(const UsbTransferHeader& setup, Device& device)
{
    // The value carries the type in its high byte and the index in its low byte: 0x0302 asks for
    // string 2. String index 0 is the language list.
    const std::uint8_t type = setup.wValue >> 8;
    const std::uint8_t index = setup.wValue & 0xFF;
    const std::vector<std::uint8_t>* bytes = nullptr;
    if (type == 1) {
        bytes = &device.deviceDescriptor;
    } else if (type == 2 && index < device.configurations.size()) {
        bytes = &device.configurations[index];
    } else if (type == 3 && index == 0) {
        // The count test comes first because operator[] would add an empty string for an unknown
        // index and answer with it instead of stalling.
        bytes = &device.languages;
    } else if (type == 3 && device.strings.count(index)) {
        bytes = &device.strings[index];
    }
    if (!bytes) {
        return TransferAnswer::Stall();
    }
    // A descriptor longer than the request is cut, so a client can read the first bytes to learn
    // the full length and then ask again.
    return TransferAnswer::In(
        {bytes->begin(), bytes->begin() + std::min<std::size_t>(bytes->size(), setup.wLength)});
}

TransferAnswer ScriptedDeviceAccess::TransferRequest(const IoCall& call, Device& device,
                                                     Completion& completion)
{
    if (call.input.size() < kHeaderSize || call.outputSize < kHeaderSize) {
        return TransferAnswer::Failing(ERROR_INVALID_PARAMETER);
    }
    const UsbTransferHeader header = call.Header();
    const std::vector<std::uint8_t> data = call.Data();
    TransferAnswer answer;
    if (call.code == IOCTL_USBDRV_CONTROL_TRANSFER) {
        // Only this exact request type is served from the stored descriptors. A descriptor request
        // to an interface, with type 0x81, goes to the control hook or stalls without one.
        if (header.bmRequestType == 0x80 && header.bRequest == kGetDescriptor) {
            answer = Descriptor(header, device);
        } else if (device.control) {
            answer = device.control(header, data);
        } else {
            answer = TransferAnswer::Stall();
        }
    } else {
        answer = device.pipe ? device.pipe(header.EndpointAddress, data, header.DataLength)
                             : TransferAnswer::Stall();
    }
    // Built whatever the answer's kind, since a request that pends with a delay needs it when its
    // timer fires. IoControl drops it for one that fails at once.
    completion = TransferCompletion(call.code, call.input, answer);
    return answer;
}

// The return value says how the request ends, and the completion holds what it then delivers.
// Hooks run here under the table's lock with a reference into devices_, so a hook must not add a
// device.
TransferAnswer ScriptedDeviceAccess::Answer(const IoCall& call, Device& device,
                                            Completion& completion)
{
    // Comes before the removal check, so a test can script answers even for an unplugged device.
    // An empty result lets the normal handling go on.
    if (device.intercept) {
        if (auto answer = device.intercept(call)) {
            // A transfer's answer is wrapped in its header; for other codes the scripted data is
            // the raw output.
            if (IsTransfer(call.code) && call.input.size() >= kHeaderSize) {
                completion = TransferCompletion(call.code, call.input, *answer);
            } else {
                completion = {
                    answer->ntStatus, answer->data,
                    answer->information.value_or(static_cast<DWORD>(answer->data.size()))};
            }
            return *answer;
        }
    }
    if (device.removed) {
        return TransferAnswer::Failing(ERROR_BAD_COMMAND);
    }
    const auto value = [&](const void* bytes, std::size_t size) {
        const auto* first = static_cast<const std::uint8_t*>(bytes);
        completion = {status::Success, {first, first + size}, static_cast<DWORD>(size)};
        return TransferAnswer{};
    };
    // Room is kept for the terminator: a 10-byte output gets the first 9 characters of the text
    // and a zero. An output of size 0 gets nothing.
    const auto text = [&](const std::string& source) {
        // Zero-terminated within the output, as the mended driver answers.
        std::string shown = source.substr(0, call.outputSize ? call.outputSize - 1 : 0);
        return value(shown.c_str(), call.outputSize ? shown.size() + 1 : 0);
    };
    switch (call.code) {
    case IOCTL_USBDRV_CONTROL_TRANSFER:
    case IOCTL_USBDRV_PIPE_TRANSFER:
        return TransferRequest(call, device, completion);
    case IOCTL_USBDRV_GET_DRIVER_VERSION:
    case IOCTL_USBDRV_GET_USBDI_VERSION:
        if (call.outputSize != 4) {
            return TransferAnswer::Failing(ERROR_INVALID_PARAMETER);
        }
        return value(call.code == IOCTL_USBDRV_GET_DRIVER_VERSION ? &device.driverVersion
                                                                  : &device.usbdiVersion,
                     4);
    case IOCTL_USBDRV_GET_ALT_SETTING:
        // The sizes must match exactly and the device must have a setting scripted. The interface
        // number in the input is not looked at.
        if (call.input.size() != 1 || call.outputSize != 1 || !device.alternateSetting) {
            return TransferAnswer::Failing(ERROR_INVALID_PARAMETER);
        }
        return value(&*device.alternateSetting, 1);
    case IOCTL_USBDRV_GET_INSTANCE_NUMBER:
        if (call.outputSize != 1) {
            return TransferAnswer::Failing(ERROR_INVALID_PARAMETER);
        }
        return value(&device.instanceNumber, 1);
    case IOCTL_USBDRV_GET_LOCATION:
        return text(device.location);
    case IOCTL_USBDRV_GET_FRIENDLY_NAME:
        return text(device.friendlyName);
    case IOCTL_USBDRV_ABORT_PIPE:
        if (call.input.size() != 1) {
            return TransferAnswer::Failing(ERROR_INVALID_PARAMETER);
        }
        // The aborted transfers are completed before the abort request itself, so their events are
        // already set when the client sees the abort succeed.
        AbortPending(call.device, call.input[0]);
        return value(nullptr, 0);
    // Acknowledged without changing the device: selecting an alternate setting leaves
    // alternateSetting as scripted, and a transfer size that was set does not show in the 4096
    // reported below.
    case IOCTL_USBDRV_RESET_PIPE:
    case IOCTL_USBDRV_SELECT_ALT_SETTING:
    case IOCTL_USBDRV_CYCLE_PORT:
    case IOCTL_USBDRV_RESET_PORT:
    case IOCTL_USBDRV_SET_TRANSFER_SIZE:
        return value(nullptr, 0);
    case IOCTL_USBDRV_GET_TRANSFER_SIZE: {
        UsbTransferSizeRecord record{call.input.empty() ? std::uint8_t{0} : call.input[0], 4096};
        return value(&record, sizeof record);
    }
    default:
        return TransferAnswer::Failing(ERROR_NOT_SUPPORTED);
    }
}

void ScriptedDeviceAccess::Complete(const Pending& pending, const Completion& completion)
{
    // The byte count comes from the script and may exceed both the client's buffer and the data,
    // so the copy takes the smallest of the three. The client is still told the scripted count.
    const DWORD copied = std::min<DWORD>(
        {completion.information, pending.outputSize, static_cast<DWORD>(completion.output.size())});
    if (pending.output && copied) {
        std::memcpy(pending.output, completion.output.data(), copied);
    }
    // The order matters to a client that watches the OVERLAPPED without the lock: data and count
    // are in place before the status leaves Pending, and the event comes last so that whoever it
    // wakes finds everything filled in.
    pending.overlapped->InternalHigh = completion.information;
    pending.overlapped->Internal = static_cast<ULONG_PTR>(completion.status);
    ::SetEvent(pending.overlapped->hEvent);
}

// Call with the lock held, as it guards timers_ too.
void ScriptedDeviceAccess::CompleteLater(std::shared_ptr<Pending> pending, Completion completion,
                                         DWORD delayMs)
{
    timers_.emplace_back([this, pending, completion = std::move(completion), delayMs] {
        ::Sleep(delayMs);
        std::lock_guard hold(lock_);
        // Being in pending_ is what gives the right to complete a request. If an abort or unplug
        // took it out first, the timer does nothing and leaves the client's buffer alone. The
        // search compares the shared object, not the OVERLAPPED, which may already serve a newer
        // request.
        const auto found = std::find(pending_.begin(), pending_.end(), pending);
        if (found != pending_.end()) {
            pending_.erase(found);
            Complete(*pending, completion);
        }
    });
}

// Call with the lock held. Without an endpoint, everything pending on the device is aborted; with
// one, only pipe transfers on that endpoint, so control transfers go on pending.
void ScriptedDeviceAccess::AbortPending(int device, std::optional<std::uint8_t> endpoint)
{
    std::vector<std::shared_ptr<Pending>> aborted;
    std::erase_if(pending_, [&](const std::shared_ptr<Pending>& pending) {
        const bool hit = pending->device == device &&
                         (!endpoint || (pending->code == IOCTL_USBDRV_PIPE_TRANSFER &&
                                        pending->endpoint == *endpoint));
        if (hit) {
            aborted.push_back(pending);
        }
        return hit;
    });
    for (const auto& pending : aborted) {
        TransferAnswer cancelled;
        cancelled.ntStatus = status::Cancelled;
        cancelled.usbdStatus = status::UsbdCanceled;
        cancelled.count = 0;
        // An aborted transfer completes with a successful request status and carries the
        // cancellation in its header, so OverlappedResult returns TRUE for it. Other requests
        // complete with the cancelled status itself and come back as ERROR_OPERATION_ABORTED.
        Complete(*pending, IsTransfer(pending->code)
                               ? TransferCompletion(pending->code, pending->input, cancelled)
                               : Completion{status::Cancelled, {}, 0});
    }
}

BOOL ScriptedDeviceAccess::IoControl(void* context, HANDLE handle, DWORD code, void* in,
                                     DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                                     OVERLAPPED* overlapped)
{
    auto& self = Of(context);
    std::lock_guard hold(self.lock_);
    const auto found = self.handles_.find(handle);
    if (found == self.handles_.end()) {
        self.violations_.push_back("I/O control on an unknown handle");
        ::SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const auto* input = static_cast<const std::uint8_t*>(in);
    // The input is copied, so the recorded call and a later completion do not depend on the
    // client's buffer. A null input gives an empty vector whatever size was passed.
    IoCall call{found->second,         code,       {input, input + (input ? inSize : 0)}, outSize,
                overlapped != nullptr, How::AtOnce};
    if (!overlapped) {
        self.violations_.push_back("I/O control " + Hex(code) + " without an OVERLAPPED");
        self.calls_.push_back(call);
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A new request on the same OVERLAPPED lifts the mark its earlier failure left, so its result
    // may be asked for again.
    std::erase(self.failedAtOnce_, overlapped);
    // As the I/O manager does before it starts a request.
    ::ResetEvent(overlapped->hEvent);
    // Stays like this when the request fails at once, with the event unset. A wait on it would not
    // end, which is why such requests are remembered in failedAtOnce_.
    overlapped->Internal = status::Pending;
    overlapped->InternalHigh = 0;

    Completion completion{};
    const TransferAnswer answer =
        self.Answer(call, self.devices_[static_cast<std::size_t>(found->second)], completion);
    call.answered = answer.how;
    // Recorded after the answer is known, so a hook that reads Calls does not find the request it
    // is answering.
    self.calls_.push_back(call);
    switch (answer.how) {
    case How::FailAtOnce:
        self.failedAtOnce_.push_back(overlapped);
        ::SetLastError(answer.error);
        return FALSE;
    case How::Pend: {
        auto pending = std::make_shared<Pending>(Pending{
            found->second, code,
            code == IOCTL_USBDRV_PIPE_TRANSFER ? call.Header().EndpointAddress : std::uint8_t{0},
            overlapped, static_cast<std::uint8_t*>(out), outSize, call.input});
        self.pending_.push_back(pending);
        // INFINITE means no timer; the request then stays in pending_ until an abort or unplug.
        if (answer.delayMs != INFINITE) {
            self.CompleteLater(pending, std::move(completion), answer.delayMs);
        }
        ::SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    case How::AtOnce:
        break;
    }
    // The input is left empty because Complete does not read it.
    Pending done{found->second, code, 0, overlapped, static_cast<std::uint8_t*>(out), outSize, {}};
    self.Complete(done, completion);
    // Written only for a request completed at once; for a pending one the count comes from
    // OverlappedResult.
    if (returned) {
        *returned = completion.information;
    }
    // Success leaves the thread's last error as it was, as Win32 does.
    if (self.lastErrorOnSuccess) {
        ::SetLastError(*self.lastErrorOnSuccess);
    }
    return TRUE;
}

// The handle is ignored: the state is read from the OVERLAPPED alone, apart from the list of
// requests that failed at once.
BOOL ScriptedDeviceAccess::OverlappedResult(void* context, HANDLE, OVERLAPPED* overlapped,
                                            DWORD* transferred, BOOL wait)
{
    auto& self = Of(context);
    std::unique_lock hold(self.lock_);
    if (std::find(self.failedAtOnce_.begin(), self.failedAtOnce_.end(), overlapped) !=
        self.failedAtOnce_.end()) {
        // On Win32 this waits for ever, or answers from stale fields.
        self.violations_.push_back("result asked of a request that failed at once");
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (overlapped->Internal == status::Pending) {
        if (!wait) {
            ::SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        // The lock must be free during the wait, because the thread that completes the request
        // needs it to fill in the OVERLAPPED and set the event.
        hold.unlock();
        ::WaitForSingleObject(overlapped->hEvent, INFINITE);
        hold.lock();
    }
    *transferred = static_cast<DWORD>(overlapped->InternalHigh);
    const auto status = static_cast<std::uint32_t>(overlapped->Internal);
    // The top bit marks an error status: 0xC0000120 has it and becomes ERROR_OPERATION_ABORTED.
    // The byte count has been handed over by then, on failure too.
    if (status & 0x80000000) {
        ::SetLastError(ErrorOf(status));
        return FALSE;
    }
    return TRUE;
}

// Pipe data is expected to travel through IoControl, so a file read is logged and refused, as is a
// file write below.
BOOL ScriptedDeviceAccess::ReadFileCall(void* context, HANDLE, void*, DWORD, DWORD*, OVERLAPPED*)
{
    std::lock_guard hold(Of(context).lock_);
    Of(context).violations_.push_back("pipe file read");
    ::SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

BOOL ScriptedDeviceAccess::WriteFileCall(void* context, HANDLE, const void*, DWORD, DWORD*,
                                         OVERLAPPED*)
{
    std::lock_guard hold(Of(context).lock_);
    Of(context).violations_.push_back("pipe file write");
    ::SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

HDEVNOTIFY ScriptedDeviceAccess::Register(void* context, HANDLE recipient, void* filter, DWORD)
{
    auto& self = Of(context);
    std::lock_guard hold(self.lock_);
    // The common header at the start of the filter tells which structure follows. The needed
    // fields are copied, so the filter is not used after the call. Other types are registered too
    // but match no notice.
    const auto* header = static_cast<const DEV_BROADCAST_HDR*>(filter);
    const auto handle = reinterpret_cast<HDEVNOTIFY>(self.nextHandle_ += 4);
    Registration registration;
    registration.window = static_cast<HWND>(recipient);
    registration.type = header->dbch_devicetype;
    if (registration.type == DBT_DEVTYP_DEVICEINTERFACE) {
        registration.guid =
            static_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(filter)->dbcc_classguid;
    } else if (registration.type == DBT_DEVTYP_HANDLE) {
        registration.handle = static_cast<const DEV_BROADCAST_HANDLE*>(filter)->dbch_handle;
    }
    self.registrations_[handle] = registration;
    return handle;
}

BOOL ScriptedDeviceAccess::Unregister(void* context, HDEVNOTIFY notification)
{
    auto& self = Of(context);
    std::lock_guard hold(self.lock_);
    // The registration is gone even when unregisterFails then reports an error, so a second try
    // counts as a violation.
    if (!self.registrations_.erase(notification)) {
        self.violations_.push_back("unregistration of an unknown notification");
        ::SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (self.unregisterFails) {
        ::SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    return TRUE;
}

// The device is marked and its requests completed before any window hears of it, so a receiver
// that enumerates present devices no longer finds it. Handles to it stay open until the client
// closes them.
void ScriptedDeviceAccess::Unplug(int index)
{
    std::vector<Notice> notices;
    {
        std::lock_guard hold(lock_);
        devices_.at(static_cast<std::size_t>(index)).removed = true;
        AbortPending(index, std::nullopt);
        notices = NoticesFor(index, DBT_DEVICEREMOVECOMPLETE);
    }
    Send(notices);
}

int ScriptedDeviceAccess::Plug(Device device)
{
    const int index = Add(std::move(device));
    Replug(index);
    return index;
}

// Only the removed flag is cleared; a device scripted as not present stays out of the present
// list, though its arrival is announced.
void ScriptedDeviceAccess::Replug(int index)
{
    std::vector<Notice> notices;
    {
        std::lock_guard hold(lock_);
        devices_.at(static_cast<std::size_t>(index)).removed = false;
        notices = NoticesFor(index, DBT_DEVICEARRIVAL);
    }
    Send(notices);
}

// Call with the lock held. The records are complete copies, so they can be sent after it is
// released. Interface notices come before handle notices.
std::vector<ScriptedDeviceAccess::Notice> ScriptedDeviceAccess::NoticesFor(int index,
                                                                           WPARAM event) const
{
    std::vector<Notice> notices;
    const Device& device = devices_.at(static_cast<std::size_t>(index));
    const std::string path = PathOf(index);
    for (const auto& [notification, registration] : registrations_) {
        if (registration.type == DBT_DEVTYP_DEVICEINTERFACE &&
            IsEqualGUID(registration.guid, device.guid)) {
            // DWORD storage keeps the record aligned, and the division is rounded up by the added
            // 1. With a 32-byte structure and an 80-character path that is 112 / 4 + 1 = 29
            // DWORDs, or 116 bytes, enough for the name and its terminator.
            Notice notice{
                registration.window, event,
                std::vector<DWORD>(
                    (sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) + path.size()) / sizeof(DWORD) + 1)};
            auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(notice.record.data());
            record->dbcc_size = static_cast<DWORD>(notice.record.size() * sizeof(DWORD));
            record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
            record->dbcc_classguid = device.guid;
            std::memcpy(record->dbcc_name, path.c_str(), path.size() + 1);
            notices.push_back(std::move(notice));
        }
    }
    // Handle registrations hear only of removal; an arrival ends here.
    if (event != DBT_DEVICEREMOVECOMPLETE) {
        return notices;
    }
    for (const auto& [notification, registration] : registrations_) {
        // The registered handle must still be open. A client that closed it before the unplug gets
        // no handle notice, even if it has not unregistered yet.
        const auto open = handles_.find(registration.handle);
        if (registration.type == DBT_DEVTYP_HANDLE && open != handles_.end() &&
            open->second == index) {
            Notice notice{registration.window, event,
                          std::vector<DWORD>(sizeof(DEV_BROADCAST_HANDLE) / sizeof(DWORD) + 1)};
            auto* record = reinterpret_cast<DEV_BROADCAST_HANDLE*>(notice.record.data());
            record->dbch_size = sizeof(DEV_BROADCAST_HANDLE);
            record->dbch_devicetype = DBT_DEVTYP_HANDLE;
            record->dbch_handle = registration.handle;
            notices.push_back(std::move(notice));
        }
    }
    return notices;
}

// Sent, as the system sends them, from a thread that holds no lock of the
// table: the receiver enumerates through it.
void ScriptedDeviceAccess::Send(const std::vector<Notice>& notices)
{
    // SendMessageA returns only after the window has handled the message, so the record outlives
    // its use, and Unplug and Replug return once the receivers are done. A window on another
    // thread must be processing messages for that.
    for (const Notice& notice : notices) {
        ::SendMessageA(notice.window, WM_DEVICECHANGE, notice.event,
                       reinterpret_cast<LPARAM>(notice.record.data()));
    }
}

void ScriptedDeviceAccess::UnplugAfter(int index, DWORD delayMs)
{
    // Guards timers_ only; the new thread takes the lock itself inside Unplug. The destructor
    // waits for the delay and the removal.
    std::lock_guard hold(lock_);
    timers_.emplace_back([this, index, delayMs] {
        ::Sleep(delayMs);
        Unplug(index);
    });
}

std::vector<IoCall> ScriptedDeviceAccess::Calls() const
{
    std::lock_guard hold(lock_);
    return calls_;
}

std::vector<IoCall> ScriptedDeviceAccess::CallsOf(DWORD code) const
{
    std::vector<IoCall> calls;
    // Works on the copy Calls returns, so the lock is not held while filtering.
    for (const IoCall& call : Calls()) {
        if (call.code == code) {
            calls.push_back(call);
        }
    }
    return calls;
}

// Only the record of calls is emptied; logged violations stay.
void ScriptedDeviceAccess::ClearCalls()
{
    std::lock_guard hold(lock_);
    calls_.clear();
}

std::vector<std::string> ScriptedDeviceAccess::Violations() const
{
    std::lock_guard hold(lock_);
    return violations_;
}

// Handles to unplugged devices count until they are closed, so a test can find a leaked one after
// a removal.
int ScriptedDeviceAccess::OpenHandles() const
{
    std::lock_guard hold(lock_);
    return static_cast<int>(handles_.size());
}

int ScriptedDeviceAccess::Registrations() const
{
    std::lock_guard hold(lock_);
    return static_cast<int>(registrations_.size());
}

// A snapshot: a timer may complete a request right after the count is taken.
int ScriptedDeviceAccess::PendingRequests() const
{
    std::lock_guard hold(lock_);
    return static_cast<int>(pending_.size());
}

} // namespace scripted
