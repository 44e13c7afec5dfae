// 8-bit text to BSTR and back, as every COM boundary converts it.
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
