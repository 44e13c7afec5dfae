// Pipe files on a started device: which names open which pipe, reads and
// writes as transfers, their direction and length rules, and handles whose
// pipe is gone, which fail before anything is allocated.
#include "DriverFixture.h"

namespace {

using drivertest::Bytes;
using drivertest::DriverFixture;
using drivertest::EndpointBehaviour;
using drivertest::kDriverPoolTag;
using drivertest::MakeStandardDevice;
using drivertest::TestDevice;
using kernelhost::RequestResult;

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
        const kernelhost::Arrival arrival = Arrive(*device);
        ASSERT_EQ(arrival.status, STATUS_SUCCESS);
        pdo = arrival.physical;
        fdo = arrival.function;
    }

    void TearDown() override
    {
        for (PFILE_OBJECT file : open_) {
            host.Close(file);
        }
        EXPECT_EQ(host.RemoveOrderly(pdo), STATUS_SUCCESS);
        DriverFixture::TearDown();
    }

    PFILE_OBJECT Open(const std::wstring& name)
    {
        const kernelhost::OpenFile opened = host.Open(pdo, name);
        EXPECT_EQ(opened.status, STATUS_SUCCESS) << std::string(name.begin(), name.end());
        if (opened.file) {
            open_.push_back(opened.file);
        }
        return opened.file;
    }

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

    TestDevice* device = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;

private:
    std::vector<PFILE_OBJECT> open_;
};

TEST_F(PipeFiles, NamesEndingInTwoDigitsOpenThatPipe)
{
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
        PIPE_SNAPSHOT pipe{};
        const bool found = SnapshotPipeByHandle(fdo, opened.file->FsContext, &pipe);
        EXPECT_EQ(found, c.endpoint != 0);
        EXPECT_EQ(pipe.Address, c.endpoint);
        host.Close(opened.file);
    }
    EXPECT_EQ(host.OpenHandles(pdo), 0);
}

TEST_F(PipeFiles, ReadsAndWritesAreTransfers)
{
    PFILE_OBJECT out = Open(L"\\PIPE01");
    PFILE_OBJECT in = Open(L"\\PIPE81");
    Bytes data(5000);
    for (std::size_t i = 0; i < data.size(); ++i) {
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
    EXPECT_EQ(read.output[99], 99);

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
    Bytes select{1};
    kernelhost::Request alternate;
    alternate.ioControlCode = IOCTL_USBDRV_SELECT_ALT_SETTING;
    alternate.input = select;
    ASSERT_EQ(host.Send(fdo, alternate).status, STATUS_SUCCESS);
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
    ASSERT_EQ(host.SendPnp(pdo, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(Read(in, 4).status, STATUS_DEVICE_DATA_ERROR);
    ASSERT_EQ(host.SendPnp(pdo, IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
}

} // namespace
