// Pipe files on a started device: which names open which pipe, reads and
// writes as transfers, their direction and length rules, handles whose
// pipe is gone, which fail before anything is allocated, and requests that
// wait on the bus, which a cancel or their handle's cleanup ends.
#include <atomic>
#include <cstring>
#include <memory>

#include "DriverFixture.h"

namespace {

using drivertest::Bytes;
using drivertest::DriverFixture;
using drivertest::EndpointBehaviour;
using drivertest::kDriverPoolTag;
using drivertest::MakeStandardDevice;
using drivertest::TestDevice;
using kernelhost::RequestResult;

// Opens pipe files by name on a device that SetUp starts, then sends reads, writes and
// pipe-transfer controls through them and checks status, byte count and what is left on the bus.
// Read and Write wait for their result, while Submit and the helpers built on it return at once
// with a Waiting record that the completion callback fills in. Handles opened with Open are kept
// in open_ and closed by TearDown before the device is removed. Tests of waiting requests first
// wait until the bus holds them, then cancel them or close their handle.
class PipeFiles : public DriverFixture {
protected:
    void SetUp() override
    {
        device = &NewDevice();
        MakeStandardDevice(*device);
        // A second setting of the interface without 0x81, for switches.
        device->configurations[0] = zelmsim::usb::ConfigurationDescriptor(
            {zelmsim::usb::InterfaceDescriptor(0, 0, 3),
             zelmsim::usb::EndpointDescriptor(0x01, 2, 64),
             zelmsim::usb::EndpointDescriptor(0x81, 2, 64),
             zelmsim::usb::EndpointDescriptor(0x82, 1, 192, 1),
             zelmsim::usb::InterfaceDescriptor(0, 1, 1),
             zelmsim::usb::EndpointDescriptor(0x01, 2, 64)},
            0x80, std::nullopt, 1);
        // The descriptors must be in place before the device arrives, because the driver selects
        // its configuration while it starts.
        const kernelhost::Arrival arrival = Arrive(*device);
        ASSERT_EQ(arrival.status, STATUS_SUCCESS);
        pdo = arrival.physical;
        fdo = arrival.function;
    }

    void TearDown() override
    {
        // Handles go first, since an orderly removal is refused with STATUS_DEVICE_BUSY while one
        // is open.
        for (PFILE_OBJECT file : open_) {
            host.Close(file);
        }
        EXPECT_EQ(host.RemoveOrderly(pdo), STATUS_SUCCESS);
        DriverFixture::TearDown();
    }

    // TearDown closes what this returns, so a test must not close it as well. Tests that close a
    // handle themselves call host.Open directly.
    PFILE_OBJECT Open(const std::wstring& name)
    {
        const kernelhost::OpenFile opened = host.Open(pdo, name);
        EXPECT_EQ(opened.status, STATUS_SUCCESS) << std::string(name.begin(), name.end());
        if (opened.file) {
            open_.push_back(opened.file);
        }
        return opened.file;
    }

    // Blocks until the read completes, so the endpoint has to answer or the driver has to refuse
    // the request. SubmitRead is for reads that stay on the bus.
    RequestResult Read(PFILE_OBJECT file, ULONG length)
    {
        kernelhost::Request request;
        request.major = IRP_MJ_READ;
        request.outputLength = length;
        request.file = file;
        return host.Send(fdo, request);
    }

    RequestResult Write(PFILE_OBJECT file, const Bytes& data)
    {
        kernelhost::Request request;
        request.major = IRP_MJ_WRITE;
        request.input = data;
        request.file = file;
        return host.Send(fdo, request);
    }

    // A request left pending: what it ended with, once it has.
    struct Waiting {
        std::atomic<bool> finished = false;
        RequestResult result;
    };

    std::shared_ptr<Waiting> Submit(const kernelhost::Request& request)
    {
        // The callback holds its own reference, so a completion that comes after the test has
        // dropped the record still has somewhere to write.
        auto waiting = std::make_shared<Waiting>();
        EXPECT_EQ(host.Submit(fdo, request,
                              [waiting](const RequestResult& result) {
                                  // The result is written before the atomic flag, so it may be
                                  // read once finished is true.
                                  waiting->result = result;
                                  waiting->finished = true;
                              }),
                  STATUS_PENDING);
        return waiting;
    }

