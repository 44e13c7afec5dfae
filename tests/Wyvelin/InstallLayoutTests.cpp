// The simulated install folder as the application finds it through App Paths:
// its database knows every simulated chip by the silicon id the chip reports,
// with the chip's flash size, and every device has a sample image that fits.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include <DeviceDatabase.h>
#include <IntelHexImage.h>
#include <RegistrySettings.h>
#include <chip/ChipPreset.h>

#include "SimulatedChipIds.h"

namespace {

class InstallLayout : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = RegistrySettings::GetInstallFolder();
        ASSERT_FALSE(folder.empty()) << "the App Paths value names no install folder";
        ASSERT_EQ(S_OK, database.LoadDatabase(folder));
        ASSERT_TRUE(database.Problems().empty()) << database.Problems().front();
    }
    std::string folder;
    DeviceDatabase database;
};

TEST_F(InstallLayout, EverySimulatedChipIsADeviceOfItsFlashSize)
{
    bool ambiguousChip = false;
    for (const auto& chip : zelmsim::ChipPresets()) {
        const std::string id = SiliconIdOf(chip);
        SCOPED_TRACE(chip.name + " reads as " + id);
        if (id == "00 08 14 00") {
            // Its size comes from the active device (QM7A42), not from the id.
            ambiguousChip = true;
            EXPECT_EQ(16384u, chip.flashSize);
            continue;
        }
        EXPECT_EQ(std::to_string(chip.flashSize),
                  database.FlashSizeOfSiliconId(id).value_or("not listed"));
    }
    EXPECT_TRUE(ambiguousChip) << "a simulated chip reads as the pod of QM7A41 and QM7A42";
    // The pods of two parts that the silicon id cannot tell apart.
    std::vector<std::string> parts;
    ASSERT_EQ(S_OK, database.GetDeviceNames("QM7A Gilder family", parts));
    EXPECT_NE(parts.end(), std::find(parts.begin(), parts.end(), "QM7A41"));
    EXPECT_NE(parts.end(), std::find(parts.begin(), parts.end(), "QM7A42"));
}

TEST_F(InstallLayout, EveryDeviceHasASampleImageOfItsSizeAndThePodFindsItsBitstream)
{
    int devices = 0;
    for (const auto& [key, family] : database.Families()) {
        for (const auto& device : family.devices) {
            SCOPED_TRACE(device.partName);
            std::ifstream in(folder + "\\Samples\\" + device.partName + ".hex");
            ASSERT_TRUE(in.is_open());
            IntelHexImage image;
            IntelHexImage::Bytes flash;
            IntelHexImage::Bytes protection;
            ASSERT_EQ(S_OK, image.Load(in, flash, protection));
            EXPECT_EQ(device.flashSize, std::to_string(flash.size()));
            EXPECT_EQ(7, device.modeMask);
            EXPECT_GE(device.familyIndex, 0);
            ++devices;
        }
    }
    EXPECT_EQ(12, devices);
    EXPECT_TRUE(std::ifstream(folder + "\\trowel.vxd").is_open());
}

} // namespace
