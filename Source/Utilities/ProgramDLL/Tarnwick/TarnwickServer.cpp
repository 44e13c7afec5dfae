// The DLL entry and the four exports of the pod link server.
#include <windows.h>

#include <array>

#include "IceHighWay.h"
#include "TarnwickResources.h"
#include "comserver/Module.h"
#include "comserver/Server.h"

namespace {

const std::array<comserver::ClassEntry, 1> kClasses{{
    {&CLSID_IceHighWay, &CIceHighWay::CreateInstance, IDR_ICEHIGHWAY},
}};

} // namespace

COMSERVER_DEFINE_EXPORTS(kClasses)
