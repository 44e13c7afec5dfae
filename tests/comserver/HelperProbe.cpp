// The test server: one dual class on the COM server helpers.
#include <stdexcept>
#include <string>

#include "ComServerTest.h"
#include "comserver/ComObject.h"
#include "comserver/Dispatch.h"
#include "comserver/MethodGuards.h"
#include "comserver/Server.h"
#include "winsupport/Bstr.h"
#include "winsupport/VariantArrays.h"

namespace {

// Stands in for the pod link's exception: a code and a text.
class ProbeException {
public:
    ProbeException(HRESULT code, std::string text) : code_(code), text_(std::move(text)) {}
    HRESULT Code() const noexcept { return code_; }
    std::string Text() const { return text_; }

private:
    HRESULT code_;
    std::string text_;
};

// Live CHelperProbe objects, raised in the constructor and lowered in the destructor. The
// interlocked calls keep the number right when objects come and go on different threads. Count
// reports it, so a lone probe asking for itself gets 1.
LONG g_objects = 0;

class CHelperProbe
    : public comserver::ComObject<CHelperProbe, comserver::Dual<IHelperProbe>,
                                  comserver::DescribedFailures<CHelperProbe, IHelperProbe>> {
public:
    static constexpr const char kErrorSource[] = "ComServerTest.HelperProbe";

    CHelperProbe() { ::InterlockedIncrement(&g_objects); }
    ~CHelperProbe() override { ::InterlockedDecrement(&g_objects); }

    // A null BSTR stands for an empty string in COM, so it is copied as one. The caller owns the
    // copy and frees it.
    HRESULT STDMETHODCALLTYPE Echo(BSTR text, BSTR* copy) override
    {
        *copy = ::SysAllocString(text ? text : L"");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Add(LONG a, LONG b, LONG* sum) override
    {
        *sum = a + b;
        return S_OK;
    }
    // Keeps the lowest eight bits: 0x1C0 gives 0xC0.
    HRESULT STDMETHODCALLTYPE Low(LONG value, unsigned char* low) override
    {
        *low = static_cast<unsigned char>(value & 0xFF);
        return S_OK;
    }
    // Reads *value before writing it, so the caller must pass a set number: 21 becomes 42.
    HRESULT STDMETHODCALLTYPE Twice(LONG* value) override
    {
        *value *= 2;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Self(IUnknown** object) override
    {
        // QueryInterface adds the reference that the caller must release.
        return QueryInterface(IID_IUnknown, reinterpret_cast<void**>(object));
    }
    HRESULT STDMETHODCALLTYPE Fail(LONG code) override
    {
        return Contained([&] { return static_cast<HRESULT>(code); });
    }
    HRESULT STDMETHODCALLTYPE Throw(LONG code, BSTR text) override
    {
        // The lambda needs its written return type: with only a throw in it, the type would be
        // deduced as void. The text is converted inside the guard too, so an exception from the
        // conversion also starts there.
        return comserver::DispatchGuard<ProbeException>([&]() -> HRESULT {
            throw ProbeException(static_cast<HRESULT>(code), winsupport::Bstr::ToText(text));
        });
    }
    HRESULT STDMETHODCALLTYPE ThrowOther() override
    {
        return comserver::DispatchGuard<ProbeException>(
            []() -> HRESULT { throw std::runtime_error("not a probe exception"); });
    }
    // A method that forgot its guard: Invoke still keeps the exception in.
    HRESULT STDMETHODCALLTYPE ThrowUnguarded() override
    {
        // Clients of Invoke see E_FAIL for this, not the code given here.
        throw ProbeException(static_cast<HRESULT>(0xC0045A02), "unguarded");
    }
    HRESULT STDMETHODCALLTYPE Count(LONG* objects) override
    {
        *objects = g_objects;
        return S_OK;
    }
    // Puts a new array of `count` bytes in place of what *bytes held, which
    // stays the caller's.
    HRESULT STDMETHODCALLTYPE Bytes(LONG count, VARIANT* bytes) override
    {
        // Must come before the cast to size_t, which would turn -1 into the largest possible size.
        // Zero passes and gives an empty array.
        if (count < 0) {
            return E_INVALIDARG;
        }
        return winsupport::StoreByteArray(
            bytes, std::vector<unsigned char>(static_cast<size_t>(count), 0x5A));
    }
};

constexpr int kRegistryScript = 101;

const comserver::ClassEntry kClasses[] = {
    {&CLSID_HelperProbe, &CHelperProbe::CreateInstance, kRegistryScript},
};

} // namespace

COMSERVER_DEFINE_EXPORTS(kClasses)
