// Registry settings on a registry of the test's own: first start, stored
// texts and numbers as the user or a damaged registry left them, round trips.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <RegistrySettings.h>

#include "TestRegistry.h"

namespace {

const std::string kLayout = RegistrySettings::kLayoutKey;
const std::string kDisplay = RegistrySettings::kDisplayKey;
const std::string kSettings = RegistrySettings::kSettingsKey;
const std::string kAppPaths = RegistrySettings::kAppPathsKey;

// A reader that finds nothing returns false and leaves its arguments as they were. The variables
// therefore start with recognisable values such as 9 and "kept", which would show any write.
TEST(RegistrySettings, AFirstStartCreatesOnlyTheKeysThatItsReadersCreate)
{
    TestRegistry registry;
    RECT rect{1, 2, 3, 4};
    std::int32_t number = 9;
    EXPECT_FALSE(RegistrySettings::LoadWindowLayout(rect, number));
    EXPECT_FALSE(TestRegistry::KeyExists(HKEY_CURRENT_USER, kLayout));
    // LoadMode has to be checked before LoadPort: both use the settings key, but LoadPort creates
    // it, and after that its absence could no longer be shown.
    EXPECT_FALSE(RegistrySettings::LoadMode(number));
    EXPECT_FALSE(TestRegistry::KeyExists(HKEY_CURRENT_USER, kSettings));
    EXPECT_EQ(9, number);
    EXPECT_EQ(1, rect.left);

    appframe::String text = "kept";
    appframe::String second = "kept too";
    std::vector<std::int32_t> widths{5};
    // The same text goes through LoadPort, LoadDevice and LoadLastHexFolder, so the one comparison
    // with "kept" below covers all three.
    EXPECT_FALSE(RegistrySettings::LoadPort(text));
    EXPECT_TRUE(TestRegistry::KeyExists(HKEY_CURRENT_USER, kSettings));
    EXPECT_FALSE(RegistrySettings::LoadDevice(text, second));
    EXPECT_FALSE(RegistrySettings::LoadLastHexFolder(text));
    EXPECT_FALSE(RegistrySettings::LoadColumnWidths(widths));
    EXPECT_TRUE(TestRegistry::KeyExists(HKEY_CURRENT_USER, kDisplay));
    EXPECT_EQ("kept", text);
    EXPECT_EQ("kept too", second);
    EXPECT_EQ(std::vector<std::int32_t>{5}, widths);
    // The install folder has no success flag; a missing value comes back as an empty text.
    EXPECT_EQ("", RegistrySettings::GetInstallFolder());
}

// One stored state and what the readers make of it.
struct StoredCase {
    const char* name;
    // Runs first, on an empty test registry, and writes the raw state; check then calls the reader
    // and compares.
    std::function<void()> store;
    std::function<void()> check;
};

TEST(RegistrySettings, ReadersTakeWhatIsStoredAtItsWord)
{
    // The two lengths sit on either side of the limit: 253 characters are returned whole, while
    // 254 give an empty text, not a shortened one. Both strings are captured by reference, so they
    // must outlive the loop over the cases.
    const std::string folder253(253, 'f');
    const std::string folder254(254, 'f');
    const std::vector<StoredCase> cases = {
        {"column widths with a trailing blank",
         [] { TestRegistry::SetText(HKEY_CURRENT_USER, kDisplay, "COLUMN_WIDTH", "150 300 "); },
         [] {
             // The list starts with three entries to show that loading replaces it and does not
             // append. The blank after 300 adds no third width.
             std::vector<std::int32_t> widths{1, 2, 3};
             EXPECT_TRUE(RegistrySettings::LoadColumnWidths(widths));
             EXPECT_EQ((std::vector<std::int32_t>{150, 300}), widths);
         }},
        {"empty column widths",
         [] { TestRegistry::SetText(HKEY_CURRENT_USER, kDisplay, "COLUMN_WIDTH", ""); },
         [] {
             // An empty text that is present counts as loaded and empties the list, whereas a
             // missing value returns false and keeps it.
             std::vector<std::int32_t> widths{1, 2, 3};
             EXPECT_TRUE(RegistrySettings::LoadColumnWidths(widths));
             EXPECT_TRUE(widths.empty());
         }},
        {"a column width that is not a number",
         [] { TestRegistry::SetText(HKEY_CURRENT_USER, kDisplay, "COLUMN_WIDTH", "12  abc 7"); },
         [] {
             // The double blank adds no entry of its own, and "abc" becomes 0 but keeps its place,
             // so "12  abc 7" gives 12, 0, 7.
             std::vector<std::int32_t> widths;
             EXPECT_TRUE(RegistrySettings::LoadColumnWidths(widths));
             EXPECT_EQ((std::vector<std::int32_t>{12, 0, 7}), widths);
         }},
        {"placement without RIGHT",
         [] {
             // The same number goes into every field but RIGHT, so each field that still has its
             // old value afterwards was not read.
             const std::int32_t value = -20;
             for (const char* name : {"LEFT", "TOP", "BOTTOM", "MAXIMIZED"}) {
                 TestRegistry::SetRaw(HKEY_CURRENT_USER, kLayout, name, REG_DWORD, &value, 4);
             }
         },
         [] {
             RECT rect{1, 2, 3, 4};
             std::int32_t maximized = 7;
             // Reading stops at the missing RIGHT. LEFT and TOP are already -20 by then, while
             // bottom and maximized keep 4 and 7 although their values are stored. A caller must
             // not use the rectangle after false.
             EXPECT_FALSE(RegistrySettings::LoadWindowLayout(rect, maximized));
             EXPECT_EQ(-20, rect.left) << "fields read before the gap are written";
             EXPECT_EQ(-20, rect.top);
             EXPECT_EQ(3, rect.right);
             EXPECT_EQ(4, rect.bottom);
             EXPECT_EQ(7, maximized);
         }},
        {"an install folder of 253 characters",
         [&] { TestRegistry::SetText(HKEY_LOCAL_MACHINE, kAppPaths, "Path", folder253); },
         [&] { EXPECT_EQ(folder253, RegistrySettings::GetInstallFolder()); }},
        {"an install folder of 254 characters",
         [&] { TestRegistry::SetText(HKEY_LOCAL_MACHINE, kAppPaths, "Path", folder254); },
         [] { EXPECT_EQ("", RegistrySettings::GetInstallFolder()); }},
        {"a text stored without its terminator",
         [] { TestRegistry::SetRaw(HKEY_CURRENT_USER, kSettings, "PORT", REG_SZ, "LPT1xxxx", 4); },
         [] {
             appframe::String port;
             EXPECT_TRUE(RegistrySettings::LoadPort(port));
             EXPECT_EQ("LPT1", port);
         }},
        {"a text of another type with a zero inside",
         [] {
             // The 7 bytes are the four characters of the path, a zero and "zz". The reader
             // accepts REG_BINARY as text and stops at the zero.
             TestRegistry::SetRaw(HKEY_CURRENT_USER, kSettings, "LAST_HEX_PATH", REG_BINARY,
                                  "C:\\a\0zz", 7);
         },
         [] {
             appframe::String folder;
             EXPECT_TRUE(RegistrySettings::LoadLastHexFolder(folder));
             EXPECT_EQ("C:\\a", folder);
         }},
        {"a text longer than the first buffer",
         [] {
             TestRegistry::SetText(HKEY_CURRENT_USER, kSettings, "DEVICE_FAMILY",
                                   std::string(600, 'x'));
         },
         [] {
             appframe::String family;
             appframe::String device = "untouched";
             // Family and device are read one after the other, so false can still come with a
             // changed family.
             EXPECT_FALSE(RegistrySettings::LoadDevice(family, device)) << "DEVICE is missing";
             EXPECT_EQ(std::string(600, 'x'), family) << "the family is already written";
             EXPECT_EQ("untouched", device);
         }},
        {"a 2-byte value read as a number",
         [] {
             const unsigned short mode = 2;
             TestRegistry::SetRaw(HKEY_CURRENT_USER, kSettings, "RESET_POWERCYCLE", REG_BINARY,
                                  &mode, 2);
         },
         [] {
             std::int32_t mode = 9;
             // Two bytes are too few for the 32-bit number: the value is refused, not widened to
             // 2.
             EXPECT_FALSE(RegistrySettings::LoadMode(mode));
             EXPECT_EQ(9, mode);
         }},
        {"an 8-byte value read as a number",
         [] {
             const long long mode = 2;
             TestRegistry::SetRaw(HKEY_CURRENT_USER, kSettings, "RESET_POWERCYCLE", REG_QWORD,
                                  &mode, 8);
         },
         [] {
             std::int32_t mode = 9;
             // Eight bytes are refused as well, even though the 2 stored in them would fit.
             EXPECT_FALSE(RegistrySettings::LoadMode(mode));
             EXPECT_EQ(9, mode);
         }},
        {"a 4-byte value of another type read as a number",
         [] {
             const std::int32_t mode = 4;
             TestRegistry::SetRaw(HKEY_CURRENT_USER, kSettings, "RESET_POWERCYCLE", REG_BINARY,
                                  &mode, 4);
         },
         [] {
             std::int32_t mode = 9;
             // The size decides here, not the type: four bytes are taken as a number even when
             // stored as REG_BINARY.
             EXPECT_TRUE(RegistrySettings::LoadMode(mode));
             EXPECT_EQ(4, mode);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new registry for each case keeps the values of one from reaching the next; several
        // cases write the same value name.
        TestRegistry registry;
        c.store();
        c.check();
    }
}

TEST(RegistrySettings, WritesRoundTripAndEmptyTextsDeleteTheirValues)
{
    TestRegistry registry;
    // The negative left edge checks that the sign survives being stored and read back.
    RegistrySettings::SaveWindowLayout(RECT{-8, 10, 1200, 900}, 1);
    RECT rect{};
    std::int32_t maximized = 0;
    ASSERT_TRUE(RegistrySettings::LoadWindowLayout(rect, maximized));
    EXPECT_EQ(-8, rect.left);
    EXPECT_EQ(900, rect.bottom);
    EXPECT_EQ(1, maximized);

    RegistrySettings::SaveColumnWidths({150, 300});
    // The explicit length of 9 covers the eight characters of "150 300 " and the zero; without it
    // the string would end before the zero and the comparison would miss it.
    EXPECT_EQ(std::string("150 300 \0", 9),
              TestRegistry::RawBytes(HKEY_CURRENT_USER, kDisplay, "COLUMN_WIDTH"))
        << "stored with its terminating zero";
    // Saving an empty list removes the value and does not store an empty text, so the next load
    // finds nothing and leaves the caller's widths alone.
    RegistrySettings::SaveColumnWidths({});
    EXPECT_FALSE(TestRegistry::ValueExists(HKEY_CURRENT_USER, kDisplay, "COLUMN_WIDTH"));

    RegistrySettings::SavePort("LPT1");
    appframe::String port;
    ASSERT_TRUE(RegistrySettings::LoadPort(port));
    EXPECT_EQ("LPT1", port);
    RegistrySettings::SavePort("");
    EXPECT_FALSE(TestRegistry::ValueExists(HKEY_CURRENT_USER, kSettings, "PORT"));

    RegistrySettings::SaveDevice("Gilder", "QM7A42");
    appframe::String family;
    appframe::String device;
    ASSERT_TRUE(RegistrySettings::LoadDevice(family, device));
    EXPECT_EQ("Gilder", family);
    EXPECT_EQ("QM7A42", device);
    // Each of the two texts is handled by itself: the empty device deletes DEVICE while the family
    // stays. That is the state in which LoadDevice returns false but still writes the family.
    RegistrySettings::SaveDevice("Gilder", "");
    EXPECT_FALSE(TestRegistry::ValueExists(HKEY_CURRENT_USER, kSettings, "DEVICE"));
    EXPECT_TRUE(TestRegistry::ValueExists(HKEY_CURRENT_USER, kSettings, "DEVICE_FAMILY"));

    RegistrySettings::SaveMode(4);
    std::int32_t mode = 0;
    ASSERT_TRUE(RegistrySettings::LoadMode(mode));
    EXPECT_EQ(4, mode);

    RegistrySettings::SaveLastHexFolder("C:\\images");
    appframe::String folder;
    ASSERT_TRUE(RegistrySettings::LoadLastHexFolder(folder));
    EXPECT_EQ("C:\\images", folder);
}

} // namespace
