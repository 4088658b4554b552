#include "IO/ProductInfo.h"

#include "ProductVersion.h"

#include "Win32/Registry.h"
#include "Win32/Win32.h"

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

namespace
{
enum ProductKeys : unsigned
{
    MachineNew = 1,
    MachineOld = 2,
    UserNew = 4,
    UserOld = 8,
};

struct RegistryPathCase
{
    const char* name;
    const char16_t* product;
    unsigned keys;
    bool oldPath;
};

void PrintTo(const RegistryPathCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProductRegistryPath : public ::testing::TestWithParam<RegistryPathCase>
{
};
}

TEST_P(ProductRegistryPath, OlderPathOnlyWhereItAloneAnswersFirst)
{
    const RegistryPathCase& c = GetParam();
    const std::u16string product = c.product;
    const std::u16string newPath = u"SOFTWARE\\Felmora\\" + product;
    std::u16string oldPath = u"SOFTWARE\\Felmora Technologies\\" + product;
    if (product.find(u"LMK") != std::u16string::npos)
        oldPath += u" 3.0";
    const struct
    {
        unsigned bit;
        HKEY root;
        const std::u16string& path;
    } keys[] = {{MachineNew, HKEY_LOCAL_MACHINE, newPath},
                {MachineOld, HKEY_LOCAL_MACHINE, oldPath},
                {UserNew, HKEY_CURRENT_USER, newPath},
                {UserOld, HKEY_CURRENT_USER, oldPath}};
    for (const auto& key : keys)
    {
        if ((c.keys & key.bit) == 0)
            continue;
        HKEY created = nullptr;
        ASSERT_EQ(RegCreateKeyExW(key.root, key.path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &created,
                                  nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(created);
    }
    EXPECT_EQ(std::u16string(GetProductRegistryPath(c.product)), c.oldPath ? oldPath : newPath);
}

INSTANTIATE_TEST_SUITE_P(
    ProductInfo, ProductRegistryPath,
    ::testing::Values(RegistryPathCase{"NoKey", u"Dravik", 0, false},
                      RegistryPathCase{"MachineOldOnly", u"Dravik", MachineOld, true},
                      RegistryPathCase{"MachineBoth", u"Dravik", MachineNew | MachineOld, false},
                      RegistryPathCase{"MachineNewUserOld", u"Dravik", MachineNew | UserOld, false},
                      RegistryPathCase{"MachineOldUserNew", u"Dravik", MachineOld | UserNew, true},
                      RegistryPathCase{"UserOldOnly", u"Dravik", UserOld, true},
                      RegistryPathCase{"UserBoth", u"Dravik", UserNew | UserOld, false},
                      RegistryPathCase{"OldNameOfLmkProduct", u"Remote LMK Tools", MachineOld, true},
                      RegistryPathCase{"LowerCaseLmkIsNoLmk", u"lmk", UserOld, true}),
    [](const ::testing::TestParamInfo<RegistryPathCase>& info) { return std::string(info.param.name); });
