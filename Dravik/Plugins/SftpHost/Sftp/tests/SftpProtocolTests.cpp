// The protocol's tables and formats that need no channel: the version chosen for a client, the STATUS code of a
// failure in each version, and the long names of listings below version 4.

#include "SftpHost.h"

#include "Core/VTextConversion.h"
#include "Win32/File.h"
#include "Win32/Text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace
{
std::string Utf8(const VUnicodeString& text)
{
    VString utf8 = VConvertToUTF8(text, text.GetLength());
    return std::string(utf8, utf8.GetLength());
}

// Sets no permissions, owner or group, so tests that use it as is see the columns' fallback text.
SSH2::SftpAttrib Entry(BYTE type, ULONGLONG size, time_t modified, DWORD version = 3)
{
    SSH2::SftpAttrib attributes(version);
    attributes.SetType(type);
    attributes.SetSize(size);
    attributes.SetModifyTime(static_cast<ULONGLONG>(modified));
    return attributes;
}

// Builds the expected date in the machine's local time zone, so the tests hold in any zone as long
// as the formatter uses local time too.
std::string LocalDate(time_t when, const char* format)
{
    tm local {};
    localtime_r(&when, &local);
    char text[64];
    strftime(text, sizeof text, format, &local);
    return text;
}
}

// The pairs cover both ends: no preference (0), one below the floor (1), one above the ceiling
// (9), and clients older than 3 or newer than 6.
TEST(SftpVersion, TheClientsVersionIsCappedByThePreferenceBetweenThreeAndSix)
{
    struct Case
    {
        DWORD preferred;
        DWORD client;
        DWORD chosen;
    };
    const Case cases[] = {{0, 6, 6}, {4, 6, 4}, {1, 6, 3}, {5, 2, 2}, {0, 7, 6}, {9, 7, 6}, {1, 4, 3}, {6, 3, 3}};
    for (const Case& c : cases)
        EXPECT_EQ(SftpChooseVersion(c.preferred, c.client), c.chosen) << c.preferred << " " << c.client;
}

// Includes ids that some tables leave out, such as 0xE128000E in versions 5 and 6, and 1326, which
// is in none, so the fallback to 4 is checked with the rows.
TEST(SftpStatusTables, EachVersionMapsFailuresToItsOwnCodes)
{
    struct Case
    {
        DWORD error;
        DWORD codes[4];  // versions 3, 4, 5, 6
    };
    const Case cases[] = {
        {0, {0, 0, 0, 0}},           {2, {2, 2, 2, 2}},           {3, {2, 10, 10, 10}},
        {5, {3, 3, 3, 3}},           {6, {5, 9, 9, 9}},           {18, {1, 1, 1, 1}},
        {32, {3, 3, 17, 17}},        {33, {4, 4, 4, 25}},         {38, {1, 1, 1, 1}},
        {50, {8, 8, 8, 8}},          {80, {4, 11, 11, 11}},       {87, {4, 4, 4, 23}},
        {112, {4, 4, 14, 14}},       {123, {2, 2, 20, 20}},       {145, {4, 4, 18, 18}},
        {183, {4, 11, 11, 11}},      {267, {4, 4, 19, 19}},       {1112, {4, 13, 13, 13}},
        {1307, {4, 4, 4, 29}},       {1392, {4, 4, 4, 28}},       {0xE128000E, {5, 5, 4, 4}},
        {0xE1280010, {4, 4, 4, 23}}, {0xE1290052, {8, 8, 8, 8}},  {0xE128000D, {8, 8, 8, 8}},
        {1326, {4, 4, 4, 4}},        {0xE111002A, {4, 4, 4, 4}},
    };
    for (const Case& c : cases)
        for (DWORD version = 3; version <= 6; ++version)
            EXPECT_EQ(SftpStatusCode(SftpStatusTableFor(version), c.error), c.codes[version - 3])
                << "error " << c.error << " version " << version;
    // Compares addresses: versions outside 3 to 6 must get the very same table as the nearest
    // version, not an equal copy.
    EXPECT_EQ(SftpStatusTableFor(2), SftpStatusTableFor(3));
    EXPECT_EQ(SftpStatusTableFor(7), SftpStatusTableFor(6));
}

