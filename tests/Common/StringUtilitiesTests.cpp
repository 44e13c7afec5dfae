// Splitting, joining and the keyed string containers.
#include "StringUtilities.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Fields = std::vector<std::string>;

// Builds a std::string from each element, so that one expected value serves for containers of
// std::string and of appframe::String alike.
template <class Items>
Fields AsFields(const Items& items)
{
    return Fields(items.begin(), items.end());
}

struct SplitCase {
    const char* text;
    char separator;
    Fields fields;
};

// The rows fix these rules. Leading separators are skipped and a run of them counts as one, so
// ",,a,,b" gives two fields. Separators at the end leave one empty field, however many there are.
// Each field loses one line feed at its end, but no more: "a\n\n" keeps the first. Empty text
// gives no field at all, while ",,," and "\n" give one empty field.
const SplitCase SplitCases[] = {
    {"a,b,c", ',', {"a", "b", "c"}},
    {",,a,,b", ',', {"a", "b"}},
    {"a,b,", ',', {"a", "b", ""}},
    {"a,b,,,", ',', {"a", "b", ""}},
    {",,,", ',', {""}},
    {"", ',', {}},
    {"a\n", ',', {"a"}},
    {"a,b\n", ',', {"a", "b"}},
    {"\n", ',', {""}},
    {"a\r\n", ',', {"a\r"}},
    {"a\n,b", ',', {"a", "b"}},
    {"a\n\n", ',', {"a\n"}},
    {"\na", ',', {"\na"}},
    {"a b;c", ';', {"a b", "c"}},
    {"x\ny\n", '\n', {"x", "y", ""}},
};

// The three containers and SplitToVector must agree on each row, so a change to the rules in one
// has to be made in all.
TEST(StringSplit, TableOfTexts)
{
    for (const SplitCase& c : SplitCases) {
        SCOPED_TRACE(testing::Message() << "text \"" << c.text << "\" at '" << c.separator << "'");

        // Old contents must go.
        StringVector vector{"old"};
        vector.Split(c.text, c.separator);
        EXPECT_EQ(c.fields, AsFields(vector));

        StringList list{"old", "older"};
        list.Split(c.text, c.separator);
        EXPECT_EQ(c.fields, AsFields(list));

        TextList texts{appframe::String("old")};
        texts.Split(appframe::String(c.text), c.separator);
        EXPECT_EQ(c.fields, AsFields(texts));

        EXPECT_EQ(c.fields, AsFields(SplitToVector(c.text, c.separator)));
    }
}

TEST(StringJoin, EmptyOneAndMany)
{
    EXPECT_EQ("", StringVector{}.Join(", "));
    EXPECT_EQ("a", StringVector{"a"}.Join(", "));
    // An empty element keeps its place between two separators. Split would not bring it back,
    // since it takes a run of separators as one.
    EXPECT_EQ("a, , c", StringVector({"a", "", "c"}).Join(", "));
    EXPECT_EQ("abc", StringVector({"a", "b", "c"}).Join(""));

    EXPECT_EQ("", StringList{}.Join("-"));
    EXPECT_EQ("a", StringList{"a"}.Join("-"));
    EXPECT_EQ("a-b", StringList({"a", "b"}).Join("-"));

    EXPECT_EQ("", TextList{}.Join("+"));
    EXPECT_EQ("a", TextList{appframe::String("a")}.Join("+"));
    EXPECT_EQ("a+b", TextList({appframe::String("a"), appframe::String("b")}).Join("+"));

    EXPECT_EQ("x|y", JoinVector(StringVector({"x", "y"}), "|"));
}

// Put overwrites the value of a key that is present, where the insert of a standard map would keep
// the old one.
TEST(StringMaps, PutInsertsAndReplaces)
{
    StringMap map;
    map.Put({"key", "one"});
    map.Put({"other", "x"});
    map.Put({"key", "two"});
    EXPECT_EQ((StringMap{{"key", "two"}, {"other", "x"}}), map);

    StringVectorMap vectors;
    vectors.Put({"key", StringVector{"a", "b"}});
    vectors.Put({"key", StringVector{"c"}});
    ASSERT_EQ(1u, vectors.size());
    EXPECT_EQ(Fields{"c"}, AsFields(vectors.at("key")));

    StringListMap lists;
    lists.Put({"key", StringList{"a"}});
    // An empty list replaces the value; it does not remove the key.
    lists.Put({"key", StringList{}});
    ASSERT_EQ(1u, lists.size());
    EXPECT_TRUE(lists.at("key").empty());
}

// The opposite of Put: for "b", which both maps hold, the target's value stays, and only "c" is
// added.
TEST(StringMaps, MergeKeepsTargetValues)
{
    StringMap target{{"a", "target"}, {"b", "target"}};
    const StringMap source{{"b", "source"}, {"c", "source"}};
    MergeMap(target, source);
    EXPECT_EQ((StringMap{{"a", "target"}, {"b", "target"}, {"c", "source"}}), target);
}

TEST(StringLists, AppendCopiesInOrder)
{
    StringList target{"a"};
    const StringList source{"b", "c"};
    AppendList(target, source);
    EXPECT_EQ((Fields{"a", "b", "c"}), AsFields(target));
    EXPECT_EQ((Fields{"b", "c"}), AsFields(source));

    // With the target as its own source, the list grows while it is read. The append must stop
    // after the three elements that were there at the start, giving six, and not chase the moving
    // end.
    AppendList(target, target);
    EXPECT_EQ((Fields{"a", "b", "c", "a", "b", "c"}), AsFields(target));
}

// Turns a variable argument list into the va_list that FormatString takes. The text is made before
// va_end, because args may not be used after it.
std::string Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = FormatString(format, args);
    va_end(args);
    return text;
}

TEST(StringConversions, FormatAndToStdString)
{
    EXPECT_EQ("0x00ff at 12 (name)", Format("0x%04x at %d (%s)", 255, 12, "name"));
    EXPECT_EQ("", Format("%s", ""));
    // The result has 1001 characters, so it must not be cut to a small fixed buffer.
    const std::string longText(1000, 'z');
    EXPECT_EQ(longText + "!", Format("%s!", longText.c_str()));

    const std::string converted = ToStdString(appframe::String("text"));
    EXPECT_EQ("text", converted);
}

} // namespace
