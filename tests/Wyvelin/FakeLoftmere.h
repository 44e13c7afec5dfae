// Fakes of Loftmere's three objects (Programmer, ProgramDevice,
// ProgrammerPort) for the document's tests: registered in the test process
// under Loftmere's class ids, so the document creates them exactly as it
// creates the real ones. They share one scripted state: what each call
// answers, a log of every call with its thread, a count of calls that
// overlapped another, and a hook that runs at the start of every call and may
// block or throw (a stalled pod, a pod link exception, an error id).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <windows.h>

#include "Loftmere.h"

struct FakeCall {
    std::string name;     // "Device.Erase", "Programmer.SetChipType", "Port.OpenPort" ...
    std::string argument; // the text argument, when there is one
    DWORD thread = 0;
};

// What each call answers.
struct FakeAnswers {
    bool unregistered = false; // activation fails as for a server that is not registered
    HRESULT setDirectory = S_OK;
    HRESULT openPort = S_OK;
    long portOpen = 1;
    std::vector<std::string> ports{"LPT1", "NIL"};
    std::vector<long> notificationHandles{0x5A5A}; // what a registration for pod notices hands out
    HRESULT setPort = S_OK;
    std::array<std::uint32_t, 4> capabilities{3, 0, 0, 3};
    HRESULT getPower = S_OK;
    long power = 0;
    HRESULT buttonState = S_OK;
    long buttonPressed = 0; // cleared by ClearProgrammerButtonState
    HRESULT acquire = S_OK;
    HRESULT setProgrammer = S_OK;
    HRESULT setHexFile = S_OK;
    HRESULT calibrate = S_OK;
    HRESULT readSiliconId = S_OK;
    std::string siliconId = "00 01 12 00";
    HRESULT erase = S_OK;
    HRESULT program = S_OK;
    HRESULT verify = S_OK;
    HRESULT protect = S_OK;
    HRESULT checksum = S_OK;
    bool checksumWrites = true;
    long checksumValue = 0;
    HRESULT readProgram = S_OK;
    HRESULT runProgrammer = S_OK;
    std::vector<std::uint16_t> cells;
    std::vector<unsigned char> protection;
    std::string deviceLastError;
    std::string portLastError;
    std::string programmerLastError;
};

struct FakeLoftmereState : FakeAnswers {
    std::mutex mutex;

    // Runs first in every call, outside the lock.
    std::function<void(const std::string& call)> hook;

    // What happened.
    std::vector<std::string> created; // class names, in creation order
    std::vector<FakeCall> calls;
    int active = 0;
    int overlaps = 0;
    IUnknown* sinks[3] = {}; // SetReport's argument: port, device, programmer
    std::string options;

    // Back to the default answers, no hook and an empty log.
    void Reset();

    // Locked helpers for the tests.
    std::vector<FakeCall> Calls();
    int Count(const std::string& name);
    std::vector<std::string> ArgumentsOf(const std::string& name);
    int Overlaps();
    template <typename Change> void Set(Change change)
    {
        std::lock_guard lock(mutex);
        change(*this);
    }
};

// Registers the three fakes under Loftmere's class ids for its lifetime.
// COM must be initialised on the thread first.
class FakeLoftmere {
public:
    FakeLoftmere();
    ~FakeLoftmere();
    FakeLoftmere(const FakeLoftmere&) = delete;
    FakeLoftmere& operator=(const FakeLoftmere&) = delete;

    FakeLoftmereState& State() noexcept { return *state_; }
    std::shared_ptr<FakeLoftmereState> SharedState() const noexcept { return state_; }

private:
    std::shared_ptr<FakeLoftmereState> state_;
    std::vector<IClassFactory*> factories_;
    std::vector<DWORD> cookies_;
};

// A report sink that does nothing; the fakes only keep its pointer.
IDispatch* FakeReportSink();