TEST(SftpLongName, UnixColumnsShowTypeLinksOwnersSizeDateAndName)
{
    const time_t now = time(nullptr);
    // Ten days is recent enough for the form with the time of day; the date test below covers the
    // form with the year.
    const time_t tenDaysAgo = now - 10 * 86400;
    const std::string name = Utf8(FormatLongName(VUnicodeString(u"notes.txt"), Entry(1, 1234, tenDaysAgo), 3));
    // The entry has no permissions, links or accounts, so the expected line shows dashes, a link
    // count of 1 and "nobody" twice.
    EXPECT_EQ(name, "----------    1 nobody   nobody       1234 " + LocalDate(tenDaysAgo, "%b %d %H:%M") +
                        " notes.txt");
    const std::string folder = Utf8(FormatLongName(VUnicodeString(u"docs"), Entry(2, 4096, tenDaysAgo), 3));
    EXPECT_EQ(folder.substr(0, 10), "d---------");
    // A folder's name gets a slash at its end.
    EXPECT_EQ(folder.substr(folder.size() - 5), "docs/");
}

// One listing looks each account up once, and still names every entry's own owner and group: entries owned by
// different accounts, in either order, and a name the entry carries itself.
TEST(SftpLongName, AListingNamesEachEntrysOwnAccounts)
{
    // A writable array, because mkdtemp puts the real name in place of the X characters.
    char folder[] = "/tmp/sftp-names-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const struct
    {
        const char* file;
        uid_t uid;
        gid_t gid;
        const char* columns;
    } owners[] = {
        {"root.txt", 0, 0, "root     root    "},
        {"nobody.txt", 65534, 65534, "nobody   nogroup "},
    };
    std::vector<SSH2::SftpAttrib> entries;
    for (const auto& owner : owners)
    {
        const std::string path = std::string(folder) + "/" + owner.file;
        std::ofstream(path) << "x";
        // Giving files to other accounts needs root, so the test stops here for an ordinary user.
        // The expected names also rely on the system calling id 65534 "nobody" and "nogroup".
        ASSERT_EQ(chown(path.c_str(), owner.uid, owner.gid), 0);
        // Access 0 asks for no read or write rights, only enough to query the file, and 7 shares
        // it for reading, writing and deleting.
        HANDLE file = CreateFileW(Utf8ToUtf16(path).c_str(), 0, 7, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        SSH2::SftpAttrib attributes(3);
        ASSERT_TRUE(attributes.GetStat(file, 0xFFFFFFFF, false));
        CloseHandle(file);
        entries.push_back(attributes);
    }
    // The files can go before the lines are formatted, since the attributes already hold the owner
    // and group.
    std::filesystem::remove_all(folder);

    // One object serves all four calls, so a name remembered for one account would show up if it
    // leaked into another's line.
    ListingAccountNames names;
    // The order covers a first lookup of each account, the same one twice in a row, and a return
    // to the first.
    for (size_t i : {0, 1, 1, 0})
    {
        const std::string line = Utf8(FormatLongName(VUnicodeString(u"f"), entries[i], 3, &names));
        // The owner starts at 16, after 10 permission characters, 4 spaces, the link digit and a
        // space. The 17 characters are two 8-wide columns and the space between them.
        EXPECT_EQ(line.substr(16, 17), owners[i].columns) << line;
    }
    SSH2::SftpSecurityIdentifier named = entries[0].GetOwner();
    named.SetName(u"carried");
    // The identifier still has the id of root, looked up above, yet the name it carries must win
    // over the remembered one.
    EXPECT_EQ(names.NameOf(named), u"carried");
}

// Covers the special bits with and without execute: 0104755 shows a small s, 0102644 a capital S
// since the group can't execute, 041777 a small t and 041770 a capital T.
TEST(SftpLongName, ThePermissionColumnShowsTheModeAsLsDoes)
{
    struct Case
    {
        BYTE type;
        DWORD mode;
        const char* column;
    };
    const Case cases[] = {
        {FILE_STAT_TYPE_REGULAR, 0100644, "-rw-r--r--"},   {FILE_STAT_TYPE_REGULAR, 0100600, "-rw-------"},
        {FILE_STAT_TYPE_DIRECTORY, 040755, "drwxr-xr-x"}, {FILE_STAT_TYPE_REGULAR, 0104755, "-rwsr-xr-x"},
        {FILE_STAT_TYPE_REGULAR, 0102644, "-rw-r-Sr--"},   {FILE_STAT_TYPE_DIRECTORY, 041777, "drwxrwxrwt"},
        {FILE_STAT_TYPE_DIRECTORY, 041770, "drwxrwx--T"}, {FILE_STAT_TYPE_SYMLINK, 0120777, "lrwxrwxrwx"},
        {FILE_STAT_TYPE_FIFO, 010640, "prw-r-----"},      {FILE_STAT_TYPE_CHAR_DEVICE, 020666, "crw-rw-rw-"},
        {FILE_STAT_TYPE_SOCKET, 0140755, "srwxr-xr-x"},   {FILE_STAT_TYPE_BLOCK_DEVICE, 060660, "brw-rw----"},
    };
    for (const Case& c : cases)
    {
        // The type is set apart from the mode, so each row gives both and keeps them in agreement.
        SSH2::SftpAttrib attributes = Entry(c.type, 0, time(nullptr));
        attributes.SetPermissions(c.mode);
        EXPECT_EQ(Utf8(FormatPermissionsColumn(attributes)), c.column) << std::oct << c.mode;
    }
}

TEST(SftpLongName, DatesShowTheTimeWhenRecentOrFutureAndTheYearWhenOld)
{
    const time_t now = time(nullptr);
    const time_t yearAgo = now - 365 * 86400;
    const time_t future = now + 30 * 86400;
    // The two spaces before the year make this form 12 characters wide, the same as the form with
    // the time, so the names stay aligned.
    EXPECT_EQ(Utf8(FormatLongNameDate(Entry(1, 0, yearAgo), 3)), LocalDate(yearAgo, "%b %d  %Y"));
    EXPECT_EQ(Utf8(FormatLongNameDate(Entry(1, 0, future), 3)), LocalDate(future, "%b %d %H:%M"));
    // Version 6 shows year and time together, whatever the age.
    EXPECT_EQ(Utf8(FormatLongNameDate(Entry(1, 0, yearAgo), 6)), LocalDate(yearAgo, "%b %d, %Y %H:%M"));
    SSH2::SftpAttrib noTimes(3);
    // Without times the column is 18 blanks, the width of the version 6 date, even though version
    // 3 is asked for.
    EXPECT_EQ(Utf8(FormatLongNameDate(noTimes, 3)), std::string(18, ' '));
}

TEST(SftpLongName, WindowsFormatStartsWithTheSizeModuloFourGibibytes)
{
    const time_t now = time(nullptr);
    // 5 GiB is 5368709120; less 4 GiB (4294967296) that leaves the 1073741824 expected below.
    const ULONGLONG fiveGiB = 5ULL << 30;
    const std::string name = Utf8(FormatLongName(VUnicodeString(u"big.iso"), Entry(1, fiveGiB, now), 6));
    EXPECT_EQ(name, "1073741824 " + LocalDate(now, "%b %d, %Y %H:%M") + " big.iso");
    const std::string folder = Utf8(FormatLongName(VUnicodeString(u"d"), Entry(2, 0, now), 6));
    // The slash after a folder's name is kept in this format too.
    EXPECT_EQ(folder.back(), '/');
}
