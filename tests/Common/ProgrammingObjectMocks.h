// Scripted stand-ins for the Programmer, ProgramDevice and ProgrammerPort
// objects: every interface method is a mock. The methods sit on any COM base:
// the Mock* types use the counting test base, and a dispatch test can put them
// on a real server object.
#pragma once

#include <gmock/gmock.h>

#include "Loftmere.h"
#include "TestComObject.h"

// Calltype gives the mock the calling convention of a COM method, without which it would not match
// the interface in a 32-bit build. With override, a signature that the base does not declare fails
// to compile. The arguments are passed in their own parentheses, so that their commas do not split
// them into several macro arguments.
#define ZELM_COM_MOCK(name, arguments)                                                             \
    MOCK_METHOD(HRESULT, name, arguments, (Calltype(STDMETHODCALLTYPE), override))

// Base must declare these methods as virtual, supply the IUnknown and IDispatch methods, and have
// a default constructor. The order of the lines is free, since the interface fixes the layout of
// the vtable. A call without an expectation answers 0, which reads as S_OK, and leaves its outputs
// unwritten; StrictMock turns such a call into a failure.
template <typename Base> class ProgrammerMethods : public Base {
public:
    ZELM_COM_MOCK(OnStartPage, (IUnknown*));
    ZELM_COM_MOCK(OnEndPage, ());
    ZELM_COM_MOCK(GetProgrammerVersion, (BSTR*));
    ZELM_COM_MOCK(UpdateProgrammer, (BSTR));
    ZELM_COM_MOCK(SetAcquireMode, (BSTR));
    ZELM_COM_MOCK(SetProgrammingTarget, (BSTR));
    ZELM_COM_MOCK(SetChipType, (BSTR));
    ZELM_COM_MOCK(SetPowerVoltage, (BSTR));
    ZELM_COM_MOCK(SetClearLed, (LONG, LONG));
    ZELM_COM_MOCK(SetPort, (IUnknown*));
    ZELM_COM_MOCK(GetLastError, (BSTR*));
    // An action that hands out an object here must add a reference for the caller, as HandOut
    // does.
    ZELM_COM_MOCK(GetPort, (IUnknown**));
    ZELM_COM_MOCK(ReleaseChip, ());
    ZELM_COM_MOCK(PowerOn, ());
    ZELM_COM_MOCK(PowerOff, ());
    ZELM_COM_MOCK(SetLastError, (BSTR));
    ZELM_COM_MOCK(Close, ());
    ZELM_COM_MOCK(GetAcquireMode, (BSTR*));
    ZELM_COM_MOCK(GetChipType, (BSTR*));
    ZELM_COM_MOCK(SetPassIndicator, ());
    ZELM_COM_MOCK(SetFailIndicator, ());
    ZELM_COM_MOCK(ClearPassFailIndicator, ());
    ZELM_COM_MOCK(GetProgramButtonState, (LONG*));
    ZELM_COM_MOCK(ClearProgrammerButtonState, ());
    ZELM_COM_MOCK(GetPower, (LONG*));
    ZELM_COM_MOCK(SetReport, (IUnknown*));
    ZELM_COM_MOCK(GetProgrammerCapabilities, (VARIANT*));
    ZELM_COM_MOCK(DoRelease, ());
    ZELM_COM_MOCK(AcquireChip, ());
    ZELM_COM_MOCK(AcquireChipWithDelay, (LONG));
};
using MockProgrammer = ProgrammerMethods<TestComObject<IProgrammer>>;

// Several methods have the same names as the programmer's, but they are separate mocks: an
// expectation on one object says nothing about the other.
template <typename Base> class ProgramDeviceMethods : public Base {
public:
    ZELM_COM_MOCK(OnStartPage, (IUnknown*));
    ZELM_COM_MOCK(OnEndPage, ());
    ZELM_COM_MOCK(PowerOn, ());
    ZELM_COM_MOCK(PowerOff, ());
    ZELM_COM_MOCK(Program, ());
    ZELM_COM_MOCK(ReadSiliconId, (BSTR*));
    ZELM_COM_MOCK(Calibrate, ());
    ZELM_COM_MOCK(Erase, ());
    ZELM_COM_MOCK(Protect, ());
    // gmock counts arguments from 0, so an action writes the result with SetArgPointee<1>.
    ZELM_COM_MOCK(Checksum, (LONG, LONG*));
    ZELM_COM_MOCK(SetProgrammer, (IUnknown*));
    ZELM_COM_MOCK(GetLastError, (BSTR*));
    ZELM_COM_MOCK(SetHexFile, (BSTR));
    ZELM_COM_MOCK(RunProgrammer, ());
    ZELM_COM_MOCK(SetSiliconId, (BSTR));
    ZELM_COM_MOCK(Verify, ());
    ZELM_COM_MOCK(GetPort, (IUnknown**));
    ZELM_COM_MOCK(SetLastError, (BSTR));
    ZELM_COM_MOCK(Close, ());
    ZELM_COM_MOCK(ReleaseProgrammer, ());
    // The two VARIANT pointers are arguments 2 and 3 for an action.
    ZELM_COM_MOCK(ReadProgram, (LONG, LONG, VARIANT*, VARIANT*));
    ZELM_COM_MOCK(GetPower, (LONG*));
    ZELM_COM_MOCK(SetReport, (IUnknown*));
    ZELM_COM_MOCK(GetDeviceops, (IUnknown**));
    ZELM_COM_MOCK(DoRelease, ());
    ZELM_COM_MOCK(GetProgrammer, (IUnknown**));
};
using MockProgramDevice = ProgramDeviceMethods<TestComObject<IProgramDevice>>;

// The proxy tests use this mock without StrictMock, merely as an object to pass around: they look
// at its address and its reference count.
template <typename Base> class ProgrammerPortMethods : public Base {
public:
    ZELM_COM_MOCK(OnStartPage, (IUnknown*));
    ZELM_COM_MOCK(OnEndPage, ());
    ZELM_COM_MOCK(GetPorts, (VARIANT*));
    ZELM_COM_MOCK(OpenPort, (BSTR));
    ZELM_COM_MOCK(IsPortOpen, (LONG*));
    ZELM_COM_MOCK(GetLastError, (BSTR*));
    ZELM_COM_MOCK(SetDirectory, (BSTR));
    ZELM_COM_MOCK(ClosePort, ());
    ZELM_COM_MOCK(GetTransport, (IUnknown**));
    ZELM_COM_MOCK(SetLastError, (BSTR));
    ZELM_COM_MOCK(USBUnRegisterNotification, (VARIANT*));
    ZELM_COM_MOCK(USBRegisterNotification, (LONG, VARIANT*));
    ZELM_COM_MOCK(CheckPort, (LONG));
    ZELM_COM_MOCK(SetReport, (IUnknown*));
    ZELM_COM_MOCK(SetOptions, (BSTR));
    ZELM_COM_MOCK(DoRelease, ());
};
using MockProgrammerPort = ProgrammerPortMethods<TestComObject<IProgrammerPort>>;
