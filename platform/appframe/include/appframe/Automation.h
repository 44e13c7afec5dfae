// Automation for a program that is also a local COM server: objects whose
// dispatch interface is a table of names (no type library), the count of
// objects that keep the server process running, the class factory that COM
// calls into the process, and the registry entries that let COM start it.
#pragma once

#include <atomic>
#include <functional>
#include <span>
#include <string>
#include <windows.h>
#include <oaidl.h>

#include <winsupport/ComPtr.h>

namespace appframe {

// Objects and class-factory locks that keep a local server running. When the
// count falls back to zero, the handler runs (the program then usually ends,
// unless a user has taken control of it through a window).
class ServerLifetime {
public:
    static void Lock() noexcept;
    static void Unlock() noexcept;
    static long Count() noexcept;
    static void SetOnLastUnlock(std::function<void()> handler);
};

// The arguments of one Invoke, in the order the caller wrote them. A script
// passes variables by reference (VT_BYREF | VT_VARIANT); these look through it.
class DispatchArgs {
public:
    explicit DispatchArgs(DISPPARAMS* params) noexcept : params_(params) {}
    size_t Count() const noexcept { return params_ ? params_->cArgs : 0; }
    // The argument converted to text or to a 32-bit integer; false when it is
    // missing or does not convert.
    bool Text(size_t index, std::string& text) const;
    bool Long(size_t index, long& value) const;
    // Out arguments: the VARIANT the caller reads back (its old contents are
    // cleared); false when the argument is not by reference.
    bool SetOutText(size_t index, const std::string& text) const;
    bool SetOutDispatch(size_t index, IDispatch* object) const; // adds the caller's reference

private:
    VARIANT* At(size_t index) const noexcept;
    VARIANT* OutVariant(size_t index) const noexcept;
    DISPPARAMS* params_;
};

struct DispatchMember {
    const wchar_t* name;
    DISPID id;
};

// An object whose IDispatch serves a table of members by name (compared
// without regard to case). Reference counting is interlocked; an object made
// with `countsForServer` holds the server process for its life. It answers
// ISupportErrorInfo: a failed member describes itself in the thread's COM
// error object (DescribeAnswer).
class AutomationObject : public IDispatch, public ISupportErrorInfo {
public:
    AutomationObject(const AutomationObject&) = delete;
    AutomationObject& operator=(const AutomationObject&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID,
                                            DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID riid, LCID, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* excepInfo, UINT* argError) override;
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override;

protected:
    AutomationObject(std::span<const DispatchMember> members, const IID& dispatchInterface,
                     bool countsForServer) noexcept;
    virtual ~AutomationObject();

    // Runs a member. Whatever it lets out answers E_FAIL to the caller.
    virtual HRESULT InvokeMember(DISPID member, const DispatchArgs& args, VARIANT* result) = 0;
    // A member's answer: when it is a failure, `reason` becomes the
    // description of the thread's COM error object, which is cleared
    // otherwise, so that a client never reads the reason of an older call.
    void DescribeAnswer(HRESULT answer, const std::string& reason) const noexcept;

private:
    std::span<const DispatchMember> members_;
    IID dispatchInterface_;
    bool countsForServer_;
    std::atomic<LONG> references_{1};
};

// The class factory of a local server's class, registered with COM while the
// program runs. With REGCLS_SINGLEUSE each client that creates an object gets
// a process of its own.
class LocalServerFactory : public IClassFactory {
public:
    using Creator = std::function<HRESULT(REFIID riid, void** ppv)>;

    static winsupport::ComPtr<LocalServerFactory> Make(Creator creator);

    HRESULT Register(REFCLSID clsid, DWORD flags) noexcept;
    void Revoke() noexcept;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

private:
    explicit LocalServerFactory(Creator creator) : creator_(std::move(creator)) {}
    virtual ~LocalServerFactory() = default;

    Creator creator_;
    std::atomic<LONG> references_{1};
    DWORD cookie_ = 0;
};

// What COM needs to start the program for a class: the class id with its
// local-server path and the ProgID. No AppID is written, so COM's default
// launch and access rights (callers of the same user) apply.
struct LocalServerRegistration {
    CLSID clsid;
    std::string progId;
    std::string description;
    std::string programPath;
};

HRESULT RegisterLocalServer(const LocalServerRegistration& registration);
HRESULT UnregisterLocalServer(const LocalServerRegistration& registration);
// Whether the registry holds exactly this registration: the class's local
// server is this program, and the ProgID names this class.
bool IsLocalServerRegistered(const LocalServerRegistration& registration);

std::string ClsidText(REFCLSID clsid);

} // namespace appframe
