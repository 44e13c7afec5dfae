// Registry scripts: the tree they write, what unregistration keeps, and that
// replacement texts are only ever values.
#include <gtest/gtest.h>

#include "comserver/Registrar.h"
#include "winsupport/Registry.h"

using namespace winsupport;

namespace {

const char* const kRoot = "Software\\ZelmRegistrarTest";

class Registrar : public ::testing::Test {
protected:
    // Cleans up before each test as well as after it, since a run that was cut short may have left
    // keys behind. The result is ignored because the tree is normally absent.
    void SetUp() override { RegDeleteTreeA(HKEY_CURRENT_USER, kRoot); }
    void TearDown() override { RegDeleteTreeA(HKEY_CURRENT_USER, kRoot); }

    // The path is appended to kRoot as it is, so it starts with a backslash, or is empty to ask
    // for the root key itself.
    static bool Exists(const std::string& path)
    {
        return static_cast<bool>(OpenRegKey(HKEY_CURRENT_USER, std::string(kRoot) + path));
    }
    static std::optional<std::string> Text(const std::string& path, const char* name)
    {
        // A null name reads the key's default value. The temporary key wrapper lives until the end
        // of the full expression, so the handle is still open while the value is read.
        return ReadRegString(OpenRegKey(HKEY_CURRENT_USER, std::string(kRoot) + path).Get(), name);
    }
};

// Inside quoted text a doubled quote stands for one, so 'It''s a probe' is stored as It's a probe.
const char* const kScript = R"(
HKCU
{
    NoRemove Software
    {
        NoRemove ZelmRegistrarTest
        {
            Probe.Class.1 = s 'Probe Class'
            {
                CLSID = s '{5A0C7E11-3B2D-4C6F-9E81-2D4B6A8C0E03}'
            }
            NoRemove Shared
            {
                ForceRemove {5A0C7E11-3B2D-4C6F-9E81-2D4B6A8C0E03} = s 'It''s a probe'
                {
                    ForceRemove 'Programmable'
                    InprocServer32 = s '%MODULE%'
                    {
                        val ThreadingModel = s 'Both'
                        val Count = d '42'
                    }
                }
            }
        }
    }
}
)";

TEST_F(Registrar, WritesTheTreeAndPutsTheModulePathInAsAValue)
{
    // A path that would end the quoted text and open a key if it were pasted
    // into the script before parsing.
    const std::string path = "C:\\It's }{ odd\\x' = s 'y.dll";
    ASSERT_EQ(S_OK, comserver::RunRegistryScript(kScript, true, {{"MODULE", path}}));

    const std::string clsid = "\\Shared\\{5A0C7E11-3B2D-4C6F-9E81-2D4B6A8C0E03}";
    EXPECT_EQ("Probe Class", Text("\\Probe.Class.1", nullptr));
    EXPECT_EQ("{5A0C7E11-3B2D-4C6F-9E81-2D4B6A8C0E03}", Text("\\Probe.Class.1\\CLSID", nullptr));
    EXPECT_EQ("It's a probe", Text(clsid, nullptr));
    EXPECT_TRUE(Exists(clsid + "\\Programmable"));
    EXPECT_EQ(path, Text(clsid + "\\InprocServer32", nullptr));
    EXPECT_EQ("Both", Text(clsid + "\\InprocServer32", "ThreadingModel"));
    EXPECT_EQ(42u, ReadRegDword(OpenRegKey(HKEY_CURRENT_USER, std::string(kRoot) + clsid +
                                                                  "\\InprocServer32")
                                    .Get(),
                                "Count"));
}

TEST_F(Registrar, ForceRemoveClearsStaleKeysAndUnregisterKeepsNoRemoveKeys)
{
    CreateRegKey(HKEY_CURRENT_USER,
                 std::string(kRoot) + "\\Shared\\{5A0C7E11-3B2D-4C6F-9E81-2D4B6A8C0E03}\\Stale");
    CreateRegKey(HKEY_CURRENT_USER, std::string(kRoot) + "\\Shared\\Other");
    ASSERT_EQ(S_OK, comserver::RunRegistryScript(kScript, true, {{"MODULE", "m.dll"}}));
    EXPECT_FALSE(Exists("\\Shared\\{5A0C7E11-3B2D-4C6F-9E81-2D4B6A8C0E03}\\Stale"));

    // No replacements are given although the script still names %MODULE%: removal has to succeed
    // without them.
    ASSERT_EQ(S_OK, comserver::RunRegistryScript(kScript, false, {}));
    EXPECT_FALSE(Exists("\\Probe.Class.1"));
    EXPECT_FALSE(Exists("\\Shared\\{5A0C7E11-3B2D-4C6F-9E81-2D4B6A8C0E03}"));
    EXPECT_TRUE(Exists("\\Shared\\Other"));
    // ZelmRegistrarTest is marked NoRemove in the script, so it outlives its removed children.
    // Probe.Class.1 has no such mark and goes together with its CLSID subkey.
    EXPECT_TRUE(Exists(""));
}

TEST_F(Registrar, MalformedScriptsWriteNothing)
{
    // In four of these the root key is named before the mistake, as in the last one, which ends
    // with two blocks open. Code that wrote keys while still parsing would leave that key behind
    // and fail the Exists check.
    const char* const broken[] = {
        "HKCU { NoRemove Software { ZelmRegistrarTest = s 'unterminated } }",
        "HKCU { NoRemove Software { ZelmRegistrarTest = x 'kind' } }",
        "HKXX { Software }",
        "HKCU { NoRemove Software { ZelmRegistrarTest { val = s 'no name' } }",
        "HKCU { NoRemove Software { ZelmRegistrarTest ",
    };
    for (const char* script : broken) {
        SCOPED_TRACE(script);
        EXPECT_EQ(E_INVALIDARG, comserver::RunRegistryScript(script, true, {}));
        EXPECT_FALSE(Exists(""));
    }
}

} // namespace
