// Every method of the programming interfaces, called through its virtual
// table with arguments a client may pass, one table per interface: the tests
// call them all in the states where the pod link fails, where no exception
// may leave a method.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <winsupport/Variant.h>
#include <winsupport/VariantArrays.h>

#include "LoftmereTestSupport.h"

namespace loftmere_test {

using winsupport::Variant;

// One method of an interface, called through the virtual table with arguments
// a client may pass.
template <typename Interface> struct VtableCall {
    // Serves as the key in the answers of CallEvery and as the text of a failure, so it must be
    // unique within a table; a repeated name would overwrite the earlier answer.
    const char* name;
    // Each callable makes its own arguments as locals, which live until the method has returned.
    // Calls therefore share nothing but the state of the object they are made on.
    std::function<HRESULT(Interface*)> call;
};

// A fresh byte array of 64 bytes, for the methods that take a block.
struct Block {
    // The constructor fills the Variant at once, so a Block declared in a lambda is ready to pass.
    // The bytes are neither 0x00 nor 0xFF, which keeps them apart from cleared and erased data.
    Block() { winsupport::StoreByteArray(v.Get(), std::vector<unsigned char>(64, 0x5A)); }
    // Holds the array for the length of the call; a method that wants the bytes later has to copy
    // them.
    Variant v;
};

// The order of the entries is the order of the calls, so a method that changes the object affects
// all those after it. Add new entries before SetCom, which has to stay at the end.
inline const std::vector<VtableCall<IDeviceops>>& EveryDeviceopsMethod()
{
    using D = IDeviceops;
    // Built on the first call and kept for the whole run, so the returned reference stays valid.
    // The lambdas capture nothing and can be called again on another object.
    static const std::vector<VtableCall<D>> methods = {
        {"OnStartPage", [](D* o) { return o->OnStartPage(nullptr); }},
        {"OnEndPage", [](D* o) { return o->OnEndPage(); }},
        {"SWBoot",
         [](D* o) {
             // The out value is set to zero and then dropped: the table reports the HRESULT alone,
             // so a check on what a method writes belongs in a test of its own.
             long r = 0;
             return o->SWBoot(&r);
         }},
        {"ReadBlock",
         [](D* o) {
             // An unfilled Variant takes the data, and the length of 64 equals the size of a
             // Block, so reads and writes work on the same amount.
             Variant b;
             long r = 0;
             return o->ReadBlock(b.Get(), 0, 64, &r);
         }},
        {"WriteBlock",
         [](D* o) {
             Block b;
             long r = 0;
             return o->WriteBlock(b.v.Get(), 0, &r);
         }},
        {"EraseBlock",
         [](D* o) {
             long r = 0;
             return o->EraseBlock(0, &r);
         }},
        {"TableRead",
         [](D* o) {
             Variant b;
             // Two separate out values, so that a method writing both does not overwrite one with
             // the other.
             long xa = 0, r = 0;
             return o->TableRead(&xa, b.Get(), 0, &r);
         }},
        {"Checksum",
         [](D* o) {
             long r = 0;
             return o->Checksum(32, &r);
         }},
        {"Calibrate0",
         [](D* o) {
             long r = 0;
             return o->Calibrate0(&r);
         }},
        {"Calibrate1",
         [](D* o) {
             long r = 0;
             return o->Calibrate1(&r);
         }},
        {"ProtectBlocks",
         [](D* o) {
             Block b;
             long r = 0;
             return o->ProtectBlocks(b.v.Get(), &r);
         }},
        {"EraseAll",
         [](D* o) {
             long r = 0;
             return o->EraseAll(&r);
         }},
        {"ReadSupervisory",
         [](D* o) {
             Variant b;
             long r = 0;
             return o->ReadSupervisory(b.Get(), 0, &r);
         }},
        {"WriteSupervisory",
         [](D* o) {
             Block b;
             long r = 0;
             return o->WriteSupervisory(b.v.Get(), 0, &r);
         }},
        {"EraseSupervisory",
         [](D* o) {
             // Gets an unfilled Variant where WriteSupervisory gets a filled Block, so the method
             // must cope with an argument that holds no array.
             Variant b;
             long r = 0;
             return o->EraseSupervisory(b.Get(), 0, &r);
         }},
        {"ReadGeneral",
         [](D* o) {
             Variant b;
             long r = 0;
             return o->ReadGeneral(b.Get(), 0, &r);
         }},
        {"WriteGeneral",
         [](D* o) {
             Block b;
             long r = 0;
             return o->WriteGeneral(b.v.Get(), 0, &r);
         }},
        {"PEFun0",
         [](D* o) {
             Block b;
             long r = 0;
             return o->PEFun0(b.v.Get(), &r);
         }},
        {"PEFun1",
         [](D* o) {
             Block b;
             long r = 0;
             return o->PEFun1(b.v.Get(), &r);
         }},
        {"GetLastError",
         [](D* o) {
             // The local Bstr receives the returned string, so the call has a valid place to write
             // to even when the method fails.
             Bstr t;
             return o->GetLastError(t.Put());
         }},
        {"SetProgrammer", [](D* o) { return o->SetProgrammer(nullptr); }},
        {"ReadRam",
         [](D* o) {
             // 0xF8 + 8 = 0x100, so the two numbers together reach exactly the end of a one-byte
             // address range without passing it.
             Variant d;
             return o->ReadRam(0xF8, 8, d.Get());
         }},
        {"WriteRam",
         [](D* o) {
             // The array holds 64 bytes, more than the 8 named in the call, so the method must go
             // by its arguments and not by the array's length.
             Block b;
             return o->WriteRam(0x10, 8, b.v.Get());
         }},
        {"WriteIO",
         [](D* o) {
             Block b;
             return o->WriteIO(0x10, 8, b.v.Get());
         }},
        {"ReadIO",
         [](D* o) {
             Variant d;
             return o->ReadIO(0xF0, 3, d.Get());
         }},
        {"Run", [](D* o) { return o->Run(); }},
        {"Stop", [](D* o) { return o->Stop(); }},
        {"SetLastError", [](D* o) { return o->SetLastError(Bstr(std::string("text")).Get()); }},
        {"SetReport", [](D* o) { return o->SetReport(nullptr); }},
        {"SetDevice", [](D* o) { return o->SetDevice(1, 0x10); }},
        {"GetFlashBanks",
         [](D* o) {
             // The geometry getters are called after SetDevice, so they answer for the device
             // chosen there if that call succeeded.
             long n = 0;
             return o->GetFlashBanks(&n);
         }},
        {"GetFlashBlocksPerBank",
         [](D* o) {
             long n = 0;
             return o->GetFlashBlocksPerBank(&n);
         }},
        {"GetFlashSectorSize",
         [](D* o) {
             long n = 0;
             return o->GetFlashSectorSize(&n);
         }},
        {"SetBank", [](D* o) { return o->SetBank(0); }},
        {"DoRelease", [](D* o) { return o->DoRelease(); }},
        {"SetParameters", [](D* o) { return o->SetParameters(1, 2, 3); }},
        // Last: it lets the engine go.
        {"SetCom", [](D* o) { return o->SetCom(nullptr, nullptr, nullptr); }},
    };
    return methods;
}

// Close and ReleaseProgrammer stand before ReadProgram, GetPower and GetDeviceops, and DoRelease
// before GetProgrammer. The later entries thus run on an object that has already been told to let
// go, and moving them changes the state they are tested in.
inline const std::vector<VtableCall<IProgramDevice>>& EveryProgramDeviceMethod()
{
    using P = IProgramDevice;
    // One table for the whole run; what differs between two uses is only the object handed to
    // CallEvery.
    static const std::vector<VtableCall<P>> methods = {
        {"OnStartPage", [](P* o) { return o->OnStartPage(nullptr); }},
        {"OnEndPage", [](P* o) { return o->OnEndPage(); }},
        {"PowerOn", [](P* o) { return o->PowerOn(); }},
        {"PowerOff", [](P* o) { return o->PowerOff(); }},
        {"Program", [](P* o) { return o->Program(); }},
        {"ReadSiliconId",
         [](P* o) {
             // Called after PowerOn, PowerOff and Program, whatever those answered: CallEvery does
             // not stop at a failing HRESULT.
             Bstr t;
             return o->ReadSiliconId(t.Put());
         }},
        {"Calibrate", [](P* o) { return o->Calibrate(); }},
        {"Erase", [](P* o) { return o->Erase(); }},
        {"Protect", [](P* o) { return o->Protect(); }},
        {"Checksum",
         [](P* o) {
             long cs = 0;
             return o->Checksum(32, &cs);
         }},
        {"GetLastError",
         [](P* o) {
             Bstr t;
             return o->GetLastError(t.Put());
         }},
        {"SetHexFile", [](P* o) { return o->SetHexFile(Bstr(std::string("missing.hex")).Get()); }},
        {"RunProgrammer", [](P* o) { return o->RunProgrammer(); }},
        {"SetSiliconId", [](P* o) { return o->SetSiliconId(Bstr(std::string("01")).Get()); }},
        {"Verify", [](P* o) { return o->Verify(); }},
        {"GetPort",
         [](P* o) {
             // The ComPtr takes over the reference the method hands out and releases it when the
             // lambda returns, so the call does not keep the port alive.
             ComPtr<IUnknown> p;
             return o->GetPort(p.Put());
         }},
        {"SetLastError", [](P* o) { return o->SetLastError(Bstr(std::string("text")).Get()); }},
        {"Close", [](P* o) { return o->Close(); }},
        {"ReleaseProgrammer", [](P* o) { return o->ReleaseProgrammer(); }},
        {"ReadProgram",
         [](P* o) {
             // Two Variants, since the method fills two separate outputs and must not be given the
             // same one twice.
             Variant d, p;
             return o->ReadProgram(0, 2, d.Get(), p.Get());
         }},
        {"GetPower",
         [](P* o) {
             long p = 0;
             return o->GetPower(&p);
         }},
        {"SetReport", [](P* o) { return o->SetReport(nullptr); }},
        {"GetDeviceops",
         [](P* o) {
             // Like GetPort, this may fail and leave the pointer null; the ComPtr then has nothing
             // to release.
             ComPtr<IUnknown> d;
             return o->GetDeviceops(d.Put());
         }},
        {"DoRelease", [](P* o) { return o->DoRelease(); }},
        {"GetProgrammer",
         [](P* o) {
             // Comes last, after both ReleaseProgrammer and DoRelease, so it asks for a programmer
             // that the object may no longer have.
             ComPtr<IUnknown> p;
             return o->GetProgrammer(p.Put());
         }},
    };
    return methods;
}

// The setters for acquire mode and chip type run before their getters, with Close in between.
// AcquireChip and AcquireChipWithDelay follow DoRelease, so they are tried on a released object.
// Keep that order when adding entries.
inline const std::vector<VtableCall<IProgrammer>>& EveryProgrammerMethod()
{
    using P = IProgrammer;
    // Returns a temporary Bstr that lives until the end of the full expression, so the pointer
    // from Get() holds for the whole call. The entries capture this helper by value, because the
    // static table outlives the local; a capture by reference would dangle.
    const auto text = [](const char* t) { return Bstr(std::string(t)); };
    // Only the first call fills the table. Later calls make the helper again but leave the
    // entries, with their own copies of it, as they are.
    static const std::vector<VtableCall<P>> methods = {
        {"OnStartPage", [](P* o) { return o->OnStartPage(nullptr); }},
        {"OnEndPage", [](P* o) { return o->OnEndPage(); }},
        {"GetProgrammerVersion",
         [](P* o) {
             Bstr t;
             return o->GetProgrammerVersion(t.Put());
         }},
        {"UpdateProgrammer", [text](P* o) { return o->UpdateProgrammer(text("x").Get()); }},
        {"SetAcquireMode", [text](P* o) { return o->SetAcquireMode(text("Reset").Get()); }},
        {"SetProgrammingTarget", [text](P* o) { return o->SetProgrammingTarget(text("t").Get()); }},
        {"SetChipType", [text](P* o) { return o->SetChipType(text("FENWICK").Get()); }},
        {"SetPowerVoltage", [text](P* o) { return o->SetPowerVoltage(text("5").Get()); }},
        {"SetClearLed", [](P* o) { return o->SetClearLed(1, 1); }},
        {"GetLastError",
         [](P* o) {
             Bstr t;
             return o->GetLastError(t.Put());
         }},
        {"GetPort",
         [](P* o) {
             ComPtr<IUnknown> p;
             return o->GetPort(p.Put());
         }},
        {"ReleaseChip", [](P* o) { return o->ReleaseChip(); }},
        {"PowerOn", [](P* o) { return o->PowerOn(); }},
        {"PowerOff", [](P* o) { return o->PowerOff(); }},
        {"SetLastError", [text](P* o) { return o->SetLastError(text("e").Get()); }},
        {"Close", [](P* o) { return o->Close(); }},
        {"GetAcquireMode",
         [](P* o) {
             // Asked after SetAcquireMode was given "Reset", though whether that mode is reported
             // depends on how the setter and Close went.
             Bstr t;
             return o->GetAcquireMode(t.Put());
         }},
        {"GetChipType",
         [](P* o) {
             Bstr t;
             return o->GetChipType(t.Put());
         }},
        {"SetPassIndicator", [](P* o) { return o->SetPassIndicator(); }},
        {"SetFailIndicator", [](P* o) { return o->SetFailIndicator(); }},
        {"ClearPassFailIndicator", [](P* o) { return o->ClearPassFailIndicator(); }},
        {"GetProgramButtonState",
         [](P* o) {
             // The state is read before ClearProgrammerButtonState runs, so it is not one that
             // this table has just cleared.
             long s = 0;
             return o->GetProgramButtonState(&s);
         }},
        {"ClearProgrammerButtonState", [](P* o) { return o->ClearProgrammerButtonState(); }},
        {"GetPower",
         [](P* o) {
             long p = 0;
             return o->GetPower(&p);
         }},
        {"SetReport", [](P* o) { return o->SetReport(nullptr); }},
        {"GetProgrammerCapabilities",
         [](P* o) {
             // The Variant starts unfilled and frees whatever the method stored when the lambda
             // ends.
             Variant c;
             return o->GetProgrammerCapabilities(c.Get());
         }},
        {"DoRelease", [](P* o) { return o->DoRelease(); }},
        {"AcquireChip", [](P* o) { return o->AcquireChip(); }},
        {"AcquireChipWithDelay", [](P* o) { return o->AcquireChipWithDelay(0); }},
    };
    return methods;
}

// Entries ahead of SetDirectory see the port as the test left it, apart from what DoRelease does.
// ClosePort comes before OpenPort, so the open is tried on a port that was told to close first.
// Put new calls before these three.
inline const std::vector<VtableCall<IProgrammerPort>>& EveryPortMethod()
{
    using P = IProgrammerPort;
    // The same table serves each test, so no entry may rely on having been called only once in the
    // run.
    static const std::vector<VtableCall<P>> methods = {
        {"OnStartPage", [](P* o) { return o->OnStartPage(nullptr); }},
        {"OnEndPage", [](P* o) { return o->OnEndPage(); }},
        {"GetPorts",
         [](P* o) {
             Variant l;
             return o->GetPorts(l.Get());
         }},
        {"IsPortOpen",
         [](P* o) {
             // Asked before ClosePort and OpenPort, so the answer concerns the port the test
             // prepared and not LPT9.
             long open = 0;
             return o->IsPortOpen(&open);
         }},
        {"GetLastError",
         [](P* o) {
             Bstr t;
             return o->GetLastError(t.Put());
         }},
        {"GetTransport",
         [](P* o) {
             ComPtr<IUnknown> t;
             return o->GetTransport(t.Put());
         }},
        {"SetLastError", [](P* o) { return o->SetLastError(Bstr(std::string("e")).Get()); }},
        {"USBUnRegisterNotification",
         [](P* o) {
             // Passes a Variant without an array, unlike the dispatch test, which passes two
             // handles. The method has to take this as an answerable case.
             Variant h;
             return o->USBUnRegisterNotification(h.Get());
         }},
        {"USBRegisterNotification",
         [](P* o) {
             // Runs after the unregister call and drops its handles with the local Variant, so
             // this table never gives a registered handle back.
             Variant h;
             return o->USBRegisterNotification(0, h.Get());
         }},
        {"CheckPort", [](P* o) { return o->CheckPort(0); }},
        {"SetReport", [](P* o) { return o->SetReport(nullptr); }},
        {"SetOptions", [](P* o) { return o->SetOptions(Bstr(std::string("-x")).Get()); }},
        {"DoRelease", [](P* o) { return o->DoRelease(); }},
        // Last: they change the port.
        {"SetDirectory", [](P* o) { return o->SetDirectory(Bstr(std::string(".")).Get()); }},
        {"ClosePort", [](P* o) { return o->ClosePort(); }},
        {"OpenPort", [](P* o) { return o->OpenPort(Bstr(std::string("LPT9")).Get()); }},
    };
    return methods;
}

// Calls every method; none may let an exception out. Returns each answer.
template <typename Interface>
std::map<std::string, HRESULT> CallEvery(Interface* object,
                                         const std::vector<VtableCall<Interface>>& methods)
{
    // Ordered by name and not by call, so the sequence of calls can't be read back from the
    // result.
    std::map<std::string, HRESULT> answers;
    for (const auto& method : methods) {
        // If the method throws, the assignment below never happens and S_OK is what gets recorded.
        // The throw shows up as a test failure, not in the answers.
        HRESULT hr = S_OK;
        // A non-fatal check, so one throwing method does not hide the ones after it, and the name
        // tells which it was.
        EXPECT_NO_THROW(hr = method.call(object)) << method.name;
        answers[method.name] = hr;
    }
    return answers;
}

} // namespace loftmere_test
