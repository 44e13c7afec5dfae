// The client proxies when they hold no interface: a failed class-id
// activation leaves them answering E_FAIL, the fixed texts and null pointers,
// without ever calling through a null pointer.
#include <gtest/gtest.h>

#include <thread>

#include "ProgramDeviceProxy.h"
#include "ProgrammerPortProxy.h"
#include "ProgrammerProxy.h"

namespace {

// Creation numbers of the first proxy of each class, taken during static
// initialisation, before any test makes one.
struct FirstNumbers {
    std::int32_t programmer;
    std::int32_t device;
    std::int32_t port;
};
// Only the numbers outlive the lambda. The casts give each null a definite pointer type, so
// construction wraps a null pointer instead of activating a class, and no COM is needed this
// early. The expected ones hold only while no other translation unit builds such a proxy during
// its own static initialisation.
const FirstNumbers First = [] {
    const ProgrammerProxy programmer(static_cast<IUnknown*>(nullptr));
    const ProgramDeviceProxy device(static_cast<IUnknown*>(nullptr));
    const ProgrammerPortProxy port(static_cast<IUnknown*>(nullptr));
    return FirstNumbers{programmer.CreationNumber(), device.CreationNumber(),
                        port.CreationNumber()};
}();

// Runs the body on a thread that never initialises COM, so that class-id
// activation fails there whether or not Loftmere is registered in the prefix.
template <typename Body> void WithoutCom(Body body)
{
    // COM initialisation belongs to a thread, so a new thread starts without any. That stops
    // holding if another thread keeps the multithreaded apartment alive, because an uninitialised
    // thread then joins it implicitly.
    std::thread thread(body);
    thread.join();
}

TEST(InactiveProxies, TheFirstProxyOfEachClassHasNumberOne)
{
    // Three ones, though First built the proxies one after another: a counter shared by the
    // classes would have given 1, 2 and 3.
    EXPECT_EQ(1, First.programmer);
    EXPECT_EQ(1, First.device);
    EXPECT_EQ(1, First.port);
}

TEST(InactiveProxies, EachConstructorTakesTheNextNumber)
{
    // The two null pointers differ in static type, and both proxies must still draw from one
    // counter. Only the difference is compared, since the absolute numbers depend on which tests
    // ran before.
    const ProgrammerPortProxy a(static_cast<IUnknown*>(nullptr));
    const ProgrammerPortProxy b(static_cast<IProgrammerPort*>(nullptr));
    EXPECT_EQ(a.CreationNumber() + 1, b.CreationNumber());
}

TEST(InactiveProxies, FailedActivationAnswersWithoutCalls)
{
    WithoutCom([] {
        IUnknown* direct = nullptr;
        // Proves the precondition by a direct activation. Should it succeed, the assertion leaves
        // the lambda before any proxy could take hold of a live interface.
        ASSERT_TRUE(FAILED(CoCreateInstance(CLSID_Programmer, nullptr, CLSCTX_INPROC_SERVER,
                                            IID_IUnknown, reinterpret_cast<void**>(&direct))));

        ProgrammerPortProxy port;
        ProgramDeviceProxy device;
        ProgrammerProxy programmer;
        // A failed default construction shows in the null Interface(). These are assertions
        // because the expectations after them presume inactive proxies.
        ASSERT_EQ(nullptr, port.Interface());
        ASSERT_EQ(nullptr, device.Interface());
        ASSERT_EQ(nullptr, programmer.Interface());

        appframe::String text;
        EXPECT_EQ(E_FAIL, device.GetLastError(text));
        // The text is filled in although the call returns E_FAIL. The same string goes to the port
        // next, so the second comparison also shows that the port put its own prefix there.
        EXPECT_EQ("ProgramDevice::port open failed", text);
        EXPECT_EQ(E_FAIL, port.GetLastError(text));
        EXPECT_EQ("ProgramPort::port open failed", text);

        // Starts at 5 so that the 0 checked below must have been written by IsPortOpen.
        long open = 5;
        EXPECT_EQ(E_FAIL, port.IsPortOpen(&open));
        EXPECT_EQ(0, open);
        EXPECT_EQ(nullptr, port.GetTransport());
        EXPECT_EQ(nullptr, device.GetDeviceops());

        // Not empty on entry, so that a call that cleared or filled its output before failing
        // would be noticed.
        std::vector<std::string> ports{"kept"};
        std::vector<long> handles{1};
        EXPECT_EQ(E_FAIL, port.GetPorts(ports));
        EXPECT_EQ(std::vector<std::string>{"kept"}, ports);
        EXPECT_EQ(E_FAIL, port.USBRegisterNotification(0, handles));
        EXPECT_EQ(std::vector<long>{1}, handles);
        EXPECT_EQ(E_FAIL, port.USBUnRegisterNotification(handles));
        EXPECT_EQ(E_FAIL, port.ClosePort());
        EXPECT_EQ(E_FAIL, port.OpenPort("NIL"));
        EXPECT_EQ(E_FAIL, port.SetDirectory("C:\\"));
        EXPECT_EQ(E_FAIL, port.SetOptions(""));
        EXPECT_EQ(E_FAIL, port.SetReport(nullptr));
        EXPECT_EQ(E_FAIL, port.CheckPort(0));

        std::vector<ReadBackCell> cells{1};
        std::vector<unsigned char> protection{2};
        std::string out = "kept";
        // Has to stay 4 through the checksum, both GetPower calls and the button state; the last
        // expectation of the body covers those made in the loops.
        long value = 4;
        IUnknown* pointer = nullptr;
        EXPECT_EQ(E_FAIL, device.ReadProgram(0, 1, cells, protection));
        EXPECT_EQ(std::vector<ReadBackCell>{1}, cells);
        EXPECT_EQ(E_FAIL, device.ReadSiliconId(out));
        EXPECT_EQ("kept", out);
        EXPECT_EQ(E_FAIL, device.Checksum(1, &value));
        EXPECT_EQ(4, value);
        EXPECT_EQ(E_FAIL, device.GetProgrammer(&pointer));
        EXPECT_EQ(E_FAIL, device.SetProgrammer(programmer));
        // The braced list makes its calls from left to right, all of them before the first
        // comparison, so a failure message does not tell which call gave the wrong result.
        for (HRESULT hr :
             {device.Verify(), device.RunProgrammer(), device.Protect(), device.Erase(),
              device.Calibrate(), device.Program(), device.PowerOff(), device.PowerOn(),
              device.GetPower(&value), device.SetHexFile("a.hex"), device.SetSiliconId("1"),
              device.SetReport(nullptr), device.SetLastError(text)}) {
            EXPECT_EQ(E_FAIL, hr);
        }

        ProgrammerCapabilities capabilities{{1, 2, 3, 4}};
        EXPECT_EQ(E_FAIL, programmer.GetProgrammerCapabilities(capabilities));
        EXPECT_EQ((std::array<std::uint32_t, 4>{1, 2, 3, 4}), capabilities.words);
        EXPECT_EQ(E_FAIL, programmer.GetChipType(out));
        EXPECT_EQ("kept", out);
        EXPECT_EQ(E_FAIL, programmer.GetPort(&pointer));
        for (HRESULT hr : {programmer.PowerOff(),
                           programmer.PowerOn(),
                           programmer.GetPower(&value),
                           programmer.ReleaseChip(),
                           programmer.AcquireChip(),
                           programmer.SetLastError(text),
                           programmer.SetPort(port),
                           programmer.SetClearLed(1, 1),
                           programmer.SetPowerVoltage("5"),
                           programmer.SetChipType("PALLET"),
                           programmer.SetProgrammingTarget("t"),
                           programmer.SetAcquireMode("Reset"),
                           programmer.GetAcquireMode(out),
                           programmer.UpdateProgrammer(""),
                           programmer.GetProgrammerVersion(out),
                           programmer.SetReport(nullptr),
                           programmer.SetFailIndicator(),
                           programmer.SetPassIndicator(),
                           programmer.ClearPassFailIndicator(),
                           programmer.GetProgramButtonState(&value),
                           programmer.ClearProgrammerButtonState()}) {
            EXPECT_EQ(E_FAIL, hr);
        }
        EXPECT_EQ(4, value);
        // Destruction follows: with no interface there is nothing to close or release.
    });
}

} // namespace
