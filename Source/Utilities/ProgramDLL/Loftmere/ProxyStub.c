/* The proxy/stub of the four programming interfaces: the code widl makes from
   LoftmereMarshaling.idl, its class id and the factory it is served by. */
#define USE_STUBLESS_PROXY
#include <windows.h>
#include <objbase.h>
#include <rpcproxy.h>

/* The proxy tables name IUnknown's proxy methods, which rpcrt4 exports; the
   kit's headers declare them for C++ only. */
HRESULT STDMETHODCALLTYPE IUnknown_QueryInterface_Proxy(IUnknown* This, REFIID riid, void** ppv);
ULONG STDMETHODCALLTYPE IUnknown_AddRef_Proxy(IUnknown* This);
ULONG STDMETHODCALLTYPE IUnknown_Release_Proxy(IUnknown* This);

#include "LoftmereMarshaling_p.c"

/* {7C20DAEE-00C2-47FB-976D-E1783EF933B3}, as in ProxyStub.rgs. */
const CLSID CLSID_LoftmereProxyStub = {
    0x7C20DAEE, 0x00C2, 0x47FB, {0x97, 0x6D, 0xE1, 0x78, 0x3E, 0xF9, 0x33, 0xB3}};

static const ProxyFileInfo* kProxyFiles[] = {
    (const ProxyFileInfo*)&LoftmereMarshaling_ProxyFileInfo, NULL};

static CStdPSFactoryBuffer g_factory;

/* The stubs of these interfaces hand IDispatch's four methods to IDispatch's
   own stub; releasing such a stub goes through the factory that made it. */
ULONG STDMETHODCALLTYPE CStdStubBuffer2_Release(IRpcStubBuffer* This)
{
    return NdrCStdStubBuffer2_Release(This, (IPSFactoryBuffer*)&g_factory);
}

HRESULT LoftmereProxyStubClassObject(REFCLSID clsid, REFIID riid, void** ppv)
{
    if (!IsEqualCLSID(clsid, &CLSID_LoftmereProxyStub)) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return NdrDllGetClassObject(clsid, riid, ppv, kProxyFiles, &CLSID_LoftmereProxyStub,
                                &g_factory);
}

HRESULT LoftmereProxyStubCanUnloadNow(void)
{
    return NdrDllCanUnloadNow(&g_factory);
}
