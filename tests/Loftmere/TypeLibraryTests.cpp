// The type library LOFTMERELib as Loftmere.dll carries it (resource 1), read
// back through ITypeLib and ITypeInfo and compared with the published
// contract: ids, dual flags, method order and dispatch ids, parameters with
// their types, attributes and names, and help strings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <winsupport/Bstr.h>
#include <winsupport/ComPtr.h>

#include "Loftmere.h"
#include "ServerPaths.h"

using winsupport::Bstr;
using winsupport::ComPtr;

namespace {

// Each method as the contract writes it. The contract leaves some parameters
// unnamed; widl gives those the placeholder names a, b, c, which appear here
// as the type library holds them.
struct Method {
    // Compared as a whole with the text Signature() builds, so blanks, the order of the attributes
    // and the placing of the stars must follow that function exactly. The part before the bracket
    // also serves as the method's name when its default help string is formed.
    const char* signature;
    const char* help = nullptr; // nullptr: "method <name>"; "": no help string
};

// One interface as the library must describe it. The name and help string belong to the interface
// itself, while the position of each entry in the method list is part of the expectation too.
struct Interface {
    const char* name;
    const IID* iid;
    // Written out instead of built from the name, because the two can differ: IQRVNTransport
    // carries "IQRVNProgrammer Interface".
    const char* help;
    // In vtable order, starting with the first slot after IDispatch. The index gives both the
    // dispatch id and the vtable offset, so an entry inserted or moved here shifts what is
    // expected of those behind it.
    std::vector<Method> methods;
};

// Shared with OnEndPage by the interface rows below, which begin with this pair. The empty help
// text demands that the library return none; leaving it at nullptr would demand "method
// OnStartPage" instead.
const Method OnStartPage{"OnStartPage([in] IUnknown* piUnk)", ""};
const Method OnEndPage{"OnEndPage()", ""};

// An entry with a signature alone keeps its help at nullptr and so expects "method " and its name.
// A second string stands where the library's text departs from that rule, as with "method
// UpdateProgammer" for UpdateProgrammer. These spellings are compared letter by letter, so tidying
// one here makes the test fail unless the library changes with it.
const Interface Interfaces[] = {
    {"IProgrammer",
     &IID_IProgrammer,
     "IProgrammer Interface",
     {OnStartPage,
      OnEndPage,
      {"GetProgrammerVersion(BSTR* versionstring)"},
      {"UpdateProgrammer(BSTR arguments)", "method UpdateProgammer"},
      {"SetAcquireMode(BSTR mode)"},
      {"SetProgrammingTarget(BSTR target)"},
      {"SetChipType(BSTR chiptype)"},
      {"SetPowerVoltage(BSTR voltage)"},
      {"SetClearLed(long led, long onoff)"},
      {"SetPort([in] IUnknown* a)"},
      {"GetLastError(BSTR* errorstring)"},
      {"GetPort([out] IUnknown** port)"},
      {"ReleaseChip()"},
      {"PowerOn()"},
      {"PowerOff()"},
      {"SetLastError(BSTR errorstring)"},
      {"Close()"},
      {"GetAcquireMode(BSTR* m)"},
      {"GetChipType(BSTR* ctype)"},
      {"SetPassIndicator()"},
      {"SetFailIndicator()"},
      {"ClearPassFailIndicator()"},
      {"GetProgramButtonState(long* state)"},
      {"ClearProgrammerButtonState()"},
      {"GetPower(long* power)"},
      {"SetReport(IUnknown* a)"},
      {"GetProgrammerCapabilities(VARIANT* capabilities)"},
      {"DoRelease()"},
      {"AcquireChip()"},
      {"AcquireChipWithDelay(long delay)"}}},
    {"IProgramDevice",
     &IID_IProgramDevice,
     "IProgramDevice Interface",
     {OnStartPage,
      OnEndPage,
      {"PowerOn()"},
      {"PowerOff()"},
      {"Program()"},
      {"ReadSiliconId(BSTR* SiliconIdString)"},
      {"Calibrate()"},
      {"Erase()"},
      {"Protect()"},
      {"Checksum([in] long last_block, [out] long* cs)"},
      {"SetProgrammer([in] IUnknown* Programmer)"},
      {"GetLastError(BSTR* errorstring)"},
      {"SetHexFile([in] BSTR hexfilename)"},
      {"RunProgrammer()"},
      {"SetSiliconId([in] BSTR SiliconId)"},
      {"Verify()"},
      {"GetPort(IUnknown** a)"},
      {"SetLastError(BSTR errorstring)"},
      {"Close()"},
      {"ReleaseProgrammer()"},
      {"ReadProgram([in] long firstblock, [in] long numblocks, VARIANT* vdata, VARIANT* "
       "vProtData)"},
      {"GetPower(long* power)"},
      {"SetReport(IUnknown* a)"},
      {"GetDeviceops(IUnknown** a)"},
      {"DoRelease()"},
      {"GetProgrammer(IUnknown** a)"}}},
    {"IProgrammerPort",
     &IID_IProgrammerPort,
     "IProgrammerPort Interface",
     {OnStartPage,
      OnEndPage,
      {"GetPorts(VARIANT* portlist)"},
      {"OpenPort(BSTR portname)"},
      {"IsPortOpen(long* isopen)"},
      {"GetLastError(BSTR* errorstring)"},
      {"SetDirectory(BSTR installdirectory)"},
      {"ClosePort()"},
      {"GetTransport(IUnknown** transport)"},
      {"SetLastError(BSTR errorstring)"},
      {"USBUnRegisterNotification([in] VARIANT* handles)"},
      {"USBRegisterNotification(long wnd, VARIANT* handles)"},
      {"CheckPort(long a)"},
      {"SetReport(IUnknown* a)"},
      {"SetOptions(BSTR str)"},
      {"DoRelease()"}}},
    {"IDeviceops",
     &IID_IDeviceops,
     "IDeviceops Interface",
     {OnStartPage,
      OnEndPage,
      {"SWBoot(long* result)"},
      {"ReadBlock([out] VARIANT* block, [in] long blockid, long size, long* result)"},
      {"WriteBlock([in] VARIANT* block, [in] long blockid, long* result)"},
      {"EraseBlock([in] long blockid, long* result)"},
      {"TableRead([out] long* XA, [out] VARIANT* block, [in] long blockid, [out] long* result)"},
      {"Checksum([in] long blockid, long* result)", "method CheckSum"},
      {"Calibrate0(long* result)"},
      {"Calibrate1(long* result)"},
      {"ProtectBlocks([in] VARIANT* block, long* result)"},
      {"EraseAll(long* result)"},
      {"ReadSupervisory([out] VARIANT* block, [in] long blockid, [out] long* result)"},
      {"WriteSupervisory([in] VARIANT* block, [in] long blockid, long* result)"},
      {"EraseSupervisory(VARIANT* block, [in] long blockid, long* result)"},
      {"ReadGeneral(VARIANT* block, [in] long blockid, long* result)"},
      {"WriteGeneral(VARIANT* block, [in] long blockid, long* result)"},
      {"PEFun0(VARIANT* block, long* result)"},
      {"PEFun1(VARIANT* block, long* result)"},
      {"GetLastError(BSTR* errorstring)"},
      {"SetProgrammer([in] IUnknown* Programmer)"},
      {"ReadRam([in] long address, [in] long size, [out] VARIANT* data)"},
      {"WriteRam([in] long address, [in] long size, [in] VARIANT* data)"},
      {"WriteIO([in] long address, [in] long size, [in] VARIANT* data)"},
      {"ReadIO([in] long address, [in] long size, [out] VARIANT* data)"},
      {"Run()"},
      {"Stop()"},
      {"SetLastError(BSTR errorstring)"},
      {"SetReport(IUnknown* a)"},
      {"SetDevice(long a, long b)"},
      {"GetFlashBanks([out] long* s)"},
      {"GetFlashBlocksPerBank([out] long* s)"},
      {"GetFlashSectorSize([out] long* s)"},
      {"SetBank(long a)"},
      {"SetCom(IUnknown* a, IUnknown* b, IUnknown* c)"},
      {"DoRelease()"},
      {"SetParameters(long a, long b, long c)"}}},
    {"IQRVNTransport",
     &IID_IQRVNTransport,
     "IQRVNProgrammer Interface",
     {OnStartPage,
      OnEndPage,
      {"Write(long command, long address, long data)"},
      {"Read(long command, long address, long* data)"},
      {"BulkWrite(VARIANT* data)"},
      {"BulkRead(VARIANT* data, long size)"},
      {"ClosePort()"},
      {"OpenPort(BSTR portname, BSTR installdir)"},
      {"GetPorts(VARIANT* portlist)"},
      {"IsLinkOpen()"},
      {"TransportIntegrity()"},
      {"GetLastError(BSTR* a)"},
      {"USBRegisterNotification([in] long a, long* handle)"},
      {"USBUnRegisterNotification([in] long a)"},
      {"GetProgrammerVersion(BSTR* a)"},
      {"CheckPort(long a)"},
      {"SetReport(IUnknown* a)"}}},
    {"IPELTTransport",
     &IID_IPELTTransport,
     "IPELTTransport Interface",
     {OnStartPage,
      OnEndPage,
      {"Write(long command, long address, long data, long data2, long* result)"},
      {"Read(long command, long address, long* data)"},
      {"BulkWrite(VARIANT* data)"},
      {"BulkRead(VARIANT* data, long size)"},
      {"ClosePort()"},
      {"OpenPort(BSTR portname, BSTR installdir)"},
      {"GetPorts(VARIANT* portlist)"},
      {"IsLinkOpen()"},
      {"TransportIntegrity()"},
      {"GetLastError(BSTR* a)"},
      {"USBRegisterNotification([in] long a, long* handle)"},
      {"USBUnRegisterNotification([in] long a)"},
      {"GetProgrammerVersion(BSTR* a)"},
      {"command(long command, long d0, long d1, long* data, long* rcount)", "method Command"},
      {"CheckPort(long a)"},
      {"PIFCommand(long command, long data, long count, long* result)"},
      {"PIFRead(VARIANT* data, long count)"},
      {"SetReport(IUnknown* a)"},
      {"SetOptions(BSTR options)"},
      {"UpgradeFirmware(BSTR argumenst)"}}},
};

// Ties a class to the one interface it must name as its default. The help string has no field
// because the test forms it from the name, as in "Programmer Class".
struct Class {
    const char* name;
    const CLSID* clsid;
    const IID* iid;
};

// These rows and those of Interfaces together make up the 12 type descriptions that
// LibraryAttributes counts, so adding a class or an interface means raising that number as well.
const Class Classes[] = {
    {"Programmer", &CLSID_Programmer, &IID_IProgrammer},
    {"ProgramDevice", &CLSID_ProgramDevice, &IID_IProgramDevice},
    {"ProgrammerPort", &CLSID_ProgrammerPort, &IID_IProgrammerPort},
    {"Deviceops", &CLSID_Deviceops, &IID_IDeviceops},
    {"QRVNTransport", &CLSID_QRVNTransport, &IID_IQRVNTransport},
    {"PELTTransport", &CLSID_PELTTransport, &IID_IPELTTransport},
};

// Reads the string without taking it over; Signature() still has to free the names it passes in.
std::string Narrow(BSTR text)
{
    return Bstr::ToText(text);
}

// Peels off one pointer level per call and sets the star behind what the inner call returned. An
// IUnknown** parameter is a VT_PTR to VT_UNKNOWN: the inner call gives "IUnknown*", the outer one
// adds the second star.
std::string TypeText(const TYPEDESC& type)
{
    switch (type.vt) {
    case VT_PTR:
        return TypeText(*type.lptdesc) + "*";
    case VT_I4:
        return "long";
    case VT_BSTR:
        return "BSTR";
    case VT_VARIANT:
        return "VARIANT";
    // An interface pointer is a type of its own, with no VT_PTR around it, so its first star has
    // to come from here.
    case VT_UNKNOWN:
        return "IUnknown*";
    case VT_DISPATCH:
        return "IDispatch*";
    // A type the contract does not use comes out as its number, for example "vt11" for VT_BOOL, so
    // that the failed comparison shows which type the library holds.
    default:
        return "vt" + std::to_string(type.vt);
    }
}

// A text that is not empty ends in a blank, so Signature() can put the type directly behind it.
// With neither direction flag set the result is empty, which keeps "BSTR portname" distinct from
// "[in] BSTR portname".
std::string FlagsText(USHORT flags)
{
    const bool in = flags & PARAMFLAG_FIN;
    const bool out = flags & PARAMFLAG_FOUT;
    std::string text = in && out ? "[in, out] " : in ? "[in] " : out ? "[out] " : "";
    // Flags beyond in and out are reported with the complete value. An optional input parameter (1
    // and 16) would read "[in] [flags 17] ", which matches no signature in the tables, so an
    // unexpected attribute cannot slip by.
    if (flags & ~(PARAMFLAG_FIN | PARAMFLAG_FOUT)) {
        text += "[flags " + std::to_string(flags) + "] ";
    }
    return text;
}

// A method as the contract writes it, from the type information.
std::string Signature(ITypeInfo* info, const FUNCDESC& function)
{
    // GetNames puts the method's name in slot 0 and the parameter names behind it, hence one slot
    // more than there are parameters. The slots start as nullptr because fewer names may come back
    // than were asked for.
    std::vector<BSTR> names(static_cast<size_t>(function.cParams) + 1, nullptr);
    UINT count = 0;
    // An EXPECT, since gtest's ASSERT macros return without a value and so do not compile in a
    // function that returns a string.
    EXPECT_EQ(S_OK, info->GetNames(function.memid, names.data(), static_cast<UINT>(names.size()),
                                   &count));
    std::string text = Narrow(names[0]) + "(";
    for (SHORT p = 0; p < function.cParams; ++p) {
        const ELEMDESC& parameter = function.lprgelemdescParam[p];
        text += (p ? ", " : "") + FlagsText(parameter.paramdesc.wParamFlags) +
                TypeText(parameter.tdesc);
        // The count includes the method's own name, so parameter p is named only if p + 1 lies
        // below it. With a count of 2, the first parameter takes names[1] and a second one is
        // written by its type alone.
        const std::string name = static_cast<UINT>(p) + 1 < count ? Narrow(names[p + 1]) : "";
        if (!name.empty()) {
            text += " " + name;
        }
    }
    // The strings from GetNames belong to the caller and are freed once the text is complete.
    // SysFreeString accepts nullptr, so slots that were not filled need no check.
    for (BSTR name : names) {
        SysFreeString(name);
    }
    return text + ")";
}

// Opens the library anew for each test. If that fails, the fatal assertion in SetUp keeps the test
// body from running, so the tests use library_ without checking it.
class LoftmereTypeLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        // REGKIND_NONE loads the library without registering it, so a test run neither needs nor
        // changes registry entries for it.
        ASSERT_EQ(S_OK, LoadTypeLibEx(LoftmereDllPath().c_str(), REGKIND_NONE, library_.Put()))
            << "Loftmere.dll carries no type library as resource 1";
    }

    ComPtr<ITypeLib> library_;
};

