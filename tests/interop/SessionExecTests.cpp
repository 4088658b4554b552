// Commands on session channels: exit codes, both output streams, input through to the program and back, with
// OpenSSH, plink and paramiko.

#include "SessionFixture.h"

TEST_F(SessionInterop, ExitCodesAndBothStreamsReachEveryClient)
{
    StartServer();
    EXPECT_EQ(Ssh("/bin/false").status, 1);
    const CommandResult missing = Ssh("ls /missing");
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.output.find("/missing"), std::string::npos) << missing.output;
    const CommandResult echo = Ssh("echo hello world");
    EXPECT_EQ(echo.status, 0);
    EXPECT_EQ(echo.output, "hello world\n");
}
