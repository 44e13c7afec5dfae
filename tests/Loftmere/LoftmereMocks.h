// Scripted stand-ins for the device-operations object and the pod link: every
// interface method is a mock, on any COM base (see ProgrammingObjectMocks.h).
#pragma once

#include <gmock/gmock.h>

#include "Loftmere.h"
#include "ProgrammingObjectMocks.h"
#include "Tarnwick.h"
#include "TestComObject.h"

// A scripted object is built in two layers: a template that adds one mock per interface method to
// whatever Base it gets, and an alias that puts it on TestComObject for one interface. A test sets
// expectations on the object and passes its address as a COM pointer; the code under test then
// lands in the mocks through the virtual table. Name and argument list of an entry have to match
// the interface's method, or the call misses the mock.
template <typename Base> class DeviceopsMethods : public Base {
public:
    ZELM_COM_MOCK(OnStartPage, (IUnknown*));
    ZELM_COM_MOCK(OnEndPage, ());
    ZELM_COM_MOCK(SWBoot, (LONG*));
    ZELM_COM_MOCK(ReadBlock, (VARIANT*, LONG, LONG, LONG*));
    ZELM_COM_MOCK(WriteBlock, (VARIANT*, LONG, LONG*));
    ZELM_COM_MOCK(EraseBlock, (LONG, LONG*));
    ZELM_COM_MOCK(TableRead, (LONG*, VARIANT*, LONG, LONG*));
    ZELM_COM_MOCK(Checksum, (LONG, LONG*));
    ZELM_COM_MOCK(Calibrate0, (LONG*));
    ZELM_COM_MOCK(Calibrate1, (LONG*));
    ZELM_COM_MOCK(ProtectBlocks, (VARIANT*, LONG*));
    ZELM_COM_MOCK(EraseAll, (LONG*));
    ZELM_COM_MOCK(ReadSupervisory, (VARIANT*, LONG, LONG*));
    ZELM_COM_MOCK(WriteSupervisory, (VARIANT*, LONG, LONG*));
    ZELM_COM_MOCK(EraseSupervisory, (VARIANT*, LONG, LONG*));
    ZELM_COM_MOCK(ReadGeneral, (VARIANT*, LONG, LONG*));
    ZELM_COM_MOCK(WriteGeneral, (VARIANT*, LONG, LONG*));
    ZELM_COM_MOCK(PEFun0, (VARIANT*, LONG*));
    ZELM_COM_MOCK(PEFun1, (VARIANT*, LONG*));
    ZELM_COM_MOCK(GetLastError, (BSTR*));
    ZELM_COM_MOCK(SetProgrammer, (IUnknown*));
    ZELM_COM_MOCK(ReadRam, (LONG, LONG, VARIANT*));
    ZELM_COM_MOCK(WriteRam, (LONG, LONG, VARIANT*));
    ZELM_COM_MOCK(WriteIO, (LONG, LONG, VARIANT*));
    ZELM_COM_MOCK(ReadIO, (LONG, LONG, VARIANT*));
    ZELM_COM_MOCK(Run, ());
    ZELM_COM_MOCK(Stop, ());
    // Counted from 0 this is entry 27 and GetLastError is entry 19, the positions that the
    // dispatch id test adds to 0x60020000 for Deviceops. The list follows the interface's order.
    ZELM_COM_MOCK(SetLastError, (BSTR));
    ZELM_COM_MOCK(SetReport, (IUnknown*));
    ZELM_COM_MOCK(SetDevice, (LONG, LONG));
    ZELM_COM_MOCK(GetFlashBanks, (LONG*));
    ZELM_COM_MOCK(GetFlashBlocksPerBank, (LONG*));
    ZELM_COM_MOCK(GetFlashSectorSize, (LONG*));
    ZELM_COM_MOCK(SetBank, (LONG));
    ZELM_COM_MOCK(SetCom, (IUnknown*, IUnknown*, IUnknown*));
    ZELM_COM_MOCK(DoRelease, ());
    ZELM_COM_MOCK(SetParameters, (LONG, LONG, LONG));
};
using MockDeviceops = DeviceopsMethods<TestComObject<IDeviceops>>;

// The link reaches the code under test in two ways: as the third argument of SetCom, or from a
// class factory that gives it out for CLSID_IceHighWay.
template <typename Base> class IceHighWayMethods : public Base {
public:
    ZELM_COM_MOCK(OnStartPage, (IUnknown*));
    ZELM_COM_MOCK(OnEndPage, ());
    ZELM_COM_MOCK(ProgramFPGA, (VARIANT*));
    ZELM_COM_MOCK(IsFPGAProgrammed, (LONG*));
    ZELM_COM_MOCK(SetFPGAProgrammed, (LONG));
    ZELM_COM_MOCK(WriteCmdSequence, (VARIANT*));
    ZELM_COM_MOCK(WriteRange, (int, short, VARIANT*));
    ZELM_COM_MOCK(Write, (char, short, char));
    ZELM_COM_MOCK(QueueWriteCmd, (VARIANT*, int, short, char));
    ZELM_COM_MOCK(IsEmulator, ());
    ZELM_COM_MOCK(Read, (char, short, unsigned char*));
    ZELM_COM_MOCK(SetIceInterface, (BSTR, BSTR));
    ZELM_COM_MOCK(IsLinkOpen, ());
    ZELM_COM_MOCK(TransportIntegrity, ());
    ZELM_COM_MOCK(ReadRange, (char, short, VARIANT*));
    ZELM_COM_MOCK(PollIceMessages, ());
    ZELM_COM_MOCK(TestInterruptFlag, ());
    ZELM_COM_MOCK(ClearInterruptFlag, ());
    ZELM_COM_MOCK(ReadIndirect, (int, VARIANT*, VARIANT*));
    ZELM_COM_MOCK(IsIceAlive, ());
    ZELM_COM_MOCK(GetIcePorts, (VARIANT*));
    // The handle goes out through the ULONG pointer and comes back in USBUnRegisterNotification:
    // an action that stores 77 here lets a test expect 77 there.
    ZELM_COM_MOCK(USBRegisterNotification, (LONG, ULONG*));
    ZELM_COM_MOCK(USBUnRegisterNotification, (LONG));
    ZELM_COM_MOCK(CloseHighway, ());
    ZELM_COM_MOCK(CloseIceInterface, ());
    ZELM_COM_MOCK(Disable_Cache, ());
    ZELM_COM_MOCK(Enable_Cache, ());
    ZELM_COM_MOCK(GetGuid, (VARIANT*));
    // The third argument is the number of bytes, the VARIANT receives them. Return(S_OK) alone
    // leaves the VARIANT as it was, so an action for a successful read has to store the array.
    ZELM_COM_MOCK(ReadRangesize, (char, short, short, VARIANT*));
    ZELM_COM_MOCK(WriteRangesize, (char, short, short, VARIANT*));
    ZELM_COM_MOCK(SetCacheParameters, (VARIANT*));
    ZELM_COM_MOCK(SetRamPage, (ULONG));
    ZELM_COM_MOCK(GetRamPage, (ULONG*));
    ZELM_COM_MOCK(RunCommand, (VARIANT*));
    ZELM_COM_MOCK(SetTimeout, (ULONG));
};
using MockIceHighWay = IceHighWayMethods<TestComObject<IIceHighWay>>;