TEST_F(LoftmereTypeLibrary, LibraryAttributes)
{
    TLIBATTR* attributes = nullptr;
    ASSERT_EQ(S_OK, library_->GetLibAttr(&attributes));
    EXPECT_TRUE(IsEqualGUID(LIBID_LOFTMERELib, attributes->guid));
    EXPECT_EQ(1, attributes->wMajorVerNum);
    EXPECT_EQ(0, attributes->wMinorVerNum);
    // The attribute block belongs to the library object that handed it out and must go back to
    // that same object. The values are therefore read before this call.
    library_->ReleaseTLibAttr(attributes);

    Bstr name, help;
    // Index -1 asks about the library as a whole instead of one of its type descriptions. The two
    // null arguments leave out the help context and the help file.
    ASSERT_EQ(S_OK, library_->GetDocumentation(-1, name.Put(), help.Put(), nullptr, nullptr));
    EXPECT_EQ("LOFTMERELib", name.ToString());
    EXPECT_EQ("Loftmere 1.0 Type Library", help.ToString());
    // A dual interface counts once, although it can be viewed both as a dispatch interface and as
    // a vtable interface.
    EXPECT_EQ(12u, library_->GetTypeInfoCount()) << "six interfaces and six classes";
}

// Looking up a dual interface by its id gives the dispatch view. Name and help string are read
// there, then the test changes to the vtable view, whose function list starts with the interface's
// own methods and leaves out those inherited from IUnknown and IDispatch.
TEST_F(LoftmereTypeLibrary, InterfacesMethodsAndParameters)
{
    for (const Interface& expected : Interfaces) {
        SCOPED_TRACE(expected.name);
        ComPtr<ITypeInfo> dispatchView;
        ASSERT_EQ(S_OK, library_->GetTypeInfoOfGuid(*expected.iid, dispatchView.Put()));
        Bstr name, help;
        ASSERT_EQ(S_OK, dispatchView->GetDocumentation(MEMBERID_NIL, name.Put(), help.Put(),
                                                       nullptr, nullptr));
        EXPECT_EQ(expected.name, name.ToString());
        EXPECT_EQ(expected.help, help.ToString());

        // The vtable view of the dual interface: its own methods, in order.
        HREFTYPE vtableRef = 0;
        ComPtr<ITypeInfo> info;
        // For a dual interface, index -1 leads from the dispatch view to its vtable counterpart.
        // An interface with only one of the two views makes the call fail, hence the message.
        ASSERT_EQ(S_OK, dispatchView->GetRefTypeOfImplType(static_cast<UINT>(-1), &vtableRef))
            << "not dual";
        // The reference has a meaning only for the type description that issued it, so
        // dispatchView must be the one to resolve it.
        ASSERT_EQ(S_OK, dispatchView->GetRefTypeInfo(vtableRef, info.Put()));
        TYPEATTR* attributes = nullptr;
        ASSERT_EQ(S_OK, info->GetTypeAttr(&attributes));
        EXPECT_EQ(TKIND_INTERFACE, attributes->typekind);
        EXPECT_TRUE(IsEqualGUID(*expected.iid, attributes->guid));
        EXPECT_TRUE(attributes->wTypeFlags & TYPEFLAG_FDUAL);
        EXPECT_TRUE(attributes->wTypeFlags & TYPEFLAG_FOLEAUTOMATION);
        // Copied out because the attributes may not be touched once they are released.
        const size_t count = attributes->cFuncs;
        info->ReleaseTypeAttr(attributes);
        // Must be fatal: the loop runs to the library's count and indexes the expected list with
        // it, so a library with more methods would lead it past the vector's end.
        ASSERT_EQ(expected.methods.size(), count);

        for (size_t i = 0; i < count; ++i) {
            const Method& method = expected.methods[i];
            SCOPED_TRACE(method.signature);
            FUNCDESC* function = nullptr;
            ASSERT_EQ(S_OK, info->GetFuncDesc(static_cast<UINT>(i), &function));
            // The ids follow the index without gaps. GetProgrammerVersion, third in IProgrammer,
            // has index 2 and must answer to 0x60020002.
            EXPECT_EQ(static_cast<MEMBERID>(0x60020000 + i), function->memid);
            EXPECT_EQ(INVOKE_FUNC, function->invkind);
            EXPECT_EQ(0, function->cParamsOpt);
            EXPECT_EQ(VT_HRESULT, function->elemdescFunc.tdesc.vt);
            // Seven slots come first, three of IUnknown and four of IDispatch. With 8-byte
            // pointers OnStartPage sits at offset 56 and OnEndPage at 64; with 4-byte pointers
            // they sit at 28 and 32.
            EXPECT_EQ(static_cast<SHORT>((7 + i) * sizeof(void*)), function->oVft);
            EXPECT_EQ(method.signature, Signature(info.Get(), *function));

            Bstr methodHelp;
            EXPECT_EQ(S_OK, info->GetDocumentation(function->memid, nullptr, methodHelp.Put(),
                                                   nullptr, nullptr));
            const std::string signature = method.signature;
            // For "PowerOn()" the cut before the bracket gives "method PowerOn". An empty help
            // text is still a pointer other than null, so it is taken as it stands and demands an
            // empty string.
            const std::string wanted =
                method.help ? method.help : "method " + signature.substr(0, signature.find('('));
            EXPECT_EQ(wanted, methodHelp.ToString());
            // Comes last in the round because both the signature and the help lookup read from
            // this description.
            info->ReleaseFuncDesc(function);
        }
    }
}

