// The document's test bench: a registry and an install folder of the test's
// own (with a small device database and HEX images), the fake Loftmere
// objects, and a capture window as main window and results view.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <windows.h>

#include <objbase.h>

#include <IntelHexImage.h>
#include <ProgrammerThread.h>
#include <RegistrySettings.h>
#include <WyvelinDoc.h>

#include "CaptureWindow.h"
#include "FakeLoftmere.h"
#include "TestFiles.h"
#include "TestImages.h"
#include "TestRegistry.h"

// A HEX image told by its flash size and sum (or why it does not load):
// short to compare, and to print when it differs.
inline std::string ImageSummary(const std::string& text)
{
    std::istringstream in(text);
    IntelHexImage image;
    IntelHexImage::Bytes flash;
    IntelHexImage::Bytes protection;
    if (image.Load(in, flash, protection) != S_OK) {
        return "no image: " + image.LoadFault().Text();
    }
    return std::to_string(flash.size()) + " flash bytes, sum " +
           std::to_string(IntelHexImage::ByteSum16(flash));
}

// The image in the file the ProgramDevice was handed last: the document's
// copy of the HEX file it checked.
inline std::string LastHanded(FakeLoftmereState& fake)
{
    const std::vector<std::string> handed = fake.ArgumentsOf("Device.SetHexFile");
    return handed.empty() ? "nothing handed" : ImageSummary(ScratchFolder::Read(handed.back()));
}

class ComApartment {
public:
    ComApartment() { ::CoInitialize(nullptr); }
    ~ComApartment() { ::CoUninitialize(); }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
};

class DocumentTest : public ::testing::Test {
public: // the tables of cases reach into the bench too
    static constexpr char kCommandLine[] = "Wyvelin.exe /test image.hex";

    DocumentTest()
    {
        install.MakeFolder("Programmers");
        install.MakeFolder("Devices");
        install.Write("Programmers\\pod.dat", "1,Parallel port pod\n2,LPT1\n");
        install.Write("Devices\\gilder.dat", "1,QM7A,Gilder family,0\n"
                                             "2,QM7A104,QM7A104,DIP28,4096,7,00_01_12_00\n"
                                             "2,QM7A400,QM7A400,QFP44,16384,7,00_08_14_00\n"
                                             "2,QM7A421,QM7A421,QFP44,8192,7,00_08_14_00\n"
                                             "2,QM7A42,QM7A42,QFP44,16384,7,00_08_14_00\n");
        install.Write("Devices\\tambour.dat", "1,QM7C,Tambour family,2\n"
                                              "2,QM7C14,QM7C14,SO20,4096,3,00_01_01_14\n");
        install.Write("Devices\\pallet.dat", "1,QM7P,Pallet family,4\n"
                                             "2,QM7P14,QM7P14,SO20,4096,7,00_02_01_14\n");
        TestRegistry::SetText(HKEY_LOCAL_MACHINE, RegistrySettings::kAppPathsKey, "Path",
                              install.Path());
        image4K = WriteImage("image4k.hex", Pattern(4096));
    }

    // Creates the document with the capture window as main window and view.
    void Open(bool resume = true, bool automation = false)
    {
        DocumentSetup setup;
        setup.reportSink = FakeReportSink();
        setup.commandLine = kCommandLine;
        setup.automation = automation;
        doc = CWyvelinDoc::Create(setup);
        doc->MainWindow().Set(window.ResultsWindow());
        doc->SetView(&window);
        if (resume) {
            doc->ResumeWorker();
        }
    }

    std::string WriteImage(const std::string& name, const std::vector<unsigned char>& flash)
    {
        install.Write(name, HexText(flash));
        return install / name;
    }

    void ChooseDevice(const std::string& familyText, const std::string& part)
    {
        doc->Database()->SelectFamilyByText(familyText);
        doc->Database()->SelectDeviceByText(part);
    }

    // Connected on "LPT1", the 4 KB device chosen and its image loaded.
    void OpenReady(std::int32_t mode = CWyvelinDoc::kModeReset)
    {
        Open();
        ChooseDevice("Gilder family", "QM7A104");
        doc->SetProgrammingMode(mode);
        Expect(doc->SelectPort("LPT1", &ticket));
        ASSERT_TRUE(window.Wait(ticket));
        ASSERT_TRUE(doc->IsConnected());
        Expect(doc->SetActiveHexFile(image4K, &ticket));
        ASSERT_TRUE(window.Wait(ticket));
    }

    // The request is accepted and runs to its end.
    RequestOutcome Run(HRESULT accepted)
    {
        EXPECT_EQ(S_OK, accepted) << doc->GetStatusText();
        EXPECT_TRUE(window.Wait(ticket));
        return ticket.Outcome();
    }

    static void Expect(HRESULT result) { EXPECT_EQ(S_OK, result); }

    // The port list as the interface thread reads it: E_PENDING while the
    // worker holds a Loftmere call (a poll, say), so it asks again.
    HRESULT ListPorts(std::vector<std::string>& ports)
    {
        HRESULT result = E_PENDING;
        for (int attempt = 0; attempt < 500 && result == E_PENDING; ++attempt) {
            result = doc->GetPorts(ports);
            if (result == E_PENDING) {
                ::Sleep(2);
            }
        }
        return result;
    }

    FakeLoftmereState& Fake() { return loftmere.State(); }

    ComApartment apartment;
    TestRegistry registry;
    ScratchFolder install;
    FakeLoftmere loftmere;
    CaptureWindow window;
    std::string image4K;
    RequestTicket ticket;
    appframe::DocumentPtr<CWyvelinDoc> doc;
};
