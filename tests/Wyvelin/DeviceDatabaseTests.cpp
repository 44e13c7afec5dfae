// The device and programmer database, read from fixture files under an
// install folder named by the App Paths value, as the application finds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <DeviceDatabase.h>
#include <LineReader.h>
#include <RegistrySettings.h>

#include "TestFiles.h"
#include "TestRegistry.h"

namespace {

} // namespace

// GoogleTest calls this to show a record when a comparison of device lists fails. It looks the
// function up through the argument's type, and that lookup does not see into an unnamed namespace.
// This is why the definition stands between the two unnamed namespaces instead of inside one.
void PrintTo(const DeviceRecord& d, std::ostream* os)
{
    *os << "{" << d.name << "|" << d.partName << "|" << d.thirdText << "|" << d.flashSize << "|"
        << d.modeMask << "|" << d.familyIndex << "|";
    // Brackets around each id keep an empty id visible. The ids "00 01 01 14" and "" print as [00
    // 01 01 14][], while a device without ids prints nothing here, so a failure shows which of the
    // two it was.
    for (const auto& id : d.siliconIds) {
        *os << "[" << id << "]";
    }
    *os << "}";
}

namespace {

// An install folder with the database folders, named by App Paths "Path".
class InstallFolderTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so a test starts with this folder
    // layout and registry value whatever the test before it wrote or deleted. Both folders are
    // there from the start, so a test that writes no file into one of them checks an empty folder.
    InstallFolderTest()
    {
        install.MakeFolder("Programmers");
        install.MakeFolder("Devices");
        // Tests that pass RegistrySettings::GetInstallFolder() to LoadDatabase depend on this
        // value. Those that pass install.Path(), or load single files, do not read the folder back
        // from the registry.
        TestRegistry::SetText(HKEY_LOCAL_MACHINE, RegistrySettings::kAppPathsKey, "Path",
                              install.Path());
    }

    // Loads one device file on its own, as LoadDatabase would.
    DeviceDatabase LoadDevices(const std::string& text)
    {
        // The file name is fixed, so a caller can work out the path that stands in the problem
        // texts; the tests that compare problems build it again as install / "Devices\\one.dat". A
        // second call in the same test writes the same path again.
        install.Write("Devices\\one.dat", text);
        DeviceDatabase database;
        // The result code is dropped on purpose of the callers' checks: they judge the load by
        // Families() and Problems() of the returned database.
        database.LoadDevicesFile(install / "Devices\\one.dat");
        return database;
    }

    // Members are built in the order they are declared and destroyed in reverse, so the registry
    // object exists before the folder and outlives it. Both exist by the time the constructor body
    // writes the folder's path into the registry.
    TestRegistry registry;
    ScratchFolder install;
};

// The whole path from the registry value to the lookups: the install folder is read from App
// Paths, both subfolders are loaded, and then families, programmers and silicon ids are asked for.
TEST_F(InstallFolderTest, TheDatabaseIsFoundThroughTheAppPathsFolder)
{
    install.Write("Programmers\\pod.dat", "1,Parallel pod\n2,LPT1\n");
    // The file names sort the other way round from the family keys: fenwick.dat comes before
    // gilder.dat, but QM7A before QM7B. A family list in file name order would therefore fail the
    // key order check below.
    install.Write("Devices\\gilder.dat",
                  "1,QM7A,Gilder family,0\n2,QM7A42 16K,QM7A42,QFP44,16384,7,00_08_14_00\n");
    install.Write("Devices\\fenwick.dat",
                  "1,QM7B,Fenwick family,1\n2,QM7B10,QM7B10,SO20,16384,3,00_01_01_10\n");
    // The content is a valid family line, so only the .txt extension keeps it out. If the folder
    // search took it, a third text would turn up in the family list.
    install.Write("Devices\\notes.txt", "1,XX,not a database file,0\n");

    DeviceDatabase database;
    EXPECT_EQ(S_OK, database.LoadDatabase(RegistrySettings::GetInstallFolder()));
    EXPECT_TRUE(database.Problems().empty());
    std::vector<std::string> texts;
    database.GetFamilyTexts(texts);
    EXPECT_EQ((std::vector<std::string>{"Gilder family", "Fenwick family"}), texts)
        << "in key order";
    ASSERT_EQ(1u, database.Programmers().size());
    EXPECT_EQ("Parallel pod", database.Programmers().front().name);
    // A file writes an id with underscores and a lookup asks with blanks: 00_01_01_10 of QM7B10 is
    // found as "00 01 01 10" and gives that device's 16384. The next check changes only the last
    // byte, and no size may come back.
    EXPECT_EQ("16384", database.FlashSizeOfSiliconId("00 01 01 10").value_or("none"));
    EXPECT_FALSE(database.FlashSizeOfSiliconId("00 01 01 11").has_value());
}