TEST_F(LoftmereTypeLibrary, ClassesWithTheirDefaultInterfaces)
{
    for (const Class& expected : Classes) {
        SCOPED_TRACE(expected.name);
        ComPtr<ITypeInfo> info;
        ASSERT_EQ(S_OK, library_->GetTypeInfoOfGuid(*expected.clsid, info.Put()));
        TYPEATTR* attributes = nullptr;
        ASSERT_EQ(S_OK, info->GetTypeAttr(&attributes));
        EXPECT_EQ(TKIND_COCLASS, attributes->typekind);
        // With exactly one implemented interface, index 0 below covers all there is to check.
        EXPECT_EQ(1, attributes->cImplTypes);
        // A class marked as noncreatable in the type library would lack this flag.
        EXPECT_TRUE(attributes->wTypeFlags & TYPEFLAG_FCANCREATE);
        // Has to happen before the variable is used again for the implemented interface, which
        // would overwrite the only pointer to this block.
        info->ReleaseTypeAttr(attributes);

        Bstr name, help;
        ASSERT_EQ(S_OK,
                  info->GetDocumentation(MEMBERID_NIL, name.Put(), help.Put(), nullptr, nullptr));
        EXPECT_EQ(expected.name, name.ToString());
        EXPECT_EQ(std::string(expected.name) + " Class", help.ToString());

        INT flags = 0;
        HREFTYPE reference = 0;
        ComPtr<ITypeInfo> implemented;
        ASSERT_EQ(S_OK, info->GetImplTypeFlags(0, &flags));
        EXPECT_TRUE(flags & IMPLTYPEFLAG_FDEFAULT);
        // Same two steps as for the vtable view, but with the index of an implemented interface.
        // Only the id is compared, as the interface's methods have their own test.
        ASSERT_EQ(S_OK, info->GetRefTypeOfImplType(0, &reference));
        ASSERT_EQ(S_OK, info->GetRefTypeInfo(reference, implemented.Put()));
        ASSERT_EQ(S_OK, implemented->GetTypeAttr(&attributes));
        EXPECT_TRUE(IsEqualGUID(*expected.iid, attributes->guid));
        implemented->ReleaseTypeAttr(attributes);
    }
}

} // namespace
