#include "Config/CertificateMap.h"
#include "ConfigTestText.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace
{
VStringArray Lines(std::initializer_list<const WCHAR*> lines)
{
    VStringArray array;
    for (const WCHAR* line : lines)
        array.Add(VUnicodeString(line));
    return array;
}

std::string Bytes(const VString& blob)
{
    return std::string(static_cast<const char*>(blob), blob.GetLength());
}
} // namespace

TEST(CertificateMap, HexFieldsSkipNonDigitsAndDropAnUnpairedDigit)
{
    CertificateMap map;
    map.SetIssuerBlobFromHex(u"30 0a-Zf");
    EXPECT_EQ(Bytes(map.m_issuerBlob), std::string("\x30\x0a", 2));
    map.SetIssuerBlobFromHex(u"00");
    EXPECT_EQ(Bytes(map.m_issuerBlob), std::string("\x30\x0a\x00", 3));

    map.SetSerialNumberFromHex(u"01 0203");
    EXPECT_EQ(Bytes(map.m_serialNumber), std::string("\x03\x02\x01", 3));
    EXPECT_EQ(Utf8(map.GetSerialNumberText()), "01 0203");
    EXPECT_EQ(Utf8(BlobToHexString(VString("\x04\x03\x02\x01", 4))), "0102 0304");
    EXPECT_EQ(Utf8(BlobToSpacedHexString(VString("\x30\xab", 2))), "30 AB ");
}

TEST(CertificateMap, Version2ReadsMapsUntilTheirEnd)
{
    CertificateMapArray maps;
    EXPECT_TRUE(ProfileCertificateMaps::ParseVersion2(Lines({u"Version=2"}), maps));
    EXPECT_EQ(maps.GetCount(), 0u);

    const VStringArray two = Lines({u"version=2", u"IssuerName=CN=ignored", u"IssuerBlob=30 0A ",
                                    u"SerialNumber=01 0203", u"MapFile=C:\\maps\\a.txt", u"Other=x", u"eod",
                                    u"IssuerBlob=31", u"SerialNumber=05", u"UsernameFromCertificate=YES", u"EOD"});
    ASSERT_TRUE(ProfileCertificateMaps::ParseVersion2(two, maps));
    ASSERT_EQ(maps.GetCount(), 2u);
    EXPECT_EQ(Utf8(maps[0].m_mapFile), "C:\\maps\\a.txt");
    EXPECT_FALSE(maps[0].m_usernameFromCertificate);
    EXPECT_EQ(Bytes(maps[0].m_serialNumber), std::string("\x03\x02\x01", 3));
    EXPECT_TRUE(maps[1].m_usernameFromCertificate);
    EXPECT_TRUE(maps[1].m_mapFile.IsEmpty());
}

TEST(CertificateMap, Version2RefusesIncompleteMaps)
{
    struct Case
    {
        std::initializer_list<const WCHAR*> lines;
        bool result;
        size_t maps;
    };
    const Case cases[] = {
        // The flag set and no map file: accepted; without the flag the map needs a file.
        {{u"Version=2", u"IssuerBlob=30", u"SerialNumber=01", u"UsernameFromCertificate=true", u"EOD"}, true, 1},
        {{u"Version=2", u"IssuerBlob=30", u"SerialNumber=01", u"EOD"}, false, 0},
        {{u"Version=2", u"SerialNumber=01", u"MapFile=f", u"EOD"}, false, 0},
        {{u"Version=2", u"IssuerBlob=30", u"MapFile=f", u"EOD"}, false, 0},
        // A map of three empty fields ends the read; the lines after it are not looked at.
        {{u"Version=2", u"UsernameFromCertificate=true", u"EOD", u"garbage"}, true, 0},
        {{u"Version=2", u"IssuerBlob=30", u"SerialNumber=01", u"MapFile=f"}, false, 0},
        {{u"Version=2", u"IssuerBlob=30", u"SerialNumber=01", u"MapFile=f", u"EOD", u"=x"}, false, 1},
        // The flag carries over to the next map.
        {{u"Version=2", u"IssuerBlob=30", u"SerialNumber=01", u"UsernameFromCertificate=true", u"EOD",
          u"IssuerBlob=31", u"SerialNumber=02", u"EOD"},
         true, 2},
    };
    for (const Case& c : cases)
    {
        CertificateMapArray maps;
        EXPECT_EQ(ProfileCertificateMaps::ParseVersion2(Lines(c.lines), maps), c.result) << Utf8(*(c.lines.begin() + 1));
        EXPECT_EQ(maps.GetCount(), c.maps) << Utf8(*(c.lines.begin() + 1));
    }
}

TEST(CertificateMap, ArraysDifferInAnyField)
{
    CertificateMapArray a;
    CertificateMap map;
    map.SetIssuerBlobFromHex(u"30");
    map.SetSerialNumberFromHex(u"01");
    map.m_mapFile = u"f";
    a.Add(map);
    CertificateMapArray b(a);
    EXPECT_FALSE(a != b);

    b[0].m_usernameFromCertificate = true;
    EXPECT_TRUE(a != b);
    b = a;
    b[0].m_mapFile = u"F";
    EXPECT_TRUE(a != b);
    b = a;
    b[0].SetSerialNumberFromHex(u"00");
    EXPECT_TRUE(a != b);
    b = a;
    b.Add(map);
    EXPECT_TRUE(a != b);
}
