// Which thread runs an operation on a pod link: the programming objects run
// one operation at a time on a link (a Program, an acquire) and tell the link
// object, through this in-process interface, whose thread it is. Meanwhile the
// link refuses calls of other threads that would reach the pod or change the
// link (a client holding the link that a port object handed out), so that
// nothing runs inside the operation; calls that only report (whether the link
// is open, the port list) still answer.
#pragma once

#include <windows.h>

#include <unknwn.h>

// The refusal: the same code as the programming objects' own busy refusal,
// so that a client tests one code for both.
constexpr HRESULT POD_LINK_E_BUSY = static_cast<HRESULT>(0x80030030);

// Called directly: the link object aggregates the free-threaded marshaler.
struct IPodLinkOperation : public IUnknown {
    // `thread` runs the operation `operation` (a name that lives as long as
    // the caller's module) on the link from now on; 0 ends it.
    virtual void STDMETHODCALLTYPE SetOperationThread(DWORD thread,
                                                      const char* operation) noexcept = 0;
};

// {5868ABA8-3E1A-4655-A226-A218F4C079F1}
inline constexpr IID IID_IPodLinkOperation{
    0x5868ABA8, 0x3E1A, 0x4655, {0xA2, 0x26, 0xA2, 0x18, 0xF4, 0xC0, 0x79, 0xF1}};
__CRT_UUID_DECL(IPodLinkOperation, 0x5868ABA8, 0x3E1A, 0x4655, 0xA2, 0x26, 0xA2, 0x18, 0xF4, 0xC0,
                0x79, 0xF1)
