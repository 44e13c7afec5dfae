// The pod link object hosted in the test with a probe transport: what
// reaches the transport, what never does, and how a transport's exception
// reaches vtable callers and IDispatch callers.
#include <windows.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <atomic>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "IceHighWay.h"
#include "TarnwickTestSupport.h"
#include "ZelmException.h"
#include "ZelmExceptionPassing.h"
#include "winsupport/ComPtr.h"
#include "winsupport/UniqueHandle.h"

namespace {

using namespace tarnwick_test;
using winsupport::ComPtr;

// The top bit of the value is set, so as an HRESULT it is negative and counts as a failure. The
// unsigned literal does not fit a LONG, hence the explicit cast.
constexpr HRESULT kThrownCode = static_cast<HRESULT>(0xC0045A03);
const std::string kThrownText = "text";

// Chooses what the probe does once it has recorded a call: return normally, or throw the pod
// link's own exception, an unrelated std::runtime_error, or std::bad_alloc.
enum class Throw { Nothing, Zelm, Other, OutOfMemory };

// What reached the probe transport, kept by the test.
struct ProbeLog {
    // Names in order of arrival, added before any throw. A growing size therefore shows that the
    // transport was reached even when the call failed.
    std::vector<std::string> calls;
    // The last block of bytes handed to the transport. Calls that carry no bytes leave the earlier
    // value in place, so compare it directly after the call under test or clear it first.
    ByteVector bytes;
    AddressVector addresses;
    // Read afresh at each recorded call, so a test can switch it between calls without installing
    // another transport.
    Throw throwing = Throw::Nothing;
    std::function<void()> onRead; // runs inside Read, on the caller's thread
};

// A transport that records every call and throws on demand.
class ProbeTransport final : public CIceTransport {
public:
    // Keeps a reference, not a copy: the log must outlive the transport, and a replacement probe
    // can go on writing to the same log.
    explicit ProbeTransport(ProbeLog& log) : log_(log) {}

    HRESULT RunCommand(ByteVector& sequence) override
    {
        // Logged before the loop below fills in answers, so the log holds the sequence as it was
        // sent while the caller gets the changed one.
        Reached("RunCommand", &sequence);
        // Walks whole four-byte records. Writing the bound as i + 3 < size() avoids the unsigned
        // wrap that size() - 3 would give for short input. With 12 bytes i takes 0, 4 and 8; with
        // 6 bytes only 0, since 4 + 3 is not below 6.
        for (size_t i = 0; i + 3 < sequence.size(); i += 4) {
            // The first byte of a record carries the flag and the fourth receives the answer.
            // Records without the flag keep their fourth byte, which lets a test tell reads from
            // writes.
            if (sequence[i] & IceCommandRecord::kReadFlag) {
                sequence[i + 3] = 0x5A;
            }
        }
        return S_OK;
    }
    HRESULT SetCacheParameters(const std::uint8_t* parameters) override
    {
        // The pointer comes without a length, so exactly four bytes are taken and the caller must
        // supply at least that many.
        ByteVector block(parameters, parameters + 4);
        Reached("SetCacheParameters", &block);
        return S_OK;
    }
    // The comma operator runs Reached first and then yields the result, so a demanded exception
    // leaves before any value is returned. The other one-line overrides that call Reached work the
    // same way.
    bool IsLinkOpen() override { return Reached("IsLinkOpen"), true; }
    HRESULT ProgramFPGA(const std::uint8_t* bits, std::uint32_t count) override
    {
        ByteVector copy(bits, bits + count);
        Reached("ProgramFPGA", &copy);
        return S_OK;
    }
    bool IsFPGAProgrammed() override { return Reached("IsFPGAProgrammed"), true; }
    void SetFPGAProgrammed(bool) override { Reached("SetFPGAProgrammed"); }
    // The two flash methods, like ReadModifyWrite and SpareOperation, do not go through Reached:
    // they leave no entry in the log and do not throw.
    bool WriteFlashImage(const ByteVector&) override { return false; }
    bool WriteFlashProtection(const ByteVector&) override { return false; }
    void Write(std::uint8_t, std::uint16_t, std::uint8_t data) override
    {
        // Only the data byte is logged; the block and address arguments are dropped, so no test
        // can check them through this log.
        ByteVector written{data};
        Reached("Write", &written);
    }
    std::uint8_t Read(std::uint8_t, std::uint16_t) override
    {
        Reached("Read");
        // The hook runs after the call is logged and only if Reached did not throw. It may block,
        // which keeps the calling thread inside the transport for as long as a test wants.
        if (log_.onRead) {
            log_.onRead();
        }
        return 0x33;
    }
    std::uint8_t ReadModifyWrite(std::uint8_t, std::uint16_t, std::uint8_t, std::uint8_t) override
    {
        return 0;
    }
    void WriteRange(std::uint8_t, std::uint16_t, const ByteVector& data) override
    {
        // Reached takes a pointer to a non-const vector, so const input is copied first.
        ByteVector copy = data;
        Reached("WriteRange", &copy);
    }
    void ReadRange(std::uint8_t, std::uint16_t, ByteVector& data) override
    {
        Reached("ReadRange");
        // Fills without resizing: the number of bytes read is the size the vector already has on
        // entry.
        std::fill(data.begin(), data.end(), 0x44);
    }
    void WriteCmdSequence(const ByteVector& sequence) override
    {
        ByteVector copy = sequence;
        Reached("WriteCmdSequence", &copy);
    }
    void ReadIndirect(std::uint8_t, const AddressVector& addresses, ByteVector& data) override
    {
        // Called before the address list is stored, so when an exception is demanded both the
        // logged addresses and the caller's data stay as they were.
        Reached("ReadIndirect");
        log_.addresses = addresses;
        // One answer byte per address, so the result's size shows how many addresses arrived.
        data.assign(addresses.size(), 0x55);
    }
    bool TestInterruptFlag() override { return Reached("TestInterruptFlag"), true; }
    void ClearInterruptFlag() override { Reached("ClearInterruptFlag"); }
    void PollIceMessages() override { Reached("PollIceMessages"); }
    HRESULT SpareOperation(std::uint32_t) override { return E_FAIL; }
    HRESULT TransportIntegrity() override { return Reached("TransportIntegrity"), S_OK; }
    HRESULT IsIceAlive() override { return Reached("IsIceAlive"), S_OK; }
    HRESULT Disable_Cache() override { return Reached("Disable_Cache"), S_OK; }
    HRESULT Enable_Cache() override { return Reached("Enable_Cache"), S_OK; }
    HRESULT GetGuid(GUID& guid) override
    {
        Reached("GetGuid");
        // Every byte of the value is different, so a swapped or misplaced field shows up when the
        // GUID is compared as bytes.
        guid = GUID{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
        return S_OK;
    }
    HRESULT SetRamPage(std::uint8_t page) override
    {
        // The page is a single byte by the time it gets here; a wider number passed to the object
        // has already lost its upper bits.
        ByteVector value{page};
        Reached("SetRamPage", &value);
        return S_OK;
    }
    HRESULT GetRamPage(std::uint8_t& page) override
    {
        Reached("GetRamPage");
        page = 6;
        return S_OK;
    }
    HRESULT SetTimeout(std::uint32_t) override { return Reached("SetTimeout"), S_OK; }

private:
    // Common entry of the recording overrides. It logs the name, then the bytes if there are any,
    // and throws last, so a failed call is recorded as fully as a successful one. Overrides call
    // it before they set outputs, which means a throw leaves those outputs unset.
    void Reached(const char* name, ByteVector* bytes = nullptr)
    {
        log_.calls.push_back(name);
        if (bytes) {
            log_.bytes = *bytes;
        }
        switch (log_.throwing) {
        case Throw::Zelm:
            throw CZelmException(kThrownCode, kThrownText);
        case Throw::Other:
            throw std::runtime_error("not a pod link exception");
        case Throw::OutOfMemory:
            throw std::bad_alloc();
        case Throw::Nothing:
            break;
        }
    }

    ProbeLog& log_;
};

// Creates the real object in process, swaps its transport for the probe, and holds it through both
// its own interface and IDispatch, so that one test can compare the two ways of calling.
class HostedIceHighWay : public ::testing::Test {
protected:
    static CIceHighWay* implementationOf(IIceHighWay* o)
    {
        // Goes down from the interface to the class by way of its comserver::Dual base. The casts
        // are unchecked, so the pointer must belong to an object made by CIceHighWay, as in SetUp.
        return static_cast<CIceHighWay*>(static_cast<comserver::Dual<IIceHighWay>*>(o));
    }

