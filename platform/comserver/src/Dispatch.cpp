// IDispatch from the module's type library, with the by-reference coercion of
// typed out-parameters and the reporting of exceptions caught under Invoke.
#include "comserver/Dispatch.h"

#include <cstring>
#include <deque>
#include <map>
#include <oleauto.h>
#include <stdexcept>
#include <vector>

#include "comserver/Module.h"
#include "winsupport/Bstr.h"
#include "winsupport/ComPtr.h"
#include "winsupport/CriticalSection.h"
#include "winsupport/ErrorObject.h"
#include "winsupport/ErrorPropagation.h"
#include "winsupport/Variant.h"

namespace comserver::detail {
namespace {

using winsupport::ComPtr;

// How Invoke treats one parameter of a method.
struct Parameter {
    VARTYPE pointee = VT_EMPTY; // type behind a typed pointer; VT_EMPTY: passed as is
    bool in = false;
    bool inMarked = false; // marked [in]: the method may free and replace the value
    bool out = false;      // the method may give a value back through it
    bool variant = false;  // a VARIANT*: the method may put a new value into it
    bool inOut = false;    // marked [in, out]: a value the method puts in frees the old one
};

struct InterfaceInfo {
    ComPtr<ITypeInfo> dispatchInfo; // what clients see
    ComPtr<ITypeInfo> vtableInfo;   // what ITypeInfo::Invoke calls through
    std::map<DISPID, std::vector<Parameter>> methods;
};

struct DispatchState {
    bool active = false;
    bool caught = false;
    HRESULT code = S_OK;
    std::string text;
};

// The state of the Invoke running on this thread, which lives on that
// Invoke's stack. Only a pointer is thread-local: this toolchain frees a
// thread's thread-local storage before it runs their destructors, so a
// thread-local with a destructor corrupts the heap when its thread ends.
thread_local DispatchState* t_dispatch = nullptr;

winsupport::CriticalSection& CacheLock()
{
    static winsupport::CriticalSection lock;
    return lock;
}

std::map<GUID, InterfaceInfo, bool (*)(const GUID&, const GUID&)>& Cache()
{
    static std::map<GUID, InterfaceInfo, bool (*)(const GUID&, const GUID&)> cache(
        [](const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) < 0; });
    return cache;
}

HRESULT LoadModuleTypeLib(ComPtr<ITypeLib>& library)
{
    const std::wstring path = Module::WidePath();
    RETURN_LAST_ERROR_IF(path.empty());
    return ::LoadTypeLibEx(path.c_str(), REGKIND_NONE, library.Put());
}

// The variant type that ITypeInfo::Invoke expects behind a pointer parameter,
// or VT_EMPTY when the parameter is passed through unchanged.
VARTYPE CoercedPointee(ITypeInfo* info, const TYPEDESC& type)
{
    if (type.vt != VT_PTR || !type.lptdesc) {
        return VT_EMPTY;
    }
    const TYPEDESC& target = *type.lptdesc;
    switch (target.vt) {
    case VT_BSTR: case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4:
    case VT_INT: case VT_UINT: case VT_R4: case VT_R8: case VT_BOOL: case VT_DATE: case VT_CY:
    case VT_UNKNOWN: case VT_DISPATCH:
        return target.vt;
    case VT_PTR:
        if (target.lptdesc && target.lptdesc->vt == VT_USERDEFINED) {
            ComPtr<ITypeInfo> referenced;
            TYPEATTR* attributes = nullptr;
            VARTYPE result = VT_UNKNOWN;
            if (SUCCEEDED(info->GetRefTypeInfo(target.lptdesc->hreftype, referenced.Put())) &&
                SUCCEEDED(referenced->GetTypeAttr(&attributes))) {
                result = attributes->typekind == TKIND_DISPATCH ? VT_DISPATCH : VT_UNKNOWN;
                referenced->ReleaseTypeAttr(attributes);
            }
            return result;
        }
        return VT_EMPTY;
    default:
        return VT_EMPTY;
    }
}

bool IsVariantPointer(const TYPEDESC& type) noexcept
{
    return type.vt == VT_PTR && type.lptdesc && type.lptdesc->vt == VT_VARIANT;
}

HRESULT DescribeMethods(InterfaceInfo& entry)
{
    TYPEATTR* attributes = nullptr;
    RETURN_IF_FAILED(entry.vtableInfo->GetTypeAttr(&attributes));
    const WORD count = attributes->cFuncs;
    entry.vtableInfo->ReleaseTypeAttr(attributes);
    for (UINT i = 0; i < count; ++i) {
        FUNCDESC* function = nullptr;
        if (FAILED(entry.vtableInfo->GetFuncDesc(i, &function))) {
            continue;
        }
        std::vector<Parameter> parameters(static_cast<size_t>(function->cParams));
        for (SHORT p = 0; p < function->cParams; ++p) {
            const ELEMDESC& element = function->lprgelemdescParam[p];
            const USHORT flags = element.paramdesc.wParamFlags;
            parameters[static_cast<size_t>(p)].pointee =
                CoercedPointee(entry.vtableInfo.Get(), element.tdesc);
            parameters[static_cast<size_t>(p)].variant = IsVariantPointer(element.tdesc);
            parameters[static_cast<size_t>(p)].in = (flags & PARAMFLAG_FIN) != 0 ||
                                                    (flags & (PARAMFLAG_FIN | PARAMFLAG_FOUT)) == 0;
            parameters[static_cast<size_t>(p)].inMarked = (flags & PARAMFLAG_FIN) != 0;
            parameters[static_cast<size_t>(p)].inOut =
                (flags & PARAMFLAG_FIN) != 0 && (flags & PARAMFLAG_FOUT) != 0;
            // A pointer not marked [in] alone: ITypeInfo::Invoke treats what
            // it is given there as the method's old out-value.
            parameters[static_cast<size_t>(p)].out =
                element.tdesc.vt == VT_PTR &&
                ((flags & PARAMFLAG_FOUT) != 0 || (flags & PARAMFLAG_FIN) == 0);
        }
        if (function->invkind == INVOKE_FUNC) {
            entry.methods[function->memid] = std::move(parameters);
        }
        entry.vtableInfo->ReleaseFuncDesc(function);
    }
    return S_OK;
}

HRESULT Describe(REFIID iid, InterfaceInfo*& out)
{
    winsupport::CriticalSectionLock lock(CacheLock());
    auto& cache = Cache();
    if (auto found = cache.find(iid); found != cache.end()) {
        out = &found->second;
        return S_OK;
    }
    ComPtr<ITypeLib> library;
    RETURN_IF_FAILED(LoadModuleTypeLib(library));
    InterfaceInfo entry;
    RETURN_IF_FAILED(library->GetTypeInfoOfGuid(iid, entry.dispatchInfo.Put()));
    // A dual interface's type info is the dispatch view; Invoke needs the
    // vtable view behind it.
    HREFTYPE vtable = 0;
    const bool dual =
        SUCCEEDED(entry.dispatchInfo->GetRefTypeOfImplType(static_cast<UINT>(-1), &vtable)) &&
        SUCCEEDED(entry.dispatchInfo->GetRefTypeInfo(vtable, entry.vtableInfo.Put()));
    if (!dual) {
        entry.vtableInfo = entry.dispatchInfo;
    }
    RETURN_IF_FAILED(DescribeMethods(entry));
    out = &cache.emplace(iid, std::move(entry)).first->second;
    return S_OK;
}

// Whether a typed out-pointer starts from the caller's value. A text or an
// interface does so only behind a pointer marked [in, out]: behind any other
// the method puts its answer in place of the value without freeing it, as
// COM's rule for out-parameters has it, so a value passed in would be lost.
bool PassesIn(const Parameter& parameter) noexcept
{
    const bool owning = parameter.pointee == VT_BSTR || parameter.pointee == VT_UNKNOWN ||
                        parameter.pointee == VT_DISPATCH;
    return parameter.in && (parameter.inMarked || !owning);
}

constexpr size_t kNoArgument = static_cast<size_t>(-1);

// Where each parameter's argument is in rgvarg (kNoArgument when the caller
// left it out): the positional arguments last first, after the named ones.
std::vector<size_t> ArgumentPositions(const DISPPARAMS& params, size_t parameterCount)
{
    std::vector<size_t> positions(parameterCount, kNoArgument);
    const size_t count = params.cArgs;
    const size_t named = params.cNamedArgs;
    if (named > count || (named > 0 && !params.rgdispidNamedArgs)) {
        return positions; // malformed: ITypeInfo::Invoke refuses it
    }
    for (size_t p = 0; p < count - named && p < parameterCount; ++p) {
        positions[p] = count - 1 - p;
    }
    for (size_t i = 0; i < named; ++i) {
        const DISPID id = params.rgdispidNamedArgs[i];
        if (id >= 0 && static_cast<size_t>(id) < parameterCount) {
            positions[static_cast<size_t>(id)] = i;
        }
    }
    return positions;
}

// One typed temporary standing in for a script's by-reference VARIANT.
struct Coercion {
    VARIANT* target = nullptr; // the script's variable
    VARIANT value;             // the temporary of the declared type
};

// The stand-in for a script's variable passed to a VARIANT* parameter. The
// method sees the variable's value and, by the servers' rule for arrays,
// never frees what it is given: it may only put a new value in its place,
// which the script then owns, and what the variable held before is freed.
// Behind [in, out] the method frees that itself, so it is not freed twice.
struct VariantSlot {
    VARIANT* target = nullptr; // the script's variable
    VARIANT given;             // its value when the method was called
    VARIANT value;             // what the method sees and may replace
    bool freedByMethod = false; // [in, out]: the method frees the value it replaces
};

bool SameValue(const VARIANT& a, const VARIANT& b) noexcept
{
    return std::memcmp(&a, &b, sizeof(VARIANT)) == 0;
}

void HandBack(VariantSlot& slot) noexcept
{
    if (SameValue(slot.value, slot.given)) {
        return;
    }
    if (!slot.freedByMethod) {
        ::VariantClear(slot.target);
    }
    *slot.target = slot.value;
}

void ReleaseExcepInfo(EXCEPINFO& info)
{
    ::SysFreeString(info.bstrSource);
    ::SysFreeString(info.bstrDescription);
    ::SysFreeString(info.bstrHelpFile);
    info = EXCEPINFO{};
}

// Gives an exception without a description the one the method left in the
// thread's error object, so that a script's Err.Description says what
// happened rather than what the code means in another facility.
void DescribeFromErrorObject(EXCEPINFO& info) noexcept
{
    ComPtr<IErrorInfo> error;
    if (::GetErrorInfo(0, error.Put()) != S_OK || !error) {
        return;
    }
    if (::SysStringLen(info.bstrDescription) == 0) {
        ::SysFreeString(info.bstrDescription);
        info.bstrDescription = nullptr;
        error->GetDescription(&info.bstrDescription);
    }
    if (::SysStringLen(info.bstrSource) == 0) {
        ::SysFreeString(info.bstrSource);
        info.bstrSource = nullptr;
        error->GetSource(&info.bstrSource);
    }
}

// Moves a method's out-value into the script's variable. Interfaces go in as
// IDispatch where they have it, so scripts can call them.
void CopyBack(Coercion& coercion)
{
    ::VariantClear(coercion.target);
    VARIANT& value = coercion.value;
    if (value.vt == VT_UNKNOWN && value.punkVal) {
        ComPtr<IDispatch> dispatch;
        if (SUCCEEDED(value.punkVal->QueryInterface(IID_IDispatch, dispatch.PutVoid()))) {
            value.punkVal->Release();
            value.vt = VT_DISPATCH;
            value.pdispVal = dispatch.Detach();
        }
    }
    *coercion.target = value;
    ::VariantInit(&value);
}

} // namespace

} // namespace comserver::detail

