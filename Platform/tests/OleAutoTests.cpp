/*
 * Tests the BSTR, VARIANT and SAFEARRAY calls of OLE Automation, with an eye on who owns which
 * memory. Strings are checked down to their length prefix, conversions for their text, range and
 * type errors, and arrays for bounds, copying and locking. What a test allocates is released
 * either directly or through the VARIANT that has taken it over.
 */
#include "Win32/OleAuto.h"

#include <gtest/gtest.h>

#include <string>

TEST(OleAuto, BstrKeepsItsLengthAndEmbeddedZeros)
{
    BSTR text = SysAllocStringLen(u"a\0b", 3);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), 3u);
    // The DWORD before the text holds the length in bytes without the terminator: 3 characters * 2
    // = 6.
    EXPECT_EQ(reinterpret_cast<const DWORD*>(text)[-1], 6u);
    EXPECT_EQ(text[3], 0);
    SysFreeString(text);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
}

TEST(OleAuto, ChangeTypeBetweenNumbersBooleansAndText)
{
    struct Case
    {
        VARIANT source;
        const char16_t* text;
    };
    VARIANT i4 {};
    i4.vt = VT_I4;
    i4.lVal = -42;
    VARIANT ui4 {};
    ui4.vt = VT_UI4;
    // Lies above the signed maximum of 2147483647, so a conversion by way of a signed number would
    // give -294967296.
    ui4.ulVal = 4000000000u;
    VARIANT boolean {};
    boolean.vt = VT_BOOL;
    // VARIANT_TRUE is -1, which explains the text "-1" below; only VARIANT_ALPHABOOL turns it into
    // a word.
    boolean.boolVal = VARIANT_TRUE;
    VARIANT empty {};
    for (const Case& c : {Case {i4, u"-42"}, Case {ui4, u"4000000000"}, Case {boolean, u"-1"}, Case {empty, u""}})
    {
        VARIANT out;
        VariantInit(&out);
        ASSERT_EQ(VariantChangeType(&out, &c.source, 0, VT_BSTR), S_OK);
        EXPECT_EQ(std::u16string(out.bstrVal, SysStringLen(out.bstrVal)), std::u16string(c.text));
        VariantClear(&out);
    }
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(VariantChangeType(&out, &boolean, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
    EXPECT_EQ(std::u16string(out.bstrVal), u"True");
    VariantClear(&out);

    // Text to numbers, with range checks; by reference too.
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    // The blanks around the number are accepted. 70000 fits 32 bits but exceeds 32767, hence the
    // overflow for VT_I2.
    text.bstrVal = SysAllocString(u" 70000 ");
    ASSERT_EQ(VariantChangeType(&out, &text, 0, VT_I4), S_OK);
    EXPECT_EQ(out.vt, VT_I4);
    EXPECT_EQ(out.lVal, 70000);
    EXPECT_EQ(VariantChangeType(&out, &text, 0, VT_I2), DISP_E_OVERFLOW);
    VARIANT reference;
    VariantInit(&reference);
    reference.vt = VT_BYREF | VT_VARIANT;
    // Only borrows text, so reference is not cleared and text must outlive its use.
    reference.pvarVal = &text;
    ASSERT_EQ(VariantChangeType(&out, &reference, 0, VT_UI4), S_OK);
    EXPECT_EQ(out.ulVal, 70000u);
    SysFreeString(text.bstrVal);
    text.bstrVal = SysAllocString(u"12abc");
    EXPECT_EQ(VariantChangeType(&out, &text, 0, VT_I4), DISP_E_TYPEMISMATCH);
    // In place: the source is the destination.
    SysFreeString(text.bstrVal);
    text.bstrVal = SysAllocString(u"-3");
    // Afterwards the union holds a number, so bstrVal must no longer be freed.
    ASSERT_EQ(VariantChangeType(&text, &text, 0, VT_I4), S_OK);
    EXPECT_EQ(text.lVal, -3);
    // VT_NULL has no text form, unlike VT_EMPTY, which became an empty string above.
    VARIANT null {};
    null.vt = VT_NULL;
    EXPECT_EQ(VariantChangeType(&out, &null, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
}

TEST(OleAuto, SafeArraysOwnTheirElements)
{
    SAFEARRAY* strings = SafeArrayCreateVector(VT_BSTR, 1, 2);
    ASSERT_NE(strings, nullptr);
    BSTR first = SysAllocString(u"one");
    LONG index = 1;
    ASSERT_EQ(SafeArrayPutElement(strings, &index, first), S_OK);
    // The array stored its own copy, so the caller still frees its string; "one" is read back
    // further down.
    SysFreeString(first);
    // The array starts at 1 and has two elements, so 3 is the first index past its end.
    index = 3;
    EXPECT_EQ(SafeArrayPutElement(strings, &index, nullptr), DISP_E_BADINDEX);
    LONG low = 0;
    LONG high = 0;
    ASSERT_EQ(SafeArrayGetLBound(strings, 1, &low), S_OK);
    ASSERT_EQ(SafeArrayGetUBound(strings, 1, &high), S_OK);
    EXPECT_EQ(low, 1);
    EXPECT_EQ(high, 2);

    VARIANT holder;
    VariantInit(&holder);
    holder.vt = VT_ARRAY | VT_BSTR;
    // From here on holder owns the array, and clearing holder destroys it.
    holder.parray = strings;
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &holder), S_OK);
    BSTR read = nullptr;
    index = 1;
    ASSERT_EQ(SafeArrayGetElement(copy.parray, &index, &read), S_OK);
    EXPECT_EQ(std::u16string(read), u"one");
    SysFreeString(read);

    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(strings, &data), S_OK);
    // While its data is being accessed the array is locked and refuses to be destroyed; it stays
    // usable, and holder can release it after the unlock.
    EXPECT_EQ(SafeArrayDestroy(strings), DISP_E_ARRAYISLOCKED);
    ASSERT_EQ(SafeArrayUnaccessData(strings), S_OK);
    EXPECT_EQ(VariantClear(&holder), S_OK);
    EXPECT_EQ(VariantClear(&copy), S_OK);

    SAFEARRAY* variants = SafeArrayCreateVector(VT_VARIANT, 0, 0);
    ASSERT_NE(variants, nullptr);
    VARTYPE type = VT_EMPTY;
    ASSERT_EQ(SafeArrayGetVartype(variants, &type), S_OK);
    EXPECT_EQ(type, VT_VARIANT);
    ASSERT_EQ(SafeArrayGetUBound(variants, 1, &high), S_OK);
    // The upper bound is lower bound + count - 1, so an empty array from 0 gives 0 + 0 - 1 = -1.
    EXPECT_EQ(high, -1);
    EXPECT_EQ(SafeArrayDestroy(variants), S_OK);
}
