// The script-page hooks.
#include "comserver/ScriptingPage.h"

#include <utility>

#include "winsupport/ErrorPropagation.h"

namespace comserver {
namespace {

// The scripting context of a page script; the system's headers declare the
// interface but no library defines its id.
constexpr IID kIidScriptingContext{
    0xD97A6DA0, 0xA868, 0x11CF, {0x83, 0xAE, 0x00, 0xB0, 0xC9, 0x0C, 0x2B, 0xD8}};

} // namespace

HRESULT ScriptingPage::OnStartPage(IUnknown* context)
{
    RETURN_HR_IF(E_POINTER, !context);
    winsupport::ComPtr<IScriptingContext> scripting;
    RETURN_IF_FAILED(context->QueryInterface(kIidScriptingContext, scripting.PutVoid()));
    // What was taken goes with `taken` when a later step fails.
    Objects taken;
    RETURN_IF_FAILED(scripting->get_Request(taken.request.Put()));
    RETURN_IF_FAILED(scripting->get_Response(taken.response.Put()));
    RETURN_IF_FAILED(scripting->get_Server(taken.server.Put()));
    RETURN_IF_FAILED(scripting->get_Session(taken.session.Put()));
    RETURN_IF_FAILED(scripting->get_Application(taken.application.Put()));
    objects_ = std::move(taken);
    started_ = true;
    return S_OK;
}

void ScriptingPage::OnEndPage() noexcept
{
    started_ = false;
    objects_ = Objects{};
}

} // namespace comserver
