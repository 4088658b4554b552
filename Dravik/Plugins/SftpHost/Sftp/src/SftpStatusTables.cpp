/*
 * Turns a failure into the STATUS number that the negotiated protocol version has for it.
 * SFTP_STATUS_ROWS spells the common ids once and takes the codes that differ as arguments, and
 * each version's array then adds rows of its own and the closing row. SftpStatusTableFor picks an
 * array, and SftpStatusCode walks it from the top to the closing row. The arrays are constant, so
 * lookups share no changing state.
 */
#include "SftpStatusTables.h"

namespace
{
// The rows every version shares in value, then each version's own codes.
#define SFTP_STATUS_ROWS(pathNotFound, invalidHandle, writeProtect, notReady, sharing, lockViolation, fileExists, \
                         invalidParameter, diskFull, invalidName, dirNotEmpty, lockFailed, directory, deletePending) \
    {0, 0}, {2, 2}, {3, pathNotFound}, {4, 4}, {5, 3}, {6, invalidHandle}, {15, pathNotFound}, {16, 4}, {17, 4},     \
        {18, 1}, {19, writeProtect}, {20, 4}, {21, notReady}, {22, 4}, {23, 4}, {24, 4}, {25, 4}, {26, 4}, {27, 4},  \
        {29, 4}, {30, 4}, {31, 4}, {32, sharing}, {33, lockViolation}, {38, 1}, {50, 8}, {80, fileExists},           \
        {87, invalidParameter}, {112, diskFull}, {120, 8}, {123, invalidName}, {145, dirNotEmpty},                    \
        {167, lockFailed}, {183, fileExists}, {267, directory}, {303, deletePending}

const SftpStatusRow kVersion3[] = {
    SFTP_STATUS_ROWS(2, 5, 3, 4, 3, 4, 4, 4, 4, 2, 4, 4, 4, 4),
    {1301, 4}, {1307, 4}, {1308, 4}, {1314, 3}, {1332, 4}, {1359, 4}, {1392, 4},
    {0xE111002A, 4}, {0xE128000D, 8}, {0xE128000E, 5}, {0xE128000F, 5}, {0xE1280010, 4}, {0xE1280011, 4},
    {0xE1290052, 8}, {kSftpStatusTableEnd, 0}};

const SftpStatusRow kVersion4[] = {
    SFTP_STATUS_ROWS(10, 9, 12, 13, 3, 4, 11, 4, 4, 2, 4, 4, 4, 4),
    {1112, 13}, {1301, 4}, {1307, 4}, {1308, 4}, {1314, 3}, {1332, 4}, {1359, 4}, {1392, 4},
    {0xE111002A, 4}, {0xE128000D, 8}, {0xE128000E, 5}, {0xE128000F, 5}, {0xE1280010, 4}, {0xE1280011, 4},
    {0xE1290052, 8}, {kSftpStatusTableEnd, 0}};

// An id left out here is answered with 4 by the lookup: 1301 and 1332 so keep their earlier code,
// while 0xE128000E changes from 5 to 4.
const SftpStatusRow kVersion5[] = {
    SFTP_STATUS_ROWS(10, 9, 12, 13, 17, 4, 11, 4, 14, 20, 18, 4, 19, 4),
    {1112, 13}, {1307, 4}, {1308, 4}, {1314, 3}, {1359, 4}, {1392, 4},
    {0xE128000D, 8}, {0xE128000F, 5}, {0xE1280010, 4}, {0xE1280011, 4},
    {0xE1290052, 8}, {kSftpStatusTableEnd, 0}};

const SftpStatusRow kVersion6[] = {
    SFTP_STATUS_ROWS(10, 9, 12, 13, 17, 25, 11, 23, 14, 20, 18, 26, 19, 27),
    {1112, 13}, {1307, 29}, {1308, 30}, {1314, 3}, {1359, 4}, {1392, 28},
    {0xE128000D, 8}, {0xE128000F, 5}, {0xE1280010, 23}, {0xE1280011, 4},
    {0xE1290052, 8}, {kSftpStatusTableEnd, 0}};
#undef SFTP_STATUS_ROWS
}

const SftpStatusRow* SftpStatusTableFor(DWORD version)
{
    if (version < 4)
        return kVersion3;
    if (version == 4)
        return kVersion4;
    if (version == 5)
        return kVersion5;
    return kVersion6;
}

DWORD SftpStatusCode(const SftpStatusRow* table, DWORD messageId)
{
    // The closing row is the only bound of this walk, so every table must end with it; 1326, which
    // no table holds, runs to the end and gives 4.
    for (const SftpStatusRow* row = table; row->messageId != kSftpStatusTableEnd; ++row)
        if (row->messageId == messageId)
            return row->status;
    return 4;
}
