// The bitstream reader: a table of files, the key from its setting, and the
// shipped test bitstream.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FpgaBitstream.h"
#include "SimulatedPodTest.h"
#include "bitstreams/SimBitstreams.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks that ReadFpgaBitstream undoes the XOR with the key, drops what stands before the 0xFF
// 0xFF pair and returns the rest, pair included, with the bits of each byte reversed. The tests
// build scrambled files with Scramble and Concat, write them to the fixture's folder and compare
// the result with bytes worked out separately. The fixture's scope object supplies the key, while
// ZELMNODECRYPT decides whether descrambling takes place at all. A file in which no pair turns up
// gives false and an empty vector.
constexpr char kTestKey[] = "ZELM-SIM-TEST-KEY!";
constexpr char kOtherKey[] = "another-18-char-ky"; // differs from the test key everywhere

// XOR undoes itself, so the step that descrambles a file also makes one. The key index follows the
// offset in the whole input, header included: byte 25 takes key character 25 % 18 = 7. The key
// must not be empty, or the modulo divides by zero.
Bytes Scramble(Bytes bytes, const std::string& key)
{
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] ^= static_cast<std::uint8_t>(key[i % key.size()]);
    }
    return bytes;
}

Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

TEST(ReverseBitsTest, ReversesTheBitOrder)
{
    static_assert(ReverseBits(0x01) == 0x80);
    // 0x12 is 0001 0010 and reads 0100 1000 backwards, which is 0x48; 0xA5 is its own mirror
    // image.
    const std::pair<std::uint8_t, std::uint8_t> cases[] = {{0x01, 0x80}, {0x0F, 0xF0}, {0x00, 0x00},
                                                           {0xFF, 0xFF}, {0x12, 0x48}, {0xA5, 0xA5},
                                                           {0x80, 0x01}};
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(ReverseBits(in), out) << std::hex << int(in);
    }
}

class FpgaBitstreamTest : public ::testing::Test {
protected:
    simtest::BitstreamKeyScope key_{std::string(kTestKey)};
    simtest::TempFolder folder_;
};

