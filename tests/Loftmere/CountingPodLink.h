// The pod link as the programming objects see it, counted: while registered,
// every IceHighWay the server creates in this apartment is Tarnwick's real
// object behind a wrapper that counts the link operations (IIceHighWay calls)
// and the time spent in them, tells the waits the protocol asks for from the
// traffic (supervisory calls, busy polls, acquire attempts) and can run a
// test's hook before a chosen one.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <windows.h>

#include <oaidl.h>

#include <winsupport/ComPtr.h>
#include <winsupport/Registry.h>

#include "PodLinkOperation.h"
#include "Tarnwick.h"

namespace loftmere_test {

// One supervisory call: its function, and the status polls that found the
// target still running (each is followed by a 1 ms wait).
struct SupervisoryCallSeen {
    unsigned char function = 0;
    long busyPolls = 0;
};

struct LinkCounters {
    std::atomic<long> operations{0}; // also counted on other threads of a test
    // When set, only this thread's calls are counted and timed as
    // operations; other threads' (a status poller's link tests) go to
    // `otherThreadOperations`, so that they are not taken for the traffic of
    // the operation that runs next.
    std::atomic<DWORD> countedThread{0};
    std::atomic<long> otherThreadOperations{0};
    std::chrono::steady_clock::duration linkTime{}; // spent inside the operations
    long blockWrites = 0; // 64-byte range writes to the block buffer in target RAM
    std::vector<SupervisoryCallSeen> calls;
    long acquirePreambles = 0; // one per acquire attempt
    std::atomic<long> integrityTests{0}; // TransportIntegrity calls (a link test, traffic on the pod)
    std::atomic<long> openQueries{0};    // IsLinkOpen calls (a report: no traffic, no operation)
    // Runs before a block write is passed on, with its number (0: the first).
    std::function<void(long)> beforeBlockWrite;
};

// Counts one operation and the time until it returns, or one of another
// thread than the counted one.
class CountedOperation {
public:
    explicit CountedOperation(LinkCounters& counters)
        : counters_(counters), counted_(CountedHere(counters))
    {
        ++(counted_ ? counters_.operations : counters_.otherThreadOperations);
    }
    ~CountedOperation()
    {
        if (counted_) {
            counters_.linkTime += std::chrono::steady_clock::now() - started_;
        }
    }
    CountedOperation(const CountedOperation&) = delete;
    CountedOperation& operator=(const CountedOperation&) = delete;

private:
    static bool CountedHere(const LinkCounters& counters) noexcept
    {
        const DWORD thread = counters.countedThread;
        return thread == 0 || thread == ::GetCurrentThreadId();
    }

    LinkCounters& counters_;
    const bool counted_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

class CountingPodLink : public IIceHighWay {
public:
    CountingPodLink(winsupport::ComPtr<IIceHighWay> real, LinkCounters& counters)
        : real_(std::move(real)), counters_(counters)
    {
    }
    virtual ~CountingPodLink() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IIceHighWay) {
            *ppv = static_cast<IIceHighWay*>(this);
            AddRef();
            return S_OK;
        }
        if (riid == IID_IPodLinkOperation) {
            return real_->QueryInterface(riid, ppv); // the real link keeps the operation's thread
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++references_); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const long left = --references_;
        if (left == 0) {
            delete this;
        }
        return static_cast<ULONG>(left);
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override { return real_->GetTypeInfoCount(n); }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT i, LCID l, ITypeInfo** t) override
    {
        return real_->GetTypeInfo(i, l, t);
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID r, LPOLESTR* n, UINT c, LCID l, DISPID* d) override
    {
        return real_->GetIDsOfNames(r, n, c, l, d);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID d, REFIID r, LCID l, WORD f, DISPPARAMS* p, VARIANT* v,
                                     EXCEPINFO* e, UINT* a) override
    {
        return real_->Invoke(d, r, l, f, p, v, e, a);
    }

#define ZELM_COUNTED(method, parameters, arguments)                                                \
    HRESULT STDMETHODCALLTYPE method parameters override                                           \
    {                                                                                              \
        const CountedOperation counted(counters_);                                                 \
        return real_->method arguments;                                                            \
    }
    ZELM_COUNTED(OnStartPage, (IUnknown * a), (a))
    ZELM_COUNTED(OnEndPage, (), ())
    ZELM_COUNTED(ProgramFPGA, (VARIANT * a), (a))
    ZELM_COUNTED(IsFPGAProgrammed, (LONG * a), (a))
    ZELM_COUNTED(SetFPGAProgrammed, (LONG a), (a))
    ZELM_COUNTED(Write, (char a, short b, char c), (a, b, c))
    ZELM_COUNTED(QueueWriteCmd, (VARIANT * a, int b, short c, char d), (a, b, c, d))
    ZELM_COUNTED(IsEmulator, (), ())
    ZELM_COUNTED(SetIceInterface, (BSTR a, BSTR b), (a, b))
    ZELM_COUNTED(ReadRange, (char a, short b, VARIANT* c), (a, b, c))
    ZELM_COUNTED(PollIceMessages, (), ())
    ZELM_COUNTED(TestInterruptFlag, (), ())
    ZELM_COUNTED(ClearInterruptFlag, (), ())
    ZELM_COUNTED(ReadIndirect, (int a, VARIANT* b, VARIANT* c), (a, b, c))
    ZELM_COUNTED(IsIceAlive, (), ())
    ZELM_COUNTED(GetIcePorts, (VARIANT * a), (a))
    ZELM_COUNTED(USBRegisterNotification, (LONG a, ULONG* b), (a, b))
    ZELM_COUNTED(USBUnRegisterNotification, (LONG a), (a))
    ZELM_COUNTED(CloseHighway, (), ())
    ZELM_COUNTED(CloseIceInterface, (), ())
    ZELM_COUNTED(Disable_Cache, (), ())
    ZELM_COUNTED(Enable_Cache, (), ())
    ZELM_COUNTED(GetGuid, (VARIANT * a), (a))
    ZELM_COUNTED(ReadRangesize, (char a, short b, short c, VARIANT* d), (a, b, c, d))
    ZELM_COUNTED(WriteRangesize, (char a, short b, short c, VARIANT* d), (a, b, c, d))
    ZELM_COUNTED(SetCacheParameters, (VARIANT * a), (a))
    ZELM_COUNTED(SetRamPage, (ULONG a), (a))
    ZELM_COUNTED(GetRamPage, (ULONG * a), (a))
    ZELM_COUNTED(RunCommand, (VARIANT * a), (a))
    ZELM_COUNTED(SetTimeout, (ULONG a), (a))
#undef ZELM_COUNTED