    void SetUp() override
    {
        // SUCCEEDED rather than a comparison with S_OK, because S_FALSE, meaning COM was already
        // initialised on this thread, is a success too and needs its own CoUninitialize.
        ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        ASSERT_EQ(CIceHighWay::CreateInstance(__uuidof(IIceHighWay), object.PutVoid()), S_OK);
        // Must come before any link call, so that everything the object sends ends up in the log.
        implementationOf(object.Get())
            ->SetTransportForTesting(std::make_unique<ProbeTransport>(log));
        ASSERT_EQ(object->QueryInterface(IID_IDispatch, dispatch.PutVoid()), S_OK);
    }
    void TearDown() override
    {
        // Both interface pointers hold a reference to the object, and both have to be released
        // while COM is still initialised on this thread.
        dispatch.Reset();
        object.Reset();
        ::CoUninitialize();
    }

    // Declared before the interface pointers and so destroyed after them; the probe inside the
    // object refers to it.
    ProbeLog log;
    ComPtr<IIceHighWay> object;
    ComPtr<IDispatch> dispatch;
};

// One call of a forwarding method, made through the vtable and by name, with
// a caller's array `in` (four bytes, or two addresses) and an out VARIANT.
struct ForwardingCall {
    // Serves both as the label in failure messages and as the method name looked up through
    // IDispatch.
    const char* name;
    bool takesAddresses;
    std::function<HRESULT(IIceHighWay*, VARIANT* in, VARIANT* out)> vtable;
    // Builds the argument list for a call by name, in the method's own parameter order. ByRef
    // arguments point at the test's variants, so these must live until the call returns.
    std::function<std::vector<VARIANT>(VARIANT* in, VARIANT* out)> byName;
};

using Arguments = std::vector<VARIANT>;

const std::vector<ForwardingCall>& ForwardingCalls()
{
    // Built once, on first use, and shared by reference. The entries hold no state of their own:
    // variants are passed in, and other outputs are locals of the lambda.
    static const std::vector<ForwardingCall> calls = {
        {"Write", false, [](IIceHighWay* o, VARIANT*, VARIANT*) { return o->Write(0, 0x122, 1); },
         [](VARIANT*, VARIANT*) {
             return Arguments{Int(0), Int(0x122), Int(1)};
         }},
        {"Read", false,
         [](IIceHighWay* o, VARIANT*, VARIANT*) {
             // The vtable signature wants a plain byte here, so the out VARIANT stays unused on
             // this path; by name the same method writes through ByRef(out). GetRamPage below
             // differs in the same way.
             unsigned char b = 0;
             return o->Read(0, 0x122, &b);
         },
         [](VARIANT*, VARIANT* out) {
             return Arguments{Int(0), Int(0x122), ByRef(out)};
         }},
        {"WriteRange", false,
         [](IIceHighWay* o, VARIANT* in, VARIANT*) { return o->WriteRange(1, 0, in); },
         [](VARIANT* in, VARIANT*) {
             return Arguments{Int(1), Int(0), ByRef(in)};
         }},
        {"ReadRange", false,
         [](IIceHighWay* o, VARIANT* in, VARIANT*) { return o->ReadRange(1, 0, in); },
         [](VARIANT* in, VARIANT*) {
             // The array in the variant sets how many bytes are read, so ReadRange needs a filled
             // input although it is a read.
             return Arguments{Int(1), Int(0), ByRef(in)};
         }},
        {"ReadRangesize", false,
         [](IIceHighWay* o, VARIANT*, VARIANT* out) { return o->ReadRangesize(1, 0, 3, out); },
         [](VARIANT*, VARIANT* out) {
             return Arguments{Int(1), Int(0), Int(3), ByRef(out)};
         }},
        {"WriteCmdSequence", false,
         [](IIceHighWay* o, VARIANT* in, VARIANT*) { return o->WriteCmdSequence(in); },
         [](VARIANT* in, VARIANT*) { return Arguments{ByRef(in)}; }},
        {"RunCommand", false,
         [](IIceHighWay* o, VARIANT* in, VARIANT*) { return o->RunCommand(in); },
         [](VARIANT* in, VARIANT*) { return Arguments{ByRef(in)}; }},
        {"ReadIndirect", true,
         [](IIceHighWay* o, VARIANT* in, VARIANT* out) { return o->ReadIndirect(0, in, out); },
         [](VARIANT* in, VARIANT* out) {
             return Arguments{Int(0), ByRef(in), ByRef(out)};
         }},
        {"TransportIntegrity", false,
         [](IIceHighWay* o, VARIANT*, VARIANT*) { return o->TransportIntegrity(); },
         [](VARIANT*, VARIANT*) { return Arguments{}; }},
        {"IsIceAlive", false, [](IIceHighWay* o, VARIANT*, VARIANT*) { return o->IsIceAlive(); },
         [](VARIANT*, VARIANT*) { return Arguments{}; }},
        {"TestInterruptFlag", false,
         [](IIceHighWay* o, VARIANT*, VARIANT*) { return o->TestInterruptFlag(); },
         [](VARIANT*, VARIANT*) { return Arguments{}; }},
        {"SetCacheParameters", false,
         [](IIceHighWay* o, VARIANT* in, VARIANT*) { return o->SetCacheParameters(in); },
         [](VARIANT* in, VARIANT*) { return Arguments{ByRef(in)}; }},
        {"ProgramFPGA", false,
         [](IIceHighWay* o, VARIANT* in, VARIANT*) { return o->ProgramFPGA(in); },
         [](VARIANT* in, VARIANT*) { return Arguments{ByRef(in)}; }},
        {"GetRamPage", false,
         [](IIceHighWay* o, VARIANT*, VARIANT*) {
             ULONG page = 0;
             return o->GetRamPage(&page);
         },
         [](VARIANT*, VARIANT* out) { return Arguments{ByRef(out)}; }},
    };
    return calls;
}

// The caller's array of a forwarding call.
void MakeInput(const ForwardingCall& call, VARIANT* in)
{
    // ReadIndirect wants 16-bit addresses. The rest get four bytes: one whole record for the
    // sequence methods and just enough for SetCacheParameters. Input of a refused shape would end
    // in E_INVALIDARG before the probe could throw.
    if (call.takesAddresses) {
        SetUShorts(in, {1, 2});
    } else {
        SetBytes(in, {0x00, 0x01, 0x22, 0x55});
    }
}

TEST_F(HostedIceHighWay, TransportExceptionReachesAVtableCallerAsItsCodeAndText)
{
    // Nothing but an HRESULT leaves a method; the error object carries the
    // exception's code and text, which an in-process proxy raises again.
    log.throwing = Throw::Zelm;
    for (const ForwardingCall& call : ForwardingCalls()) {
        // New variants for each method, because RunCommand and ReadRange may replace the array
        // they are given.
        winsupport::Variant in;
        winsupport::Variant out;
        MakeInput(call, in.Get());
        // Starts as success, so if an exception did escape, the comparison with the thrown code
        // fails as well.
        HRESULT hr = S_OK;
        EXPECT_NO_THROW(hr = call.vtable(object.Get(), in.Get(), out.Get())) << call.name;
        EXPECT_EQ(hr, kThrownCode) << call.name;
        try {
            // Has to follow the call directly and on the same thread: COM keeps error information
            // per thread, and a later call can replace it.
            ThrowIfPodLinkException(hr);
            ADD_FAILURE() << call.name << ": no exception passed on";
        } catch (const CZelmException& e) {
            EXPECT_EQ(e.Code(), kThrownCode) << call.name;
            EXPECT_EQ(e.Text(), kThrownText) << call.name;
        }
    }
}

// Every method of the interface, through its virtual table.
using VtableCall = std::function<HRESULT(IIceHighWay*)>;

// The list is in running order, and that order matters: the entries at the end give up the
// transport the earlier ones depend on.
std::vector<std::pair<const char*, VtableCall>> EveryMethod()
{
    // Arguments a caller may pass; each call makes its own.
    const auto bytes = [](VARIANT* v) { SetBytes(v, {0x00, 0x01, 0x22, 0x55}); };
    // Wraps a method that takes an array. Everything is captured by value because the wrappers are
    // used after this function has returned, and each call builds a new array since the method may
    // replace the one it gets.
    const auto withBytes = [bytes](auto method) {
        return [bytes, method](IIceHighWay* o) {
            winsupport::Variant v;
            bytes(v.Get());
            return method(o, v.Get());
        };
    };
    // Wraps a method whose VARIANT is purely an output: it gets a fresh, empty one for each call.
    const auto withOut = [](auto method) {
        return [method](IIceHighWay* o) {
            winsupport::Variant v;
            return method(o, v.Get());
        };
    };
    return {
        {"OnStartPage", [](IIceHighWay* o) { return o->OnStartPage(nullptr); }},
        {"OnEndPage", [](IIceHighWay* o) { return o->OnEndPage(); }},
        {"ProgramFPGA", withBytes([](IIceHighWay* o, VARIANT* v) { return o->ProgramFPGA(v); })},
        {"IsFPGAProgrammed",
         [](IIceHighWay* o) {
             LONG programmed = 0;
             return o->IsFPGAProgrammed(&programmed);
         }},
        {"SetFPGAProgrammed", [](IIceHighWay* o) { return o->SetFPGAProgrammed(1); }},
        {"WriteCmdSequence",
         withBytes([](IIceHighWay* o, VARIANT* v) { return o->WriteCmdSequence(v); })},
        {"WriteRange",
         withBytes([](IIceHighWay* o, VARIANT* v) { return o->WriteRange(1, 0, v); })},
        {"Write", [](IIceHighWay* o) { return o->Write(0, 0x122, 1); }},
        {"QueueWriteCmd",
         withBytes([](IIceHighWay* o, VARIANT* v) { return o->QueueWriteCmd(v, 0, 0x122, 1); })},
        {"IsEmulator", [](IIceHighWay* o) { return o->IsEmulator(); }},
        {"Read",
         [](IIceHighWay* o) {
             unsigned char b = 0;
             return o->Read(0, 0x122, &b);
         }},
        {"IsLinkOpen", [](IIceHighWay* o) { return o->IsLinkOpen(); }},
        {"TransportIntegrity", [](IIceHighWay* o) { return o->TransportIntegrity(); }},
        {"ReadRange", withBytes([](IIceHighWay* o, VARIANT* v) { return o->ReadRange(1, 0, v); })},
        {"PollIceMessages", [](IIceHighWay* o) { return o->PollIceMessages(); }},
        {"TestInterruptFlag", [](IIceHighWay* o) { return o->TestInterruptFlag(); }},
        {"ClearInterruptFlag", [](IIceHighWay* o) { return o->ClearInterruptFlag(); }},
        {"ReadIndirect",
         [](IIceHighWay* o) {
             // Needs an input array and a separate output, which neither wrapper provides.
             winsupport::Variant addresses;
             winsupport::Variant values;
             SetUShorts(addresses.Get(), {1, 2});
             return o->ReadIndirect(0, addresses.Get(), values.Get());
         }},
        {"IsIceAlive", [](IIceHighWay* o) { return o->IsIceAlive(); }},
        {"GetIcePorts", withOut([](IIceHighWay* o, VARIANT* v) { return o->GetIcePorts(v); })},
        {"USBRegisterNotification",
         [](IIceHighWay* o) {
             ULONG handle = 0;
             return o->USBRegisterNotification(0, &handle);
         }},
        {"USBUnRegisterNotification",
         [](IIceHighWay* o) { return o->USBUnRegisterNotification(0); }},
        {"Disable_Cache", [](IIceHighWay* o) { return o->Disable_Cache(); }},
        {"Enable_Cache", [](IIceHighWay* o) { return o->Enable_Cache(); }},
        {"GetGuid", withOut([](IIceHighWay* o, VARIANT* v) { return o->GetGuid(v); })},
        {"ReadRangesize",
         withOut([](IIceHighWay* o, VARIANT* v) { return o->ReadRangesize(1, 0, 3, v); })},
        {"WriteRangesize",
         withBytes([](IIceHighWay* o, VARIANT* v) { return o->WriteRangesize(1, 0, 4, v); })},
        {"SetCacheParameters",
         withBytes([](IIceHighWay* o, VARIANT* v) { return o->SetCacheParameters(v); })},
        {"SetRamPage", [](IIceHighWay* o) { return o->SetRamPage(3); }},
        {"GetRamPage",
         [](IIceHighWay* o) {
             ULONG page = 0;
             return o->GetRamPage(&page);
         }},
        {"RunCommand", withBytes([](IIceHighWay* o, VARIANT* v) { return o->RunCommand(v); })},
        {"SetTimeout", [](IIceHighWay* o) { return o->SetTimeout(100); }},
        // These let the transport go: last.
        {"CloseIceInterface", [](IIceHighWay* o) { return o->CloseIceInterface(); }},
        {"CloseHighway", [](IIceHighWay* o) { return o->CloseHighway(); }},
        {"SetIceInterface",
         [](IIceHighWay* o) {
             // The temporary strings live until the end of the full expression, so their pointers
             // stay valid throughout the call.
             return o->SetIceInterface(winsupport::Bstr(std::string("COM1")).Get(),
                                       winsupport::Bstr(std::string()).Get());
         }},
    };
}

TEST_F(HostedIceHighWay, EveryMethodIsAnErrorBoundaryForVtableCallers)
{
    // Runs the whole list once for each kind of exception, so each method that reaches the probe
    // is checked against all three answers.
    for (const Throw throwing : {Throw::Zelm, Throw::Other, Throw::OutOfMemory}) {
        log.throwing = throwing;
        for (const auto& [name, call] : EveryMethod()) {
            // Compared after the call to tell methods that went to the transport from those the
            // object answered by itself. No list of forwarding methods has to be kept in step with
            // the class.
            const size_t reached = log.calls.size();
            HRESULT hr = S_OK;
            EXPECT_NO_THROW(hr = call(object.Get())) << name;
            if (log.calls.size() == reached) {
                // With nothing thrown there is no exception code to expect; for such a method the
                // test has shown only that no exception escaped.
                continue; // the transport was not asked
            }
            std::string text;
            // Fetched right after the call, before other COM work can disturb the error
            // information. S_OK here means that no pod link exception was left for the caller.
            const HRESULT passed = PassedException(&text);
            switch (throwing) {
            case Throw::Zelm:
                EXPECT_EQ(hr, kThrownCode) << name;
                EXPECT_EQ(passed, kThrownCode) << name;
                EXPECT_EQ(text, kThrownText) << name;
                break;
            case Throw::Other:
                EXPECT_EQ(hr, E_FAIL) << name;
                EXPECT_EQ(passed, S_OK) << name << ": only the pod link's exception is passed on";
                break;
            // Only OutOfMemory gets here, as the outer loop does not use Nothing.
            default:
                EXPECT_EQ(hr, E_OUTOFMEMORY) << name;
                EXPECT_EQ(passed, S_OK) << name;
                break;
            }
        }
        // The last methods of the list let the probe go, so the next pass needs a new one for its
        // calls to be recorded. It shares the same log, and the counts simply go on.
        implementationOf(object.Get())
            ->SetTransportForTesting(std::make_unique<ProbeTransport>(log));
    }
}

TEST_F(HostedIceHighWay, TransportExceptionUnderInvokeIsDispExceptionWithCodeAndText)
{
    log.throwing = Throw::Zelm;
    DispatchCaller caller(dispatch.Get());
    for (const ForwardingCall& call : ForwardingCalls()) {
        winsupport::Variant in;
        winsupport::Variant out;
        MakeInput(call, in.Get());
        // Under Invoke the return value says only that an exception occurred; the method's own
        // code and text travel in the exception record, which the next two checks read.
        EXPECT_EQ(caller.Call(Wide(call.name).c_str(), call.byName(in.Get(), out.Get())),
                  DISP_E_EXCEPTION)
            << call.name;
        EXPECT_EQ(caller.Exception().scode, kThrownCode) << call.name;
        EXPECT_EQ(caller.ExceptionText(), kThrownText) << call.name;
        // Output that is half written would reach a script as if it were a result, so it must
        // still be empty after a failure.
        EXPECT_EQ(out->vt, VT_EMPTY) << call.name << ": the out-parameter was touched";
    }
    // The object goes on working afterwards.
    log.throwing = Throw::Nothing;
    EXPECT_EQ(caller.Call(L"TransportIntegrity", {}), S_OK);
}

// The code a failed Invoke reports, however ITypeInfo::Invoke packs it.
HRESULT ReportedCode(HRESULT hr, const DispatchCaller& caller)
{
    // If the call returned DISP_E_EXCEPTION, the code is taken from the exception record; any
    // other result, such as a plain E_FAIL, is already the code.
    return hr == DISP_E_EXCEPTION ? caller.Exception().scode : hr;
}

TEST_F(HostedIceHighWay, OtherExceptionsUnderInvokeAreFailFailuresAndOutOfMemory)
{
    DispatchCaller caller(dispatch.Get());
    log.throwing = Throw::Other;
    // ReportedCode takes the caller by reference and reads its exception inside the function,
    // after Call has run, so it sees the record of this very call.
    EXPECT_EQ(ReportedCode(caller.Call(L"Write", {Int(0), Int(1), Int(2)}), caller), E_FAIL);
    log.throwing = Throw::OutOfMemory;
    EXPECT_EQ(ReportedCode(caller.Call(L"Write", {Int(0), Int(1), Int(2)}), caller), E_OUTOFMEMORY);
}

TEST_F(HostedIceHighWay, OnlyThePodLinksExceptionCrossesTheVtable)
{
    // Any other exception is answered with a code: a vtable caller expects
    // CZelmException only.
    const struct {
        Throw throwing;
        // The HRESULT expected from every forwarding method for this kind of exception.
        HRESULT answer;
    } cases[] = {{Throw::Other, E_FAIL}, {Throw::OutOfMemory, E_OUTOFMEMORY}};
    for (const auto& c : cases) {
        log.throwing = c.throwing;
        for (const ForwardingCall& call : ForwardingCalls()) {
            winsupport::Variant in;
            winsupport::Variant out;
            MakeInput(call, in.Get());
            HRESULT hr = S_OK;
            EXPECT_NO_THROW(hr = call.vtable(object.Get(), in.Get(), out.Get())) << call.name;
            EXPECT_EQ(hr, c.answer) << call.name;
            EXPECT_EQ(out->vt, VT_EMPTY) << call.name << ": the out-parameter was touched";
        }
    }
    // Shows that the failures left the object usable: with the probe no longer throwing, an
    // ordinary call succeeds.
    log.throwing = Throw::Nothing;
    EXPECT_EQ(object->TransportIntegrity(), S_OK);
}

// A bad input, given to one method.
struct BadInput {
    const char* what;
    // Receives an uninitialised VARIANT, so each maker has to set it completely, its type
    // included.
    std::function<void(VARIANT*)> make;
    // Gets both variants but uses those the method needs; a case about an output, such as the
    // negative size, ignores the input.
    std::function<HRESULT(IIceHighWay*, VARIANT* in, VARIANT* out)> call;
};

void MakeTwoDimensional(VARIANT* v)
{
    // Two by two elements, both dimensions starting at 0. That makes four bytes, an acceptable
    // type and count, so the number of dimensions is the only thing left to object to.
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
    ::VariantInit(v);
    v->vt = VT_ARRAY | VT_UI1;
    v->parray = ::SafeArrayCreate(VT_UI1, 2, bounds);
}

TEST_F(HostedIceHighWay, BadInputIsRefusedBeforeAnythingIsSentAndLeavesOutputsUntouched)
{
    const auto empty = [](VARIANT* v) { ::VariantInit(v); };
    const auto number = [](VARIANT* v) { *v = Int(7); };
    // One and a half records: a sequence must be a multiple of four bytes long.
    const auto sixBytes = [](VARIANT* v) { SetBytes(v, {0, 1, 0x22, 0x55, 0, 1}); };
    // One byte fewer than the four the transport reads as cache parameters.
    const auto threeBytes = [](VARIANT* v) { SetBytes(v, {1, 2, 3}); };
    // 300 does not fit a byte. It stands last, after three good values, so a conversion that sent
    // elements as it went would be caught.
    const auto scriptArrayWith300 = [](VARIANT* v) { SetScriptArray(v, {0, 1, 0x22, 300}); };
    const auto scriptArrayWithText = [](VARIANT* v) {
        SetArray(v, VT_VARIANT, 4);
        // The third element. SafeArrayPutElement stores a copy of the variant, so the local one
        // still owns its string and releases it. The text consists of digits on purpose: even a
        // string that could be read as a number must be refused.
        LONG index = 2;
        winsupport::Variant text;
        *text.Get() = Text("12");
        ::SafeArrayPutElement(v->parray, &index, text.Get());
    };
    const auto wordsForBytes = [](VARIANT* v) { SetUShorts(v, {1, 2, 3, 4}); };
    const auto bytesForAddresses = [](VARIANT* v) { SetBytes(v, {1, 2, 3, 4}); };
    // 65536 is one more than a 16-bit address can hold; the conversion test below shows that 65535
    // is accepted.
    const auto addressesTooBig = [](VARIANT* v) { SetScriptArray(v, {1, 65536}); };

    const auto writeCmdSequence = [](IIceHighWay* o, VARIANT* in, VARIANT*) {
        return o->WriteCmdSequence(in);
    };
    const auto runCommand = [](IIceHighWay* o, VARIANT* in, VARIANT*) { return o->RunCommand(in); };
    const auto writeRange = [](IIceHighWay* o, VARIANT* in, VARIANT*) {
        return o->WriteRange(0, 0, in);
    };
    const auto readRange = [](IIceHighWay* o, VARIANT* in, VARIANT*) {
        return o->ReadRange(0, 0, in);
    };
    const auto readIndirect = [](IIceHighWay* o, VARIANT* in, VARIANT* out) {
        return o->ReadIndirect(0, in, out);
    };
    const auto setCacheParameters = [](IIceHighWay* o, VARIANT* in, VARIANT*) {
        return o->SetCacheParameters(in);
    };
    const auto programFpga = [](IIceHighWay* o, VARIANT* in, VARIANT*) {
        return o->ProgramFPGA(in);
    };
    const auto queueWriteCmd = [](IIceHighWay* o, VARIANT* in, VARIANT*) {
        return o->QueueWriteCmd(in, 0x10, 0x1FA, 5);
    };
    const auto readRangesize = [](IIceHighWay* o, VARIANT*, VARIANT* out) {
        return o->ReadRangesize(0, 0, -1, out);
    };

    const BadInput cases[] = {
        {"VT_EMPTY to WriteCmdSequence", empty, writeCmdSequence},
        {"VT_I4 to WriteRange", number, writeRange},
        {"2-D array to ReadRange", MakeTwoDimensional, readRange},
        {"VT_EMPTY to ReadRange", empty, readRange},
        {"2-D array to ProgramFPGA", MakeTwoDimensional, programFpga},
        {"16-bit array to WriteRange", wordsForBytes, writeRange},
        {"6 bytes to WriteCmdSequence", sixBytes, writeCmdSequence},
        {"6 bytes to RunCommand", sixBytes, runCommand},
        {"3 bytes to SetCacheParameters", threeBytes, setCacheParameters},
        {"script array holding 300 to WriteCmdSequence", scriptArrayWith300, writeCmdSequence},
        {"script array holding text to WriteRange", scriptArrayWithText, writeRange},
        {"byte array as address list", bytesForAddresses, readIndirect},
        {"address above 65535", addressesTooBig, readIndirect},
        {"VT_I4 as address list", number, readIndirect},
        {"VT_I4 to QueueWriteCmd", number, queueWriteCmd},
        {"size -1 to ReadRangesize", empty, readRangesize},
    };
    for (const BadInput& c : cases) {
        // Emptied for each case, so anything found afterwards was sent by this case.
        log.calls.clear();
        VARIANT in;
        c.make(&in);
        // A shallow copy, used only to compare the type and the array pointer. It owns nothing and
        // must not be cleared.
        const VARIANT inBefore = in;
        // A recognisable value instead of an empty variant: a method that merely cleared its
        // output on failure would be noticed too.
        VARIANT out = Int(42);
        EXPECT_EQ(c.call(object.Get(), &in, &out), E_INVALIDARG) << c.what;
        // The streamed message is evaluated only when the expectation fails, that is when calls
        // has at least one entry, so front() is not called on an empty vector.
        EXPECT_TRUE(log.calls.empty()) << c.what << ": reached " << log.calls.front();
        EXPECT_EQ(in.vt, inBefore.vt) << c.what;
        EXPECT_EQ(in.parray, inBefore.parray) << c.what;
        EXPECT_EQ(out.vt, VT_I4) << c.what;
        EXPECT_EQ(out.lVal, 42) << c.what;
        // The refused array still belongs to the caller, who releases it here; a method that
        // rejects its input must not have freed it.
        EXPECT_EQ(::VariantClear(&in), S_OK) << c.what;
    }
}

TEST_F(HostedIceHighWay, ScriptArraysOfNumbersAreConvertedElementByElement)
{
    VARIANT data;
    // Covers both ends of the byte range and the step from 127 to 128, where a signed conversion
    // would go wrong.
    SetScriptArray(&data, {0, 127, 128, 255});
    EXPECT_EQ(object->WriteRange(0x30, 0, &data), S_OK);
    EXPECT_EQ(log.bytes, (ByteVector{0, 127, 128, 255}));
    ::VariantClear(&data);

    // As a script passes a variable: by reference.
    VARIANT sequence;
    SetScriptArray(&sequence, {0x40, 0x01, 0x22, 0x00, 0x00, 0x01, 0x22, 0x39});
    // Refers to the variable without owning anything, so only sequence is cleared afterwards.
    VARIANT byRef = ByRef(&sequence);
    EXPECT_EQ(object->WriteCmdSequence(&byRef), S_OK);
    EXPECT_EQ(log.bytes, (ByteVector{0x40, 0x01, 0x22, 0x00, 0x00, 0x01, 0x22, 0x39}));
    ::VariantClear(&sequence);

    VARIANT addresses;
    // 65535 is the largest address allowed and must arrive as 0xFFFF, not as a negative or clipped
    // number.
    SetScriptArray(&addresses, {0x0001, 0x0122, 65535});
    VARIANT values;
    ::VariantInit(&values);
    EXPECT_EQ(object->ReadIndirect(0, &addresses, &values), S_OK);
    EXPECT_EQ(log.addresses, (AddressVector{0x0001, 0x0122, 0xFFFF}));
    Bytes read;
    ASSERT_TRUE(ReadBytes(&values, read));
    // Round brackets give three elements of 0x55, one for each address; braces would give a vector
    // holding the values 3 and 0x55.
    EXPECT_EQ(read, Bytes(3, 0x55));
    ::VariantClear(&addresses);
    ::VariantClear(&values);
}

TEST_F(HostedIceHighWay, RunCommandReturnsTheSequenceWithItsReadsFilledIn)
{
    VARIANT sequence;
    // Three records with first bytes 0x00, 0x40 and 0x10. Only the second is a read, so only the
    // byte at index 7 may change, from 0x00 to the probe's 0x5A.
    SetBytes(&sequence, {0x00, 0x01, 0x22, 0x55, 0x40, 0x01, 0x22, 0x00, 0x10, 0x00, 0xF7, 0x00});
    // Kept only to compare addresses. The array behind it is freed by the call and must not be
    // used afterwards.
    SAFEARRAY* callers = sequence.parray;
    EXPECT_EQ(object->RunCommand(&sequence), S_OK);
    Bytes result;
    ASSERT_TRUE(ReadBytes(&sequence, result));
    EXPECT_EQ(result,
              (Bytes{0x00, 0x01, 0x22, 0x55, 0x40, 0x01, 0x22, 0x5A, 0x10, 0x00, 0xF7, 0x00}));
    EXPECT_NE(sequence.parray, callers) << "[in, out]: replaced, and the old one freed";
    ::VariantClear(&sequence);
}

// A client's link call that began just before an operation does not run
// inside it: the operation goes on (SetOperationThread answers) only once
// that call has ended; from then on other threads' calls are refused, the
// operation's own thread is served, and after the operation all are again.
TEST_F(HostedIceHighWay, AnOperationGoesOnOnlyOnceACallThatBeganBeforeItHasEnded)
{
    // The events are manual-reset and start unsignalled. Once set they stay set, so it does not
    // matter whether a thread starts waiting before or after the signal.
    const winsupport::UniqueKernelHandle inside(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    const winsupport::UniqueKernelHandle release(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    std::atomic<bool> held{false};
    // Installed before the client thread starts, so its read is certain to find the hook.
    log.onRead = [&] {
        // exchange returns the previous value: false for the first read, which then waits, and
        // true for each later one, which passes straight through. Without this the operation's own
        // read would signal and wait as well.
        if (!held.exchange(true)) { // the client's read only
            ::SetEvent(inside.Get());
            ::WaitForSingleObject(release.Get(), 30000);
        }
    };
    IIceHighWay* link = object.Get(); // free-threaded: any thread calls it directly
    // Starts as a failure, like the two results below, so a thread that never made its call cannot
    // pass for a success.
    HRESULT clientRead = E_UNEXPECTED;
    std::thread client([&] {
        unsigned char value = 0;
        clientRead = link->Read(0, 0x10, &value);
    });
    // Beyond this point the client's read is known to be inside the transport, which is the state
    // the operation has to wait for.
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(inside.Get(), 30000)) << "the client's read runs";

    std::atomic<bool> told{false};
    HRESULT operationRead = E_UNEXPECTED;
    HRESULT operationTold = E_UNEXPECTED;
    const winsupport::UniqueKernelHandle ended(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    std::thread operation([&] {
        ComPtr<IPodLinkOperation> owner;
        if (SUCCEEDED(link->QueryInterface(IID_IPodLinkOperation, owner.PutVoid()))) {
            // Names this thread as the owner of the link. The call is expected to block here until
            // the client's read has returned.
            operationTold = owner->SetOperationThread(::GetCurrentThreadId(), "Program");
            // Set after operationTold has been written, so once the test sees true it may read
            // that result while this thread is still running.
            told = true;
            unsigned char value = 0;
            operationRead = link->Read(0, 0x10, &value);
            ::WaitForSingleObject(ended.Get(), 30000);
            // Thread id 0 ends the operation and opens the link to other threads again. It comes
            // after the wait on ended, so the test can try its own read in between.
            owner->SetOperationThread(0, nullptr);
        }
        // Also reached when the interface is not available: the waiting loop then ends at once,
        // and operationTold still holds E_UNEXPECTED.
        told = true;
    });
    ::Sleep(300);
    // The pause before this gives the operation thread time to get to its call. A thread that
    // starts slowly cannot make this check fail.
    EXPECT_FALSE(told.load()) << "the operation went on while a call that began before it ran";
    ::SetEvent(release.Get());
    // Joining first makes it safe to read clientRead, a plain variable written by the other
    // thread.
    client.join();
    EXPECT_EQ(S_OK, clientRead);
    // Polls every 50 ms, up to 600 times, which limits the wait to about 30 seconds.
    for (int i = 0; i < 600 && !told.load(); ++i) {
        ::Sleep(50);
    }
    ASSERT_TRUE(told.load()) << "the operation goes on once the call has ended";
    EXPECT_EQ(S_OK, operationTold);
    unsigned char value = 0;
    // The operation thread is still waiting on ended here, so the link is owned while this thread
    // tries to read.
    EXPECT_EQ(PROG_E_BUSY, link->Read(0, 0x10, &value)) << "another thread during the operation";
    ::SetEvent(ended.Get());
    // The join guarantees that the operation has been ended, without which the last read below
    // could still be refused as busy.
    operation.join();
    EXPECT_EQ(S_OK, operationRead) << "the operation's own thread";
    EXPECT_EQ(S_OK, link->Read(0, 0x10, &value)) << "after the operation";
}

TEST_F(HostedIceHighWay, ForwardsBlocksRamPageAndGuidAsGiven)
{
    VARIANT parameters;
    // Five bytes are given and the first four are used: a longer block is accepted and its rest
    // ignored, whereas a shorter one is refused.
    SetBytes(&parameters, {0x10, 0x20, 0x30, 0x40, 0x50});
    EXPECT_EQ(object->SetCacheParameters(&parameters), S_OK);
    EXPECT_EQ(log.bytes, (ByteVector{0x10, 0x20, 0x30, 0x40}));
    ::VariantClear(&parameters);

    // Only the low byte is passed on, so 0x1203 arrives as page 0x03.
    EXPECT_EQ(object->SetRamPage(0x1203), S_OK);
    EXPECT_EQ(log.bytes, ByteVector{0x03});
    ULONG page = 0;
    EXPECT_EQ(object->GetRamPage(&page), S_OK);
    EXPECT_EQ(page, 6u);

    VARIANT guid;
    ::VariantInit(&guid);
    EXPECT_EQ(object->GetGuid(&guid), S_OK);
    Bytes bytes;
    ASSERT_TRUE(ReadBytes(&guid, bytes));
    // The first three fields are stored with their low byte first: 0x01020304 becomes 4, 3, 2, 1,
    // then 0x0506 becomes 6, 5 and 0x0708 becomes 8, 7. The last eight bytes keep their order.
    EXPECT_EQ(bytes, (Bytes{4, 3, 2, 1, 6, 5, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16}));
    ::VariantClear(&guid);

    // Bytes above 0x7F arrive as negative chars and leave as bytes.
    EXPECT_EQ(object->Write(0x10, static_cast<short>(0xFFFF), static_cast<char>(-64)), S_OK);
    // -64 as an unsigned byte is 256 - 64 = 192, or 0xC0.
    EXPECT_EQ(log.bytes, ByteVector{0xC0});
}

// A caller's array is taken whole whatever its lower bound, also where its
// upper bound passes the largest LONG (which the platform's upper bound wraps
// to a negative number, so the array read as empty and nothing was written).
TEST_F(HostedIceHighWay, ByteArraysAreTakenWholeWhateverTheirBounds)
{
    // Sixteen bytes, of which a prefix of four is used as well. Both lengths are multiples of
    // four, so WriteCmdSequence accepts them.
    const Bytes sent{0x00, 0x01, 0x22, 0x39, 0x10, 0x01, 0xFA, 0x05,
                     0x20, 0x00, 0xF8, 0x11, 0x30, 0x00, 0x07, 0x40};
    // With 16 elements the last index from 0x7FFFFFF1 is 0x80000000, one past the largest LONG,
    // while 4 elements end at 0x7FFFFFF4 and fit. From 0x7FFFFFFF even 4 elements pass the limit.
    // The two lowest values test the other end of the range.
    const LONG lowerBounds[] = {0,          5,          -3,       0x7FFFFFF8,
                                0x7FFFFFF1, 0x7FFFFFFF, LONG_MIN, LONG_MIN + 1};
    for (const LONG lower : lowerBounds) {
        for (const size_t count : {size_t{16}, size_t{4}}) {
            SCOPED_TRACE("lower bound " + std::to_string(lower) + ", " + std::to_string(count) +
                         " elements");
            const Bytes bytes(sent.begin(), sent.begin() + static_cast<long>(count));
            winsupport::Variant in;
            SetBoundedBytes(in.Get(), bytes, lower);
            // Cleared before each write, so the bytes of an earlier call cannot satisfy the
            // comparison.
            log.bytes.clear();
            EXPECT_EQ(object->WriteRange(1, 0, in.Get()), S_OK);
            EXPECT_EQ(log.bytes, bytes);
            log.bytes.clear();
            EXPECT_EQ(object->WriteCmdSequence(in.Get()), S_OK);
            EXPECT_EQ(log.bytes, bytes);
            // [out]: the array given stays the caller's.
            SAFEARRAY* callers = in->parray;
            // The method puts a new array into the variant and does not free the old one, unlike
            // RunCommand. The pointer saved beforehand is then the only way left to release it,
            // which the next line does.
            EXPECT_EQ(object->ReadRange(1, 0, in.Get()), S_OK);
            ::SafeArrayDestroy(callers);
            Bytes read;
            ASSERT_TRUE(ReadBytes(in.Get(), read));
            EXPECT_EQ(read.size(), count) << "ReadRange reads as many bytes as the array holds";
        }
    }
}

// RunCommand's [in, out] array is freed once, by the method, for a vtable
// client and for a script (QueueWriteCmd: TarnwickServerTests).
TEST_F(HostedIceHighWay, RunCommandFreesTheArrayItReplacesOnce)
{
    DispatchCaller caller(dispatch.Get());
    for (const bool byName : {false, true}) {
        SCOPED_TRACE(byName ? "dispatch" : "vtable");
        winsupport::Variant sequence;
        // One shared instance serves both passes, so each pass has to stop it before the next
        // begins.
        FreeCounter& counter = FreeCounter::Instance();
        counter.MakeWatchedArray(sequence.Get(), {0x40, 0x01, 0x22, 0x00});
        // Without a registered counter a count of frees would mean nothing, so the test ends here.
        ASSERT_TRUE(counter.Registered());
        // By name the variant goes by reference, so the method can replace the array in the test's
        // own variable, just as on the vtable path.
        const HRESULT hr = byName ? caller.Call(L"RunCommand", {ByRef(sequence.Get())})
                                  : object->RunCommand(sequence.Get());
        EXPECT_EQ(hr, S_OK);
        // Zero would mean the replaced array leaked; two would mean that both the method and the
        // calling layer freed it.
        EXPECT_EQ(counter.MostFrees(), 1) << "the array passed in";
        counter.Stop();
        Bytes bytes;
        ASSERT_TRUE(ReadBytes(sequence.Get(), bytes));
        // The single record has the read flag, so the new array must hold the probe's answer in
        // its last byte.
        EXPECT_EQ(bytes, (Bytes{0x40, 0x01, 0x22, 0x5A}));
    }
}

} // namespace
