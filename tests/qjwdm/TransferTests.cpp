// The chunked transfer engine, checked in the bus log: chunk sizes, short
// ends, isochronous packets and their array, aborts, a sub-request that
// cannot be allocated, a transfer size changed under way, the idle wait in
// virtual time, interface switches beside running transfers, and a stress
// run of overlapping transfers and idle waits.
#include <atomic>

#include "DriverFixture.h"

namespace {

using drivertest::Bytes;
using drivertest::DriverFixture;
using drivertest::EndpointBehaviour;
using drivertest::kDriverPoolTag;
using drivertest::MakeStandardDevice;
using drivertest::TestDevice;
using kernelhost::Seconds;
using namespace zelmsim::usb;

// These tests check a transfer from two sides: the lengths of the requests the bus logged for it,
// and the count the engine keeps for its pipe while it is outstanding.
class Transfers : public drivertest::StartedDeviceFixture {
protected:
    // Lengths come in log order, one for each logged request of this function. The log keeps
    // growing, so a test that checks a second transfer has to clear it first.
    std::vector<std::uint32_t>
    ChunkLengths(USHORT function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)
    {
        std::vector<std::uint32_t> lengths;
        for (const auto& entry : Logged(function)) {
            lengths.push_back(entry.length);
        }
        return lengths;
    }

    // The endpoint must belong to the current configuration, because the lookup's result is not
    // checked and both indexes start at 0. The counter is read without the engine's lock, so
    // callers look once the transfer is on the bus or has settled.
    LONG Pending(UCHAR endpoint)
    {
        ULONG interfaceIndex = 0;
        ULONG pipeIndex = 0;
        FindPipe(fdo, endpoint, &interfaceIndex, &pipeIndex);
        return EngineOf(fdo)->Interfaces[interfaceIndex].Counters->Pending[pipeIndex];
    }
};

TEST_F(Transfers, OutGoesInChunksOfTheTransferSize)
{
    Bytes data(5000);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Neighbouring bytes differ and the pattern repeats only after 256, so a byte dropped or
        // doubled inside a chunk shows when the received data is compared.
        data[i] = static_cast<std::uint8_t>(i * 7);
    }
    const TRANSFER_RECORD record = Transfer(fdo, 0x01, data.data(), 5000);
    EXPECT_EQ(record.NtStatus, STATUS_SUCCESS);
    EXPECT_EQ(record.BytesTransferred, 5000u);
    // Four chunks of 1024 make 4096 bytes, which leaves 904 for the last.
    EXPECT_EQ(ChunkLengths(), (std::vector<std::uint32_t>{1024, 1024, 1024, 1024, 904}));
    EXPECT_EQ(device->Received(0x01), data);
    // The record reaching the caller does not by itself show that the engine has dropped its
    // count, so the count is read only after settling.
    Settle(fdo);
    EXPECT_EQ(OutstandingTransfers(fdo), 0u);
}

TEST_F(Transfers, ShortChunkEndsAnIn)
{
    // The endpoint has 1500 bytes to give: a full chunk of 1024, then 476. The short second chunk
    // must end the transfer as a success, with no third request for the 3500 bytes still wanted.
    device->endpoints[0x81] = {EndpointBehaviour::Kind::Source, 1500};
    Bytes data(5000, 0);
    const TRANSFER_RECORD record = Transfer(fdo, 0x81, data.data(), 5000);
    EXPECT_EQ(record.NtStatus, STATUS_SUCCESS);
    EXPECT_EQ(record.BytesTransferred, 1500u);
    EXPECT_EQ(ChunkLengths(), (std::vector<std::uint32_t>{1024, 1024}))
        << "the second chunk came back with 476 bytes";
    // This is the last byte received, at offset 475 of the second chunk. Its expected value is
    // 1499 mod 256 = 219, which the zero-filled buffer could not show by itself.
    EXPECT_EQ(data[1499], static_cast<std::uint8_t>(1499));
    // Without the short-transfer flag the bus would report the 476-byte chunk as an error instead
    // of a normal end.
    EXPECT_EQ(Logged(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)[0].flags,
              static_cast<std::uint32_t>(USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK));
}

