/*
 * Checks the conversion of X.500 names between text and DER in both directions. Encode turns text
 * into bytes, Hex makes them comparable with a known encoding, and Text prints them back, so a
 * case can be a round trip. Both helpers call the API twice, first without a buffer for the size
 * and then with one of that size. Malformed text and short or broken buffers go to the API
 * directly.
 */
#include "Win32/Win32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

std::string Hex(const std::vector<BYTE>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (BYTE b : bytes)
    {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// An empty result means that the text was refused; the empty name differs from that, as it encodes
// to the two bytes 30 00.
std::vector<BYTE> Encode(const char16_t* text, DWORD type = CERT_X500_NAME_STR)
{
    DWORD size = 0;
    if (!CertStrToNameW(kEncoding, text, type, nullptr, nullptr, &size, nullptr))
        return {};
    std::vector<BYTE> der(size);
    EXPECT_TRUE(CertStrToNameW(kEncoding, text, type, nullptr, der.data(), &size, nullptr));
    EXPECT_EQ(size, der.size());
    return der;
}

// The size counts the terminator. The '?' filling shows that the call itself wrote the final zero,
// which is then dropped.
std::u16string Text(std::vector<BYTE> der, DWORD type = CERT_X500_NAME_STR)
{
    CERT_NAME_BLOB blob{static_cast<DWORD>(der.size()), der.data()};
    const DWORD size = CertNameToStrW(kEncoding, &blob, type, nullptr, 0);
    std::u16string text(size, u'?');
    EXPECT_EQ(CertNameToStrW(kEncoding, &blob, type, text.data(), size), size);
    EXPECT_EQ(text.back(), u'\0');
    text.pop_back();
    return text;
}
} // namespace

// The DER below was made by an independent ASN.1 generator: the name in text order, PrintableStrings.
TEST(CryptName, EncodesInTextOrderAndPrintsBack)
{
    const std::string expected = "30313110300e06035504031307546573742043413110300e060355040a13074578616d706c65"
                                 "310b3009060355040613025553";
    EXPECT_EQ(Hex(Encode(u"CN=Test CA, O=Example, C=US")), expected);
    // Keys match in either case, blanks around keys and values are dropped, and without a flag
    // both comma and semicolon separate.
    EXPECT_EQ(Hex(Encode(u"  cn = Test CA ;O=Example,c=US  ")), expected);
    EXPECT_EQ(Hex(Encode(u"CN=Test CA;O=Example;C=US", CERT_X500_NAME_STR | CERT_NAME_STR_SEMICOLON_FLAG)), expected);
    EXPECT_EQ(Hex(Encode(u"2.5.4.3=Test CA, OID.2.5.4.10=Example, C=US", CERT_OID_NAME_STR)), expected);

    EXPECT_EQ(Text(Encode(u"CN=Test CA, O=Example, C=US")), u"CN=Test CA, O=Example, C=US");
    EXPECT_EQ(Text(Encode(u"CN=Test CA, O=Example")), u"CN=Test CA, O=Example");
    EXPECT_EQ(Text(Encode(u"CN=Test CA, O=Example"), CERT_X500_NAME_STR | CERT_NAME_STR_SEMICOLON_FLAG),
              u"CN=Test CA; O=Example");
    EXPECT_EQ(Text(Encode(u"CN=x, 1.2.3.4=y")), u"CN=x, OID.1.2.3.4=y");
    EXPECT_EQ(Text(Encode(u"CN=x, 1.2.3.4=y"), CERT_OID_NAME_STR), u"2.5.4.3=x, 1.2.3.4=y");
    EXPECT_EQ(Text(Encode(u"CN=x + OU=z, 1.2.3.4=y"), CERT_SIMPLE_NAME_STR), u"x + z, y");
    EXPECT_EQ(Hex(Encode(u"")), "3000");
    EXPECT_EQ(Text(Encode(u"")), u"");
}

TEST(CryptName, QuotesMultiValuedNamesAndTypes)
{
    // The values of one set are kept in DER order, so the shorter OU comes first when printed.
    const std::vector<BYTE> der =
        Encode(u"CN=\"a, \"\"b\"\"\" + OU=x, E=me@example.org, O=\" pad \", L=J\u00fcrgen");
    ASSERT_FALSE(der.empty());
    EXPECT_EQ(Text(der), u"OU=x + CN=\"a, \"\"b\"\"\", E=me@example.org, O=\" pad \", L=J\u00fcrgen");
    // Offset 4 in the hex skips the outer tag and length. The set holds 0x1f = 31 bytes: 10 for
    // OU=x (2 of header, 5 of type, 3 of value) and 21 for the CN, whose quotes make it a 12-byte
    // BMPString.
    const std::string hex = Hex(der);
    // One set of two values, the mail address an IA5String, the names outside PrintableString BMPStrings.
    EXPECT_EQ(hex.rfind("311f3008", 4), 4u) << hex;
    EXPECT_NE(hex.find("160e6d65406578616d706c652e6f7267"), std::string::npos) << hex;
    EXPECT_NE(hex.find("1e0c004a00fc007200670065006e"), std::string::npos) << hex;
}

TEST(CryptName, MalformedTextReportsWhere)
{
    // The position is the index in text where the error pointer must stand, such as the start of
    // an unknown key or the opening quote of a value that is never closed.
    struct Case
    {
        const char16_t* text;
        DWORD flags;
        HRESULT error;
        size_t position;
    };
    const Case cases[] = {
        {u"CN", 0, CRYPT_E_INVALID_X500_STRING, 0},
        {u"CN=a, XX=b", 0, CRYPT_E_INVALID_X500_STRING, 6},
        {u"CN=a, =b", 0, CRYPT_E_INVALID_X500_STRING, 6},
        {u"CN=a;O=\"open", 0, CRYPT_E_INVALID_X500_STRING, 7},
        {u"CN=\"a\"b", 0, CRYPT_E_INVALID_X500_STRING, 6},
        {u"O=a;b", CERT_NAME_STR_SEMICOLON_FLAG, CRYPT_E_INVALID_X500_STRING, 4},
        {u"CN=a, C=\u00dc", 0, CRYPT_E_INVALID_PRINTABLE_STRING, 8},
        {u"E=\u00e9@x", 0, CRYPT_E_INVALID_IA5_STRING, 2},
        {u"CN=#0401", 0, CRYPT_E_INVALID_X500_STRING, 3},
        {u"1..2=x", 0, CRYPT_E_INVALID_X500_STRING, 0},
    };
    for (const Case& c : cases)
    {
        DWORD size = 0;
        LPCWSTR error = u"";
        EXPECT_FALSE(CertStrToNameW(kEncoding, c.text, CERT_X500_NAME_STR | c.flags, nullptr, nullptr, &size, &error));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error)) << Utf16ToUtf8(c.text);
        EXPECT_EQ(error, c.text + c.position) << Utf16ToUtf8(c.text);
    }
    DWORD size = 0;
    // The simple form carries no keys, so it serves for printing but is refused for parsing.
    EXPECT_FALSE(CertStrToNameW(kEncoding, u"CN=a", CERT_SIMPLE_NAME_STR, nullptr, nullptr, &size, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
}

TEST(CryptName, BufferContract)
{
    DWORD size = 0;
    LPCWSTR error = u"x";
    ASSERT_TRUE(CertStrToNameW(kEncoding, u"CN=abc", CERT_X500_NAME_STR, nullptr, nullptr, &size, &error));
    EXPECT_EQ(error, nullptr);
    // Three headers of 2 bytes, 5 bytes for the type and 5 for the string abc make 16.
    EXPECT_EQ(size, 16u);
    std::vector<BYTE> der(size);
    DWORD shortSize = size - 1;
    EXPECT_FALSE(CertStrToNameW(kEncoding, u"CN=abc", CERT_X500_NAME_STR, nullptr, der.data(), &shortSize, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(shortSize, size);

    // The blob points into der, which the next call fills before anything is printed from it.
    CERT_NAME_BLOB blob{size, der.data()};
    ASSERT_TRUE(CertStrToNameW(kEncoding, u"CN=abc", CERT_X500_NAME_STR, nullptr, der.data(), &size, nullptr));
    EXPECT_EQ(CertNameToStrW(kEncoding, &blob, CERT_X500_NAME_STR, nullptr, 0), 7u);
    WCHAR small[4] = {u'?', u'?', u'?', u'?'};
    // Printing cuts the text to fit where encoding fails: three characters and the terminator fill
    // the four places.
    EXPECT_EQ(CertNameToStrW(kEncoding, &blob, CERT_X500_NAME_STR, small, 4), 4u);
    EXPECT_EQ(std::u16string(small), u"CN=");

    // A blob that is not a name, or one with bytes after the name, prints as the empty string.
    BYTE junk[] = {0x30, 0x05, 0x01};
    BYTE trailing[] = {0x30, 0x00, 0x00};
    // The first blob announces five bytes and holds one; the second is a whole empty name with a
    // spare byte. The result 1 is the terminator alone.
    for (CERT_NAME_BLOB bad : {CERT_NAME_BLOB{3, junk}, CERT_NAME_BLOB{3, trailing}, CERT_NAME_BLOB{0, nullptr}})
    {
        WCHAR out[8] = {u'?'};
        EXPECT_EQ(CertNameToStrW(kEncoding, &bad, CERT_X500_NAME_STR, out, 8), 1u);
        EXPECT_EQ(out[0], u'\0');
    }
}
