#include "Win32/Win32.h"
#include "Win32/Message.h"

#include "PlatformTestMessages.h"

#include <gtest/gtest.h>

TEST(FormatMessage, Smoke)
{
    WCHAR buffer[128];
    DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(u"a.log"), reinterpret_cast<DWORD_PTR>(u"x")};
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr,
                                   MSG_TEST_TWO_INSERTS, 0, buffer, 128, reinterpret_cast<va_list*>(args));
    EXPECT_EQ(std::u16string(buffer, n), u"Unable to open log file 'a.log' due to error 'x'.\r\n");
}
