// The command line of the programmer, as a table.
#include <gtest/gtest.h>

#include <WyvelinCommandLineInfo.h>

// Each row is parsed by a fresh CWyvelinCommandLineInfo, so no flag carries over, and a failed
// check doesn't stop the later rows.
TEST(CommandLine, FlagsAndPlainParameters)
{
    struct Case {
        std::vector<std::string> arguments;
        bool registerOnly, unregister, embedded, loadHex;
        std::string hexPath, fileName;
    };
    // Of two plain parameters the last becomes the HEX path and the first the file name. With /f
    // both paths stay and only loadHex turns off. Case counts for /r, so /R sets nothing, while
    // unregserver and embedding pass in either case.
    const Case cases[] = {
        {{"x.hex"}, false, false, false, true, "x.hex", "x.hex"},
        {{"x.hex", "/f"}, false, false, false, false, "x.hex", "x.hex"},
        {{"a.hex", "b.hex"}, false, false, false, true, "b.hex", "a.hex"},
        {{"/r"}, true, false, false, false, "", ""},
        {{"-register"}, true, false, false, false, "", ""},
        {{"/R"}, false, false, false, false, "", ""},
        {{"/unregserver"}, false, true, false, false, "", ""},
        {{"-UnRegServer"}, false, true, false, false, "", ""},
        {{"-Embedding"}, false, false, true, false, "", ""},
        {{"/embedding"}, false, false, true, false, "", ""},
        {{""}, false, false, false, false, "", ""},
    };
    for (const Case& c : cases) {
        CWyvelinCommandLineInfo info;
        info.ParseArguments(c.arguments);
        // Only the first argument labels a failure, so both rows that start with x.hex read alike.
        const std::string name = c.arguments.empty() ? "" : c.arguments[0];
        EXPECT_EQ(c.registerOnly, info.registerOnly) << name;
        EXPECT_EQ(c.unregister, info.unregister) << name;
        EXPECT_EQ(c.embedded, info.runEmbedded) << name;
        EXPECT_EQ(c.loadHex, info.loadHex) << name;
        EXPECT_EQ(c.hexPath, info.hexPath) << name;
        EXPECT_EQ(c.fileName, info.fileName) << name;
    }
}
