// The program's UTF-8 text to BSTR and back, as every COM boundary converts it.
#include <gtest/gtest.h>

#include "winsupport/Bstr.h"

using winsupport::Bstr;

TEST(Bstr, TextRoundTripsAndEmptyIsNotNull)
{
    EXPECT_EQ("LPT1", Bstr(std::string("LPT1")).ToString());
    Bstr empty{std::string()};
    EXPECT_NE(nullptr, empty.Get());
    EXPECT_EQ(0u, SysStringLen(empty.Get()));
    EXPECT_EQ("", Bstr::ToText(nullptr));
}

TEST(Bstr, TextIsUtf8AndTextThatIsNotIsTakenInTheSystemCodePage)
{
    const std::string utf8 = "Caf\xC3\xA9 \xD0\x9F\xD1\x80\xD0\xBE \xE4\xBE\x8B";
    const Bstr wide(utf8);
    EXPECT_EQ(std::wstring(L"Caf\u00E9 \u041F\u0440\u043E \u4F8B"), std::wstring(wide.Get(), SysStringLen(wide.Get())));
    EXPECT_EQ(utf8, wide.ToString());

    // "Café" as a process without the UTF-8 code page has it.
    const std::string systemText = "Caf\xE9";
    wchar_t expected[8] = {};
    const int length = MultiByteToWideChar(CP_ACP, 0, systemText.data(), 4, expected, 8);
    const Bstr fromSystem(systemText);
    EXPECT_EQ(std::wstring(expected, static_cast<size_t>(length)),
              std::wstring(fromSystem.Get(), SysStringLen(fromSystem.Get())));
}
