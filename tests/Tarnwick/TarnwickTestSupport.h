// Helpers of the pod link tests: building the arrays callers pass, reading
// the arrays the server returns, calling by name through IDispatch as a
// script does, creating the registered object, and catching what a transport
// lets through.
#pragma once

#include <windows.h>

#include <oaidl.h>
#include <oleauto.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Tarnwick.h"
#include "ZelmException.h"
#include "winsupport/Bstr.h"
#include "winsupport/ComPtr.h"
#include "winsupport/ErrorObject.h"
#include "winsupport/Variant.h"
#include "winsupport/VariantArrays.h"

namespace tarnwick_test {

using Bytes = std::vector<std::uint8_t>;

// A caller's VARIANT holding a new one-dimensional array of the given type.
inline void SetArray(VARIANT* v, VARTYPE type, ULONG count)
{
    ::VariantInit(v);
    v->vt = static_cast<VARTYPE>(VT_ARRAY | type);
    v->parray = ::SafeArrayCreateVector(type, 0, count);
}

inline void SetBytes(VARIANT* v, const Bytes& bytes)
{
    ::VariantInit(v);
    v->vt = VT_ARRAY | VT_UI1;
    v->parray = winsupport::SafeArray::FromBytes(bytes).Detach();
}

inline void SetUShorts(VARIANT* v, const std::vector<std::uint16_t>& values)
{
    ::VariantInit(v);
    v->vt = VT_ARRAY | VT_UI2;
    v->parray = winsupport::SafeArray::FromVector(VT_UI2, values).Detach();
}

// A script's array: VARIANT elements holding 16-bit integers, as VBScript
// makes them for small literals (VT_I4 for larger ones).
inline void SetScriptArray(VARIANT* v, std::initializer_list<long> values)
{
    SetArray(v, VT_VARIANT, static_cast<ULONG>(values.size()));
    LONG index = 0;
    for (long value : values) {
        VARIANT element;
        ::VariantInit(&element);
        if (value >= -32768 && value <= 32767) {
            element.vt = VT_I2;
            element.iVal = static_cast<SHORT>(value);
        } else {
            element.vt = VT_I4;
            element.lVal = value;
        }
        ::SafeArrayPutElement(v->parray, &index, &element);
        ++index;
    }
}

// The bytes of a one-dimensional VT_ARRAY|VT_UI1 VARIANT (also by
// reference); false when it holds anything else.
inline bool ReadBytes(const VARIANT* v, Bytes& bytes)
{
    if (v->vt == (VT_BYREF | VT_VARIANT)) {
        v = v->pvarVal;
    }
    if (v->vt != (VT_ARRAY | VT_UI1) || ::SafeArrayGetDim(v->parray) != 1) {
        return false;
    }
    return SUCCEEDED(winsupport::ReadByteArray(v, bytes));
}

// Calls a method by name through IDispatch. Arguments are given in their
// declared order; by-reference ones as VT_BYREF|VT_VARIANT pointing at the
// caller's VARIANT, as a script passes its variables.
class DispatchCaller {
public:
    explicit DispatchCaller(IDispatch* dispatch) : dispatch_(dispatch) {}

    HRESULT Call(const wchar_t* name, std::vector<VARIANT> arguments)
    {
        ClearException();
        DISPID id = DISPID_UNKNOWN;
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        HRESULT hr = dispatch_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
        if (FAILED(hr)) {
            return hr;
        }
        std::vector<VARIANT> reversed(arguments.rbegin(), arguments.rend());
        DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
        winsupport::Variant result;
        UINT argError = 0;
        hr = dispatch_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                               result.Get(), &exception_, &argError);
        for (VARIANT& argument : reversed) {
            if (!(argument.vt & VT_BYREF)) {
                ::VariantClear(&argument);
            }
        }
        return hr;
    }

    const EXCEPINFO& Exception() const { return exception_; }
    std::string ExceptionText() const
    {
        return winsupport::Bstr::ToText(exception_.bstrDescription);
    }

    ~DispatchCaller() { ClearException(); }

private:
    void ClearException()
    {
        ::SysFreeString(exception_.bstrSource);
        ::SysFreeString(exception_.bstrDescription);
        ::SysFreeString(exception_.bstrHelpFile);
        exception_ = EXCEPINFO{};
    }

    IDispatch* dispatch_;
    EXCEPINFO exception_{};
};

// ASCII text as a wide string, for method names.
inline std::wstring Wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

