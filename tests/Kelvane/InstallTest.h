// The fixture of the tests that run the installer probe: a debug-output
// listener, phantom pods that go again, and the INF folder put back as it
// was. These tests change the prefix's device tree, INF folder and the
// probe's per-program settings, so they hold the device_tree lock.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DebugOutputListener.h"
#include "PhantomPods.h"
#include "PrefixFiles.h"
#include "ProbeRunner.h"

namespace kelvane_test {

// Removes what an earlier, cut-short run left in the INF folder: the driver
// INFs register under their own names in this prefix.
struct ProductInfSweep {
    ProductInfSweep()
    {
        for (const char* name : {"zelmadaptraw", "zelmadapt", "zelmvorn"}) {
            for (const char* extension : {".inf", ".pnf"}) {
                ::DeleteFileA(WindowsPath(std::string("inf\\") + name + extension).c_str());
            }
        }
    }
};

// What a refused run must leave as it was.
struct MachineState {
    std::map<std::string, PodState> pods;
    std::map<std::string, std::string> infFolder;

    bool operator==(const MachineState&) const = default;
};

class InstallTest : public ::testing::Test {
protected:
    ProbeOutcome Run(const ProbeRun& run) { return RunProbe(listener_, run); }

    MachineState Machine() const { return {pods_.Snapshot(), FolderContents(WindowsPath("inf"))}; }

    // "<name>.inf" and "<name>.pnf" in the INF folder, as an earlier
    // installation left them.
    static void PlaceStoredInf(const std::string& name)
    {
        for (const char* extension : {".inf", ".pnf"}) {
            WriteWholeFile(WindowsPath("inf\\" + name + extension), "stored fixture " + name);
        }
    }
    static bool StoredInfExists(const std::string& name)
    {
        return ReadWholeFile(WindowsPath("inf\\" + name)).has_value();
    }

    static bool Contains(const std::vector<std::string>& lines, const std::string& line)
    {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // A transcript for a failure message.
    static std::string Joined(const std::vector<std::string>& lines)
    {
        std::string text = "transcript:\n";
        for (const auto& line : lines) {
            text += "  " + line + "\n";
        }
        return text;
    }
    static std::size_t Count(const std::vector<std::string>& lines, const std::string& line)
    {
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }

    DebugOutputListener& listener_ = SessionListener();
    ProductInfSweep sweep_;
    FolderRestoreScope infFolder_{WindowsPath("inf")};
    PhantomPods pods_;
};

} // namespace kelvane_test
