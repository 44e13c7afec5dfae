// HRESULT codes of the pod link (facility 4, severity error). No other code of
// the 0xC0045Axx family is raised.
#pragma once

#include <windows.h>

constexpr HRESULT ICE_E_NOTOPEN = static_cast<HRESULT>(0xC0045A01);
constexpr HRESULT ICE_E_READFAILED = static_cast<HRESULT>(0xC0045A02);
constexpr HRESULT ICE_E_WRITEFAILED = static_cast<HRESULT>(0xC0045A03);
constexpr HRESULT ICE_E_INTEGRITY = static_cast<HRESULT>(0xC0045A09);
constexpr HRESULT ICE_E_INTEGRITYMISMATCH = static_cast<HRESULT>(0xC0045A0A);
constexpr HRESULT ICE_E_PORTBUSY = static_cast<HRESULT>(0xC0045A16);
constexpr HRESULT ICE_E_BADPORT = static_cast<HRESULT>(0xC0045A17);
constexpr HRESULT ICE_E_DEVICEBOOTING = static_cast<HRESULT>(0xC0045A1D);