// The header buffer of an isochronous transfer: header, packet array, data.
struct IsoBuffer {
    // Each packet entry takes 8 bytes. For 3 packets and 576 data bytes the array is 24 bytes
    // long, and the data starts 24 bytes after the header's end.
    explicit IsoBuffer(ULONG packets, ULONG data)
        : bytes(sizeof(UsbTransferHeader) + 8 * packets + data)
    {
        Header().IsoPacketOffset = sizeof(UsbTransferHeader);
        Header().IsoPacketLength = 8 * packets;
        Header().DataOffset = sizeof(UsbTransferHeader) + 8 * packets;
        Header().DataLength = data;
    }
    // The header lives in the vector's own storage, so the vector must not be resized while a
    // reference or the data pointer is in use.
    UsbTransferHeader& Header() { return *reinterpret_cast<UsbTransferHeader*>(bytes.data()); }
    // The entry is copied out because the array follows the header directly and need not be
    // aligned for a direct read.
    UsbIsoPacketEntry Entry(ULONG i)
    {
        UsbIsoPacketEntry entry;
        std::memcpy(&entry, bytes.data() + sizeof(UsbTransferHeader) + 8 * i, sizeof entry);
        return entry;
    }
    std::uint8_t* Data() { return bytes.data() + Header().DataOffset; }
    Bytes bytes;
};

TEST_F(Transfers, IsochronousInResetsThePipeAndFillsEachPacket)
{
    // Three packets are scripted as status and length. The middle one carries a failure status and
    // only 100 bytes, yet the transfer as a whole succeeds and counts 192 + 100 + 192 = 484 bytes.
    device->endpoints[0x82] = {EndpointBehaviour::Kind::Isochronous,
                               0,
                               0,
                               {},
                               {{0, 192}, {static_cast<std::int32_t>(0xC0000011), 100}, {0, 192}}};
    IsoBuffer buffer(3, 576);
    const TRANSFER_RECORD record = Transfer(fdo, 0x82, buffer.Data(), 576, &buffer.Header(),
                                            static_cast<ULONG>(buffer.bytes.size()));
    EXPECT_EQ(record.NtStatus, STATUS_SUCCESS);
    EXPECT_EQ(record.BytesTransferred, 484u);
    const auto log = host.Bus().Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].function, URB_FUNCTION_RESET_PIPE);
    EXPECT_EQ(log[0].endpoint, 0x82);
    EXPECT_EQ(log[1].function, URB_FUNCTION_ISOCH_TRANSFER);
    // The request covers the whole 576-byte buffer; the 484 bytes that arrived show only in the
    // record and the packet entries.
    EXPECT_EQ(log[1].length, 576u);
    EXPECT_EQ(buffer.Entry(0).Length, 192u);
    EXPECT_EQ(buffer.Entry(1).UsbdStatus, 0xC0000011u);
    EXPECT_EQ(buffer.Entry(1).Length, 100u);
    EXPECT_EQ(buffer.Entry(2).Length, 192u);
    EXPECT_EQ(device->EndpointResets(0x82), 1);
}

// Entries are written only where they lie wholly inside the caller's buffer
// and behind the header; the guarded pool sees every byte outside.
TEST_F(Transfers, PacketArrayStaysInsideTheBuffer)
{
    // Room 46 holds exactly one entry behind offset 38, and room 50 leaves 4 bytes, too few for a
    // second. Offset 10 falls inside the header. Offset 0xFFFFFFF8 plus 8 wraps to 0 in 32 bits,
    // so an end check done by plain addition would accept it.
    struct {
        ULONG offset;
        ULONG room;
        ULONG written;
    } const cases[] = {{38, 38 + 8, 1}, {38, 38 + 12, 1}, {10, 64, 0}, {0xFFFFFFF8, 64, 0}};
    for (const auto& c : cases) {
        auto* header = host.Run([&] {
            auto* block =
                static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, c.room, kDriverPoolTag));
            // The fill makes an untouched entry recognisable: 0xEE is 238, never the 192 the count
            // below looks for.
            std::memset(block, 0xEE, c.room);
            auto* h = reinterpret_cast<UsbTransferHeader*>(block);
            std::memset(h, 0, sizeof *h);
            h->IsoPacketOffset = c.offset;
            // The header claims three entries in each case, so the limit has to come from the
            // buffer's real size.
            h->IsoPacketLength = 3 * 8;
            return h;
        });
        Bytes data(576, 0);
        const TRANSFER_RECORD record = Transfer(fdo, 0x82, data.data(), 576, header, c.room);
        EXPECT_EQ(record.NtStatus, STATUS_SUCCESS);
        const auto* bytes = reinterpret_cast<const UCHAR*>(header);
        ULONG written = 0;
        // Only places wholly inside the allocation are read, so the check itself stays in bounds:
        // one for rooms 46 and 50, three for 64, where 38 + 24 = 62. The byte at offset 4 of an
        // entry is the low byte of its length.
        for (ULONG i = 0; 38 + 8 * (i + 1) <= c.room; ++i) {
            written += bytes[38 + 8 * i + 4] == 192 ? 1 : 0;
        }
        EXPECT_EQ(written, c.written) << "offset " << c.offset;
        EXPECT_EQ(header->IsoPacketOffset, c.offset) << "the header itself is never written";
        host.Run([&] { ExFreePool(header); });
    }
}

