// The busy refusal the pod link and the programming objects share. The
// programming objects run one operation at a time on a link (a Program, an
// acquire) and tell the link object whose thread it is (IPodLinkOperation, a
// local interface in Tarnwick.idl). Meanwhile the objects refuse other
// threads' operations and the link refuses other threads' calls that would
// reach the pod or change the link (a client holding the link that a port
// object handed out), both with this code, so that a client tests one code.
#pragma once

#include <windows.h>

constexpr HRESULT PROG_E_BUSY = static_cast<HRESULT>(0x80030030);