    std::shared_ptr<Waiting> SubmitRead(PFILE_OBJECT file, ULONG length)
    {
        kernelhost::Request request;
        request.major = IRP_MJ_READ;
        request.outputLength = length;
        request.file = file;
        return Submit(request);
    }

    // The pipe-transfer I/O control, as the pod link sends it.
    std::shared_ptr<Waiting> SubmitPipeTransfer(PFILE_OBJECT file, UCHAR endpoint, ULONG length)
    {
        UsbTransferHeader header{};
        header.EndpointAddress = endpoint;
        // The data area starts right behind the header. For a length of 64 the request is sizeof
        // header + 64 bytes, in both directions.
        header.DataOffset = sizeof header;
        header.DataLength = length;
        kernelhost::Request request;
        request.ioControlCode = IOCTL_USBDRV_PIPE_TRANSFER;
        request.input.assign(sizeof header + length, 0);
        std::memcpy(request.input.data(), &header, sizeof header);
        request.outputLength = static_cast<ULONG>(request.input.size());
        request.file = file;
        return Submit(request);
    }

    std::size_t OnBus() { return host.Bus().PendingTransfers(host.PortOf(pdo)); }

    // Does not wait. The caller must know that the request has ended, either by waiting for
    // finished or because closing the handle has returned.
    void ExpectCancelled(const Waiting& waiting, const char* what)
    {
        EXPECT_TRUE(waiting.finished) << what;
        EXPECT_EQ(waiting.result.status, STATUS_CANCELLED) << what;
        EXPECT_EQ(waiting.result.information, 0u) << what;
    }

    TestDevice* device = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;

private:
    std::vector<PFILE_OBJECT> open_;
};

TEST_F(PipeFiles, NamesEndingInTwoDigitsOpenThatPipe)
{
    // The two digits are read as hexadecimal, so 81 means endpoint 0x81. The name ending in 8A is
    // refused, 12 names an endpoint the device does not have, and 1 is a single digit.
    const struct {
        std::wstring name;
        NTSTATUS status;
        UCHAR endpoint; // 0: a device handle
    } cases[] = {
        {L"", STATUS_SUCCESS, 0},
        {L"\\PIPE81", STATUS_SUCCESS, 0x81},
        {L"\\81", STATUS_SUCCESS, 0x81},
        {L"\\anything01", STATUS_SUCCESS, 0x01},
        {L"\\PIPE8A", STATUS_INVALID_PARAMETER, 0},
        {L"\\12", STATUS_INVALID_PARAMETER, 0},
        {L"1", STATUS_INVALID_PARAMETER, 0},
    };
    for (const auto& c : cases) {
        const kernelhost::OpenFile opened = host.Open(pdo, c.name);
        EXPECT_EQ(opened.status, c.status) << std::string(c.name.begin(), c.name.end());
        if (!opened.file) {
            continue;
        }
        // Zeroed so that a lookup that finds nothing leaves Address at 0, which is the value
        // listed for a device handle.
        PIPE_SNAPSHOT pipe{};
        const bool found = SnapshotPipeByHandle(fdo, opened.file->FsContext, &pipe);
        EXPECT_EQ(found, c.endpoint != 0);
        EXPECT_EQ(pipe.Address, c.endpoint);
        host.Close(opened.file);
    }
    // The refused opens must not leave a handle counted either.
    EXPECT_EQ(host.OpenHandles(pdo), 0);
}

TEST_F(PipeFiles, ReadsAndWritesAreTransfers)
{
    PFILE_OBJECT out = Open(L"\\PIPE01");
    PFILE_OBJECT in = Open(L"\\PIPE81");
    Bytes data(5000);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The value wraps every 256 bytes, so byte 255 is 255 and byte 256 is 0 again. A block
        // lost or sent twice would change the length or break the pattern.
        data[i] = static_cast<std::uint8_t>(i);
    }
    device->endpoints[0x01] = {EndpointBehaviour::Kind::Sink};
    const RequestResult written = Write(out, data);
    EXPECT_EQ(written.status, STATUS_SUCCESS);
    EXPECT_EQ(written.information, 5000u);
    EXPECT_EQ(device->Received(0x01), data);