TEST_F(Transfers, AbortEndsARunningTransfer)
{
    device->endpoints[0x81] = {EndpointBehaviour::Kind::NakForever};
    Bytes data(64, 0);
    auto& transfer = Begin(fdo, 0x81, data.data(), 64);
    ASSERT_EQ(transfer.started, STATUS_PENDING);
    // The abort has to find the request at the bus; sent earlier, it could pass before there is
    // anything to cancel.
    WaitUntilOnBus(fdo);
    EXPECT_EQ(OutstandingTransfers(fdo), 1u);
    EXPECT_EQ(Pending(0x81), 1);
    ULONG a = 0;
    ULONG b = 0;
    USBD_PIPE_HANDLE pipe = FindPipe(fdo, 0x81, &a, &b)->PipeHandle;
    // The abort's own success says nothing of the transfer, whose cancelled end is waited for
    // separately.
    EXPECT_EQ(host.Run([&] { return SendAbortPipe(fdo, pipe); }), STATUS_SUCCESS);
    const TRANSFER_RECORD record = Wait(transfer);
    EXPECT_EQ(record.NtStatus, STATUS_CANCELLED);
    EXPECT_EQ(record.UsbdStatus, USBD_STATUS_CANCELED);
    Settle(fdo);
    EXPECT_EQ(OutstandingTransfers(fdo), 0u);
    EXPECT_EQ(Pending(0x81), 0);
}