TEST_F(FpgaBitstreamTest, TableOfFiles)
{
    ASSERT_EQ(std::string(kTestKey), std::string(zelmsim::kTestBitstreamKey));
    // The header lengths put the pair at key character 0 (18 % 18) and key character 7 (25 % 18).
    // A reader that restarted the key at the pair would pass with the first and fail with the
    // second.
    const Bytes header18 = Text("eighteen-byte-head");
    const Bytes header25 = Text("a header of 25 characters");
    const Bytes data = Text("0123456789abcdefghijklmnopqrstuv"); // longer than the key
    // Gives the expected output from the pair onwards; 0xFF reads the same both ways, so the pair
    // itself comes out unchanged.
    auto prepared = [](const Bytes& fromSync) {
        Bytes out;
        for (auto b : fromSync) {
            out.push_back(ReverseBits(b));
        }
        return out;
    };
    const Bytes sync{0xFF, 0xFF};
    struct Case {
        const char* name;
        Bytes file;
        const char* nodecrypt; // ZELMNODECRYPT, or null for unset
        bool found;
        Bytes output;
    };
    const Case cases[] = {
        {"descrambling off", {0x12, 0xFF, 0xFF, 0x01, 0x80}, "no", true, {0xFF, 0xFF, 0x80, 0x01}},
        {"off: 0xFF bytes apart", {0x12, 0xFF, 0x34, 0xFF, 0x56}, "n", false, {}},
        {"off: one 0xFF first", {0xFF, 0x12, 0x34}, "no", false, {}},
        {"off: the pair first", {0xFF, 0xFF, 0x01}, "no", true, {0xFF, 0xFF, 0x80}},
        {"on: synchronisation at offset 18 uses key character 0",
         Scramble(Concat({header18, sync, data}), kTestKey), nullptr, true,
         prepared(Concat({sync, data}))},
        {"on: the key runs on through dropped bytes",
         Scramble(Concat({header25, sync, data}), kTestKey), nullptr, true,
         prepared(Concat({sync, data}))},
        {"\"No\" keeps descrambling on", Scramble(Concat({header25, sync, data}), kTestKey), "No",
         true, prepared(Concat({sync, data}))},
        {"\"yes\" keeps descrambling on", Scramble(Concat({header25, sync, data}), kTestKey), "yes",
         true, prepared(Concat({sync, data}))},
        {"scrambled with another key",
         Scramble(Concat({header25, sync, data}), kOtherKey),
         nullptr,
         false,
         {}},
        {"on: no pair at all", Scramble(Concat({header25, data}), kTestKey), nullptr, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        simtest::EnvironmentScope environment("ZELMNODECRYPT", c.nodecrypt);
        const std::string path = folder_.Write("case.vxd", c.file);
        // Old contents go in so that the comparison also shows them replaced on success and
        // cleared on failure.
        Bytes output{1, 2, 3};
        EXPECT_EQ(ReadFpgaBitstream(path, output), c.found);
        EXPECT_EQ(output, c.output);
    }
}

TEST_F(FpgaBitstreamTest, MissingFileGivesFalseAndAnEmptyVector)
{
    Bytes output{1, 2, 3};
    EXPECT_FALSE(ReadFpgaBitstream(folder_.Path() + "\\absent.vxd", output));
    EXPECT_TRUE(output.empty());
}

TEST_F(FpgaBitstreamTest, TheKeyComesFromItsSetting)
{
    // Scrambled with the other key, so the fixture's key cannot uncover the pair and the first
    // read fails.
    const std::string path =
        folder_.Write("k.vxd", Scramble(Concat({Text("header"), {0xFF, 0xFF, 0x01}}), kOtherKey));
    Bytes output;
    EXPECT_FALSE(ReadFpgaBitstream(path, output));
    {
        simtest::BitstreamKeyScope other{std::string(kOtherKey)};
        ASSERT_EQ(ReadBitstreamKey(), std::string(kOtherKey));
        EXPECT_TRUE(ReadFpgaBitstream(path, output));
        EXPECT_EQ(output, (Bytes{0xFF, 0xFF, 0x80}));
    }
    // An absent key and one of nine characters count alike: there is no key, and the scrambled
    // file is not read. The output still holds bytes from the read before, so the empty result
    // shows that it was cleared.
    for (const std::optional<std::string>& bad :
         {std::optional<std::string>{}, std::optional<std::string>{"too-short"}}) {
        simtest::BitstreamKeyScope missing{bad};
        EXPECT_EQ(ReadBitstreamKey(), std::nullopt);
        EXPECT_FALSE(ReadFpgaBitstream(path, output)) << "read without a key";
        EXPECT_TRUE(output.empty());
        // Unscrambled files need no key.
        simtest::EnvironmentScope plain("ZELMNODECRYPT", "no");
        const std::string clear = folder_.Write("c.vxd", {0x00, 0xFF, 0xFF, 0x0F});
        EXPECT_TRUE(ReadFpgaBitstream(clear, output));
    }
}

TEST_F(FpgaBitstreamTest, ShippedTrowelGivesThePreparedBitstreamOfTheSimulatedPod)
{
    // Unset, so that descrambling is on whatever the environment of the test run says.
    simtest::EnvironmentScope environment("ZELMNODECRYPT", nullptr);
    Bytes output;
    ASSERT_TRUE(ReadFpgaBitstream(simtest::ProgramFolder() + "\\trowel.vxd", output));
    EXPECT_EQ(output, zelmsim::PreparedBitstream(zelmsim::BitstreamKind::Trowel));
    ASSERT_TRUE(ReadFpgaBitstream(simtest::ProgramFolder() + "\\linden.vxd", output));
    EXPECT_EQ(output, zelmsim::PreparedBitstream(zelmsim::BitstreamKind::Linden));
}

} // namespace
