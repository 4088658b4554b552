#pragma once
// The package's log and settings. The package keeps a router of its own, apart from the program's: a daily log
// file and the system log (source "zelpka10") are its optional destinations, set up from a few values of the
// default configuration's "Server" key, which a watcher thread follows so that a change takes effect without a
// restart. Every topic is written under the one topic name "lsa ".

#include "IO/VReportMessageParams.h"
#include "IO/VReportMessageRouter.h"

#include "Core/VUnicodeString.h"

#include "Win32/Types.h"

#include <initializer_list>

enum PackageTopic
{
    kTopicErr = 0,
    kTopicWarn = 1,
    kTopicInfo = 2,
    kTopicDbg = 3,
};

// The package's own image, the source of its message texts.
HMODULE PackageModule();
VReportMessageRouter& PackageRouter();
// The package's version text.
VUnicodeString PackageVersion();
// The system's text of a Win32 error or NTSTATUS code, on one line.
VUnicodeString SystemText(DWORD code);

// One message of the package, routed as a log event: the session number (the first insert, "%1!05d!") and the
// account name are the event's too.
class PackageMessage
{
public:
    explicit PackageMessage(DWORD id);
    PackageMessage& Session(DWORD session);
    PackageMessage& User(const WCHAR* name);
    PackageMessage& Text(const WCHAR* text);
    PackageMessage& Number(const WCHAR* format, DWORD value);
    void Log(int topic);

private:
    VReportMessageParams m_message;
    DWORD m_session = 0;
    VUnicodeString m_user;
};

// "Log Topic Debug Level" as last applied (1 until then).
DWORD PackageDebugLevel();
// A value of the settings key, read afresh: a DWORD (fallback when it is absent) or a string (empty when absent).
DWORD ReadPackageDword(const WCHAR* name, DWORD fallback);
VUnicodeString ReadPackageString(const WCHAR* name);

// Reads the settings and sets the destinations up, unless the router already has some.
void ApplyPackageSettings();
// Removes every destination from the router and deletes the file destination.
void RemoveLogDestinations();

// The settings watcher: started once; stopped by signalling its stop event and waiting at most 500 ms for it.
void StartSettingsWatcher();
void StopSettingsWatcher();