    // A report of the link object: counted apart from the operations.
    HRESULT STDMETHODCALLTYPE IsLinkOpen() override
    {
        ++counters_.openQueries;
        return real_->IsLinkOpen();
    }

    HRESULT STDMETHODCALLTYPE TransportIntegrity() override
    {
        const CountedOperation counted(counters_);
        ++counters_.integrityTests;
        return real_->TransportIntegrity();
    }

    HRESULT STDMETHODCALLTYPE WriteCmdSequence(VARIANT* records) override
    {
        const CountedOperation counted(counters_);
        const SAFEARRAY* array = records && (records->vt & VT_ARRAY) ? records->parray : nullptr;
        if (array && array->cDims == 1) {
            Classify(static_cast<const unsigned char*>(array->pvData),
                     array->rgsabound[0].cElements);
        }
        return real_->WriteCmdSequence(records);
    }

    HRESULT STDMETHODCALLTYPE Read(char space, short address, unsigned char* data) override
    {
        const CountedOperation counted(counters_);
        const HRESULT hr = real_->Read(space, address, data);
        const bool status = space == 0x00 && address == 0x100;
        if (status && SUCCEEDED(hr) && data && (*data & 0x08) && !counters_.calls.empty()) {
            ++counters_.calls.back().busyPolls;
        }
        return hr;
    }

    HRESULT STDMETHODCALLTYPE WriteRange(int space, short address, VARIANT* data) override
    {
        const CountedOperation counted(counters_);
        const SAFEARRAY* array = data && (data->vt & VT_ARRAY) ? data->parray : nullptr;
        if (space == 0x20 && address == 0x10 && array && array->rgsabound[0].cElements == 64) {
            if (counters_.beforeBlockWrite) {
                counters_.beforeBlockWrite(counters_.blockWrites);
            }
            ++counters_.blockWrites;
        }
        return real_->WriteRange(space, address, data);
    }

private:
    // A supervisory call is 23 records ending in "run" (0x12 to target 0xFF),
    // its function in the tenth; an acquire attempt sends 8 records into code
    // memory, starting with 0x40.
    void Classify(const unsigned char* bytes, unsigned long length)
    {
        if (length == 23 * 4 && bytes[88] == 0x10 && bytes[90] == 0xFF && bytes[91] == 0x12) {
            counters_.calls.push_back({bytes[9 * 4 + 3], 0});
        } else if (length == 8 * 4 && bytes[0] == 0x30 && bytes[3] == 0x40) {
            ++counters_.acquirePreambles;
        }
    }

    winsupport::ComPtr<IIceHighWay> real_;
    LinkCounters& counters_;
    long references_ = 1;
};

// While it lives, IceHighWay objects made in this apartment are counted.
class CountedPodLinks : public IClassFactory {
public:
    explicit CountedPodLinks(LinkCounters& counters) : counters_(counters)
    {
        const auto key = winsupport::OpenRegKey(
            HKEY_CLASSES_ROOT, "CLSID\\{3F0A6C21-58D4-4E1B-9B72-0C4E17A9D305}\\InprocServer32");
        const std::string path = winsupport::ReadRegString(key.Get(), nullptr).value_or("");
        tarnwick_ = ::LoadLibraryA(path.c_str());
        using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
        const auto get = reinterpret_cast<GetClassObject>(
            reinterpret_cast<void*>(::GetProcAddress(tarnwick_, "DllGetClassObject")));
        if (get) {
            get(CLSID_IceHighWay, IID_IClassFactory, real_.PutVoid());
        }
        ::CoRegisterClassObject(CLSID_IceHighWay, this, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                &cookie_);
    }
    ~CountedPodLinks()
    {
        ::CoRevokeClassObject(cookie_);
        real_.Reset();
        ::FreeLibrary(tarnwick_);
    }
    CountedPodLinks(const CountedPodLinks&) = delete;
    CountedPodLinks& operator=(const CountedPodLinks&) = delete;

    bool Ready() const { return real_ && cookie_ != 0; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        *ppv = riid == IID_IUnknown || riid == IID_IClassFactory ? this : nullptr;
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        *ppv = nullptr;
        winsupport::ComPtr<IIceHighWay> real;
        const HRESULT hr = real_->CreateInstance(outer, IID_IIceHighWay, real.PutVoid());
        if (FAILED(hr)) {
            return hr;
        }
        auto* counted = new CountingPodLink(std::move(real), counters_);
        const HRESULT queried = counted->QueryInterface(riid, ppv);
        counted->Release();
        return queried;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    LinkCounters& counters_;
    HMODULE tarnwick_ = nullptr;
    winsupport::ComPtr<IClassFactory> real_;
    DWORD cookie_ = 0;
};

} // namespace loftmere_test
