// The script-page hooks.
#include "ScriptingPage.h"

#include <utility>

namespace {

// The scripting context of a page script; the system's headers declare the
// interface but no library defines its id.
constexpr IID kIidScriptingContext{
    0xD97A6DA0, 0xA868, 0x11CF, {0x83, 0xAE, 0x00, 0xB0, 0xC9, 0x0C, 0x2B, 0xD8}};

} // namespace

HRESULT ScriptingPage::OnStartPage(IUnknown* context)
{
    if (!context) {
        return E_POINTER;
    }
    winsupport::ComPtr<IScriptingContext> scripting;
    HRESULT hr = context->QueryInterface(kIidScriptingContext, scripting.PutVoid());
    Objects taken;
    if (SUCCEEDED(hr)) {
        hr = scripting->get_Request(taken.request.Put());
    }
    if (SUCCEEDED(hr)) {
        hr = scripting->get_Response(taken.response.Put());
    }
    if (SUCCEEDED(hr)) {
        hr = scripting->get_Server(taken.server.Put());
    }
    if (SUCCEEDED(hr)) {
        hr = scripting->get_Session(taken.session.Put());
    }
    if (SUCCEEDED(hr)) {
        hr = scripting->get_Application(taken.application.Put());
    }
    if (FAILED(hr)) {
        return hr; // what was taken goes with `taken`
    }
    objects_ = std::move(taken);
    started_ = true;
    return S_OK;
}

void ScriptingPage::OnEndPage() noexcept
{
    started_ = false;
    objects_ = Objects{};
}
