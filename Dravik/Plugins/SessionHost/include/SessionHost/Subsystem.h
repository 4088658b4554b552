#pragma once
// The process-wide registry through which the channel plug-ins offer subsystems ("subsystem" requests) and
// exec-form commands ("exec" requests whose first word is the registered name). Names are byte-exact and
// case-sensitive. Plug-ins register while the service loads them, before any connection exists; connections only
// look up, so the registry has no lock.
//
// A factory runs on the connection's thread with the connection's lock held. It creates its own channel sink,
// attaches it to the channel (IChannel::SetSink), answers the request itself (ReplySuccess(wantReply)) and
// returns its sink with one reference for the caller; null when it cannot take the channel, which the session
// channel then answers with a failure. An exec factory gets the whole command line, not only its first word.

#include "Win32/Types.h"

namespace SSH2
{
class IChannel;
class IChannelSink;
class IPacketPump;
}

using SubsystemFactory = SSH2::IChannelSink* (*)(SSH2::IPacketPump* pump, SSH2::IChannel* channel, bool wantReply);
using ExecFactory = SSH2::IChannelSink* (*)(SSH2::IPacketPump* pump, SSH2::IChannel* channel, bool wantReply,
                                            const WCHAR* command);

class Subsystem
{
public:
    // A factory registered earlier under the name is replaced; the entry's other form is kept.
    static void Register(const char* name, SubsystemFactory factory);
    static void Register(const char* name, ExecFactory factory);
    // Null when the name has no entry or its entry lacks that form.
    static SubsystemFactory Lookup(const char* name);
    static ExecFactory LookupExec(const char* name);

    Subsystem& operator=(const Subsystem&) { return *this; }
};
