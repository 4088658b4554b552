#include "ScraperFixture.h"
#include "TestSystemRoot.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
constexpr DWORD kLowByte = 0xFF; // a process's exit status keeps the low byte of the code

// The program's screen reaches the client: the first bytes reset the terminal, the text is there, the cursor
// waits where the console's is, and the program's exit code is the scraper's.
TEST_F(ScraperFixture, FirstScreenAndExitCode)
{
    Start(u"/X 80 /Y 25 /bin/sh -c \"echo hello; printf 'second line'; read x; exit 7\"");
    // A pass reads the console a row at a time, so it can catch the second line and miss the first, written just
    // before it; the next pass brings the first.
    ASSERT_TRUE(WaitForScreen("hello\nsecond line")) << Screen();
    EXPECT_EQ(Output().rfind("\033[37;40m\033[22;25m\033[2J", 0), 0u) << Output();
    EXPECT_EQ(Screen().rfind("hello\nsecond line\n", 0), 0u) << Screen();
    ASSERT_TRUE(WaitUntil([&] { return Cursor().row == 1 && Cursor().col == 11; }));
    Send(TypedKeys("\r"));
    EXPECT_EQ(ExitCode(), 7u);
}

// A program that ends at once still has all its output sent before the scraper ends.
TEST_F(ScraperFixture, LastScreenOfAShortProgramIsSent)
{
    Start(u"/X 80 /Y 25 /bin/sh -c \"seq 1 30; echo the-end\"");
    EXPECT_EQ(ExitCode(), 0u);
    EXPECT_NE(Screen().find("29\n30\nthe-end\n"), std::string::npos) << Screen();
}

// Without arguments the scraper names its version; a switch without its value is refused before anything runs.
TEST_F(ScraperFixture, VersionAndUsage)
{
    Start(u"");
    EXPECT_EQ(ExitCode(), 0xE12E000Au & kLowByte);
    EXPECT_EQ(Output().rfind("Version: ", 0), 0u) << Output();
    EXPECT_EQ(Output().back(), '\n');
}

TEST_F(ScraperFixture, LoneSizeSwitchIsAUsageError)
{
    Start(u"/Y 30 /X");
    EXPECT_EQ(ExitCode(), 0xE12E0008u & kLowByte);
    EXPECT_NE(Output().find("Insufficient command line arguments"), std::string::npos) << Output();
}

// Switches in any case set the console's size; arguments with blanks and quotes reach the program whole.
TEST_F(ScraperFixture, SwitchesSizeAndArguments)
{
    Start(u"/x 120 /y 40 /bin/sh -c \"stty size; printf '<%s>' \\\"$@\\\"\" sh \"two words\" \"a\\\"quote\" plain",
          120, 40);
    ASSERT_TRUE(WaitForScreen("<two words><a\"quote><plain>")) << Screen();
    EXPECT_NE(Screen().find("40 120\n"), std::string::npos) << Screen();
    EXPECT_EQ(ExitCode(), 0u);
}

// A program whose path holds a blank is started as it is named.
TEST_F(ScraperFixture, ProgramPathWithABlank)
{
    const std::string folder = TestSystemRoot() + "/with blank";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(symlink("/bin/sh", (folder + "/my shell").c_str()), 0);
    Start(u"/X 80 /Y 25 \"" + Utf8ToUtf16(folder) + u"/my shell\" -c \"echo started; exit 9\"");
    EXPECT_EQ(ExitCode(), 9u);
    EXPECT_NE(Screen().find("started"), std::string::npos) << Screen();
}

// "/login" starts the program as a login shell: its name for itself is its file's name after a "-", whatever the
// folder (a blank in it too), and its arguments follow as given.
TEST_F(ScraperFixture, LoginStartsTheProgramUnderItsLoginName)
{
    const std::string folder = TestSystemRoot() + "/login blank";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(symlink("/bin/sh", (folder + "/shell").c_str()), 0);
    Start(u"/X 80 /Y 25 /LOGIN \"" + Utf8ToUtf16(folder) + u"/shell\" -c \"echo \\\"[$0]\\\"; exit 5\"");
    EXPECT_EQ(ExitCode(), 5u);
    EXPECT_NE(Screen().find("[-shell]"), std::string::npos) << Screen();
}