    device->endpoints[0x81] = {EndpointBehaviour::Kind::Source, 100};
    const RequestResult read = Read(in, 4096);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.information, 100u) << "an early end shows as a short count";
    ASSERT_EQ(read.output.size(), 100u);
    // The source counts up from 0, so the last of its 100 bytes is 99.
    EXPECT_EQ(read.output[99], 99);

    // A wrong direction gives STATUS_DEVICE_DATA_ERROR, unlike the STATUS_UNSUCCESSFUL of a handle
    // that has no pipe. No case may report bytes moved.
    const struct {
        const char* name;
        PFILE_OBJECT file;
        bool read;
        ULONG length;
        NTSTATUS status;
    } cases[] = {
        {"write on an IN pipe", in, false, 4, STATUS_DEVICE_DATA_ERROR},
        {"read on an OUT pipe", out, true, 4, STATUS_DEVICE_DATA_ERROR},
        {"read of 0 bytes", in, true, 0, STATUS_SUCCESS},
    };
    for (const auto& c : cases) {
        const RequestResult result =
            c.read ? Read(c.file, c.length) : Write(c.file, Bytes(c.length));
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(result.information, 0u) << c.name;
    }
}

// A device handle, or one whose pipe a switch took away, fails its reads
// and writes with nothing allocated; reads of 0 bytes still succeed.
TEST_F(PipeFiles, HandlesWithoutAPipeLeakNothing)
{
    PFILE_OBJECT whole = Open(L"");
    PFILE_OBJECT in = Open(L"\\PIPE81");
    // Setting 1 of the interface has only endpoint 0x01, so the switch removes the pipe that the
    // second handle was opened on.
    Bytes select{1};
    kernelhost::Request alternate;
    alternate.ioControlCode = IOCTL_USBDRV_SELECT_ALT_SETTING;
    alternate.input = select;
    ASSERT_EQ(host.Send(fdo, alternate).status, STATUS_SUCCESS);
    // Taken after the opens and the switch, so that whatever those allocate is not counted against
    // the reads and writes.
    const auto allocations = host.Pool(kDriverPoolTag).allocations;
    for (PFILE_OBJECT file : {whole, in}) {
        EXPECT_EQ(Read(file, 10).status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(Write(file, Bytes(10)).status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(Read(file, 0).status, STATUS_SUCCESS);
    }
    EXPECT_EQ(host.Pool(kDriverPoolTag).allocations, allocations);
}

TEST_F(PipeFiles, NotAcceptingIsADataError)
{
    PFILE_OBJECT in = Open(L"\\PIPE81");
    // A stop query alone makes the driver stop accepting I/O. The read fails at once and is not
    // held until the cancel.
    ASSERT_EQ(host.SendPnp(pdo, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(Read(in, 4).status, STATUS_DEVICE_DATA_ERROR);
    // Puts the device back to work, so that TearDown removes it from the started state.
    ASSERT_EQ(host.SendPnp(pdo, IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
}

// A request waiting on a silent endpoint ends when it is cancelled: the
// cancel reaches the request on the bus, the request completes cancelled,
// and the pipe serves the next request. A transfer in its second chunk
// (the first came back full) is cut short the same way.
TEST_F(PipeFiles, CancelEndsARequestWaitingOnTheBus)
{
    PFILE_OBJECT whole = Open(L"");
    PFILE_OBJECT in = Open(L"\\PIPE81");
    PFILE_OBJECT out = Open(L"\\PIPE01");
    const struct {
        const char* name;
        PFILE_OBJECT file;
        bool read;
        ULONG length;
        // With 1024 bytes looped back, a 2048-byte request gets its first chunk full and then
        // waits in the second, as nothing more is there to read. With nothing written, the first
        // chunk waits.
        Bytes written; // looped back first: full chunks before the wait
    } cases[] = {
        {"pipe transfer on the device handle", whole, false, 64, {}},
        {"pipe transfer on the pipe's handle", in, false, 64, {}},
        {"read", in, true, 64, {}},
        {"read in its second chunk", in, true, 2048, Bytes(1024, 7)},
        {"pipe transfer in its second chunk", whole, false, 2048, Bytes(1024, 7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device->endpoints[0x01] = {EndpointBehaviour::Kind::Loopback};
        device->endpoints[0x81] = {EndpointBehaviour::Kind::Loopback};
        if (!c.written.empty()) {
            ASSERT_EQ(Write(out, c.written).status, STATUS_SUCCESS);
        }
        // The write above is a bulk transfer too, and left in the log it would be counted as one
        // of the request's chunks.
        host.Bus().ClearLog();
        auto waiting = c.read ? SubmitRead(c.file, c.length)
                              : SubmitPipeTransfer(c.file, 0x81, c.length);
        const std::size_t chunks = c.written.empty() ? 1 : 2;
        WaitUntil([&] {
            // Both conditions are needed. The log shows that the last expected chunk was sent, and
            // the count of 1 shows that it is still waiting.
            return Logged(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER).size() == chunks && OnBus() == 1;
        });
        EXPECT_FALSE(waiting->finished);
        ASSERT_EQ(host.CancelRequests(c.file), 1u) << "a cancel routine is set";
        WaitUntil([&] { return waiting->finished.load(); });
        // The byte count must be 0 even in the second-chunk cases, where 1024 bytes had already
        // arrived.
        ExpectCancelled(*waiting, c.name);
        EXPECT_EQ(OnBus(), 0u) << "the bus request was cancelled too";

        // A read of exactly 10 bytes shows that the pipe still works and that nothing from the
        // cancelled request was left in the loopback.
        ASSERT_EQ(Write(out, Bytes(10, 3)).status, STATUS_SUCCESS);
        const RequestResult next = Read(in, 64);
        EXPECT_EQ(next.status, STATUS_SUCCESS);
        EXPECT_EQ(next.information, 10u);
    }
    host.Run([&] { EXPECT_EQ(WaitForIdle(fdo), STATUS_SUCCESS); });
    EXPECT_EQ(OutstandingTransfers(fdo), 0u);
}

// Closing a handle cleans it up: every request it has pending (a read and
// a pipe transfer) ends cancelled before the close goes on, and a request
// of another handle on the same pipe stays where it is.
TEST_F(PipeFiles, CleanupEndsWhatTheHandleHasPending)
{
    device->endpoints[0x81] = {EndpointBehaviour::Kind::NakForever};
    // Opened without the Open helper, because the test closes this handle itself.
    const kernelhost::OpenFile closing = host.Open(pdo, L"\\PIPE81");
    ASSERT_EQ(closing.status, STATUS_SUCCESS);
    PFILE_OBJECT other = Open(L"\\PIPE81");
    auto read = SubmitRead(closing.file, 64);
    auto transfer = SubmitPipeTransfer(closing.file, 0x81, 64);
    auto kept = SubmitRead(other, 64);
    // All three requests must be at the bus before the close, so that cleanup has to cancel them
    // there and not on their way down.
    WaitUntil([&] { return OnBus() == 3; });

    EXPECT_EQ(host.Close(closing.file), STATUS_SUCCESS);
    // There is no wait here on purpose: both requests must have ended by the time Close returns.
    ExpectCancelled(*read, "read");
    ExpectCancelled(*transfer, "pipe transfer");
    EXPECT_FALSE(kept->finished) << "another handle's request is not touched";
    EXPECT_EQ(OnBus(), 1u);

    // The endpoint never answers, so the remaining read has to be cancelled before the device can
    // become idle.
    ASSERT_EQ(host.CancelRequests(other), 1u);
    WaitUntil([&] { return kept->finished.load(); });
    ExpectCancelled(*kept, "the other handle's read");
    host.Run([&] { EXPECT_EQ(WaitForIdle(fdo), STATUS_SUCCESS); });
}

} // namespace
