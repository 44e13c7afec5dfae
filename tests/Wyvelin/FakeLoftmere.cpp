// The fake Loftmere objects and their class factories.
#include "FakeLoftmere.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <utility>

#include <winsupport/Bstr.h>
#include <winsupport/VariantArrays.h>

namespace {

using State = FakeLoftmereState;
using StatePtr = std::shared_ptr<FakeLoftmereState>;

// One call: logged, counted for overlaps, the hook run; undone at its end.
class Call {
public:
    // Each logged method of the fakes starts with one of these. The hook runs without the lock, so
    // it may block to hold the call open, or query the log, while other threads go on making
    // calls.
    Call(const StatePtr& state, std::string name, std::string argument = {}) : state_(state)
    {
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard lock(state_->mutex);
            // The name is copied, not moved, because the hook still needs it below.
            state_->calls.push_back(FakeCall{name, std::move(argument), ::GetCurrentThreadId()});
            // The count includes this call, so a value above 1 means another one has not returned
            // yet. With two calls open at once, overlaps rises by 1; a third adds another.
            if (++state_->active > 1) {
                ++state_->overlaps;
            }
            // Copied under the lock, so a Reset on another thread can clear the hook while this
            // copy runs.
            hook = state_->hook;
        }
        if (hook) {
            try {
                hook(name);
            } catch (...) {
                // A constructor that throws gets no destructor call, so the active count must be
                // taken back here or later calls would look like overlaps.
                Leave();
                throw;
            }
        }
    }
    ~Call() { Leave(); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // Runs read on the state under the lock and returns its result. It must not make another Call
    // or use the state's locking queries, as the lock is already held. It comes after the hook, so
    // a hook can still change the answer of the call it is in.
    template <typename Read> auto Answer(Read read)
    {
        std::lock_guard lock(state_->mutex);
        return read(*state_);
    }

private:
    void Leave() noexcept
    {
        // A second Leave finds a null pointer and does nothing, so the count cannot drop twice.
        if (state_) {
            std::lock_guard lock(state_->mutex);
            --state_->active;
        }
        // Done after the lock is released, since this may be the last reference to the state that
        // owns the mutex.
        state_ = nullptr;
    }
    StatePtr state_;
};

std::string Text(BSTR text)
{
    return winsupport::Bstr::ToText(text);
}

// Gives the caller a new string, which by COM's rules the caller frees. A null out pointer is
// answered with E_POINTER.
HRESULT PutText(BSTR* out, const std::string& text)
{
    if (!out) {
        return E_POINTER;
    }
    *out = winsupport::Bstr::FromText(text);
    return S_OK;
}

// The reference count of a heap object: the last Release deletes it.
template <typename Interface> class HeapCounted : public Interface {
public:
    // Virtual because Release deletes through this base, and COM interfaces have no virtual
    // destructor of their own.
    virtual ~HeapCounted() = default;

    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++references_); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // Kept in a local because the member is gone once the object has deleted itself.
        const long left = --references_;
        if (left == 0) {
            delete this;
        }
        return static_cast<ULONG>(left);
    }

private:
    // Starts at 1: whoever creates the object owns that first reference and must release it.
    std::atomic<long> references_{1};
};

