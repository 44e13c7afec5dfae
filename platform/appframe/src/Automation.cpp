// Name-based dispatch, the server's lifetime count, the local class factory
// and the registry entries of a local server.
#include "appframe/Automation.h"

#include <mutex>
#include <objbase.h>
#include <oleauto.h>

#include <winsupport/Bstr.h>
#include <winsupport/ErrorObject.h>
#include <winsupport/Registry.h>

namespace appframe {

namespace {

// Lets late-bound callers such as scripts use C++ objects through IDispatch and lets COM create
// them in a local server. A caller first has GetIDsOfNames turn a name into an id from the member
// table; Invoke then checks the id and passes the arguments, wrapped in DispatchArgs, to
// InvokeMember. Counted objects and LockServer share one process-wide count, and its fall to zero
// runs the handler given to SetOnLastUnlock. LocalServerFactory makes objects through its creator
// function once Register has announced it to COM. The registry functions write, remove and check
// the keys that lead from a ProgID to the class and on to the program.
std::atomic<long> serverLocks{0};
std::mutex handlerMutex;
std::function<void()> lastUnlockHandler;

// The VARIANT behind one level of script reference.
const VARIANT* Plain(const VARIANT* v) noexcept
{
    // Only this exact type is unwrapped; other by-reference types go on unchanged, and the result
    // can be null when pvarVal is.
    if (v && v->vt == (VT_BYREF | VT_VARIANT)) {
        return v->pvarVal;
    }
    return v;
}

// QueryInterface of an object with one interface besides IUnknown: `self`,
// with a reference added, when the caller asks for a `known` one.
HRESULT HandOut(IUnknown* self, bool known, void** ppv) noexcept
{
    if (!ppv) {
        return E_POINTER;
    }
    if (!known) {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Callers cast to the wanted interface first, so the pointer stored here carries that
    // interface's method table. The added reference belongs to whoever asked.
    self->AddRef();
    *ppv = self;
    return S_OK;
}

} // namespace

// ---- Server lifetime --------------------------------------------------------------

void ServerLifetime::Lock() noexcept
{
    ++serverLocks;
}

void ServerLifetime::Unlock() noexcept
{
    // The atomic decrement lets just one thread see the step from 1 to 0; that thread runs the
    // handler.
    if (--serverLocks == 0) {
        std::function<void()> handler;
        {
            std::lock_guard lock(handlerMutex);
            // Copied under the mutex but called after it is released, so a handler may itself call
            // SetOnLastUnlock without deadlock.
            handler = lastUnlockHandler;
        }
        if (handler) {
            handler();
        }
    }
}

long ServerLifetime::Count() noexcept
{
    return serverLocks.load();
}

void ServerLifetime::SetOnLastUnlock(std::function<void()> handler)
{
    std::lock_guard lock(handlerMutex);
    lastUnlockHandler = std::move(handler);
}

// ---- Arguments --------------------------------------------------------------------

VARIANT* DispatchArgs::At(size_t index) const noexcept
{
    // Invoke receives the arguments last first.
    if (!params_ || index >= params_->cArgs || !params_->rgvarg) {
        return nullptr;
    }
    // With three arguments, index 0 reads rgvarg[2] and index 2 reads rgvarg[0]. The range check
    // above keeps the unsigned subtraction from wrapping.
    return &params_->rgvarg[params_->cArgs - 1 - index];
}

bool DispatchArgs::Text(size_t index, std::string& text) const
{
    const VARIANT* v = Plain(At(index));
    if (!v) {
        return false;
    }
    VARIANT converted;
    ::VariantInit(&converted);
    // Converts into a separate variant, so the caller's argument stays as it was and a number such
    // as 42 arrives as "42". On failure `text` is not touched.
    if (FAILED(::VariantChangeType(&converted, const_cast<VARIANT*>(v), 0, VT_BSTR))) {
        return false;
    }
    text = winsupport::Bstr::ToText(converted.bstrVal);
    ::VariantClear(&converted);
    return true;
}

bool DispatchArgs::Long(size_t index, long& value) const
{
    const VARIANT* v = Plain(At(index));
    if (!v) {
        return false;
    }
    VARIANT converted;
    ::VariantInit(&converted);
    // Numeric text such as "12" gives 12; text that is no number fails and leaves `value` alone. A
    // VT_I4 result owns nothing, so it needs no VariantClear.
    if (FAILED(::VariantChangeType(&converted, const_cast<VARIANT*>(v), 0, VT_I4))) {
        return false;
    }
    value = converted.lVal;
    return true;
}

VARIANT* DispatchArgs::OutVariant(size_t index) const noexcept
{
    VARIANT* v = At(index);
    // Only a by-reference variant gives the callee a place to write; an argument passed by value
    // yields null.
    if (v && v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal) {
        return v->pvarVal;
    }
    return nullptr;
}

bool DispatchArgs::SetOutText(size_t index, const std::string& text) const
{
    VARIANT* out = OutVariant(index);
    // Scripts usually pass a reference to a VARIANT, which can take a value of another type, so
    // its old content is cleared before the type changes.
    if (out) {
        ::VariantClear(out);
        out->vt = VT_BSTR;
        out->bstrVal = winsupport::Bstr::FromText(text);
        return true;
    }
    VARIANT* v = At(index);
    // Callers with typed variables pass a reference to a BSTR instead. The old string is freed
    // before its pointer is overwritten, and the caller owns the new one.
    if (v && v->vt == (VT_BYREF | VT_BSTR) && v->pbstrVal) {
        ::SysFreeString(*v->pbstrVal);
        *v->pbstrVal = winsupport::Bstr::FromText(text);
        return true;
    }
    return false;
}

bool DispatchArgs::SetOutDispatch(size_t index, IDispatch* object) const
{
    VARIANT* out = OutVariant(index);
    if (!out) {
        return false;
    }
    ::VariantClear(out);
    out->vt = VT_DISPATCH;
    out->pdispVal = object;
    // The variant holds its own reference, which the caller gives up by clearing it. A null object
    // is allowed and leaves an empty VT_DISPATCH.
    if (object) {
        object->AddRef();
    }
    return true;
}

// ---- Automation object -----------------------------------------------------------

AutomationObject::AutomationObject(std::span<const DispatchMember> members, const IID& dispatchInterface,
                                   bool countsForServer) noexcept
    : members_(members), dispatchInterface_(dispatchInterface), countsForServer_(countsForServer)
{
    // Keeps the server's count above zero while this object lives; the destructor gives the lock
    // back under the same flag, so the two stay balanced.
    if (countsForServer_) {
        ServerLifetime::Lock();
    }
}

AutomationObject::~AutomationObject()
{
    if (countsForServer_) {
        // If this was the last lock, the last-unlock handler runs right here, inside the
        // destructor.
        ServerLifetime::Unlock();
    }
}

HRESULT STDMETHODCALLTYPE AutomationObject::QueryInterface(REFIID riid, void** ppv)
{
    // ISupportErrorInfo is a separate base with its own method table, so it needs its own cast;
    // IUnknown is answered through IDispatch each time, which keeps the object's identity stable.
    if (riid == IID_ISupportErrorInfo) {
        return HandOut(static_cast<ISupportErrorInfo*>(this), true, ppv);
    }
    return HandOut(static_cast<IDispatch*>(this),
                   riid == IID_IUnknown || riid == IID_IDispatch || riid == dispatchInterface_,
                   ppv);
}

HRESULT STDMETHODCALLTYPE AutomationObject::InterfaceSupportsErrorInfo(REFIID riid)
{
    return riid == IID_IDispatch || riid == dispatchInterface_ ? S_OK : S_FALSE;
}

void AutomationObject::DescribeAnswer(HRESULT answer, const std::string& reason) const noexcept
{
    // Success clears the error object too, so that a caller does not read the reason of an earlier
    // failure.
    if (SUCCEEDED(answer)) {
        winsupport::ClearErrorObject();
    } else {
        winsupport::SetErrorObject(dispatchInterface_, std::string(), reason);
    }
}

ULONG STDMETHODCALLTYPE AutomationObject::AddRef()
{
    return static_cast<ULONG>(++references_);
}

ULONG STDMETHODCALLTYPE AutomationObject::Release()
{
    // Kept in a local because references_ is gone once the object has deleted itself.
    const LONG left = --references_;
    if (left == 0) {
        delete this;
    }
    return static_cast<ULONG>(left);
}

HRESULT STDMETHODCALLTYPE AutomationObject::GetTypeInfoCount(UINT* count)
{
    if (!count) {
        return E_POINTER;
    }
    *count = 0; // no type library: callers bind by name
    return S_OK;
}

HRESULT STDMETHODCALLTYPE AutomationObject::GetTypeInfo(UINT, LCID, ITypeInfo** info)
{
    if (info) {
        *info = nullptr;
    }
    return DISP_E_BADINDEX;
}

HRESULT STDMETHODCALLTYPE AutomationObject::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID,
                                                          DISPID* ids)
{
    if (riid != IID_NULL) {
        return DISP_E_UNKNOWNINTERFACE;
    }
    if (!names || !ids) {
        return E_POINTER;
    }
    HRESULT result = S_OK;
    // Only names[0] is a member; later names would be its parameters. With two names and a known
    // member, ids[0] gets its id, ids[1] gets DISPID_UNKNOWN and the call returns
    // DISP_E_UNKNOWNNAME. The loop goes on after a miss so that each slot is filled.
    for (UINT i = 0; i < count; ++i) {
        ids[i] = DISPID_UNKNOWN;
        if (i > 0) {
            result = DISP_E_UNKNOWNNAME; // the members take no named arguments
            continue;
        }
        for (const DispatchMember& member : members_) {
            // Case is ignored, as script callers expect; the first match in the table wins.
            if (names[i] && ::_wcsicmp(names[i], member.name) == 0) {
                ids[i] = member.id;
                break;
            }
        }
        if (ids[i] == DISPID_UNKNOWN) {
            result = DISP_E_UNKNOWNNAME;
        }
    }
    return result;
}

HRESULT STDMETHODCALLTYPE AutomationObject::Invoke(DISPID member, REFIID riid, LCID, WORD flags,
                                                   DISPPARAMS* params, VARIANT* result, EXCEPINFO*, UINT*)
{
    if (riid != IID_NULL) {
        return DISP_E_UNKNOWNINTERFACE;
    }
    // Tests one bit, so a call flagged as both method and property get is accepted, while a pure
    // property get or put is refused.
    if (!(flags & DISPATCH_METHOD)) {
        return DISP_E_MEMBERNOTFOUND;
    }
    bool known = false;
    for (const DispatchMember& entry : members_) {
        known = known || entry.id == member;
    }
    if (!known) {
        return DISP_E_MEMBERNOTFOUND;
    }
    if (params && params->cNamedArgs != 0) {
        return DISP_E_NONAMEDARGS;
    }
    winsupport::ClearErrorObject(); // a member that fails sets its own
    VARIANT scratch;
    ::VariantInit(&scratch);
    // InvokeMember can write its answer without a null check, even when the caller wants no
    // result.
    VARIANT* answer = result ? result : &scratch;
    ::VariantInit(answer);
    HRESULT hr = E_FAIL;
    // A C++ exception must not cross the COM boundary, so it becomes E_FAIL. The scratch variant
    // is still cleared afterwards, which frees an answer nobody asked for.
    try {
        hr = InvokeMember(member, DispatchArgs(params), answer);
    } catch (...) {
        hr = E_FAIL;
    }
    ::VariantClear(&scratch);
    return hr;
}

// ---- Class factory -----------------------------------------------------------------

winsupport::ComPtr<LocalServerFactory> LocalServerFactory::Make(Creator creator)
{
    return winsupport::ComPtr<LocalServerFactory>::Adopt(new LocalServerFactory(std::move(creator)));
}

HRESULT LocalServerFactory::Register(REFCLSID clsid, DWORD flags) noexcept
{
    // The cookie is what Revoke needs later. `flags` sets how COM uses the registration, for
    // example whether it starts suspended.
    return ::CoRegisterClassObject(clsid, static_cast<IClassFactory*>(this), CLSCTX_LOCAL_SERVER, flags, &cookie_);
}

void LocalServerFactory::Revoke() noexcept
{
    // Zero means not registered, so a Revoke without a Register, or a second one, does nothing.
    if (cookie_ != 0) {
        ::CoRevokeClassObject(cookie_);
        cookie_ = 0;
    }
}

HRESULT STDMETHODCALLTYPE LocalServerFactory::QueryInterface(REFIID riid, void** ppv)
{
    return HandOut(static_cast<IClassFactory*>(this),
                   riid == IID_IUnknown || riid == IID_IClassFactory, ppv);
}

ULONG STDMETHODCALLTYPE LocalServerFactory::AddRef()
{
    return static_cast<ULONG>(++references_);
}

ULONG STDMETHODCALLTYPE LocalServerFactory::Release()
{
    const LONG left = --references_;
    if (left == 0) {
        delete this;
    }
    return static_cast<ULONG>(left);
}

HRESULT STDMETHODCALLTYPE LocalServerFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv)
{
    if (!ppv) {
        return E_POINTER;
    }
    *ppv = nullptr;
    // The objects cannot be part of an outer object, so aggregation is refused; *ppv is already
    // null by then, as COM expects on failure.
    if (outer) {
        return CLASS_E_NOAGGREGATION;
    }
    try {
        // The creator both makes the object and finds the interface asked for; its exceptions are
        // turned into E_FAIL.
        return creator_(riid, ppv);
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT STDMETHODCALLTYPE LocalServerFactory::LockServer(BOOL lock)
{
    // A client's lock counts in the same total as live objects, so each TRUE needs a matching
    // FALSE before the last-unlock handler can run.
    if (lock) {
        ServerLifetime::Lock();
    } else {
        ServerLifetime::Unlock();
    }
    return S_OK;
}

// ---- Registration ------------------------------------------------------------------

std::string ClsidText(REFCLSID clsid)
{
    LPOLESTR text = nullptr;
    if (FAILED(::StringFromCLSID(clsid, &text))) {
        return {};
    }
    // Copied before the buffer is released, since StringFromCLSID allocates it with COM's task
    // allocator and the caller must free it.
    winsupport::Bstr wide(winsupport::Bstr::Adopt(::SysAllocString(text)));
    ::CoTaskMemFree(text);
    return wide.ToString();
}

HRESULT RegisterLocalServer(const LocalServerRegistration& registration)
{
    const std::string clsidKey = "CLSID\\" + ClsidText(registration.clsid);
    using winsupport::CreateRegKey;
    using winsupport::WriteRegString;
    // The entries link both ways: the ProgID key names the CLSID, and the CLSID key names the
    // ProgID and, under LocalServer32, the program to start.
    const auto classKey = CreateRegKey(HKEY_CLASSES_ROOT, clsidKey);
    const auto serverKey = CreateRegKey(HKEY_CLASSES_ROOT, clsidKey + "\\LocalServer32");
    const auto classProgId = CreateRegKey(HKEY_CLASSES_ROOT, clsidKey + "\\ProgID");
    const auto progIdKey = CreateRegKey(HKEY_CLASSES_ROOT, registration.progId);
    const auto progIdClsid = CreateRegKey(HKEY_CLASSES_ROOT, registration.progId + "\\CLSID");
    const bool written = WriteRegString(classKey.Get(), nullptr, registration.description) &&
                         WriteRegString(serverKey.Get(), nullptr, registration.programPath) &&
                         WriteRegString(classProgId.Get(), nullptr, registration.progId) &&
                         WriteRegString(progIdKey.Get(), nullptr, registration.description) &&
                         WriteRegString(progIdClsid.Get(), nullptr, ClsidText(registration.clsid));
    // Any failed write is reported as E_ACCESSDENIED, whatever its cause.
    return written ? S_OK : E_ACCESSDENIED;
}

HRESULT UnregisterLocalServer(const LocalServerRegistration& registration)
{
    const std::string clsidKey = "CLSID\\" + ClsidText(registration.clsid);
    const LSTATUS classGone = ::RegDeleteTreeA(HKEY_CLASSES_ROOT, clsidKey.c_str());
    // Runs even when the first removal failed, so one stuck key does not keep the other.
    const LSTATUS progIdGone = ::RegDeleteTreeA(HKEY_CLASSES_ROOT, registration.progId.c_str());
    // A key that is already missing counts as removed, so unregistering twice still returns S_OK.
    const auto gone = [](LSTATUS status) { return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND; };
    return gone(classGone) && gone(progIdGone) ? S_OK : E_ACCESSDENIED;
}

bool IsLocalServerRegistered(const LocalServerRegistration& registration)
{
    const std::string clsidKey = "CLSID\\" + ClsidText(registration.clsid);
    const auto server = winsupport::OpenRegKey(HKEY_CLASSES_ROOT, clsidKey + "\\LocalServer32");
    const auto progId = winsupport::OpenRegKey(HKEY_CLASSES_ROOT, registration.progId + "\\CLSID");
    // Both directions are needed: the program under the class and the class under the ProgID. The
    // values must also match, so an entry that points to a copy of the program in another folder
    // gives false.
    if (!server || !progId) {
        return false;
    }
    const auto path = winsupport::ReadRegString(server.Get(), nullptr);
    const auto clsid = winsupport::ReadRegString(progId.Get(), nullptr);
    // Paths compare without regard to case, as the file system does.
    return path && clsid && ::lstrcmpiA(path->c_str(), registration.programPath.c_str()) == 0 &&
           ::lstrcmpiA(clsid->c_str(), ClsidText(registration.clsid).c_str()) == 0;
}

} // namespace appframe
