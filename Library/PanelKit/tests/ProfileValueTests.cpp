/*
 * Exercises typed settings that load themselves from text or from the application profile and save
 * themselves back. A ProfileRecord takes one [group] of name=value lines from a VTextFile per
 * load; numbers and fonts then look up their entry in init, which also takes the default. Saving
 * has two targets: a text file, which gets a name=value line, or a section of the application
 * profile. Reading and writing share one text format, so a change to how a number or font is
 * spelled has to fit both directions.
 */
#include "GuiTest.h"
#include "Core/VTextFile.h"
#include "PanelKit/ProfileValues.h"
#include "TestSystemRoot.h"
#include "Win32/File.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace
{
std::filesystem::path FileOf(const char* name)
{
    return std::filesystem::path(TestSystemRoot()) / name;
}

VUnicodeString PathText(const std::filesystem::path& path)
{
    return VUnicodeString(path.c_str());
}

std::string ReadAll(const std::filesystem::path& path)
{
    // Binary mode keeps line ends and any byte order mark exactly as they are on disk.
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::u16string FaceOf(const LOGFONTW& font)
{
    return std::u16string(font.lfFaceName);
}

TEST(ProfileValues, RecordsReadGroupsOfEntries)
{
    const std::filesystem::path path = FileOf("settings.txt");
    // The unnamed stream is destroyed at the end of this statement, which closes the file before
    // VTextFile opens it.
    std::ofstream(path) << "[Window] placed by hand\n"
                           "Width=0000012c\n"
                           "Empty=\n"
                           "Scale=000005dc\n"
                           "Negative=fffffa24\n"
                           "Equation=a=b\n"
                           "Font=90,-12,0,0,0,400,0,0,0,0,3,2,1,49,Courier New\n"
                           "Face=100,-13,0,0,0,700,1,0,0,0,3,2,1,49,Arial{x}\n"
                           "[Colors]\n"
                           "Back=00ff00\n"
                           "\n"
                           "Stray=1\n";
    VTextFile file;
    ASSERT_TRUE(file.Open(PathText(path), GENERIC_READ, OPEN_EXISTING));
    ProfileRecord record;
    // Text after the closing bracket does not belong to the group name, so "[Window] placed by
    // hand" gives Window.
    EXPECT_EQ(record.load(file), VUnicodeString(u"Window"));
    EXPECT_EQ(record[u"Equation"], VUnicodeString(u"a=b")) << "the value keeps later equals signs";
    EXPECT_EQ(record[u"width"], VUnicodeString(u"")) << "names compare with case";

    ProfileInt width;
    // Integers are stored as hexadecimal digits: 0000012c is 256 + 2 * 16 + 12 = 300.
    width.init(record, u"Width", 7);
    EXPECT_EQ(static_cast<int>(width), 300);
    ProfileInt empty;
    empty.init(record, u"Empty", 7);
    EXPECT_EQ(static_cast<int>(empty), 7) << "an entry without a value keeps the default";
    ProfileDouble scale;
    // Doubles are stored as a whole number of thousandths: 000005dc is 1500, which reads as 1.5.
    scale.init(record, u"Scale", 1.0);
    EXPECT_DOUBLE_EQ(static_cast<double>(scale), 1.5);
    ProfileDouble negative;
    // Negative numbers use 32-bit two's complement: fffffa24 is 2^32 - 1500, so it reads as -1500
    // thousandths.
    negative.init(record, u"Negative", 0.0);
    EXPECT_DOUBLE_EQ(static_cast<double>(negative), -1.5);

    ProfileLogfont font;
    // The entry lists the size in tenths of a point, then the LOGFONT fields in their declared
    // order, then the face name. The sixth number is therefore the weight and the seventh the
    // italic flag.
    font.init(record, u"Font", u"");
    EXPECT_EQ(font.GetPointSize(), 90);
    EXPECT_EQ(font.GetFont().lfHeight, -12);
    EXPECT_EQ(font.GetFont().lfWeight, 400);
    EXPECT_EQ(font.GetFont().lfOutPrecision, 3);
    EXPECT_EQ(font.GetFont().lfClipPrecision, 2);
    EXPECT_EQ(font.GetFont().lfQuality, 1);
    EXPECT_EQ(font.GetFont().lfPitchAndFamily, 49);
    EXPECT_EQ(FaceOf(font.GetFont()), u"Courier New");
    ProfileLogfont face;
    face.init(record, u"Face", u"");
    EXPECT_EQ(FaceOf(face.GetFont()), u"Arial") << "the face ends at the brace";
    EXPECT_EQ(face.GetFont().lfItalic, 1);

    // The header right after the group starts the next one.
    EXPECT_EQ(record.load(file), VUnicodeString(u"Colors"));
    EXPECT_EQ(record[u"Back"], VUnicodeString(u"00ff00"));
    // Loading the second group replaced the entries of the first.
    EXPECT_EQ(record[u"Width"], VUnicodeString(u""));
    EXPECT_EQ(record.load(file), VUnicodeString(u"")) << "an entry line is no group";
    // A load that finds no header returns an empty name and leaves the earlier entries in the
    // record.
    EXPECT_EQ(record[u"Back"], VUnicodeString(u"00ff00"));
    EXPECT_EQ(record.load(file), VUnicodeString(u""));
}

TEST(ProfileValues, TextFilesGetChangedValuesAsHexadecimalLines)
{
    TestApplication();
    const std::filesystem::path path = FileOf("written.txt");
    {
        // This file object lives in its own block so that it is gone before ReadAll opens the same
        // path.
        VTextFile file;
        file.SetEncoding(VTextFile::Utf8);
        ASSERT_TRUE(file.Open(PathText(path), GENERIC_WRITE, CREATE_ALWAYS));
        ProfileRecord none;
        ProfileInt same;
        same.init(none, u"Same", 5);
        same.save(file);
        ProfileInt width;
        width.init(none, u"Width", 5);
        width = 300;
        width.save(file);
        ProfileDouble value;
        for (double number : {1.5, 0.0004, -1.5})
        {
            // Going back to 0.0 makes every number in the list a change. Even 0.0004 is written,
            // although it comes to zero thousandths and gives Scale=00000000.
            value.init(none, u"Scale", 0.0);
            value = number;
            value.save(file);
        }
        ProfileString title;
        title.init(u"Title", u"Dravik");
        // The title still equals its default here, so this save adds no line; the expected text
        // has a single Title line, from the save after the assignment.
        title.save(file);
        title = u"Dravik Panel";
        title.save(file);
        ProfileLogfont font;
        // Without an entry the font is built from this face and pixel height. 13 pixels give 13 *
        // 720 / 96 = 97.5 tenths of a point at 96 dots per inch, kept as 97.
        font.init(none, u"Font", u"Consolas", 13);
        EXPECT_EQ(font.GetPointSize(), 97);
        EXPECT_EQ(font.GetFont().lfHeight, -13);
        EXPECT_EQ(font.GetFont().lfCharSet, 1);
        // Unlike the title, the font is written although nothing changed it after init.
        font.save(file);
    }
    const std::string text = ReadAll(path);
    const std::string expected = "Width=0000012c\nScale=000005dc\nScale=00000000\nScale=fffffa24\n"
                                 "Title=Dravik Panel\nFont=97,-13,0,0,0,400,0,0,0,1,0,0,0,1,Consolas\n";
    // Comparing the tail leaves room for a byte order mark at the start of the file.
    EXPECT_EQ(text.substr(text.size() - expected.size()), expected);

    VTextFile file;
    ASSERT_TRUE(file.Open(PathText(path), GENERIC_READ, OPEN_EXISTING));
    ProfileRecord record;
    // Entries can also be put into a record by hand, without loading a group.
    record[u"Font"] = u"90,-12,0,0,0,400,0,0,0,0,3,2,1,49,Courier New";
    ProfileLogfont font;
    font.init(record, u"Font", u"");
    font.save(u"Fonts");
    EXPECT_EQ(font.GetText(), CStringW(u"90,-12,0,0,0,400,0,0,0,0,3,2,1,49,Courier New")) << "written back the same";
}

TEST(ProfileValues, TheApplicationProfileKeepsEveryValue)
{
    // From here on the profile calls go to the registry instead of an ini file.
    TestApplication().SetRegistryKey(u"Dravik Tests");
    ProfileInt same;
    same.init(u"Window", u"Same", 5);
    EXPECT_EQ(static_cast<int>(same), 5);
    same.save(u"Window");
    ProfileDouble negative;
    negative.init(u"Window", u"Scale", 0.0);
    negative = -1.5;
    negative.save(u"Window");
    ProfileString title;
    title.init(u"Window", u"Title", u"Dravik");
    title = u"Dravik Panel";
    title.save(u"Window");

    // The fallback 9 differs from the saved 5, so a missing entry would show.
    EXPECT_EQ(AfxGetApp()->GetProfileInt(u"Window", u"Same", 9), 5u) << "written even when it is the default";
    ProfileDouble back;
    back.init(u"Window", u"Scale", 0.0);
    EXPECT_DOUBLE_EQ(static_cast<double>(back), -1.5);
    ProfileString titleBack;
    titleBack.init(u"Window", u"Title", u"Dravik");
    EXPECT_EQ(titleBack.GetValue(), CStringW(u"Dravik Panel"));
    ProfileString missing;
    // Nothing was saved under this section, so the default has to come back.
    missing.init(u"Other", u"Title", u"fallback");
    EXPECT_EQ(missing.GetValue(), CStringW(u"fallback"));
}
}