TEST_F(ScraperFixture, ProgramThatCannotStart)
{
    Start(u"/X 80 /Y 25 /nonexistent/program arg");
    EXPECT_EQ(ExitCode(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_NE(Output().find("Failed to start user program"), std::string::npos) << Output();
    EXPECT_NE(Output().find("/nonexistent/program arg"), std::string::npos) << Output();
}

// Typing at a prompt sends just the typed character: the terminal's cursor is already where it goes.
TEST_F(ScraperFixture, TypedCharacterAloneIsSent)
{
    Start(u"/X 80 /Y 25 /bin/sh -c \"printf 'prompt> '; read line; echo got:$line\"");
    ASSERT_TRUE(WaitUntil([&] { return Cursor().col == 8; })) << Screen();
    // Wait for the pass that placed the cursor to be complete.
    ASSERT_TRUE(WaitUntil([&] { return Output().find("\033[1;9H") != std::string::npos; })) << Output();
    const size_t before = OutputSize();
    Send(TypedKeys("a"));
    ASSERT_TRUE(WaitForScreen("prompt> a")) << Screen();
    ASSERT_TRUE(WaitUntil([&] { return OutputSize() > before; }));
    EXPECT_EQ(Output().substr(before), "a");
    Send(TypedKeys("bc\r"));
    ASSERT_TRUE(WaitForScreen("got:abc")) << Screen();
    EXPECT_EQ(ExitCode(), 0u);
}

// Two changes with three unchanged cells between them: the three cells are sent again rather than a longer
// cursor sequence.
TEST_F(ScraperFixture, ShortGapsAreResentInsteadOfMoved)
{
    Start(u"/X 80 /Y 25 /bin/sh -c \"stty -echo; printf abcdefghijklmno; read x; printf '\\r\\033[5CX\\033[3CY'; "
          u"read x\"");
    ASSERT_TRUE(WaitForScreen("abcdefghijklmno")) << Screen();
    ASSERT_TRUE(WaitUntil([&] { return Cursor().col == 15; })) << Screen();
    const size_t before = OutputSize();
    Send(TypedKeys("\r"));
    ASSERT_TRUE(WaitForScreen("abcdeXghiYklmno")) << Screen();
    const std::string pass = Output().substr(before);
    EXPECT_NE(pass.find("\033[1;6HXghiY"), std::string::npos) << pass;
    EXPECT_EQ(pass.find("\033[1;10H"), std::string::npos) << pass;
    Send(TypedKeys("\r"));
    EXPECT_EQ(ExitCode(), 0u);
}

// Colours go out as the terminal numbers them (red and blue exchanged); intensity is bold, and a bright white
// cell after plain ones needs only the bold sequence.
TEST_F(ScraperFixture, ColoursAndIntensity)
{
    Start(u"/X 80 /Y 25 /bin/sh -c \"printf '\\033[1;37mW\\033[0m-\\033[34mB\\033[0m-\\033[31mR\\033[0m-"
          u"\\033[5;42mG\\033[0m'; read x\"");
    ASSERT_TRUE(WaitForScreen("W-B-R-G")) << Screen();
    EXPECT_NE(Output().find("\033[1mW\033[22m-\033[34;40mB\033[37;40m-\033[31;40mR\033[37;40m-"
                            "\033[37;42m\033[5mG"),
              std::string::npos)
        << Output();
    EXPECT_TRUE(Cell(0, 0).attrs.bold);
    EXPECT_EQ(Cell(0, 2).fg.indexed.idx, 4);
    EXPECT_EQ(Cell(0, 4).fg.indexed.idx, 1);
    EXPECT_EQ(Cell(0, 6).bg.indexed.idx, 2);
    EXPECT_TRUE(Cell(0, 6).attrs.blink);
    Send(TypedKeys("\r"));
    EXPECT_EQ(ExitCode(), 0u);
}

// A screen full of changes (every cell in a colour of its own) fills many output buffers; the client ends with
// exactly the console's screen.
TEST_F(ScraperFixture, ManyChangesAcrossBuffers)
{
    Start(u"/X 80 /Y 25 /usr/bin/python3 -c \"import sys; [sys.stdout.write(''.join('\\x1b[%d;%dm%s' % "
          u"(30 + (r + c) % 8, 40 + (r * 3 + c) % 8, chr(65 + (r + c) % 26)) for c in range(79)) + "
          u"'\\x1b[0m\\n') for r in range(24)]; sys.stdout.flush(); input()\"");
    ASSERT_TRUE(WaitUntil([&] { return Cursor().row == 24 && Cursor().col == 0; })) << Screen();
    ASSERT_TRUE(WaitUntil([&] {
        const VTermScreenCell last = Cell(23, 78);
        return last.chars[0] == static_cast<uint32_t>(65 + (23 + 78) % 26);
    })) << Screen();
    for (int r = 0; r < 24; ++r)
        for (int c = 0; c < 79; ++c)
        {
            const VTermScreenCell cell = Cell(r, c);
            ASSERT_EQ(cell.chars[0], static_cast<uint32_t>(65 + (r + c) % 26)) << r << "," << c;
            ASSERT_EQ(cell.fg.indexed.idx, (r + c) % 8) << r << "," << c;
            ASSERT_EQ(cell.bg.indexed.idx, (r * 3 + c) % 8) << r << "," << c;
        }
    Send(TypedKeys("\r"));
    EXPECT_EQ(ExitCode(), 0u);
}

// Each pass reads only the rows that changed since the last: whatever the program does to its screen (scrolls,
// edits far apart, lines deleted and inserted, a scrolling region, colours, a double-width character), the
// client's screen stays what a terminal shows for the program's output.
TEST_F(ScraperFixture, ChangedRowsKeepTheScreenExact)
{
    std::string lines;
    for (int i = 1; i <= 40; ++i)
        lines += std::to_string(i) + "\r\n";
    const std::string steps[] = {
        lines,
        "\033[1;1HTOP\033[12;5Hmid\033[25;1Hend",
        "\033[5;1H\033[2M",
        "\033[2;1H\033[Lnew",
        "\033[3;6r\033[6;1H\n\nx\033[r",
        "\033[20;10H\033[1;31mred\033[0m\033[K",
        "\033[8;3H\xe4\xb8\xad|",
        "\033[24;1H\n\n\nlast",
    };
    // The program writes each step's bytes, then waits for a line typed without echo.
    std::string script = "import sys, termios\n"
                         "attributes = termios.tcgetattr(0)\n"
                         "attributes[3] &= ~termios.ECHO\n"
                         "termios.tcsetattr(0, termios.TCSANOW, attributes)\n"
                         "for step in [";
    for (const std::string& step : steps)
    {
        script += "b'";
        for (const char c : step)
        {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
            script += escaped;
        }
        script += "', ";
    }
    script += "]:\n    sys.stdout.buffer.write(step)\n    sys.stdout.flush()\n    sys.stdin.readline()\n";
    const std::string path = TestSystemRoot() + "/steps.py";
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(script.c_str(), file);
    std::fclose(file);

    Start(u"/X 80 /Y 25 /usr/bin/python3 " + Utf8ToUtf16(path));
    VTerm* reference = vterm_new(25, 80);
    vterm_set_utf8(reference, 1);
    vterm_screen_reset(vterm_obtain_screen(reference), 1);
    for (const std::string& step : steps)
    {
        vterm_input_write(reference, step.data(), step.size());
        const std::string expected = ScreenText(reference);
        EXPECT_TRUE(WaitUntil([&] { return Screen() == expected; })) << Screen() << "\nexpected:\n" << expected;
        VTermPos cursor;
        vterm_state_get_cursorpos(vterm_obtain_state(reference), &cursor);
        EXPECT_TRUE(WaitUntil([&] { return Cursor().row == cursor.row && Cursor().col == cursor.col; }));
        // The colours too: the terminal's defaults are the console's white on black.
        const auto colour = [](const VTermColor& c, int otherwise) {
            return VTERM_COLOR_IS_DEFAULT_FG(&c) || VTERM_COLOR_IS_DEFAULT_BG(&c) ? otherwise : c.indexed.idx;
        };
        for (int row = 0; row < 25; ++row)
            for (int column = 0; column < 80; ++column)
            {
                VTermScreenCell want;
                vterm_screen_get_cell(vterm_obtain_screen(reference), VTermPos {row, column}, &want);
                const VTermScreenCell got = Cell(row, column);
                ASSERT_EQ(colour(got.fg, 7), colour(want.fg, 7)) << row << "," << column;
                ASSERT_EQ(colour(got.bg, 0), colour(want.bg, 0)) << row << "," << column;
                ASSERT_EQ(got.attrs.bold, want.attrs.bold) << row << "," << column;
            }
        Send(TypedKeys("\r"));
    }
    vterm_free(reference);
    EXPECT_EQ(ExitCode(), 0u);
}

// Characters beyond ASCII go out in UTF-8; a double-width character is sent once and takes two columns.
TEST_F(ScraperFixture, Utf8AndDoubleWidthCharacters)
{
    Start(u"/X 80 /Y 25 /bin/sh -c \"printf 'h\\303\\251llo \\344\\270\\226\\347\\225\\214 end'; read x\"");
    ASSERT_TRUE(WaitForScreen("héllo 世界 end")) << Screen();
    EXPECT_EQ(Cell(0, 6).width, 2);
    EXPECT_EQ(Cell(0, 11).chars[0], static_cast<uint32_t>('e'));
    EXPECT_NE(Output().find("h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C end"), std::string::npos) << Output();
    Send(TypedKeys("\r"));
    EXPECT_EQ(ExitCode(), 0u);
}

// A text record reaches the screen whole even when it arrives in pieces, and the key records around it still
// reach the program; a text record without text is passed over.
TEST_F(ScraperFixture, TextRecordSplitOverReads)
{
    Start(u"/X 80 /Y 25 /bin/sh -c \"stty -echo; read line; echo \\\"[$line]\\\"; read x\"");
    ASSERT_TRUE(WaitUntil([&] { return OutputSize() > 0; }));
    const std::string text = TextRecord("Message of the day: hello\r\n");
    Send(TypedKeys("ab") + TextRecord("") + text.substr(0, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Send(text.substr(10, 15));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Send(text.substr(25) + TypedKeys("c\r"));
    ASSERT_TRUE(WaitForScreen("Message of the day: hello\n")) << Screen();
    ASSERT_TRUE(WaitForScreen("[abc]")) << Screen();
    Send(TypedKeys("\r"));
    EXPECT_EQ(ExitCode(), 0u);
}

// A size record reaches the program at the next pass and the screen is drawn again; a size the client left
// open keeps the console's, a size beyond the largest console is cut to it.
TEST_F(ScraperFixture, ResizeRequests)
{
    // Enter is typed only once the terminal echoes no more: an Enter before "stty -echo" ran would be echoed as a
    // line end of its own.
    Start(u"/X 80 /Y 25 /bin/sh -c \"stty -echo; echo quiet; while read x; do stty size; done\"");
    ASSERT_TRUE(WaitForScreen("quiet\n")) << Screen();
    struct Case
    {
        SHORT columns;
        SHORT rows;
        const char* seen;
        int clientColumns;
        int clientRows;
    };
    const Case cases[] = {
        {100, 30, "30 100", 100, 30},
        {0, 0, "30 100", 100, 30},
        {0, 20, "20 100", 100, 20},
        {-1, 22, "22 100", 100, 22},
        {2000, 1000, "256 512", 512, 256},
        {90, 24, "24 90", 90, 24},
    };
    // The program's lines so far: each Enter's answer is waited for on its own row, since the redrawn earlier
    // rows may already show the same text, and a late answer would otherwise see the next case's size.
    std::string lines = "quiet\n";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.seen);
        ResizeClient(c.clientColumns, c.clientRows);
        const size_t before = OutputSize();
        Send(SizeRecord(c.columns, c.rows));
        // The size takes effect at the next pass, which starts on a cleared screen.
        ASSERT_TRUE(WaitUntil([&] { return Output().find("\033[2J", before) != std::string::npos; }));
        Send(TypedKeys("\r"));
        lines += std::string(c.seen) + "\n";
        ASSERT_TRUE(WaitUntil([&] { return Screen().compare(0, lines.size(), lines) == 0; })) << Screen();
        // The redrawn screen holds each of the program's lines once, and nothing else.
        EXPECT_EQ(Screen().find_first_not_of('\n', lines.size()), std::string::npos) << Screen();
    }
    // Ctrl+D at the start of a line ends the program's input.
    Send(Record(KeyRecord(true, 0x44, 4, LEFT_CTRL_PRESSED)) + Record(KeyRecord(false, 0x44, 4, LEFT_CTRL_PRESSED)));
    EXPECT_EQ(ExitCode(), 0u);
}

// Ctrl+C interrupts the program while the console processes input; otherwise the program reads the character.
// The scraper survives the event and ends with the program's code.
TEST_F(ScraperFixture, CtrlCFollowsProcessedInput)
{
    // "ready" comes from a program that Ctrl+C ends from then on: a shell with the trap would also take an
    // interrupt that came between its fork and the start of its next command, and then wait for that command.
    Start(u"/X 80 /Y 25 /bin/sh -c \"trap 'echo interrupted' INT; /bin/sh -c 'echo ready; exec sleep 100'; "
          u"stty -isig -icanon -echo; echo raw; head -c 1 | od -An -tx1; exit 4\"");
    ASSERT_TRUE(WaitForScreen("ready")) << Screen();
    const std::string ctrlC = Record(KeyRecord(true, 0x43, 3, LEFT_CTRL_PRESSED)) +
                              Record(KeyRecord(false, 0x43, 3, LEFT_CTRL_PRESSED));
    Send(ctrlC);
    ASSERT_TRUE(WaitForScreen("interrupted\nraw")) << Screen();
    Send(ctrlC);
    ASSERT_TRUE(WaitForScreen(" 03")) << Screen();
    EXPECT_EQ(ExitCode(), 4u);
}

// Ctrl+Break reaches every program on the console as a hang-up; the scraper itself survives it.
TEST_F(ScraperFixture, CtrlBreakHangsUpTheProgram)
{
    Start(u"/X 80 /Y 25 /bin/sh -c \"trap 'echo hung-up; exit 5' HUP; echo ready; while :; do sleep 0.05; done\"");
    ASSERT_TRUE(WaitForScreen("ready")) << Screen();
    Send(Record(KeyRecord(true, VK_CANCEL, 3, LEFT_CTRL_PRESSED)) +
         Record(KeyRecord(false, VK_CANCEL, 3, LEFT_CTRL_PRESSED)));
    EXPECT_EQ(ExitCode(), 5u);
    EXPECT_NE(Screen().find("hung-up"), std::string::npos) << Screen();
}

// The input ending (the client sent end of data) does not end the session: the program runs on, its output
// still arrives, and the scraper ends with the program's own code.
TEST_F(ScraperFixture, ClosedInputLeavesTheProgramRunning)
{
    Start(u"/X 80 /Y 25 /bin/sh -c \"echo running; sleep 1; echo finished; exit 7\"");
    ASSERT_TRUE(WaitForScreen("running")) << Screen();
    CloseInput();
    EXPECT_EQ(ExitCode(), 7u);
    EXPECT_NE(Screen().find("finished"), std::string::npos) << Screen();
}

// In no-scrape mode the program writes straight to the scraper's output and only the typed line's echo is
// relayed: characters, a backspace as backspace-blank-backspace, Enter as CR LF.
TEST_F(ScraperFixture, NoScrapeRelaysOutputAndEcho)
{
    Start(u"/noscrape /X 80 /Y 25 /bin/sh -c \"echo direct-output; read line; echo got:$line; read line; "
          u"echo second:$line\"");
    ASSERT_TRUE(WaitUntil([&] { return Output().find("direct-output\n") != std::string::npos; })) << Output();
    size_t before = OutputSize();
    Send(TypedKeys("a"));
    ASSERT_TRUE(WaitUntil([&] { return Output().substr(before) == "a"; })) << Output().substr(before);
    before = OutputSize();
    Send(TypedKeys("b"));
    ASSERT_TRUE(WaitUntil([&] { return Output().substr(before) == "b"; })) << Output().substr(before);
    before = OutputSize();
    // A terminal's Backspace key sends DEL, the terminal's erase character.
    Send(Record(KeyRecord(true, VK_BACK, 0x7F)) + Record(KeyRecord(false, VK_BACK, 0x7F)));
    ASSERT_TRUE(WaitUntil([&] { return Output().substr(before) == "\b \b"; })) << Output().substr(before);
    before = OutputSize();
    Send(TypedKeys("c"));
    ASSERT_TRUE(WaitUntil([&] { return Output().substr(before) == "c"; })) << Output().substr(before);
    before = OutputSize();
    Send(TypedKeys("\r"));
    ASSERT_TRUE(WaitUntil([&] { return Output().find("got:ac\n", before) != std::string::npos; })) << Output();
    EXPECT_EQ(Output().substr(before, 2), "\r\n");
    // The next line starts again at the console's top left corner: its echo is just the new characters, also
    // when they come in one piece with the Enter (a pasted line), and before the program's answer.
    before = OutputSize();
    Send(TypedKeys("xy\r"));
    EXPECT_EQ(ExitCode(), 0u);
    EXPECT_EQ(Output().substr(before), "xy\r\nsecond:xy\n");
}

// While the program reads with the echo off (a line editor that echoes on its own, a password prompt), neither
// the typed keys nor the line end are echoed: the output is the program's alone.
TEST_F(ScraperFixture, NoScrapeEchoesNothingWhileTheEchoIsOff)
{
    Start(u"/noscrape /X 80 /Y 25 /bin/sh -c \"stty -echo; echo ready; read line; echo got:$line\"");
    ASSERT_TRUE(WaitUntil([&] { return Output().find("ready\n") != std::string::npos; })) << Output();
    const size_t before = OutputSize();
    Send(TypedKeys("secret\r"));
    EXPECT_EQ(ExitCode(), 0u);
    EXPECT_EQ(Output().substr(before), "got:secret\n");
}
}