// Common ground of the fake COM objects: identity, unused dispatch methods and the helpers that
// turn a method into a log entry and a scripted answer. The state is shared, so objects created at
// different times write to one log, and an object that outlives FakeLoftmere still has a valid
// state.
template <typename Interface> class FakeObject : public HeapCounted<Interface> {
public:
    explicit FakeObject(StatePtr state) : state_(std::move(state)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) {
            return E_POINTER;
        }
        // The interface derives from IDispatch and IUnknown, so a single pointer answers for all
        // three.
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == __uuidof(Interface)) {
            *ppv = static_cast<Interface*>(this);
            this->AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The dispatch methods are not implemented, so the fakes can be used through their vtable
    // only, not by late binding.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE OnStartPage(IUnknown*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OnEndPage() override { return E_NOTIMPL; }

protected:
    // A call that does nothing more than be logged.
    HRESULT Logged(std::string name, std::string argument = {})
    {
        // Named, so that it lives until the return and the call counts as active for its whole
        // length.
        Call call(state_, std::move(name), std::move(argument));
        return S_OK;
    }
    // A call that answers the scripted result in `answer`.
    HRESULT Scripted(std::string name, HRESULT State::*answer, std::string argument = {})
    {
        Call call(state_, std::move(name), std::move(argument));
        return call.Answer([answer](State& s) { return s.*answer; });
    }
    // A call that answers the scripted text in `text`.
    HRESULT ScriptedText(std::string name, std::string State::*text, BSTR* out)
    {
        Call call(state_, std::move(name));
        std::string answer;
        call.Answer([&](State& s) {
            // Only the copy is made under the lock; the BSTR is allocated after it.
            answer = s.*text;
            return S_OK;
        });
        return PutText(out, answer);
    }

    StatePtr state_;
};

// Stands in for the Programmer without modelling a pod: setting a mode, a voltage or a chip type
// leaves a log entry and changes no later answer. The button state, the power, the capabilities
// and several results come from the script.
class FakeProgrammer final : public FakeObject<IProgrammer> {
public:
    using FakeObject::FakeObject;

