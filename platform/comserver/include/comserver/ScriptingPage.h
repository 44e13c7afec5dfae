// The script-page hooks a server's classes share: OnStartPage takes the five
// intrinsic objects of an active script page from its scripting context,
// OnEndPage lets them go. Nothing else in a server uses them.
#pragma once

#include <windows.h>

#include <oaidl.h>

#include <asptlb.h>

#include "winsupport/ComPtr.h"

namespace comserver {

class ScriptingPage {
public:
    // E_POINTER for a null context; a failed step keeps nothing and answers
    // that step's failure.
    HRESULT OnStartPage(IUnknown* context);
    void OnEndPage() noexcept;
    bool Started() const noexcept { return started_; }

private:
    struct Objects {
        winsupport::ComPtr<IRequest> request;
        winsupport::ComPtr<IResponse> response;
        winsupport::ComPtr<IServer> server;
        winsupport::ComPtr<ISessionObject> session;
        winsupport::ComPtr<IApplicationObject> application;
    };

    Objects objects_;
    bool started_ = false;
};

} // namespace comserver
