/*
 * Volume enumeration and the lookup of a single volume are checked here. The first test drains the
 * iterator and expects it to end without an error. The second loads a record by path, passes the
 * volume name it found to another record and expects the same volume back, then uses one record
 * for two failing loads.
 */
#include "Core/VVolumeIterator.h"

#include "TestSystemRoot.h"

#include "Win32/Errors.h"
#include "Win32/File.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
std::u16string Text(const VUnicodeString& text)
{
    return std::u16string(static_cast<const WCHAR*>(text));
}
}

TEST(VVolumeIterator, ListsEveryVolumeOnceAndEndsWithoutError)
{
    VVolumeIterator volumes;
    VVolumeIterator::VolumeInformation record;
    int count = 0;
    bool sawRoot = false;
    while (volumes.Next(record))
    {
        ++count;
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // the name has this prefix.
        EXPECT_EQ(Text(record.volumeName).rfind(u"\\\\?\\Volume{", 0), 0u);
        EXPECT_EQ(record.lastError.GetMessageId(), 0u) << Text(record.volumeName).size();
        EXPECT_TRUE(record.informationAvailable);
        if (Text(record.mountPath) == u"Z:\\")
            sawRoot = true;
    }
    EXPECT_GT(count, 0);
    EXPECT_TRUE(sawRoot);
    EXPECT_EQ(volumes.GetLastError().GetMessageId(), 0u);
    // A drained iterator keeps answering false.
    EXPECT_FALSE(volumes.Next(record));
}

TEST(VVolumeIterator, DescribesTheVolumeOfAPathAsItsVolumeName)
{
    VVolumeIterator::VolumeInformation byPath;
    ASSERT_TRUE(byPath.LoadForPath(u"C:\\"));
    EXPECT_TRUE(byPath.informationAvailable);
    EXPECT_GT(byPath.maximumComponentLength, 0u);
    EXPECT_NE(byPath.driveType, 1u);
    EXPECT_FALSE(byPath.mountPath.IsEmpty());

    VVolumeIterator::VolumeInformation byName;
    ASSERT_TRUE(byName.Load(byPath.volumeName));
    EXPECT_EQ(byName.serialNumber, byPath.serialNumber);
    EXPECT_EQ(Text(byName.mountPath), Text(byPath.mountPath));
    EXPECT_EQ(Text(byName.fileSystemName), Text(byPath.fileSystemName));

    VVolumeIterator::VolumeInformation missing;
    EXPECT_FALSE(missing.LoadForPath(u"C:\\no such folder\\x"));
    EXPECT_NE(missing.lastError.GetMessageId(), 0u);
    EXPECT_FALSE(missing.Load(u"\\\\?\\Volume{ffffffff-0000-0000-0000-ffffffffffff}\\"));
    EXPECT_NE(missing.lastError.GetMessageId(), 0u);
    // After the failed load the type is 1, the value ruled out above for a volume that was found.
    EXPECT_EQ(missing.driveType, 1u);
}