TEST_F(Transfers, FailedFirstSubRequestIsNoSuccess)
{
    // The failure is set up before the start, so it hits the transfer's first sub-request. The
    // error must arrive in the record, nothing may reach the bus, and both counts must return to
    // zero.
    host.FailIrpAllocation(1);
    Bytes data(100, 1);
    const TRANSFER_RECORD record = Transfer(fdo, 0x01, data.data(), 100);
    EXPECT_EQ(record.NtStatus, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(record.BytesTransferred, 0u);
    EXPECT_TRUE(ChunkLengths().empty());
    Settle(fdo);
    EXPECT_EQ(OutstandingTransfers(fdo), 0u);
    EXPECT_EQ(Pending(0x01), 0);
}

TEST_F(Transfers, UnknownEndpointIsRefusedBeforeCounting)
{
    Bytes data(8, 0);
    auto& transfer = Begin(fdo, 0x05, data.data(), 8);
    // The refusal comes from the start call itself, so there is no completion to wait for and no
    // count to settle.
    EXPECT_EQ(transfer.started, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(OutstandingTransfers(fdo), 0u);
}

// The chunk size is the one the transfer started with.
TEST_F(Transfers, TransferSizeChangedUnderWayDoesNotCutItShort)
{
    // The 10 ms delay keeps the transfer running while the size is changed below.
    device->endpoints[0x01] = {EndpointBehaviour::Kind::Sink, 0, kernelhost::Milliseconds(10)};
    Bytes data(5000, 3);
    auto& transfer = Begin(fdo, 0x01, data.data(), 5000);
    host.Run([&] {
        KIRQL irql;
        KeAcquireSpinLock(&EngineOf(fdo)->Lock, &irql);
        ULONG a = 0;
        ULONG b = 0;
        FindPipe(fdo, 0x01, &a, &b)->MaximumTransferSize = 64;
        KeReleaseSpinLock(&EngineOf(fdo)->Lock, irql);
    });
    const TRANSFER_RECORD record = Wait(transfer);
    EXPECT_EQ(record.BytesTransferred, 5000u);
    // Had the engine read the size again for each chunk, later chunks would have been 64 bytes
    // long.
    EXPECT_EQ(ChunkLengths(), (std::vector<std::uint32_t>{1024, 1024, 1024, 1024, 904}));
    host.Bus().ClearLog();
    EXPECT_EQ(Transfer(fdo, 0x01, data.data(), 200).BytesTransferred, 200u);
    // The new size applies from the next transfer on: 3 × 64 = 192, and 8 bytes remain.
    EXPECT_EQ(ChunkLengths(), (std::vector<std::uint32_t>{64, 64, 64, 8})) << "the next one";
}

// A transfer that never ends: the idle wait gives it 5 virtual seconds,
// aborts its pipe, and the transfer ends cancelled.
TEST_F(Transfers, IdleWaitAbortsAStuckTransfer)
{
    device->endpoints[0x81] = {EndpointBehaviour::Kind::NakForever};
    Bytes data(64, 0);
    auto& transfer = Begin(fdo, 0x81, data.data(), 64);
    const auto start = host.Now();
    EXPECT_EQ(host.Run([&] { return WaitForIdle(fdo); }), STATUS_SUCCESS);
    // Virtual time allows an exact comparison: the wait neither gives up early nor adds a second
    // period after the abort.
    EXPECT_EQ(host.Now() - start, Seconds(5));
    EXPECT_EQ(Wait(transfer).NtStatus, STATUS_CANCELLED);
    ASSERT_EQ(Logged(URB_FUNCTION_ABORT_PIPE).size(), 1u);
    EXPECT_EQ(Logged(URB_FUNCTION_ABORT_PIPE)[0].endpoint, 0x81);
}

// This fixture starts the device itself, because the descriptor with alternate settings must be in
// place before the driver sees the device.
class Switches : public DriverFixture {
protected:
    void SetUp() override
    {
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        device = &NewDevice();
        MakeStandardDevice(*device);
        // Interface 0 has two settings with the same endpoint. Setting 1 of interface 1 adds
        // endpoint 0x83, so switching to it changes the number of pipes.
        device->configurations[0] =
            ConfigurationDescriptor({InterfaceDescriptor(0, 0, 1), EndpointDescriptor(0x81, 2, 64),
                                     InterfaceDescriptor(0, 1, 1), EndpointDescriptor(0x81, 2, 64),
                                     InterfaceDescriptor(1, 0, 1), EndpointDescriptor(0x02, 2, 64),
                                     InterfaceDescriptor(1, 1, 2), EndpointDescriptor(0x02, 2, 64),
                                     EndpointDescriptor(0x83, 3, 8, 4)});
        device->endpoints[0x81] = {EndpointBehaviour::Kind::NakForever};
        device->endpoints[0x02] = {EndpointBehaviour::Kind::Sink};
        fdo = PlugAndAdd(*device);
        ASSERT_EQ(Configure(fdo), STATUS_SUCCESS);
    }

    TestDevice* device = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
};

TEST_F(Switches, OtherInterfaceSwitchesBesideARunningTransfer)
{
    Bytes data(64, 0);
    auto& transfer = Begin(fdo, 0x81, data.data(), 64);
    ASSERT_EQ(transfer.started, STATUS_PENDING);
    WaitUntilOnBus(fdo);
    EXPECT_EQ(host.Run([&] { return SelectAltSetting(fdo, 1, 1); }), STATUS_SUCCESS);
    // The running transfer's count must survive the rebuild of the other interface, or its
    // completion would lower the wrong value.
    EXPECT_EQ(EngineOf(fdo)->Interfaces[0].Counters->Pending[0], 1);
    EXPECT_EQ(OutstandingTransfers(fdo), 1u);
    EXPECT_EQ(host.Run([&] { return SelectAltSetting(fdo, 0, 1); }), STATUS_INVALID_DEVICE_STATE)
        << "the transfer's own interface";
    // Selecting a configuration affects every interface, so one transfer anywhere is enough to
    // refuse it.
    EXPECT_EQ(host.Run([&] { return SelectConfiguration(fdo, 0); }), STATUS_INVALID_DEVICE_STATE);
    ULONG a = 0;
    ULONG b = 0;
    USBD_PIPE_HANDLE pipe = FindPipe(fdo, 0x81, &a, &b)->PipeHandle;
    host.Run([&] { return SendAbortPipe(fdo, pipe); });
    EXPECT_EQ(Wait(transfer).NtStatus, STATUS_CANCELLED);
    Settle(fdo);
    EXPECT_EQ(EngineOf(fdo)->Interfaces[0].Counters->Pending[0], 0);
    EXPECT_EQ(OutstandingTransfers(fdo), 0u);
    // The switch refused above is accepted now that the interface's pending count is back to zero.
    EXPECT_EQ(host.Run([&] { return SelectAltSetting(fdo, 0, 1); }), STATUS_SUCCESS);
    Bytes out(10, 4);
    EXPECT_EQ(Transfer(fdo, 0x02, out.data(), 10).BytesTransferred, 10u);
    Remove(fdo);
    UnloadExpectingNoLeaks();
}

// Two pipes busy with overlapping transfers while two threads wait for idle
// and a third watches the count and the event: the event is signalled
// exactly while no transfer is counted, every wait ends without the idle
// time-out, and nothing is aborted.
TEST_F(Transfers, IdleIsNeverSeenWhileATransferIsCounted)
{
    // The source holds far more than the 150 × 300 = 45000 bytes read here, so no transfer comes
    // up short.
    device->endpoints[0x81] = {EndpointBehaviour::Kind::Source, 1u << 30};
    constexpr int kTransfers = 150;
    std::atomic<int> running = 0;
    std::atomic<int> failures = 0;
    std::atomic<int> mismatches = 0;
    std::atomic<int> idleWaits = 0;
    // Nothing sets this event, so the wait always runs to its time-out; the negative value makes
    // that relative, a tenth of a millisecond.
    auto sleepBriefly = [] {
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        LARGE_INTEGER timeout;
        timeout.QuadPart = -kernelhost::Milliseconds(1) / 10;
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
    };
    for (UCHAR endpoint : {UCHAR{0x01}, UCHAR{0x81}}) {
        // Counted before the thread starts, so the waiters and the watcher cannot see zero and
        // leave early.
        ++running;
        host.Start([&, endpoint] {
            Bytes data(300, 0);
            for (int i = 0; i < kTransfers; ++i) {
                drivertest::PendingTransfer transfer{};
                KeInitializeEvent(&transfer.done, NotificationEvent, FALSE);
                const NTSTATUS started = StartTransfer(
                    fdo, endpoint, data.data(), nullptr, 300, nullptr, 0,
                    [](PDEVICE_OBJECT, PVOID, PVOID context) {
                        KeSetEvent(&static_cast<drivertest::PendingTransfer*>(context)->done,
                                   IO_NO_INCREMENT, FALSE);
                    },
                    &transfer, 0);
                // A refused start signals no event, so waiting for it would hang the thread.
                if (started != STATUS_PENDING) {
                    ++failures;
                    continue;
                }
                KeWaitForSingleObject(&transfer.done, Executive, KernelMode, FALSE, nullptr);
                failures += transfer.record.NtStatus == STATUS_SUCCESS ? 0 : 1;
            }
            --running;
        });
    }
    for (int waiter = 0; waiter < 2; ++waiter) {
        // At least once, however soon the transfers end.
        host.Start([&] {
            do {
                if (WaitForIdle(fdo) == STATUS_SUCCESS) {
                    ++idleWaits;
                }
                sleepBriefly();
            } while (running > 0);
        });
    }
    host.Start([&] {
        FDO_EXTENSION* extension = ExtensionOf(fdo);
        while (running > 0) {
            KIRQL irql;
            // Count and event are read under one hold of the lock; otherwise a transfer starting
            // or ending between the two reads would look like a mismatch.
            KeAcquireSpinLock(&extension->IdleLock, &irql);
            const bool idle = extension->OutstandingTransfers == 0;
            const bool signalled = KeReadStateEvent(&extension->IdleEvent) != 0;
            KeReleaseSpinLock(&extension->IdleLock, irql);
            mismatches += idle == signalled ? 0 : 1;
            sleepBriefly();
        }
    });
    // The threads use this function's locals by reference, so they must all end before it goes on
    // to the results.
    host.JoinStarted();
    Settle(fdo);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(idleWaits, 0);
    // An abort in the log would mean that an idle wait had run into its time-out.
    EXPECT_TRUE(Logged(URB_FUNCTION_ABORT_PIPE).empty());
    EXPECT_EQ(OutstandingTransfers(fdo), 0u);
    EXPECT_EQ(Pending(0x01), 0);
    EXPECT_EQ(Pending(0x81), 0);
}

} // namespace