// The folders themselves exist in each case, since the fixture makes them. What a case takes away
// is the data file inside one of them, or the registry value that leads to them.
TEST_F(InstallFolderTest, AMissingFolderOrInstallFolderIsAProblemForTheUser)
{
    struct Case {
        const char* name;
        bool programmers;
        bool devices;
        bool appPath;
        HRESULT result;
        // A part of the expected problem text, or nullptr when the load must report nothing. Only
        // a part is compared, so the wording around it may change without breaking the test.
        const char* problem;
        size_t families;
    };
    // One missing piece is enough to leave the database without families. In the first case
    // one.dat is present and holds a good family, yet the count must be 0 because there is no
    // programmer file.
    const Case cases[] = {
        {"no programmer files", false, true, true, DeviceDatabase::kNoFiles, "Programmers", 0},
        {"no device files", true, false, true, DeviceDatabase::kNoFiles, "Devices", 0},
        {"no App Paths value", true, true, false, DeviceDatabase::kNoFiles,
         "Install folder not found", 0},
        {"both there", true, true, true, S_OK, nullptr, 1},
    };
    // The cases share one folder, so both files are deleted at the start of a turn and written
    // again only as the flags ask. The result of the deletion does not matter: on the first turn
    // there is nothing to delete.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::DeleteFileA((install / "Programmers\\pod.dat").c_str());
        ::DeleteFileA((install / "Devices\\one.dat").c_str());
        if (c.programmers) {
            install.Write("Programmers\\pod.dat", "1,Pod\n");
        }
        if (c.devices) {
            install.Write("Devices\\one.dat", "1,K,Family,1\n2,A,A,X,4096,1,00_01_01_14\n");
        }
        // Both branches are needed. The fixture has already set the value, so a case without it
        // must delete it, and the case after that must write it again.
        if (c.appPath) {
            TestRegistry::SetText(HKEY_LOCAL_MACHINE, RegistrySettings::kAppPathsKey, "Path",
                                  install.Path());
        } else {
            TestRegistry::DeleteValue(HKEY_LOCAL_MACHINE, RegistrySettings::kAppPathsKey, "Path");
        }
        DeviceDatabase database;
        // The folder is read from the registry again on each turn, so the case without the App
        // Paths value hands LoadDatabase whatever GetInstallFolder gives when the value is gone.
        EXPECT_EQ(c.result, database.LoadDatabase(RegistrySettings::GetInstallFolder()));
        EXPECT_EQ(c.families, database.Families().size());
        if (c.problem) {
            // This has to be an ASSERT: the next check reads element 0, which does not exist if
            // the list is empty.
            ASSERT_EQ(1u, database.Problems().size());
            EXPECT_NE(std::string::npos, database.Problems()[0].find(c.problem))
                << database.Problems()[0];
        } else {
            EXPECT_TRUE(database.Problems().empty());
        }
    }
}

