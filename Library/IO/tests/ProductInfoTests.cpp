#include "IO/ProductInfo.h"

#include "ProductVersion.h"

#include <gtest/gtest.h>

#include <string>

TEST(ProductInfo, VersionText)
{
    VUnicodeString text;
    FormatVersionText(text, 2, 3, 1, u"", 45);
    EXPECT_EQ(std::u16string(text), u"2.3.1 (build 45)");
    FormatVersionText(text, 65535, 0, 4000000000u, u"beta ", 0);
    EXPECT_EQ(std::u16string(text), u"65535.0.4000000000 (beta build 0)");

    FormatProductVersion(text);
    EXPECT_EQ(std::u16string(text).find(u" (build "), std::u16string(text).find(u' '));
}

TEST(ProductInfo, RegistryPathWithoutAnyKeyIsTheCurrentOne)
{
    EXPECT_EQ(std::u16string(GetProductRegistryPath(u"Dravik")), u"SOFTWARE\\Felmora\\Dravik");
    EXPECT_EQ(std::u16string(GetProductRegistryPath(u"LMK Tools")), u"SOFTWARE\\Felmora\\LMK Tools");
}
