/*
 * Turns messages about one file into log events and puts values into trigger substitutions. A sink
 * keeps the session, owner, path and byte counts for its lifetime; both its logging calls meet in
 * Log, differing only by topic, and PostFileEvent builds the event and hands it to the owner. The
 * code setters are separate: they store a value as text under its % code.
 */
#include "Vfs/VfsLogTriggerSink.h"
#include "Vfs/VirtualFileSystem.h"

#include "Server/IClientSession.h"

#include "Core/VTextConversion.h"
#include "IO/VLogEvent.h"
#include "Triggers/TriggerSubstitutions.h"

#include <cstring>

namespace
{
constexpr int kTopicDebug = 3;
constexpr int kTopicFileTransfer = 102;

VUnicodeString FromUtf8(const char* text)
{
    return VConvertFromUTF8(text, std::strlen(text));
}
}

// Takes a reference on the session and the owner, which the destructor gives back. A null path
// becomes an empty one, which PostFileEvent treats as no path.
VfsLogTriggerSink::VfsLogTriggerSink(IClientSession* session, const char* path, ULONGLONG uploaded,
                                     ULONGLONG downloaded, IVirtualFileSystemConfig* owner)
    : m_session(session), m_path(path != nullptr ? path : ""), m_uploaded(uploaded), m_downloaded(downloaded),
      m_owner(owner)
{
    if (m_session != nullptr)
        m_session->AddRef();
    if (m_owner != nullptr)
        m_owner->AddRef();
}

VfsLogTriggerSink::~VfsLogTriggerSink()
{
    if (m_owner != nullptr)
        m_owner->Release();
    if (m_session != nullptr)
        m_session->Release();
}

void VfsLogTriggerSink::LogMessage(IReportMessageParams* message)
{
    Log(message, kTopicFileTransfer);
}

void VfsLogTriggerSink::LogDebugMessage(IReportMessageParams* message)
{
    Log(message, kTopicDebug);
}

void VfsLogTriggerSink::Log(IReportMessageParams* message, int topic)
{
    PostFileEvent(m_owner, m_session, message, topic, m_path, m_uploaded, m_downloaded);
}

void PostFileEvent(IVirtualFileSystemConfig* owner, IClientSession* session, IReportMessageParams* message, int topic,
                   const char* path, ULONGLONG uploaded, ULONGLONG downloaded)
{
    // Without an owner nothing can receive the event, so the message is dropped.
    if (owner == nullptr)
        return;
    VLogEvent event;
    if (session != nullptr)
    {
        event.SetSessionId(session->GetSessionId());
        session->FillLogEvent(&event);
    }
    // Set after FillLogEvent, so that what the session fills in cannot replace this topic and
    // message.
    event.SetTopic(topic);
    event.SetMessage(message);
    // Byte counts go in only together with a path. They are named from the client's side: 500
    // uploaded bytes are 500 received here.
    if (path != nullptr && *path != 0)
    {
        event.SetUriStem(FromUtf8(path));
        event.SetBytesReceived(uploaded);
        event.SetBytesSent(downloaded);
    }
    owner->LogEvent(&event);
}

void SetProtocolCode(TriggerSubstitutions& substitutions, const VUnicodeString& protocol)
{
    substitutions.Set(u"%R", protocol);
}

void SetPathCode(TriggerSubstitutions& substitutions, const VString& path)
{
    substitutions.Set(u"%P", FromUtf8(path));
}

void SetOldPathCode(TriggerSubstitutions& substitutions, const char* oldPath)
{
    // A null old path leaves %O unset, while an empty one sets it to empty text.
    if (oldPath != nullptr)
        substitutions.Set(u"%O", FromUtf8(oldPath));
}

void SetResultCode(TriggerSubstitutions& substitutions, int code)
{
    VUnicodeString value;
    value.Format(u"%1!d!", code);
    substitutions.Set(u"%C", value);
}

void SetByteCountCode(TriggerSubstitutions& substitutions, ULONGLONG bytes)
{
    VUnicodeString value;
    // The 64-bit insert keeps counts above 4 GiB whole, such as 5368709120.
    value.Format(u"%1!I64u!", bytes);
    substitutions.Set(u"%B", value);
}

void SetEndOfFileCode(TriggerSubstitutions& substitutions, bool endOfFile)
{
    substitutions.Set(u"%E", endOfFile ? u"1" : u"0");
}