inline VARIANT Int(long value)
{
    VARIANT v;
    ::VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

inline VARIANT Text(const std::string& text)
{
    VARIANT v;
    ::VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = winsupport::Bstr::FromText(text);
    return v;
}

inline VARIANT ByRef(VARIANT* target)
{
    VARIANT v;
    ::VariantInit(&v);
    v.vt = VT_BYREF | VT_VARIANT;
    v.pvarVal = target;
    return v;
}

// A new object of the server registered in the prefix, by class id.
inline winsupport::ComPtr<IIceHighWay> CreateIceHighWay()
{
    winsupport::ComPtr<IIceHighWay> created;
    const HRESULT hr = ::CoCreateInstance(__uuidof(IceHighWay), nullptr, CLSCTX_INPROC_SERVER,
                                          __uuidof(IIceHighWay), created.PutVoid());
    return SUCCEEDED(hr) ? std::move(created) : winsupport::ComPtr<IIceHighWay>();
}

// The port list GetIcePorts answers, with its result in `hr`.
inline std::vector<std::string> Ports(IIceHighWay* o, HRESULT& hr)
{
    std::vector<std::string> names;
    VARIANT ports;
    ::VariantInit(&ports);
    hr = o->GetIcePorts(&ports);
    if (SUCCEEDED(hr)) {
        EXPECT_EQ(ports.vt, VT_ARRAY | VT_VARIANT);
        LONG upper = -1;
        ::SafeArrayGetUBound(ports.parray, 1, &upper);
        for (LONG i = 0; i <= upper; ++i) {
            VARIANT element;
            ::VariantInit(&element);
            ::SafeArrayGetElement(ports.parray, &i, &element);
            EXPECT_EQ(element.vt, VT_BSTR);
            names.push_back(element.vt == VT_BSTR ? winsupport::Bstr::ToText(element.bstrVal)
                                                  : "?");
            ::VariantClear(&element);
        }
    }
    ::VariantClear(&ports);
    return names;
}

// The code of the pod link exception that a method passed on (it answers the
// code, and the thread's error object carries code and text), and the text;
// S_OK when the error object carries none.
inline HRESULT PassedException(std::string* text = nullptr)
{
    winsupport::ComPtr<IErrorInfo> error;
    if (::GetErrorInfo(0, error.Put()) != S_OK || !error) {
        return S_OK;
    }
    winsupport::ComPtr<winsupport::IPassedException> passed;
    if (FAILED(error->QueryInterface(winsupport::kPassedExceptionId, passed.PutVoid()))) {
        return S_OK;
    }
    if (text) {
        *text = passed->Text();
    }
    return passed->Code();
}

// The code of the CZelmException a C++ call throws, or of the one a COM
// method passes on (PassedException); S_OK when it answers instead (whatever
// it answers). `text` gets the exception's text.
template <typename Call> HRESULT Thrown(Call&& call, std::string* text = nullptr)
{
    winsupport::ClearErrorObject();
    try {
        call();
    } catch (const CZelmException& failure) {
        if (text) {
            *text = failure.Text();
        }
        return failure.Code();
    }
    return PassedException(text);
}

// A caller's byte array with the given lower bound, made by SafeArrayCreate
// (its elements are a block of their own).
inline void SetBoundedBytes(VARIANT* v, const Bytes& bytes, LONG lower = 0)
{
    SAFEARRAYBOUND bound{static_cast<ULONG>(bytes.size()), lower};
    ::VariantInit(v);
    v->vt = VT_ARRAY | VT_UI1;
    v->parray = ::SafeArrayCreate(VT_UI1, 1, &bound);
    if (v->parray && !bytes.empty()) {
        std::memcpy(v->parray->pvData, bytes.data(), bytes.size());
    }
}

// Counts how often COM's allocator is asked to free each block that a
// caller's array was made of. While it watches, no block is really freed, so
// that a second destruction of the array finds it whole and is counted
// rather than refused (by then its memory would hold the heap checker's
// fill). One spy for the process, registered at first use and never revoked:
// the platform keeps a spy that still has allocations out after a revoke.
class FreeCounter final : public IMallocSpy {
public:
    static FreeCounter& Instance()
    {
        static FreeCounter spy;
        return spy;
    }

    // A caller's byte array in `v`, made by SafeArrayCreate, whose blocks
    // (its descriptor and its elements) are watched from now on.
    void MakeWatchedArray(VARIANT* v, const Bytes& bytes, LONG lower = 0)
    {
        std::lock_guard hold(lock_);
        frees_.clear();
        recording_ = true;
        SetBoundedBytes(v, bytes, lower);
        recording_ = false;
        watching_ = true;
    }

    bool Registered() const { return registered_; }
    // How often the most freed block of the array was freed.
    int MostFrees()
    {
        std::lock_guard hold(lock_);
        int most = 0;
        for (const auto& [block, count] : frees_) {
            most = std::max(most, count);
        }
        return frees_.empty() ? -1 : most;
    }
    // Frees blocks again from now on (what it kept stays allocated).
    void Stop()
    {
        std::lock_guard hold(lock_);
        watching_ = false;
        frees_.clear();
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        *ppv = riid == IID_IUnknown || riid == IID_IMallocSpy ? this : nullptr;
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    SIZE_T STDMETHODCALLTYPE PreAlloc(SIZE_T size) override { return size; }
    void* STDMETHODCALLTYPE PostAlloc(void* actual) override
    {
        if (recording_ && actual) {
            frees_[actual] = 0; // the thread that records holds the lock
        }
        return actual;
    }
    void* STDMETHODCALLTYPE PreFree(void* request, BOOL) override
    {
        std::lock_guard hold(lock_);
        if (!watching_) {
            return request;
        }
        const auto found = frees_.find(request);
        if (found != frees_.end()) {
            ++found->second;
        }
        return nullptr; // kept
    }
    void STDMETHODCALLTYPE PostFree(BOOL) override {}
    SIZE_T STDMETHODCALLTYPE PreRealloc(void* request, SIZE_T size, void** newRequest,
                                        BOOL) override
    {
        *newRequest = request;
        return size;
    }
    void* STDMETHODCALLTYPE PostRealloc(void* actual, BOOL) override { return actual; }
    void* STDMETHODCALLTYPE PreGetSize(void* request, BOOL) override { return request; }
    SIZE_T STDMETHODCALLTYPE PostGetSize(SIZE_T actual, BOOL) override { return actual; }
    void* STDMETHODCALLTYPE PreDidAlloc(void* request, BOOL) override { return request; }
    int STDMETHODCALLTYPE PostDidAlloc(void*, BOOL, int actual) override { return actual; }
    void STDMETHODCALLTYPE PreHeapMinimize() override {}
    void STDMETHODCALLTYPE PostHeapMinimize() override {}

private:
    FreeCounter() { registered_ = SUCCEEDED(::CoRegisterMallocSpy(this)); }

    std::recursive_mutex lock_;
    bool registered_ = false;
    bool recording_ = false;
    bool watching_ = false;
    std::map<void*, int> frees_;
};

} // namespace tarnwick_test
