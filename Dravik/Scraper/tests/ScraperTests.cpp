#include "ScraperFixture.h"

namespace
{
// The program's screen reaches the client: the first bytes reset the terminal, the text is there, the cursor
// waits where the console's is, and the program's exit code is the scraper's.
TEST_F(ScraperFixture, FirstScreenAndExitCode)
{
    Start(u"/X 80 /Y 25 /bin/sh -c \"echo hello; printf 'second line'; read x; exit 7\"");
    ASSERT_TRUE(WaitForScreen("second line")) << Screen();
    EXPECT_EQ(Output().rfind("\033[37;40m\033[22;25m\033[2J", 0), 0u) << Output();
    EXPECT_EQ(Screen().rfind("hello\nsecond line\n", 0), 0u) << Screen();
    ASSERT_TRUE(WaitUntil([&] { return Cursor().row == 1 && Cursor().col == 11; }));
    Send(TypedKeys("\r"));
    EXPECT_EQ(ExitCode(), 7u);
}
}
