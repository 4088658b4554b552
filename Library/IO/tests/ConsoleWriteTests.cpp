#include "IO/VConsoleWrite.h"

#include "Win32/File.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{
// Puts a descriptor in place of standard output for the scope of the object.
class StandardOutputAs
{
public:
    explicit StandardOutputAs(int fd) : m_saved(dup(1))
    {
        fflush(stdout);
        dup2(fd, 1);
    }
    ~StandardOutputAs()
    {
        dup2(m_saved, 1);
        close(m_saved);
    }

private:
    int m_saved;
};

std::string ReadAll(int fd)
{
    std::string text;
    char buffer[256];
    ssize_t got;
    lseek(fd, 0, SEEK_SET);
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(got));
    return text;
}

TEST(VConsoleWrite, RedirectedOutputGetsTheAnsiBytesWithoutAByteOrderMark)
{
    char path[] = "/tmp/dravik-console-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    {
        StandardOutputAs redirected(fd);
        VConsoleWrite(u"%1 and %2!d!\r\n", u"caf\u00e9", 42);
    }
    EXPECT_EQ(ReadAll(fd), "caf\xc3\xa9 and 42\r\n");
    close(fd);
    unlink(path);
}

TEST(VConsoleWrite, ATerminalGetsTheWholeText)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    const std::u16string text(3000, u'\u00e9');
    DWORD written = 0;
    std::string echoed;
    {
        StandardOutputAs redirected(terminal);
        HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        ASSERT_EQ(GetFileType(out), FILE_TYPE_CHAR);
        written = VWriteConsoleText(out, text.data(), static_cast<DWORD>(text.size()));
    }
    EXPECT_EQ(written, text.size()); // characters, not bytes, on a console
    char buffer[8192];
    while (echoed.size() < 6000)
    {
        const ssize_t got = read(master, buffer, sizeof buffer);
        ASSERT_GT(got, 0);
        echoed.append(buffer, static_cast<size_t>(got));
    }
    EXPECT_EQ(echoed.substr(0, 2), "\xc3\xa9");
    close(terminal);
    close(master);
}
}
