// Kernel host: the records that Plug and Play and power requests carry in
// their stack locations: power states, the capabilities record and the
// relation types.
#pragma once

#include "kernelhost/Types.h"

// The states are numbered so that one can index by another: a SYSTEM_POWER_STATE picks an entry of
// the DeviceState table in DEVICE_CAPABILITIES, and the entry is a DEVICE_POWER_STATE. A
// POWER_STATE holds either kind, and a separate POWER_STATE_TYPE has to say which. Device objects
// appear here only through pointers, so this declaration is enough.
struct DEVICE_OBJECT;

enum SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking,
    PowerSystemSleeping1,
    PowerSystemSleeping2,
    PowerSystemSleeping3,
    PowerSystemHibernate,
    PowerSystemShutdown,
    PowerSystemMaximum
};

enum DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0,
    PowerDeviceD1,
    PowerDeviceD2,
    PowerDeviceD3,
    PowerDeviceMaximum
};

union POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
};

enum POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState };

enum POWER_ACTION { PowerActionNone = 0, PowerActionSleep = 2, PowerActionShutdown = 4 };

enum DEVICE_RELATION_TYPE {
    BusRelations = 0,
    EjectionRelations,
    PowerRelations,
    RemovalRelations,
    TargetDeviceRelation
};

// Variable-length: Objects is declared with one element but holds Count of them. Room for three
// needs sizeof(DEVICE_RELATIONS) plus two more pointers.
struct DEVICE_RELATIONS {
    ULONG Count;
    DEVICE_OBJECT* Objects[1];
};
using PDEVICE_RELATIONS = DEVICE_RELATIONS*;

struct DEVICE_CAPABILITIES {
    USHORT Size;
    USHORT Version;
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG WarmEjectSupported : 1;
    ULONG NoDisplayInUI : 1;
    // Fills the 18 one-bit flags above up to one 32-bit word, so a new flag must take its bit from
    // here.
    ULONG Reserved : 14;
    ULONG Address;
    ULONG UINumber;
    // Seven entries, indexed by system state from PowerSystemUnspecified to PowerSystemShutdown.
    DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
};
using PDEVICE_CAPABILITIES = DEVICE_CAPABILITIES*;
static_assert(sizeof(DEVICE_CAPABILITIES) == 64, "the capabilities record is 64 bytes");