    HRESULT STDMETHODCALLTYPE GetProgrammerVersion(BSTR* version) override
    {
        Call call(state_, "Programmer.GetProgrammerVersion");
        return PutText(version, "fake");
    }
    HRESULT STDMETHODCALLTYPE UpdateProgrammer(BSTR arguments) override
    {
        return Logged("Programmer.UpdateProgrammer", Text(arguments));
    }
    HRESULT STDMETHODCALLTYPE SetAcquireMode(BSTR mode) override
    {
        return Logged("Programmer.SetAcquireMode", Text(mode));
    }
    HRESULT STDMETHODCALLTYPE SetProgrammingTarget(BSTR target) override
    {
        return Logged("Programmer.SetProgrammingTarget", Text(target));
    }
    HRESULT STDMETHODCALLTYPE SetChipType(BSTR chipType) override
    {
        return Logged("Programmer.SetChipType", Text(chipType));
    }
    HRESULT STDMETHODCALLTYPE SetPowerVoltage(BSTR voltage) override
    {
        return Logged("Programmer.SetPowerVoltage", Text(voltage));
    }
    HRESULT STDMETHODCALLTYPE SetClearLed(LONG, LONG) override
    {
        return Logged("Programmer.SetClearLed");
    }
    HRESULT STDMETHODCALLTYPE SetPort(IUnknown*) override
    {
        // The port handed in is not kept; GetPort fails whatever was set here.
        return Scripted("Programmer.SetPort", &State::setPort);
    }
    HRESULT STDMETHODCALLTYPE GetLastError(BSTR* text) override
    {
        return ScriptedText("Programmer.GetLastError", &State::programmerLastError, text);
    }
    HRESULT STDMETHODCALLTYPE GetPort(IUnknown** port) override
    {
        Call call(state_, "Programmer.GetPort");
        *port = nullptr;
        return E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE ReleaseChip() override { return Logged("Programmer.ReleaseChip"); }
    HRESULT STDMETHODCALLTYPE PowerOn() override { return Logged("Programmer.PowerOn"); }
    HRESULT STDMETHODCALLTYPE PowerOff() override { return Logged("Programmer.PowerOff"); }
    HRESULT STDMETHODCALLTYPE SetLastError(BSTR text) override
    {
        return Logged("Programmer.SetLastError", Text(text));
    }
    HRESULT STDMETHODCALLTYPE Close() override { return Logged("Programmer.Close"); }
    HRESULT STDMETHODCALLTYPE GetAcquireMode(BSTR* mode) override
    {
        Call call(state_, "Programmer.GetAcquireMode");
        return PutText(mode, "");
    }
    HRESULT STDMETHODCALLTYPE GetChipType(BSTR* chipType) override
    {
        Call call(state_, "Programmer.GetChipType");
        return PutText(chipType, "");
    }
    HRESULT STDMETHODCALLTYPE SetPassIndicator() override
    {
        return Logged("Programmer.SetPassIndicator");
    }
    HRESULT STDMETHODCALLTYPE SetFailIndicator() override
    {
        return Logged("Programmer.SetFailIndicator");
    }
    HRESULT STDMETHODCALLTYPE ClearPassFailIndicator() override
    {
        return Logged("Programmer.ClearPassFailIndicator");
    }
    HRESULT STDMETHODCALLTYPE GetProgramButtonState(LONG* state) override
    {
        Call call(state_, "Programmer.GetProgramButtonState");
        // The pressed flag is written even when the scripted result is a failure, so a caller that
        // ignores the result would act on it.
        return call.Answer([state](State& s) {
            *state = s.buttonPressed;
            return s.buttonState;
        });
    }
    HRESULT STDMETHODCALLTYPE ClearProgrammerButtonState() override
    {
        Call call(state_, "Programmer.ClearProgrammerButtonState");
        return call.Answer([](State& s) {
            // Takes back the scripted press, so the next poll reads the button as not pressed
            // until the test presses it again.
            s.buttonPressed = 0;
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE GetPower(LONG* power) override
    {
        Call call(state_, "Programmer.GetPower");
        return call.Answer([power](State& s) {
            // On a scripted failure the caller's variable stays as it was, unlike in
            // GetProgramButtonState.
            if (SUCCEEDED(s.getPower)) {
                *power = s.power;
            }
            return s.getPower;
        });
    }
    HRESULT STDMETHODCALLTYPE SetReport(IUnknown* sink) override
    {
        Call call(state_, "Programmer.SetReport");
        return call.Answer([sink](State& s) {
            // Each kind of object has its own slot: 0 for the ProgrammerPort, 1 for the
            // ProgramDevice, 2 for the Programmer. A test can so tell which of them was given a
            // sink.
            s.sinks[2] = sink;
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE GetProgrammerCapabilities(VARIANT* capabilities) override
    {
        Call call(state_, "Programmer.GetProgrammerCapabilities");
        std::vector<unsigned char> bytes(16);
        call.Answer([&](State& s) {
            // Exactly 16 bytes are copied, so the scripted capabilities must hold at least that
            // many.
            std::memcpy(bytes.data(), s.capabilities.data(), 16);
            return S_OK;
        });
        return winsupport::StoreByteArray(capabilities, bytes);
    }
    // Not logged, so tests cannot count it.
    HRESULT STDMETHODCALLTYPE DoRelease() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE AcquireChip() override
    {
        return Scripted("Programmer.AcquireChip", &State::acquire);
    }
    HRESULT STDMETHODCALLTYPE AcquireChipWithDelay(LONG) override
    {
        // Logged before it refuses, so a use of this variant shows in the log.
        Call call(state_, "Programmer.AcquireChipWithDelay");
        return E_NOTIMPL;
    }
};

// Answers the programming steps from the script. The steps do not affect each other: a scripted
// erase failure leaves Program and Verify with their own results, so the order and the stopping
// seen in the log are the document's doing.
class FakeProgramDevice final : public FakeObject<IProgramDevice> {
public:
    using FakeObject::FakeObject;

    HRESULT STDMETHODCALLTYPE PowerOn() override { return Logged("Device.PowerOn"); }
    HRESULT STDMETHODCALLTYPE PowerOff() override { return Logged("Device.PowerOff"); }
    HRESULT STDMETHODCALLTYPE Program() override
    {
        return Scripted("Device.Program", &State::program);
    }
    HRESULT STDMETHODCALLTYPE ReadSiliconId(BSTR* id) override
    {
        Call call(state_, "Device.ReadSiliconId");
        std::string text;
        const HRESULT result = call.Answer([&](State& s) {
            text = s.siliconId;
            return s.readSiliconId;
        });
        // The ID is handed out even when the scripted result is a failure.
        PutText(id, text);
        return result;
    }
    HRESULT STDMETHODCALLTYPE Calibrate() override
    {
        return Scripted("Device.Calibrate", &State::calibrate);
    }
    HRESULT STDMETHODCALLTYPE Erase() override { return Scripted("Device.Erase", &State::erase); }
    HRESULT STDMETHODCALLTYPE Protect() override
    {
        return Scripted("Device.Protect", &State::protect);
    }
    HRESULT STDMETHODCALLTYPE Checksum(LONG blocks, LONG* checksum) override
    {
        Call call(state_, "Device.Checksum", std::to_string(blocks));
        return call.Answer([checksum](State& s) {
            // Writing the value and returning the result are scripted apart, so a test can have a
            // success that leaves the caller's variable untouched, or a failure that fills it.
            if (s.checksumWrites) {
                *checksum = s.checksumValue;
            }
            return s.checksum;
        });
    }
    HRESULT STDMETHODCALLTYPE SetProgrammer(IUnknown*) override
    {
        return Scripted("Device.SetProgrammer", &State::setProgrammer);
    }
    HRESULT STDMETHODCALLTYPE GetLastError(BSTR* text) override
    {
        return ScriptedText("Device.GetLastError", &State::deviceLastError, text);
    }
    HRESULT STDMETHODCALLTYPE SetHexFile(BSTR path) override
    {
        // The path is logged as the argument, which is how a test finds the file that was handed
        // over last.
        return Scripted("Device.SetHexFile", &State::setHexFile, Text(path));
    }
    HRESULT STDMETHODCALLTYPE RunProgrammer() override
    {
        return Scripted("Device.RunProgrammer", &State::runProgrammer);
    }
    HRESULT STDMETHODCALLTYPE SetSiliconId(BSTR id) override
    {
        // Only logged: ReadSiliconId goes on answering the scripted ID.
        return Logged("Device.SetSiliconId", Text(id));
    }
    HRESULT STDMETHODCALLTYPE Verify() override
    {
        return Scripted("Device.Verify", &State::verify);
    }
    HRESULT STDMETHODCALLTYPE GetPort(IUnknown** port) override
    {
        *port = nullptr;
        return E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE SetLastError(BSTR text) override
    {
        Call call(state_, "Device.SetLastError", Text(text));
        const std::string last = Text(text);
        return call.Answer([&](State& s) {
            // Kept, so a later GetLastError returns this text. The Programmer's SetLastError only
            // logs its text.
            s.deviceLastError = last;
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE Close() override { return Logged("Device.Close"); }
    HRESULT STDMETHODCALLTYPE ReleaseProgrammer() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ReadProgram(LONG first, LONG count, VARIANT* data,
                                          VARIANT* protection) override
    {
        // Logged as "first count", so a read of 64 from 0 becomes "0 64". The range does not cut
        // the answer: the scripted cells come back whole.
        Call call(state_, "Device.ReadProgram",
                  std::to_string(first) + " " + std::to_string(count));
        std::vector<std::uint16_t> cells;
        std::vector<unsigned char> bytes;
        const HRESULT result = call.Answer([&](State& s) {
            cells = s.cells;
            bytes = s.protection;
            return s.readProgram;
        });
        // On a failure neither VARIANT is touched.
        if (FAILED(result)) {
            return result;
        }
        winsupport::SafeArray array = winsupport::SafeArray::FromVector(VT_I2, cells);
        ::VariantInit(data);
        data->vt = VT_ARRAY | VT_I2;
        // Detach gives the array up to the VARIANT, which the caller clears.
        data->parray = array.Detach();
        return winsupport::StoreByteArray(protection, bytes);
    }
    // Always 0 and not implemented; the scripted power belongs to the Programmer.
    HRESULT STDMETHODCALLTYPE GetPower(LONG* power) override
    {
        *power = 0;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetReport(IUnknown* sink) override
    {
        Call call(state_, "Device.SetReport");
        return call.Answer([sink](State& s) {
            s.sinks[1] = sink;
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE GetDeviceops(IUnknown** deviceops) override
    {
        *deviceops = nullptr;
        return E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE DoRelease() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetProgrammer(IUnknown** programmer) override
    {
        *programmer = nullptr;
        return E_FAIL;
    }
};

// Lists the scripted ports and answers for them. Opening and closing do not change whether a port
// counts as open; that is a separate scripted value.
class FakeProgrammerPort final : public FakeObject<IProgrammerPort> {
public:
    using FakeObject::FakeObject;

    HRESULT STDMETHODCALLTYPE GetPorts(VARIANT* list) override
    {
        Call call(state_, "Port.GetPorts");
        std::vector<std::string> ports;
        call.Answer([&](State& s) {
            ports = s.ports;
            return S_OK;
        });
        // An empty list gives an array with no elements, not a missing array.
        SAFEARRAY* array = ::SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(ports.size()));
        for (LONG i = 0; i < static_cast<LONG>(ports.size()); ++i) {
            // SafeArrayPutElement copies the string, so the local one is freed at the end of each
            // round.
            winsupport::Bstr name(ports[static_cast<size_t>(i)]);
            ::SafeArrayPutElement(array, &i, name.Get());
        }
        ::VariantInit(list);
        list->vt = VT_ARRAY | VT_BSTR;
        list->parray = array;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OpenPort(BSTR name) override
    {
        // Success here does not set portOpen; a test that wants IsPortOpen to agree must script
        // both.
        return Scripted("Port.OpenPort", &State::openPort, Text(name));
    }
    HRESULT STDMETHODCALLTYPE IsPortOpen(LONG* open) override
    {
        Call call(state_, "Port.IsPortOpen");
        return call.Answer([open](State& s) {
            *open = s.portOpen;
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE GetLastError(BSTR* text) override
    {
        return ScriptedText("Port.GetLastError", &State::portLastError, text);
    }
    HRESULT STDMETHODCALLTYPE SetDirectory(BSTR folder) override
    {
        return Scripted("Port.SetDirectory", &State::setDirectory, Text(folder));
    }
    HRESULT STDMETHODCALLTYPE ClosePort() override { return Logged("Port.ClosePort"); }
    HRESULT STDMETHODCALLTYPE GetTransport(IUnknown** transport) override
    {
        *transport = nullptr;
        return E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE SetLastError(BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE USBUnRegisterNotification(VARIANT*) override
    {
        return Logged("Port.USBUnRegisterNotification");
    }
    HRESULT STDMETHODCALLTYPE USBRegisterNotification(LONG, VARIANT* handles) override
    {
        Call call(state_, "Port.USBRegisterNotification");
        // Copied under the lock; the array is then built without it.
        const auto list = call.Answer([](State& s) { return s.notificationHandles; });
        ::VariantInit(handles);
        handles->vt = VT_ARRAY | VT_I4;
        handles->parray = winsupport::SafeArray::FromVector(VT_I4, list).Detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CheckPort(LONG) override { return Logged("Port.CheckPort"); }
    HRESULT STDMETHODCALLTYPE SetReport(IUnknown* sink) override
    {
        Call call(state_, "Port.SetReport");
        return call.Answer([sink](State& s) {
            s.sinks[0] = sink;
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE SetOptions(BSTR options) override
    {
        Call call(state_, "Port.SetOptions", Text(options));
        const std::string text = Text(options);
        return call.Answer([&](State& s) {
            // Kept in the state as well as in the log, so a test can read the options in force
            // without searching the calls.
            s.options = text;
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE DoRelease() override { return S_OK; }
};

// Makes one kind of fake object for CoCreateInstance and gives each of them the same shared state.
template <typename Fake> class FakeFactory final : public HeapCounted<IClassFactory> {
public:
    FakeFactory(StatePtr state, const char* name) : state_(std::move(state)), name_(name) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        *ppv = nullptr;
        {
            std::lock_guard lock(state_->mutex);
            // Noted before any refusal, so failed attempts to create the object are recorded too.
            state_->created.push_back(name_);
            // Lets a test play an installation on which the class is not registered, although the
            // factory itself is in place.
            if (state_->unregistered) {
                return REGDB_E_CLASSNOTREG;
            }
        }
        if (outer) {
            return CLASS_E_NOAGGREGATION;
        }
        auto* object = new Fake(state_);
        // The object starts with one reference and QueryInterface adds the caller's. The Release
        // below drops the first, so on success the caller holds the only one, and on an unknown
        // interface the object is deleted.
        const HRESULT result = object->QueryInterface(riid, ppv);
        object->Release();
        return result;
    }
    // Nothing to lock: FakeLoftmere holds a reference to the factory for as long as it lives.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    StatePtr state_;
    // Not copied, so it must be text that lives as long as the factory, such as a literal.
    const char* name_;
};

// A report sink that accepts nothing. Its single instance is static, so AddRef and Release return
// fixed numbers and nothing ever deletes it.
class NullSink final : public IDispatch {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IDispatch) {
            *ppv = this;
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override
    {
        return E_NOTIMPL;
    }
};

} // namespace

void FakeLoftmereState::Reset()
{
    std::lock_guard lock(mutex);
    // Assigns only the FakeAnswers part of the object, which puts every scripted answer back to
    // its default without touching the mutex held here.
    static_cast<FakeAnswers&>(*this) = FakeAnswers();
    hook = nullptr;
    calls.clear();
    overlaps = 0;
}

// Returns a copy, so a test can go through it while the document's worker adds more calls.
std::vector<FakeCall> FakeLoftmereState::Calls()
{
    std::lock_guard lock(mutex);
    return calls;
}

// The name must match in full, with the object in front, as in "Device.Erase".
int FakeLoftmereState::Count(const std::string& name)
{
    std::lock_guard lock(mutex);
    int count = 0;
    for (const auto& call : calls) {
        count += call.name == name ? 1 : 0;
    }
    return count;
}

// In the order of the calls. A call logged without an argument adds an empty string, so the size
// equals Count for the same name.
std::vector<std::string> FakeLoftmereState::ArgumentsOf(const std::string& name)
{
    std::lock_guard lock(mutex);
    std::vector<std::string> arguments;
    for (const auto& call : calls) {
        if (call.name == name) {
            arguments.push_back(call.argument);
        }
    }
    return arguments;
}

int FakeLoftmereState::Overlaps()
{
    std::lock_guard lock(mutex);
    return overlaps;
}

// Registers a factory for each of the three classes within this process, so the document's
// ordinary object creation ends up at the fakes. COM must be initialised on this thread first.
FakeLoftmere::FakeLoftmere() : state_(std::make_shared<FakeLoftmereState>())
{
    const std::pair<IClassFactory*, const CLSID*> classes[] = {
        {new FakeFactory<FakeProgrammerPort>(state_, "ProgrammerPort"), &CLSID_ProgrammerPort},
        {new FakeFactory<FakeProgramDevice>(state_, "ProgramDevice"), &CLSID_ProgramDevice},
        {new FakeFactory<FakeProgrammer>(state_, "Programmer"), &CLSID_Programmer},
    };
    for (const auto& [factory, clsid] : classes) {
        DWORD cookie = 0;
        // Multiple use lets one registration serve any number of creations. Only successful
        // registrations leave a cookie to revoke.
        if (SUCCEEDED(::CoRegisterClassObject(*clsid, factory, CLSCTX_INPROC_SERVER,
                                              REGCLS_MULTIPLEUSE, &cookie))) {
            cookies_.push_back(cookie);
        }
        // Kept even if the registration failed, so the destructor releases the first reference of
        // each factory.
        factories_.push_back(factory);
    }
}

FakeLoftmere::~FakeLoftmere()
{
    // Revoked first, so COM stops handing out the factories before their own references go.
    for (const DWORD cookie : cookies_) {
        ::CoRevokeClassObject(cookie);
    }
    for (IClassFactory* factory : factories_) {
        factory->Release();
    }
}

IDispatch* FakeReportSink()
{
    // The same pointer for every caller and for the whole process, so a test can compare it with
    // what the objects were given.
    static NullSink sink;
    return &sink;
}
