// The proxy/stub of the four programming interfaces, served by Loftmere.dll:
// it carries their calls, with every out value, to another process or
// apartment (LoftmereMarshaling.idl says why the type library cannot).
#pragma once

#include <windows.h>

extern "C" {

// The proxy/stub's class id, registered as each interface's ProxyStubClsid32.
extern const CLSID CLSID_LoftmereProxyStub;

// The proxy/stub's class object (IPSFactoryBuffer) for that class id;
// CLASS_E_CLASSNOTAVAILABLE for any other.
HRESULT LoftmereProxyStubClassObject(REFCLSID clsid, REFIID riid, void** ppv);
// S_OK when no proxy or stub of it is alive.
HRESULT LoftmereProxyStubCanUnloadNow(void);

}
