// Kernel host: the registry as a driver sees it (key handles, object
// attributes, the query table) and the device's hardware key.
#pragma once

#include "kernelhost/Irp.h"

// Declares two ways to get a key handle, by object name with ZwOpenKey or from a physical device
// with IoOpenDeviceRegistryKey, and one way to read values, RtlQueryRegistryValues, which works
// through a table that the caller builds.
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4

#define KEY_QUERY_VALUE 0x0001
#define KEY_READ 0x20019
#define KEY_ALL_ACCESS 0xF003F

NTSTATUS ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES attributes,
                   std::source_location place = std::source_location::current());

#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT physicalDevice, ULONG keyType,
                                 ACCESS_MASK desiredAccess, PHANDLE keyHandle,
                                 std::source_location place = std::source_location::current());

using PRTL_QUERY_REGISTRY_ROUTINE = NTSTATUS (*)(PWSTR valueName, ULONG valueType, PVOID valueData,
                                                 ULONG valueLength, PVOID context,
                                                 PVOID entryContext);

// The caller passes an array of these, ended by an entry whose QueryRoutine and Name are both
// null, so a zeroed array needs one spare entry.
struct RTL_QUERY_REGISTRY_TABLE {
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
    ULONG Flags;
    PWSTR Name;
    PVOID EntryContext;
    ULONG DefaultType;
    PVOID DefaultData;
    ULONG DefaultLength;
};
using PRTL_QUERY_REGISTRY_TABLE = RTL_QUERY_REGISTRY_TABLE*;

#define RTL_QUERY_REGISTRY_REQUIRED 0x00000004
#define RTL_QUERY_REGISTRY_NOEXPAND 0x00000010
// QueryRoutine is not called for such an entry; EntryContext points at the variable that receives
// the value.
#define RTL_QUERY_REGISTRY_DIRECT 0x00000020

#define RTL_REGISTRY_ABSOLUTE 0
#define RTL_REGISTRY_HANDLE 0x40000000
// A flag to be ORed into the relativeTo value, not a location of its own.
#define RTL_REGISTRY_OPTIONAL 0x80000000

// The host answers direct queries of string and DWORD values.
NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE table,
                                PVOID context, PVOID environment,
                                std::source_location place = std::source_location::current());
