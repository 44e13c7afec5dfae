// Client windows registered for pod arrival and removal notices. One call
// registers the window for every pod interface GUID; the registrations are
// kept here under one 32-bit cookie, because notification handles do not fit
// the interface's 32-bit handle and every one of them must be removable.
#pragma once

#include <cstdint>
#include <vector>
#include <windows.h>

#include "deviceaccess/DeviceAccessTable.h"

// S_OK with a new cookie when the registration for the last pod GUID
// succeeded; otherwise E_FAIL, nothing kept and the cookie untouched. The
// notices come through the table the pods are found through (by default the
// one the simulation setting selects) and also through Win32 and a loaded
// simulation library, so that a window hears of pods whichever table the
// setting selects later.
HRESULT RegisterClientDeviceNotification(HWND window, std::uint32_t& cookie);
HRESULT RegisterClientDeviceNotification(const DeviceAccessTable& devices, HWND window,
                                         std::uint32_t& cookie);

// Removes every registration under the cookie; an unknown cookie does nothing.
void UnregisterClientDeviceNotification(std::uint32_t cookie);

// Registers every client window not yet registered through `devices` (a
// table that came into use after the window registered); answers the
// windows now registered, which have missed the arrivals of the pods the
// table already has.
std::vector<HWND> FollowClientDeviceNotifications(const DeviceAccessTable& devices);
