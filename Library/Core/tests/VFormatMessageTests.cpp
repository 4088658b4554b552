/*
 * Exercises message formatting with numbered inserts, from the raw functions that hand out a
 * buffer to be freed with delete[] up to the Format methods of VUnicodeString and VString. The raw
 * functions throw on failure and choose the exception by the last error. The Format methods let no
 * exception out in the failing cases here and leave a defined text behind.
 */
#include "Core/Exceptions.h"
#include "Core/VFormatMessage.h"
#include "Core/VString.h"
#include "Core/VUnicodeString.h"

#include "Win32/Errors.h"
#include "Win32/Message.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace
{
// Packs its variadic arguments into the va_list pointer that VFormatMessage takes. va_end has to
// run on both ways out, so the exception is caught and passed on with a bare throw, which keeps
// its type for the tests.
size_t Format(WCHAR** out, const WCHAR* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    try
    {
        const size_t length = VFormatMessage(0, format, out, &arguments);
        va_end(arguments);
        return length;
    }
    catch (...)
    {
        va_end(arguments);
        throw;
    }
}
}

TEST(VFormatMessage, GivesTheWholeTextAndItsLength)
{
    WCHAR* text = nullptr;
    const size_t length = Format(&text, u"%1 and %2", u"one", u"two");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text), u"one and two");
    // The length leaves out the terminator: 3 + 1 + 3 + 1 + 3 = 11.
    EXPECT_EQ(length, 11u);
    EXPECT_EQ(text[length], 0);
    delete[] text;

    char* narrow = nullptr;
    va_list* none = nullptr;
    // With inserts ignored, the insert marks stay as plain text of 8 characters, and no argument
    // list is needed.
    EXPECT_EQ(VFormatMessage(FORMAT_MESSAGE_IGNORE_INSERTS, "%1 %2!d!", &narrow, none), 8u);
    EXPECT_STREQ(narrow, "%1 %2!d!");
    delete[] narrow;
}

TEST(VFormatMessage, FailuresThrowByLastError)
{
    WCHAR* text = nullptr;
    // A va_list cannot tell how many arguments it holds; a null string argument is how a caller's inserts fail.
    EXPECT_THROW(Format(&text, u"%1 and %2", u"one", static_cast<const WCHAR*>(nullptr)), InvalidParameter);
    EXPECT_THROW(Format(&text, u"%1!", u"one"), InvalidParameter);
    try
    {
        // An empty text must still throw, but as neither of the two specific types, so callers can
        // tell it from a missing message or a bad argument.
        Format(&text, u"");
        ADD_FAILURE() << "no exception";
    }
    catch (const MessageNotFound&)
    {
        ADD_FAILURE() << "an empty text is no missing message";
    }
    catch (const InvalidParameter&)
    {
        ADD_FAILURE() << "an empty text is no bad argument";
    }
    catch (const std::exception& e)
    {
        EXPECT_STREQ(e.what(), "FormatMessage");
    }
    // No failed call may have stored a buffer, so there is nothing to free here.
    EXPECT_EQ(text, nullptr);

    // A length of 0 with a null buffer plays a failed call. The exception type then depends on the
    // last error alone, which is why it is set right before each call.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_THROW(VTakeFormattedMessage(&text, 0, static_cast<WCHAR*>(nullptr)), std::runtime_error);
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    EXPECT_THROW(VTakeFormattedMessage(&text, 0, static_cast<WCHAR*>(nullptr)), MessageNotFound);
}

TEST(VFormatMessageId, MessagesOfTheSystemAndOfModules)
{
    WCHAR* text = nullptr;
    const size_t length = VFormatMessageId(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr,
                                           ERROR_ACCESS_DENIED, &text, nullptr);
    // The wording belongs to the system, so only a non-empty result is checked.
    EXPECT_GT(length, 0u);
    delete[] text;

    text = nullptr;
    EXPECT_THROW(VFormatMessageId(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 0x2FFF1234,
                                  &text, nullptr),
                 MessageNotFound);
    EXPECT_THROW(VFormatMessageId(FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 0x2FFF1234, &text, nullptr),
                 MessageNotFound);
    EXPECT_EQ(text, nullptr);
}

TEST(VUnicodeStringFormat, FormatsWithMessageInserts)
{
    VUnicodeString s(u"old");
    // The part between exclamation marks is a printf format: 05d pads 42 to 00042, and hs takes a
    // narrow string inside a wide format.
    s.Format(u"%1!05d!: %2 %3!hs! %4!c!", 42, u"wide", "narrow", u'x');
    EXPECT_TRUE(s == u"00042: wide narrow x");

    // When an insert fails, the string takes the bare format text and loses its old value.
    s.Format(u"%1 and %2", u"only one", static_cast<const WCHAR*>(nullptr));
    EXPECT_TRUE(s == u"%1 and %2");

    // An empty format fails as well, but leaves the text of the previous call in place.
    s.Format(u"");
    EXPECT_TRUE(s == u"%1 and %2");

    VUnicodeString secret(u"x", Str::Sensitive);
    // Format replaces the text but must not drop the sensitive mark.
    secret.Format(u"key %1", u"value");
    EXPECT_TRUE(secret == u"key value");
    EXPECT_TRUE(secret.IsSensitive());
}

TEST(VStringFormat, FormatsWithMessageInserts)
{
    VString s;
    s.Format("%1 = %2!u!", "count", 7u);
    EXPECT_TRUE(s == "count = 7");
    s.Format("%1 %2", "one", static_cast<const char*>(nullptr));
    EXPECT_TRUE(s == "%1 %2");
}
