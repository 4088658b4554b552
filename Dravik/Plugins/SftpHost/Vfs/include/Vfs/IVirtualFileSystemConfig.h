#pragma once
// What the file system asks of the object that owns it (the SFTP server or the SCP command of one channel). The
// order of the operations is part of the interface.

#include "Win32/Unknown.h"

class CorvaneConfig;
class VLogEvent;
struct IClientSession;
struct IUser;

struct IVirtualFileSystemConfig : IUnknown
{
    // The session's logged-on user with a reference; false and null when there is none.
    virtual bool GetUser(IUser** user) = 0;
    // The owner's session with a reference.
    virtual IClientSession* GetClientSession() = 0;
    // The server's settings in force with a reference; the caller releases it.
    virtual CorvaneConfig* GetConfiguration() = 0;
    // Posts the event through the plug-in's message router.
    virtual void LogEvent(VLogEvent* event) = 0;

protected:
    ~IVirtualFileSystemConfig() = default;
};