// Each case is one device file and the single family it must give. The whole DeviceRecord is
// compared, so a field that lands in the wrong member fails the case even if the others are right.
TEST_F(InstallFolderTest, DeviceFilesReadAsTheirLinesSay)
{
    struct Case {
        const char* name;
        std::string file;
        std::string familyKey;
        std::string familyText;
        std::vector<DeviceRecord> devices;
    };
    // The fields of a device line follow the line type 2: name, part name, third text, flash size,
    // mode mask, silicon ids. The family index comes from the family line, or is -1 without one.
    // For the carried mask, "1,K,T,4,,2" gives index 4 and mask 2; F names no mask and takes 2, A
    // sets 5, and B, again without one, takes 5 from A and not 2 from the family.
    const std::vector<Case> cases = {
        {"a full device line, trimmed",
         "1,Key3,Display three,3\n2,  Name with blanks  , Part , Third ,8192,7,00_08_14_00\n",
         "Key3",
         "Display three",
         {{"Name with blanks", "Part", "Third", "8192", 7, 3, {"00 08 14 00"}}}},
        {"a trailing comma gives an empty silicon id",
         "1,K,T,1\n2,N,P,X,4096,1,00_01_01_14,\n",
         "K",
         "T",
         {{"N", "P", "X", "4096", 1, 1, {"00 01 01 14", ""}}}},
        {"a line of commas, of blanks and an empty line are ignored",
         "1,K,T,2\n,,,,\n  \t \n\n2,N,P,X,2048,3,00_0F_01_12\n",
         "K",
         "T",
         {{"N", "P", "X", "2048", 3, 2, {"00 0F 01 12"}}}},
        {"CR LF, LF and no line end at the end read the same",
         "1,K,T,1\r\n2,A,A,X,4096,1,00_01_01_14\n2,B,B,X,8192,2,00_01_01_30",
         "K",
         "T",
         {{"A", "A", "X", "4096", 1, 1, {"00 01 01 14"}},
          {"B", "B", "X", "8192", 2, 1, {"00 01 01 30"}}}},
        {"a mode mask carried on, from the family line and from device to device",
         "1,K,T,4,,2\n2,F,F,X,4096\n2,A,A,X,4096,5\n2,B,B,X,4096\n",
         "K",
         "T",
         {{"F", "F", "X", "4096", 2, 4, {}},
          {"A", "A", "X", "4096", 5, 4, {}},
          {"B", "B", "X", "4096", 5, 4, {}}}},
        {"a silicon id in lower case reads as the chip reports it; a family line's trailing "
         "comma is no field",
         "1,K,T,1,\n2,N,P,X,4096,1,6a_0f_01_e2\n",
         "K",
         "T",
         {{"N", "P", "X", "4096", 1, 1, {"6A 0F 01 E2"}}}},
        {"a flash size with a sign or leading zeros is kept as its number",
         "1,K,T,1\n2,A,A,X,+4096,1\n2,B,B,X,008192,1\n",
         "K",
         "T",
         {{"A", "A", "X", "4096", 1, 1, {}}, {"B", "B", "X", "8192", 1, 1, {}}}},
        {"no family line files under the empty key",
         "2,A,A,X,4096,1\n",
         "",
         "",
         {{"A", "A", "X", "4096", 1, -1, {}}}},
        {"an empty field between commas keeps the rest in their places",
         "1,K,T,1\n2,A,A,,4096,1\n2,B,B,X,4096,,00_01_01_14\n",
         "K",
         "T",
         {{"A", "A", "", "4096", 1, 1, {}}, {"B", "B", "X", "4096", 1, 1, {"00 01 01 14"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Twice: nothing from an earlier file or run leaks into the next.
        for (int run = 0; run < 2; ++run) {
            // A new database is built on each run from the same text, so a difference between the
            // two runs could only come from state kept outside the object, such as a mode mask
            // carried over from the file before.
            const DeviceDatabase database = LoadDevices(c.file);
            // The next line dereferences begin(), which is not allowed on an empty map, so the
            // test must stop here if no family was loaded.
            ASSERT_EQ(1u, database.Families().size());
            const auto& [key, family] = *database.Families().begin();
            EXPECT_EQ(c.familyKey, key);
            EXPECT_EQ(c.familyText, family.text);
            EXPECT_EQ(c.devices, family.devices);
        }
    }
}

// A device line too short to name a device is reported with its file and
// line and skipped; the good lines load, wherever the short one stands.
TEST_F(InstallFolderTest, ADeviceLineWithoutAPartNameIsAProblemAndTheRestLoads)
{
    // LoadDatabase answers kNoFiles when there is no programmer file, so one is needed here
    // although the test is about a device file.
    install.Write("Programmers\\pod.dat", "1,Parallel pod\n");
    install.Write("Devices\\short.dat",
                  "1,K,T,1\n2,QM7Z\n2,A,A,X,4096,1,00_01_01_14\n2 , B \n2,QM7Z");
    DeviceDatabase database;
    // Skipped lines do not make the load fail. The result stays S_OK, and the three short lines
    // show only in Problems().
    EXPECT_EQ(S_OK, database.LoadDatabase(install.Path()));
    ASSERT_EQ(1u, database.Families().size());
    EXPECT_EQ((std::vector<DeviceRecord>{{"A", "A", "X", "4096", 1, 1, {"00 01 01 14"}}}),
              database.Families().at("K").devices);
    const std::string file = install / "Devices\\short.dat";
    EXPECT_EQ((std::vector<std::string>{
                  file + ", line 2: a device line needs a name and a part name: the line is skipped",
                  file + ", line 4: a device line needs a name and a part name: the line is skipped",
                  file + ", line 5: a device line needs a name and a part name: the line is skipped"}),
              database.Problems());
}

// A family key defined again by a later file (the file search gives the
// order) replaces the earlier file's text and devices, and the problem list
// names both files.
TEST_F(InstallFolderTest, AFamilyDefinedAgainReplacesTheFirstAndIsAProblem)
{
    // K has two devices in the first file and one in the second. If the files were merged instead
    // of replaced, the family would end up with three.
    install.Write("Devices\\a.dat", "1,K,First text,1\n2,A,A,X,4096,1\n2,B,B,X,4096,1\n");
    install.Write("Devices\\b.dat", "1,K,Second text,1\n2,C,C,X,8192,1\n");
    install.Write("Devices\\c.dat", "2,D,D,X,2048,1\n");
    install.Write("Devices\\d.dat", "2,E,E,X,2048,1\n");
    DeviceDatabase database;
    // The files are loaded one by one because the test needs to know which comes first. A load of
    // the whole folder would leave that to the file search.
    for (const char* name : {"a.dat", "b.dat", "c.dat", "d.dat"}) {
        EXPECT_EQ(S_OK, database.LoadDevicesFile(install / (std::string("Devices\\") + name)));
    }
    // Four files give two families: K from a.dat and b.dat, and the empty key from c.dat and
    // d.dat.
    ASSERT_EQ(2u, database.Families().size());
    const FamilyRecord& family = database.Families().at("K");
    EXPECT_EQ("Second text", family.text);
    ASSERT_EQ(1u, family.devices.size());
    EXPECT_EQ("C", family.devices[0].partName);
    // A missing family line does not exempt a file from the replacement rule. Both c.dat and d.dat
    // file their device under the empty key, so E from the later one takes the place of D.
    ASSERT_EQ(1u, database.Families().at("").devices.size());
    EXPECT_EQ("E", database.Families().at("").devices[0].partName);
    // The order of the list is checked too. d.dat gives two entries, first that it has no family
    // line and then that the empty key is defined again. The entries about a missing family line
    // name no line number, as there is no line to point at.
    EXPECT_EQ((std::vector<std::string>{
                  install / "Devices\\b.dat" + ", line 1: family \"K\" is defined again: its "
                                                "devices replace those of " +
                      install / "Devices\\a.dat",
                  install / "Devices\\c.dat" + ": no family line (1,key,text,index): its devices "
                                                "are filed under a family without a name",
                  install / "Devices\\d.dat" + ": no family line (1,key,text,index): its devices "
                                                "are filed under a family without a name",
                  install / "Devices\\d.dat" + ": family \"\" is defined again: its devices "
                                                "replace those of " + install / "Devices\\c.dat"}),
              database.Problems());
}

// A silicon id that two families list names a chip the lookup can size only
// one way: a problem on the later file's line names both devices and the one
// the lookup takes (families in key order). Empty ids, and the id of the pods
// that do not tell their size (which no lookup sizes), are no problem.
TEST_F(InstallFolderTest, ASiliconIdListedByTwoFamiliesIsAProblem)
{
    // P1 and P2 share 00_08_14_00 with sizes 8192 and 16384, and their lines end in a comma, which
    // adds an empty id to each. Neither may show up in the problem list, although any other id
    // shared by two sizes would.
    install.Write("Devices\\small.dat",
                  "1,SMALL,Small parts,1\n2,S4,QM4,X,4096,1,53_03_04_11\n"
                  "2,P1,QM7A41,X,8192,1,00_08_14_00,\n2,P2,QM7A42,X,16384,1,00_08_14_00,\n");
    // The id that clashes with SMALL is the second one on the QM32 line, so it is not enough to
    // compare the first id of a device.
    install.Write(
        "Devices\\big.dat",
        "1,BIG,Big parts,1\n2,B16,QM16,X,16384,1,51_01_04_10\n"
        "2,B32,QM32,X,32768,1,52_02_02_17,53_03_04_11,\n2,P3,QM7A42B,X,16384,1,00_08_14_00\n");
    install.Write("Devices\\tiny.dat", "1,AA,Tiny parts,1\n2,T2,QM2,X,2048,1,51_01_04_10\n");
    DeviceDatabase database;
    // The load order is SMALL, BIG, AA and the key order is AA, BIG, SMALL. In both clashes the
    // family loaded later has the smaller key, so a lookup that kept the first loaded device would
    // give the wrong size.
    for (const char* name : {"small.dat", "big.dat", "tiny.dat"}) {
        EXPECT_EQ(S_OK, database.LoadDevicesFile(install / (std::string("Devices\\") + name)));
    }
    EXPECT_EQ((std::vector<std::string>{
                  install / "Devices\\big.dat" +
                      ", line 3: silicon id \"53 03 04 11\" of QM32 (family \"BIG\") is also "
                      "listed for QM4 (family \"SMALL\", " +
                      install / "Devices\\small.dat" +
                      "): a chip with this id takes the flash size of the chosen device when "
                      "it lists the id, else of QM32, 32768 bytes",
                  install / "Devices\\tiny.dat" +
                      ", line 2: silicon id \"51 01 04 10\" of QM2 (family \"AA\") is also "
                      "listed for QM16 (family \"BIG\", " +
                      install / "Devices\\big.dat" +
                      "): a chip with this id takes the flash size of the chosen device when "
                      "it lists the id, else of QM2, 2048 bytes"}),
              database.Problems());
    // The lookups must agree with what the problem texts announce. For 53 03 04 11 the key BIG
    // comes before SMALL, so QM32 gives 32768; for 51 01 04 10 the key AA comes before BIG, so QM2
    // gives 2048.
    EXPECT_EQ("32768", database.FlashSizeOfSiliconId("53 03 04 11").value_or(""));
    EXPECT_EQ("2048", database.FlashSizeOfSiliconId("51 01 04 10").value_or(""));
}

// Inside one family a silicon id of devices of two sizes does not tell the
// chip's size: the device the user chose sizes it when it lists the id, and
// the file names the id with both devices. Devices of one size may share an
// id (a package variant) and are no problem.
TEST_F(InstallFolderTest, ASiliconIdOfTwoSizesInAFamilyIsSizedByTheChosenDevice)
{
    install.Write("Devices\\a.dat", "1,QM7A,Gilder family,0\n"
                                     "2,QM7A108 8K,QM7A108,DIP28,8192,7,61_01_13_00\n"
                                     "2,QM7A104 4K,QM7A104,DIP28,4096,7,61_01_13_00\n"
                                     "2,QM7A104 SO,QM7A104S,SO28,4096,7,61_01_13_00\n"
                                     "2,QM7A116 16K,QM7A116,QFP44,16384,7,63_05_12_00\n"
                                     "2,QM7A116 PLCC,QM7A116P,PLCC44,16384,7,63_05_12_00\n");
    DeviceDatabase database;
    database.LoadDevicesFile(install / "Devices\\a.dat");
    const std::string at = install / "Devices\\a.dat" + ", line ";
    EXPECT_EQ((std::vector<std::string>{
                  at + "3: silicon id \"61 01 13 00\" of QM7A104 (family \"QM7A\") is also listed "
                       "for QM7A108 of the same family: a chip with this id takes the flash size "
                       "of the chosen device when it lists the id, else of QM7A108, 8192 bytes",
                  at + "4: silicon id \"61 01 13 00\" of QM7A104S (family \"QM7A\") is also "
                       "listed for QM7A108 of the same family: a chip with this id takes the flash "
                       "size of the chosen device when it lists the id, else of QM7A108, 8192 "
                       "bytes"}),
              database.Problems());
    ASSERT_TRUE(database.SelectFamilyByKey("QM7A"));
    struct Case {
        const char* chosen;
        const char* size;
    };
    // The first three devices list the id and give their own sizes. QM7A116 does not list it, so
    // its 16384 must not be used: the answer falls back to the first device with the id, QM7A108,
    // with 8192.
    for (const Case& c : {Case{"QM7A104", "4096"}, Case{"QM7A104S", "4096"},
                          Case{"QM7A108", "8192"}, Case{"QM7A116", "8192"}}) {
        SCOPED_TRACE(c.chosen);
        // The record is new on each turn, so a lookup that found nothing could not pass with the
        // device of the turn before.
        DeviceRecord chosen;
        database.GetDeviceRecord(c.chosen, chosen);
        EXPECT_EQ(c.size, database.FlashSizeOfChip("61 01 13 00", chosen).value_or("none"));
    }
    // Without a chosen device the first one in the file that lists the id decides. An id that no
    // device lists has no size at all, whichever function is asked.
    EXPECT_EQ("8192", database.FlashSizeOfSiliconId("61 01 13 00").value_or("none"));
    EXPECT_FALSE(database.FlashSizeOfChip("61 01 13 01", DeviceRecord{}).has_value());
}

// A family whose display text another family has cannot be chosen in the
// window, which finds a family by its text: the later file's family line
// names both, and the one the window takes (the first in key order),
// whichever file came first.
TEST_F(InstallFolderTest, AFamilyWithAnotherFamilysDisplayTextIsAProblem)
{
    // ZZ is loaded first but AA comes first in key order. This tells the two rules apart: the
    // problem is put on the later file's line, while the family the window takes is AA.
    install.Write("Devices\\z.dat", "1,ZZ,Same text,1\n2,Z,Z,X,2048,1\n");
    install.Write("Devices\\a.dat", "1,AA,Same text,0\n2,A,A,X,4096,7\n");
    // A third family with a text of its own must add no entry to the list.
    install.Write("Devices\\o.dat", "1,OO,Other text,0\n2,O,O,X,4096,7\n");
    DeviceDatabase database;
    for (const char* name : {"z.dat", "a.dat", "o.dat"}) {
        database.LoadDevicesFile(install / (std::string("Devices\\") + name));
    }
    EXPECT_EQ((std::vector<std::string>{
                  install / "Devices\\a.dat" + ", line 1: family \"AA\" has the display text "
                                                "\"Same text\" of family \"ZZ\" (" +
                  install / "Devices\\z.dat" + "): the window lists the text twice and chooses "
                                                "only the devices of family \"AA\", never those "
                                                "of \"ZZ\""}),
              database.Problems());
}

// Fields that a comma inside a field (or a field left out) moved out of
// their places, and numbers the chip or the modes do not have: each such
// line is named with its file, line and first faulty field and is not taken;
// the other lines load. So is a device above its file's family line, whose
// family it would miss.
TEST_F(InstallFolderTest, ALineWithFieldsOutOfPlaceIsAProblemAndNotTaken)
{
    const std::string family = "1,QM7A,QM7A Gilder family,0\n";
    // This line closes the file in each case. Finding QM7A108 among the loaded parts shows that
    // reading went on after the skipped lines.
    const std::string good = "2,QM7A108 8K,QM7A108,DIP28,8192,7,62_02_25_00\n";
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> problems; // after "<file>, line "
        std::vector<std::string> taken;    // part names, families in key order
    };
    // A stray comma shifts the fields after it, and the first one that no longer fits is named.
    // With "DIP,28,4096,7" the size field holds 28, below the minimum of 64. With
    // "DIP,4096,4096,7" the size happens to fit, so the fault shows only in the mode mask.
    // 4294971392 is 2^32 + 4096 and 4294967303 is 2^32 + 7: cut to 32 bits both would look valid,
    // so the range must be checked on the full number.
    const std::vector<Case> cases = {
        {"a comma inside the package text",
         family + "2,QM7A104 4K,QM7A104,DIP,28,4096,7,61_01_13_00\n" + good,
         {"2: the flash size \"28\" is out of range (64 to 1048576 bytes): the line is skipped"},
         {"QM7A108"}},
        {"the package left out",
         family + "2,QM7A104 4K,QM7A104,4096,7\n" + good,
         {"2: the flash size \"7\" is out of range (64 to 1048576 bytes): the line is skipped"},
         {"QM7A108"}},
        {"a comma inside the package text, a number of whole blocks after it",
         family + "2,QM7A104 4K,QM7A104,DIP,4096,4096,7,61_01_13_00\n" + good,
         {"2: the mode mask \"4096\" holds more than the modes 1 (Reset), 2 (Power Cycle) and 4 "
          "(Power Detect): the line is skipped"},
         {"QM7A108"}},
        {"a comma inside the name, the rest in its place",
         family + "2,QM7A104,4K,QM7A104,DIP28,4096,7,61_01_13_00\n" + good,
         {"2: the flash size \"DIP28\" is not a number of bytes: the line is skipped"},
         {"QM7A108"}},
        {"a flash size beyond 32 bits, or in part of a block",
         family + "2,QM7A104 4K,QM7A104,DIP28,4294971392,7,61_01_13_00\n" +
             "2,QM7A104 4K,QM7A104,DIP28,4100,7,61_01_13_00\n" +
             "2,QM7A104 4K,QM7A104,DIP28,-4096,7,61_01_13_00\n" +
             "2,QM7A104 4K,QM7A104,DIP28,2097152,7,61_01_13_00\n" + good,
         {"2: the flash size \"4294971392\" is out of range (64 to 1048576 bytes): the line is "
          "skipped",
          "3: the flash size \"4100\" is not a whole number of 64-byte blocks: the line is skipped",
          "4: the flash size \"-4096\" is out of range (64 to 1048576 bytes): the line is skipped",
          "5: the flash size \"2097152\" is out of range (64 to 1048576 bytes): the line is "
          "skipped"},
         {"QM7A108"}},
        {"a mode mask beyond the modes, negative, or beyond 32 bits",
         family + "2,QM7A104 4K,QM7A104,DIP28,4096,8,61_01_13_00\n" +
             "2,QM7A104 4K,QM7A104,DIP28,4096,-1,61_01_13_00\n" +
             "2,QM7A104 4K,QM7A104,DIP28,4096,4294967303,61_01_13_00\n" + good,
         {"2: the mode mask \"8\" holds more than the modes 1 (Reset), 2 (Power Cycle) and 4 "
          "(Power Detect): the line is skipped",
          "3: the mode mask \"-1\" holds more than the modes 1 (Reset), 2 (Power Cycle) and 4 "
          "(Power Detect): the line is skipped",
          "4: the mode mask \"4294967303\" holds more than the modes 1 (Reset), 2 (Power Cycle) "
          "and 4 (Power Detect): the line is skipped"},
         {"QM7A108"}},
        {"silicon ids not of four hex bytes joined by _",
         family + "2,QM7A104 4K,QM7A104,DIP28,4096,7,61_01_13\n" +
             "2,QM7A104 4K,QM7A104,DIP28,4096,7,61_01_13_00,7\n" +
             "2,QM7A104 4K,QM7A104,DIP28,4096,7,61 01 13 00\n" +
             "2,QM7A104 4K,QM7A104,DIP28,4096,7,61_01_13_0G\n" + good,
         {"2: the silicon id \"61_01_13\" is not four hex bytes joined by \"_\" (such as "
          "61_01_13_00); a comma inside a field moves the ones after it: the line is skipped",
          "3: the silicon id \"7\" is not four hex bytes joined by \"_\" (such as 61_01_13_00); "
          "a comma inside a field moves the ones after it: the line is skipped",
          "4: the silicon id \"61 01 13 00\" is not four hex bytes joined by \"_\" (such as "
          "61_01_13_00); a comma inside a field moves the ones after it: the line is skipped",
          "5: the silicon id \"61_01_13_0G\" is not four hex bytes joined by \"_\" (such as "
          "61_01_13_00); a comma inside a field moves the ones after it: the line is skipped"},
         {"QM7A108"}},
        {"devices above the family line",
         "2,QM7A104 4K,QM7A104,DIP28,4096,1,61_01_13_00\n2,QM7A116,QM7A116,QFP44,16384,7\n" +
             family + good,
         {"1: device QM7A104 comes before the file's family line (line 3): the line is skipped",
          "2: device QM7A116 comes before the file's family line (line 3): the line is skipped"},
         {"QM7A108"}},
        {"a family line with a field too many: its devices have no family",
         "1,QM7A,QM7A Gilder,family,0\n1,QM7A,QM7A Gilder family,0,x\n" + good,
         {"1: the family index \"family\" is not a number: the line is skipped",
          "2: the family line has a field \"x\" beyond 1,key,text,index (a comma inside a field "
          "moves the ones after it): the line is skipped"},
         {"QM7A108"}},
        {"a family line's mode mask beyond the modes",
         "1,QM7A,QM7A Gilder family,0,,16\n" + good,
         {"1: the mode mask \"16\" holds more than the modes 1 (Reset), 2 (Power Cycle) and 4 "
          "(Power Detect): the line is skipped"},
         {"QM7A108"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DeviceDatabase database = LoadDevices(c.file);
        std::vector<std::string> problems;
        // In the cases with a faulty family line the good device is left without a family, which
        // adds an entry for the whole file. It has no line number, so it cannot match the expected
        // texts, which all begin with one.
        for (const auto& problem : database.Problems()) {
            // The file without a family line is named on its own.
            if (problem.find(": no family line (") == std::string::npos) {
                problems.push_back(problem);
            }
        }
        std::vector<std::string> expected;
        for (const auto& problem : c.problems) {
            expected.push_back(install / "Devices\\one.dat" + ", line " + problem);
        }
        // The vectors are compared as a whole, so an extra problem, a missing one or a different
        // order fails the case.
        EXPECT_EQ(expected, problems);
        std::vector<std::string> taken;
        // Part names are gathered across all families, because in some cases the device ends up
        // under the empty key and not under QM7A.
        for (const auto& [key, entry] : database.Families()) {
            for (const auto& device : entry.devices) {
                taken.push_back(device.partName);
            }
        }
        EXPECT_EQ(c.taken, taken);
    }
}

// A damaged line of a family's file is skipped and named with its file and
// line; the rest of the family loads under its own key and text.
TEST_F(InstallFolderTest, ADamagedLineIsSkippedAndTheRestOfTheFamilyLoads)
{
    install.Write("Devices\\qm7a.dat",
                  "\xEF\xBB\xBF" "1,QM7A,QM7A Gilder family,0\n"   // saved by an editor that marks UTF-8
                  "2,QM7A104 4K,QM7A104,DIP28,4096,7,00_01_12_00\n"
                  "2,QM7A104 4K,QM7A104,DIP28,4096,7,00_01_12_00\n" // a line repeated
                  "1,,\n"                                       // a family line without a key
                  "1,OTHER,Other family,3\n"                     // a second family line
                  "2,QM7A108 8K,QM7A108,DIP28,8192,7,00_02_12_00\n");
    DeviceDatabase database;
    EXPECT_EQ(S_OK, database.LoadDevicesFile(install / "Devices\\qm7a.dat"));
    ASSERT_EQ(1u, database.Families().size());
    // Looking the key up with find and asserting on the result lets a missing family fail as a
    // plain check; the lines below dereference the iterator.
    const auto family = database.Families().find("QM7A");
    ASSERT_NE(database.Families().end(), family);
    EXPECT_EQ("QM7A Gilder family", family->second.text);
    std::vector<std::string> parts;
    for (const auto& device : family->second.devices) {
        parts.push_back(device.partName);
        EXPECT_EQ(0, device.familyIndex);
    }
    EXPECT_EQ((std::vector<std::string>{"QM7A104", "QM7A108"}), parts);
    const std::string file = install / "Devices\\qm7a.dat";
    EXPECT_EQ((std::vector<std::string>{
                  file + ", line 3: device QM7A104 is listed again (first on line 2): the line is "
                         "skipped",
                  file + ", line 4: a family line needs a key: the line is skipped",
                  file + ", line 5: a second family line (the file's family \"QM7A\" is on line "
                         "1): the line is skipped"}),
              database.Problems());
}

// Each line of a device file loads with its own fields in their places or is
// a problem naming its file, line and reason: an empty field never pulls the
// next one into its place, binary garbage (a zero byte too) is one line of
// its own, and text that is not UTF-8 is read in the system code page.
TEST_F(InstallFolderTest, EveryLineLoadsWithItsOwnFieldsOrIsAProblem)
{
    install.Write("Devices\\qm7a.dat",
                  "1,QM7A,QM7A Gilder family,0\n"
                  "2,QM7A108 8K,,DIP28,8192,7,62_02_25_00\n"
                  "2,QM7A104 4K,QM7A104,,4096,7,61_01_13_00\n" +
                      std::string("\x01\x7f\0\xfe,\x02\x03 garbage\n", 16) +
                      "2,QM7A116 16K,QM7A116,QFP44,,7,63_05_12_00\n"
                              "2,QM7A41,QM7A41,QFP44,8K,7\n"
                              "2,QM7A42,QM7A42,QFP44,16384,Power,00_08_14_00\n"
                              "7,QM7A43,QM7A43\n"
                              "QM7A44,QM7A44,QFP44,16384\n"
                              "2\n"
                              "2,Ger\xE4t 8K,QM7A208,DIP28,8192,3,64_02_25_00\n"
                              "1,QM7A,QM7A Gilder family,x\n");
    DeviceDatabase database;
    EXPECT_EQ(S_OK, database.LoadDevicesFile(install / "Devices\\qm7a.dat"));
    ASSERT_EQ(1u, database.Families().size());
    // QM7A104 keeps its empty third text, with 4096 still read as the size. The single byte E4
    // comes out as the two UTF-8 bytes C3 A4, which holds where the system code page gives E4 that
    // letter, as code page 1252 does.
    EXPECT_EQ((std::vector<DeviceRecord>{{"QM7A104 4K", "QM7A104", "", "4096", 7, 0, {"61 01 13 00"}},
                                         {"Ger\xC3\xA4t 8K", "QM7A208", "DIP28", "8192", 3, 0, {"64 02 25 00"}}}),
              database.Families().at("QM7A").devices);
    const std::string at = install / "Devices\\qm7a.dat" + ", line ";
    EXPECT_EQ((std::vector<std::string>{
                  at + "2: a device line needs a name and a part name: the line is skipped",
                  at + "4: the line holds bytes that are not text: the line is skipped",
                  at + "5: the flash size \"\" is not a number of bytes: the line is skipped",
                  at + "6: the flash size \"8K\" is not a number of bytes: the line is skipped",
                  at + "7: the mode mask \"Power\" is not a number: the line is skipped",
                  at + "8: line type 7 is neither a family (1) nor a device (2): the line is skipped",
                  at + "9: the line does not start with a line type (1 family, 2 device): the line is skipped",
                  at + "10: a device line needs a name and a part name: the line is skipped",
                  at + "12: a second family line (the file's family \"QM7A\" is on line 1): the line is "
                       "skipped"}),
              database.Problems());
}

// A device file that names no family and no device adds nothing, not a
// family without a name, and says so beside the other files' problems.
TEST_F(InstallFolderTest, AnEmptyDeviceFileIsAProblemAndAddsNoFamily)
{
    install.Write("Programmers\\pod.dat", "1,Parallel pod\n");
    install.Write("Devices\\a.dat", "");
    // The repeated device gives this file a problem of its own, so the test can see that the empty
    // file's entry stands beside it and does not replace it.
    install.Write("Devices\\b.dat", "1,QM7B,QM7B Fenwick family,1\n2,B,B,X,4096,7\n2,B,B,X,4096,7\n");
    DeviceDatabase database;
    EXPECT_EQ(S_OK, database.LoadDatabase(install.Path()));
    std::vector<std::string> texts;
    database.GetFamilyTexts(texts);
    // A single text is expected: the empty a.dat must not leave a family with an empty text in the
    // list.
    EXPECT_EQ(std::vector<std::string>{"QM7B Fenwick family"}, texts);
    // The list is copied so that it can be sorted. LoadDatabase takes the files in the order the
    // search finds them, and sorting by text puts a.dat before b.dat whatever that order was.
    auto problems = database.Problems();
    std::sort(problems.begin(), problems.end());
    EXPECT_EQ((std::vector<std::string>{
                  install / "Devices\\a.dat" + ": no family line and no device: the file adds nothing",
                  install / "Devices\\b.dat" + ", line 3: device B is listed again (first on line 2): the line "
                                                "is skipped"}),
              problems);
}

TEST_F(InstallFolderTest, ProgrammerFilesKeepEveryLineType)
{
    // "4,four,7" stores its text under 7 and makes 7 the current key. "3,three" carries no key and
    // goes under that 7, while "3,early keyed line" came before any key and goes under 0.
    install.Write(
        "Programmers\\p.dat",
        "3,early keyed line\n1,Pod name\n2,first\n4,four,7\n3,three\n2,second\n9,other\n");
    DeviceDatabase database;
    database.LoadProgrammersFile(install / "Programmers\\p.dat");
    ASSERT_EQ(1u, database.Programmers().size());
    const ProgrammerRecord& record = database.Programmers().front();
    EXPECT_EQ("Pod name", record.name);
    EXPECT_EQ((std::vector<appframe::String>{"first", "second"}), record.typeTwoTexts);
    EXPECT_EQ((std::map<std::int32_t, appframe::String>{{7, "four"}}), record.typeFourTexts);
    EXPECT_EQ((std::map<std::int32_t, appframe::String>{{0, "early keyed line"}, {7, "three"}}),
              record.typeThreeTexts)
        << "a keyed line before any key gets key 0; later ones keep the last key";
}

TEST_F(InstallFolderTest, LookupsChooseDevicesAndFamiliesExactlyBeforeByContains)
{
    // QM7A421 stands before QM7A42 on purpose. A search that took the first name containing
    // "QM7A42" would stop at the longer one and give 8192 instead of 16384.
    install.Write(
        "Devices\\a.dat",
        "1,A,Same text,0\n2,A421,QM7A421,X,8192,7\n2,A42,QM7A42,X,16384,7\n2,B,QM7B,X,4096,1\n");
    install.Write("Devices\\b.dat", "1,B,Same text,1\n2,Other,Other,X,2048,1\n");
    DeviceDatabase database;
    database.LoadDevicesFile(install / "Devices\\a.dat");
    database.LoadDevicesFile(install / "Devices\\b.dat");

    // The old entry shows that a failed call empties the list too, so a caller is not left with
    // the names of another family.
    std::vector<std::string> names{"stale"};
    EXPECT_EQ(E_FAIL, database.GetDeviceNames("No such family", names));
    EXPECT_TRUE(names.empty());
    // Two families share a display text: the list and the selection agree.
    EXPECT_EQ(S_OK, database.GetDeviceNames("Same text", names));
    // Only the devices of family A are listed. "Other" belongs to family B, which has the same
    // display text but comes second in key order.
    EXPECT_EQ((std::vector<std::string>{"QM7A421", "QM7A42", "QM7B"}), names);
    // Families are chosen by text but remembered by key, so CurrentFamily answers "A" here and not
    // the text.
    database.SelectFamilyByText("Same text");
    EXPECT_EQ("A", database.CurrentFamily());

    database.SelectDeviceByText("QM7A42");
    EXPECT_EQ("QM7A42", database.ActiveDevice().partName)
        << "the exact name wins over a longer one";
    EXPECT_EQ("16384", database.ActiveDevice().flashSize);
    // No device is called "7B", so the search by contained text applies, and QM7B is the only name
    // that holds it.
    database.SelectDeviceByText("7B");
    EXPECT_EQ("QM7B", database.ActiveDevice().partName) << "contains, when nothing matches exactly";
    // A text that matches nothing leaves the active device as it was; the selection is not
    // cleared.
    database.SelectDeviceByText("nothing like it");
    EXPECT_EQ("QM7B", database.ActiveDevice().partName);

    DeviceRecord record;
    // "QM7A4" is contained in two part names, so a search by contained text would fill the record.
    // The exact lookup leaves it in its initial state.
    database.GetDeviceRecord("QM7A4", record);
    EXPECT_EQ("", record.partName) << "GetDeviceRecord takes only the exact name";
    database.GetDeviceRecord("QM7A421", record);
    EXPECT_EQ("8192", record.flashSize);

    // An unknown family text keeps the current family, just as an unknown device text keeps the
    // active device.
    database.SelectFamilyByText("No such family");
    EXPECT_EQ("A", database.CurrentFamily());
}

// Unlike the selection by text, these calls return whether they chose something, and a device can
// be chosen only after a family.
TEST_F(InstallFolderTest, AutomationChoosesAFamilyByKeyAndADeviceByName)
{
    install.Write(
        "Devices\\a.dat",
        "1,KEY,Display,0\n2,First name,PartOne,X,4096,7\n2,Second name,PartTwo,X,8192,7\n");
    DeviceDatabase database;
    database.LoadDevicesFile(install / "Devices\\a.dat");
    // "First" is part of a device name in the file, so the call would find it if a family were
    // current. It is refused only because none has been chosen.
    EXPECT_FALSE(database.SelectDeviceByName("First")) << "no current family yet";
    EXPECT_FALSE(database.SelectFamilyByKey("Display")) << "a display text is not a key";
    EXPECT_EQ("", database.CurrentFamily());
    EXPECT_TRUE(database.SelectFamilyByKey("KEY"));
    // The text is found in the device's name, "Second name", and not in its part name, PartTwo,
    // which the next line uses to tell which device was taken.
    EXPECT_TRUE(database.SelectDeviceByName("Second"));
    EXPECT_EQ("PartTwo", database.ActiveDevice().partName);
}

TEST_F(InstallFolderTest, AnExactNameOrPartNameWinsAndAnAmbiguousOrEmptyNameIsRefused)
{
    // QM7C04S comes before QM7C04, and "QM7C04" is contained in the names of both. Only a search
    // that tries exact matches first gets from that text to the second of them.
    install.Write("Devices\\c.dat", "1,QM7C,Tambour family,2\n"
                                    "2,QM7C02 2K,QM7C02,SO20,2048,7\n"
                                    "2,QM7C04S 4K stride 32,QM7C04S,SO20,4096,7\n"
                                    "2,QM7C04 4K,QM7C04,SO20,4096,7\n"
                                    "2,QM7C08 8K,QM7C08,SO28,8192,7\n");
    struct Case {
        const char* text;
        const char* chosen; // part name; nullptr: refused, the active device stays
    };
    const Case cases[] = {
        {"QM7C04", "QM7C04"},        // the part name, although two names contain it
        {"QM7C04 4K", "QM7C04"},     // the whole name
        {"stride", "QM7C04S"},       // the one name that contains it
        {"QM7C0", nullptr},          // every name contains it
        {"4K", nullptr},             // two names contain it
        {"", nullptr},               // an empty name is no choice
        {"no such device", nullptr}, // nothing contains it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case starts from a new database, so the device chosen in one case cannot make the
        // next one pass.
        DeviceDatabase database;
        database.LoadDevicesFile(install / "Devices\\c.dat");
        ASSERT_TRUE(database.SelectFamilyByKey("QM7C"));
        // A known device is made active first, and none of the cases that choose one ends on it.
        // If QM7C08 is still active afterwards, the call changed nothing.
        ASSERT_TRUE(database.SelectDeviceByName("QM7C08 8K"));
        EXPECT_EQ(c.chosen != nullptr, database.SelectDeviceByName(c.text));
        // A refused name must do more than return false: the active device has to stay the one
        // chosen above.
        EXPECT_EQ(c.chosen ? c.chosen : "QM7C08", database.ActiveDevice().partName);
    }
}

// The reader is used as the loop below does: ask HasMore, call ReadLine, then take the text from
// Line.
TEST(LineReader, LinesEndAtLineFeedKeepZeroBytesAndDropEveryCarriageReturn)
{
    const std::string longLine(1500, 'x');
    // The length of 20 is given because the text holds a zero byte, at which a string made from
    // the bare literal would end. It counts 5 characters for the first line, 8 for the second with
    // its zero byte, 6 for "third" and 1 for the empty line, line feeds included. The long line
    // follows without a line feed.
    std::istringstream in(std::string("a\rb\r\nsecond\0\nthird\n\n", 20) + longLine);
    LineReader reader(in);
    std::vector<std::string> lines;
    while (reader.HasMore()) {
        reader.ReadLine();
        lines.push_back(reader.Line());
    }
    // The carriage return between "a" and "b" disappears just like the one before the line feed,
    // which gives "ab". The zero byte stays, so the second line is 7 characters long, and the last
    // line is returned although no line feed ends it.
    EXPECT_EQ((std::vector<std::string>{"ab", std::string("second\0", 7), "third", "", longLine}), lines);
    // The line just before the long one is empty, so the answer goes back one further, to "third".
    EXPECT_EQ("third", reader.PreviousLine()) << "an empty line is not kept as the previous line";
    EXPECT_EQ(0u, reader.ReadLine()) << "at the end";
}

// A missing file does not throw and needs no check of its own by the caller: a loop on HasMore
// simply does not run, and ReadLine answers 0 as it does at the end of a file.
TEST(LineReader, AFileThatCannotBeOpenedReadsAsEmpty)
{
    LineReader reader("C:\\no such folder\\no such file.dat");
    EXPECT_FALSE(reader.HasMore());
    EXPECT_EQ(0u, reader.ReadLine());
}

} // namespace
