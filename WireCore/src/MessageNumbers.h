/*
 * Numbers each message type in a single byte, with First and Last entries marking the bounds of
 * the key exchange, user authentication and connection ranges.
 */
#pragma once
// The message numbers of the SSH protocol (RFC 4250 section 4.1) that both ends of a WireCore connection use.

#include "Win32/Types.h"

namespace SSH2
{
enum MessageNumber : BYTE
{
    kDisconnect = 1,
    kIgnore = 2,
    kUnimplemented = 3,
    kDebug = 4,
    kServiceRequest = 5,
    kServiceAccept = 6,
    kExtInfo = 7,
    kKexInit = 20,
    kNewKeys = 21,
    // A bound, not a message of its own: it shares 30 with kKexEcdhInit.
    kKexFirst = 30,
    kKexEcdhInit = 30,
    kKexEcdhReply = 31,
    // 31 also means kKexEcdhReply; only the key exchange method in use tells the two apart.
    kKexDhGexGroup = 31,
    kKexDhGexInit = 32,
    kKexDhGexReply = 33,
    kKexDhGexRequest = 34,
    kKexLast = 49,
    kUserauthFirst = 50,
    kUserauthRequest = 50,
    kUserauthFailure = 51,
    kUserauthSuccess = 52,
    kUserauthBanner = 53,
    kUserauthInfoResponse = 61,
    kUserauthLast = 79,
    kConnectionFirst = 80,
    kGlobalRequest = 80,
    kRequestSuccess = 81,
    kRequestFailure = 82,
    kChannelOpen = 90,
    kOpenConfirmation = 91,
    kOpenFailure = 92,
    kWindowAdjust = 93,
    kData = 94,
    kExtendedData = 95,
    kEof = 96,
    kClose = 97,
    kRequest = 98,
    kSuccess = 99,
    kFailure = 100,
    kConnectionLast = 127,
};
}
