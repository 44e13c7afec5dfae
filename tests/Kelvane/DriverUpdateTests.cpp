// Driver updates: through the system's newdev on every pod of an id, and
// through the newdev double for what Wine's newdev never answers (no pod
// attached, a failed update with its fallback, a restart).
#include "InstallTest.h"

namespace kelvane_test {
namespace {

using DriverUpdateTest = InstallTest;

// A value that is absent and one stored as an empty string both come back as "", so a caller that
// needs a real value has to check for emptiness itself.
std::string Value(const PodState& state, const char* name)
{
    const auto found = state.driverKeyValues.find(name);
    return found == state.driverKeyValues.end() ? std::string() : found->second;
}

TEST_F(DriverUpdateTest, SystemNewdevInstallsTheDriverOfEveryPod)
{
    // Gives the stale pod's InfPath a file that exists. Its text is "stored fixture oem4601", so a
    // pod still pointing at it after the update fails the content comparison below.
    PlaceStoredInf("oem4601");
    // This pod has a driver key with no values in it, unlike the stale pod, whose key is filled,
    // and the third one, which has no key at all.
    const std::string fresh = pods_.Add({.hardwareId = kF105, .serial = "KVU0001"});
    const std::string stale = pods_.Add({.hardwareId = kF105,
                                         .serial = "KVU0002",
                                         .infSection = "QJZELM",
                                         .matchingDeviceId = kF105,
                                         .infPath = "oem4601.inf"});
    // PhantomPods::State gives no values for a device without a driver key, so the checks below
    // pass for this pod only if the run created one.
    const std::string noDriverKey =
        pods_.Add({.hardwareId = kF105, .serial = "KVU0003", .driverKey = false});
    const std::string vorn = pods_.Add({.hardwareId = kF107, .serial = "KVU0004"});
    const std::string raw = pods_.Add({.hardwareId = kF104, .serial = "KVU0005"});
    const SourceFolder source("update");

    const auto outcome = Run({.folder = source.Path()});

    EXPECT_EQ(outcome.result, 0) << Joined(outcome.transcript);
    // The fatal ASSERT inside returns from the lambda only, so the remaining pods are still
    // checked after one fails, and SCOPED_TRACE names the pod in each message.
    const auto expectInstalled = [&](const std::string& id, const char* section, const char* inf,
                                     const char* guid) {
        SCOPED_TRACE(id);
        const PodState state = PhantomPods::State(id);
        EXPECT_EQ(Value(state, "InfSection"), section);
        EXPECT_EQ(state.driverGuid, guid);
        // The test does not fix the name under which the INF is stored. It takes whatever name the
        // driver key holds and compares that file's contents with the source INF.
        const std::string stored = Value(state, "InfPath");
        ASSERT_FALSE(stored.empty());
        EXPECT_EQ(ReadWholeFile(WindowsPath("inf\\" + stored)), ReadWholeFile(source.FilePath(inf)))
            << "InfPath '" << stored << "' does not name the stored " << inf;
    };
    // Three different starting states of one hardware id must end the same way: the stale values
    // replaced, the missing ones filled in.
    for (const auto& id : {fresh, stale, noDriverKey}) {
        expectInstalled(id, "QJZELM", "zelmadapt.inf", kOlderPodGuid);
    }
    expectInstalled(vorn, "ZELMVORN", "zelmvorn.inf", kVornPodGuid);
    expectInstalled(raw, "QJZELMFW", "zelmadaptraw.inf", kOlderPodGuid);
}

// A pod of a case, and how it must end.
struct PodCase {
    PhantomPod pod;
    // Compared as an optional with PodState::configFlags, so nullopt would demand that the
    // property is absent. It is not looked at when removed is true.
    std::optional<DWORD> flagsAfter;
    bool removed = false;
};

// One row of the table: the pods present before the run, what the double answers for each hardware
// id, and the result and pod states expected afterwards.
struct DoubleCase {
    const char* name;
    std::string answers;
    std::vector<PodCase> pods;
    int result;
    // zelmadaptraw.inf without a model for F104: the fallback cannot install.
    bool withoutF104Model = false;
};

// GoogleTest finds this by argument-dependent lookup and uses it for the parameter in its
// messages; without it the struct would be printed as raw bytes.
void PrintTo(const DoubleCase& test, std::ostream* out)
{
    *out << test.name;
}

// Kept as text because the answers reach the double as one string. It parses them with strtoul in
// base 0, so the "0x" prefix is what makes this hexadecimal, while "2" is read as decimal.
constexpr const char* kNoPod = "0xE000020B";

std::string Answers(const char* f104, const char* f105, const char* f107)
{
    // Builds the list the double splits at ';' and '='. Answers("2", "ok", "restart") makes F104
    // fail with error 2, F105 succeed and F107 succeed with a restart wanted.
    return std::string(kF104) + "=" + f104 + ";" + kF105 + "=" + f105 + ";" + kF107 + "=" + f107;
}

// Marking a pod adds 0x20 to its flags and keeps the other bits: 0x1 becomes 0x21, 0x2 becomes
// 0x22, and flags never set become 0x20. In the first case either a known InfSection or a matching
// device id is enough. KVD0102 matches by id alone and KVD0103 by section alone, while KVD0104
// matches by neither and keeps 0x4.
std::vector<DoubleCase> DoubleCases()
{
    // The results have a rank across the rows. Marked pods alone give 2, and a later "ok" does not
    // clear that. A restart, or a pod removed after a failed update, gives 1 and wins over the 2
    // of pods marked in another row. The second case shows both at once: KVD0201 is removed,
    // KVD0202 is marked, and the result is 1.
    return {
        {"NoPodAttachedMarksExactlyTheMatchingPods",
         Answers(kNoPod, kNoPod, kNoPod),
         {
             {{.hardwareId = kF104,
               .serial = "KVD0101",
               .infSection = "QJZELMFW",
               .matchingDeviceId = kF104,
               .configFlags = 0x1},
              0x21},
             {{.hardwareId = kF104,
               .serial = "KVD0102",
               .infSection = "OTHER",
               .matchingDeviceId = kF104,
               .configFlags = 0x0},
              0x20},
             {{.hardwareId = kF104,
               .serial = "KVD0103",
               .infSection = "QJZELM",
               .matchingDeviceId = "USB\\VID_A7C3&PID_F1FF",
               .configFlags = 0x2},
              0x22},
             {{.hardwareId = kF104,
               .serial = "KVD0104",
               .infSection = "OTHER",
               .matchingDeviceId = "OTHER",
               .configFlags = 0x4},
              0x4},
             {{.hardwareId = kF104,
               .serial = "KVD0105",
               .infSection = "ZELMVORN",
               .matchingDeviceId = "OTHER"},
              0x20},
         },
         2},
        {"FailedUpdateWhoseFallbackCannotInstallRemovesThePod",
         Answers("2", kNoPod, kNoPod),
         {
             {{.hardwareId = kF104,
               .serial = "KVD0201",
               .infSection = "QJZELMFW",
               .matchingDeviceId = kF104,
               .configFlags = 0x0},
              std::nullopt,
              true},
             {{.hardwareId = kF107,
               .serial = "KVD0202",
               .infSection = "ZELMVORN",
               .matchingDeviceId = kF107,
               .configFlags = 0x0},
              0x20},
         },
         1,
         true},
        {"RestartOfTheMiddleRowWins",
         Answers(kNoPod, "restart", "ok"),
         {{{.hardwareId = kF104,
            .serial = "KVD0301",
            .infSection = "QJZELMFW",
            .matchingDeviceId = kF104,
            .configFlags = 0x0},
           0x20}},
         1},
        {"RestartOfTheLastRowWins",
         Answers(kNoPod, kNoPod, "restart"),
         {{{.hardwareId = kF105,
            .serial = "KVD0401",
            .infSection = "QJZELM",
            .matchingDeviceId = kF105,
            .configFlags = 0x0},
           0x20}},
         1},
        {"MarkedPodsOfAnEarlierRowAreReported",
         Answers(kNoPod, "ok", kNoPod),
         {{{.hardwareId = kF104,
            .serial = "KVD0501",
            .infSection = "QJZELMFW",
            .matchingDeviceId = kF104,
            .configFlags = 0x0},
           0x20}},
         2},
    };
}

class NewdevDoubleTest : public InstallTest, public ::testing::WithParamInterface<DoubleCase> {};

TEST_P(NewdevDoubleTest, RowAnswersGiveTheStrongestResult)
{
    const DoubleCase& test = GetParam();
    std::vector<std::string> ids;
    for (const auto& podCase : test.pods) {
        // Added in the order of test.pods, so the same index finds a pod's id and its expectations
        // in the loop after the run.
        ids.push_back(pods_.Add(podCase.pod));
    }
    const SourceFolder source("double");
    if (test.withoutF104Model) {
        // Has to happen before the run, which reads this folder. With the F104 id replaced, the
        // INF no longer offers a model for the pod, so the fallback has nothing to install.
        source.Edit("zelmadaptraw.inf", "PID_F104", "PID_F1FE");
    }

    const auto outcome =
        Run({.folder = source.Path(), .newdevDouble = true, .newdevAnswers = test.answers});

    EXPECT_EQ(outcome.result, test.result) << Joined(outcome.transcript);
    for (std::size_t index = 0; index < ids.size(); ++index) {
        SCOPED_TRACE(ids[index]);
        const PodState state = PhantomPods::State(ids[index]);
        EXPECT_EQ(state.inTree, !test.pods[index].removed);
        // A removed pod has no flags to compare; its expectation ends with the inTree check.
        if (state.inTree) {
            EXPECT_EQ(state.configFlags, test.pods[index].flagsAfter);
        }
    }
    // The whole list is compared, so a missing, extra or reordered call fails the test. The same
    // three calls are expected in every case, which means that neither a failure nor a restart in
    // one row may stop the rows after it.
    const std::vector<std::string> calls = {
        std::string(kF104) + "|" + source.FilePath("zelmadaptraw.inf") + "|1",
        std::string(kF105) + "|" + source.FilePath("zelmadapt.inf") + "|1",
        std::string(kF107) + "|" + source.FilePath("zelmvorn.inf") + "|1",
    };
    EXPECT_EQ(outcome.newdevCalls, calls);
}

// The case name becomes part of the test name, so each must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, NewdevDoubleTest, ::testing::ValuesIn(DoubleCases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kelvane_test