namespace comserver {

HRESULT CodeOfCurrentException() noexcept
{
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::length_error&) {
        return E_INVALIDARG;
    } catch (const std::invalid_argument&) {
        return E_INVALIDARG;
    } catch (const std::out_of_range&) {
        return E_INVALIDARG;
    } catch (...) {
        return E_FAIL;
    }
}

} // namespace comserver

namespace comserver::detail {

HRESULT GetTypeInfoFor(REFIID iid, ITypeInfo** info) noexcept
{
    try {
        InterfaceInfo* entry = nullptr;
        RETURN_IF_FAILED(Describe(iid, entry));
        *info = entry->dispatchInfo.CopyOut();
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

bool TakeDispatchMark() noexcept
{
    return t_dispatch && std::exchange(t_dispatch->active, false);
}

void RecordDispatchException(HRESULT code, const std::string& text) noexcept
{
    if (!t_dispatch) {
        return;
    }
    t_dispatch->caught = true;
    t_dispatch->code = code;
    try {
        t_dispatch->text = text;
    } catch (...) {
        t_dispatch->text.clear();
    }
}

HRESULT InvokeThroughTypeInfo(REFIID iid, IDispatch* self, DISPID member, WORD flags,
                              DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo,
                              UINT* argError) noexcept
{
    try {
        InterfaceInfo* entry = nullptr;
        HRESULT hr = Describe(iid, entry);
        if (FAILED(hr)) {
            return hr;
        }
        DISPPARAMS local = params ? *params : DISPPARAMS{};
        std::vector<VARIANTARG> arguments(local.rgvarg, local.rgvarg + local.cArgs);
        std::vector<Coercion> coercions;
        coercions.reserve(arguments.size());
        std::vector<VariantSlot> slots;
        slots.reserve(arguments.size());

        // Stand-ins for values given where a method gives one back; they
        // outlive the call and are freed with it.
        std::deque<winsupport::Variant> standIns;

        const auto method = entry->methods.find(member);
        if (method != entry->methods.end()) {
            const std::vector<Parameter>& parameters = method->second;
            const std::vector<size_t> positions = ArgumentPositions(local, parameters.size());
            const auto refuse = [&](size_t position, HRESULT code) {
                for (Coercion& made : coercions) {
                    ::VariantClear(&made.value);
                }
                if (argError) {
                    *argError = static_cast<UINT>(position);
                }
                return code;
            };
            for (size_t p = 0; p < parameters.size(); ++p) {
                if (positions[p] == kNoArgument) {
                    continue;
                }
                VARIANTARG& argument = arguments[positions[p]];
                const Parameter& parameter = parameters[p];
                VARIANT* variable = nullptr; // where the method's value goes
                if (argument.vt == (VT_BYREF | VT_VARIANT) && argument.pvarVal) {
                    variable = argument.pvarVal;
                } else if (parameter.out && (argument.vt & VT_BYREF) == 0) {
                    // A value, not a variable (a script's "f (x)", a literal,
                    // any JScript argument): ITypeInfo::Invoke would free or
                    // release it as the method's old out-value. The method
                    // gets a private copy instead, dropped after the call.
                    if (!parameter.variant && parameter.pointee == VT_EMPTY) {
                        return refuse(positions[p], DISP_E_TYPEMISMATCH);
                    }
                    variable = standIns.emplace_back().Get();
                    if (parameter.in || parameter.variant) {
                        hr = ::VariantCopy(variable, &argument);
                        if (FAILED(hr)) {
                            return refuse(positions[p], hr);
                        }
                    }
                    argument.vt = static_cast<VARTYPE>(VT_BYREF | VT_VARIANT);
                    argument.pvarVal = variable;
                } else {
                    continue;
                }
                if (parameter.variant) {
                    VariantSlot& slot = slots.emplace_back();
                    slot.target = variable;
                    slot.given = *slot.target;
                    slot.value = slot.given;
                    slot.freedByMethod = parameter.inOut;
                    argument.pvarVal = &slot.value;
                    continue;
                }
                if (parameter.pointee == VT_EMPTY) {
                    continue;
                }
                Coercion& coercion = coercions.emplace_back();
                coercion.target = variable;
                ::VariantInit(&coercion.value);
                if (PassesIn(parameter) && coercion.target->vt != VT_EMPTY) {
                    hr = ::VariantChangeType(&coercion.value, coercion.target, 0,
                                             parameter.pointee);
                    if (FAILED(hr)) {
                        return refuse(positions[p], DISP_E_TYPEMISMATCH);
                    }
                } else {
                    coercion.value.vt = parameter.pointee;
                    coercion.value.llVal = 0;
                }
                argument.vt = static_cast<VARTYPE>(VT_BYREF | parameter.pointee);
                argument.byref = &coercion.value.llVal;
            }
            local.rgvarg = arguments.data();
        }

        DispatchState state;
        state.active = true;
        // What the error object says afterwards is this call's alone.
        winsupport::ClearErrorObject();
        DispatchState* const outer = std::exchange(t_dispatch, &state);
        try {
            hr = entry->vtableInfo->Invoke(self, member, flags, &local, result, excepInfo,
                                           argError);
        } catch (...) {
            // A method without a guard let an exception out; it must not
            // reach the client, which would end the script host.
            if (!state.caught) {
                RecordDispatchException(E_FAIL, "");
            }
        }
        t_dispatch = outer;

        if (state.caught) {
            if (excepInfo) {
                ReleaseExcepInfo(*excepInfo);
                excepInfo->scode = state.code;
                excepInfo->bstrDescription = winsupport::Bstr::FromText(state.text);
                hr = DISP_E_EXCEPTION;
            } else {
                hr = state.code;
            }
        }
        if (hr == DISP_E_EXCEPTION && excepInfo) {
            DescribeFromErrorObject(*excepInfo);
        }
        // Also after a failure: a value the method put in is the script's now.
        for (VariantSlot& slot : slots) {
            HandBack(slot);
        }
        for (Coercion& coercion : coercions) {
            if (SUCCEEDED(hr)) {
                CopyBack(coercion);
            } else {
                ::VariantClear(&coercion.value);
            }
        }
        return hr;
    } catch (...) {
        return CodeOfCurrentException();
    }
}

} // namespace comserver::detail
