// The program's environment: the channel's variable list, kept in the order of the block the process gets, and
// the callback that completes it once the user's environment is loaded.
#include "SessionHost/SessionHostWin32.h"

#include "SessionHostText.h"

#include "Core/VSynchLock.h"
#include "IO/IInternetAddress.h"
#include "Server/IClientSession.h"

#include "Win32/NamedPipe.h"
#include "Win32/Text.h"

#include <cwctype>

namespace
{
// The name of a "name=value" entry: the text before the first "=", empty for an entry that starts with one.
std::u16string_view EntryName(std::u16string_view entry)
{
    // Without a "=" find gives npos, and the minimum turns that into the entry's length, so the
    // whole text is the name.
    return entry.substr(0, std::min(entry.find(u'='), entry.size()));
}

bool SameName(std::u16string_view a, std::u16string_view b)
{
    return a.size() == b.size() && Utf16CompareNoCase(a, b) == 0;
}

VUnicodeString AddressText(IInternetAddress* address)
{
    VUnicodeString text;
    address->GetText(&text, false);
    return text.GetLength() > 50 ? text.Left(50) : text;
}
}

void SessionHostWin32::SetVariable(const WCHAR* name, const WCHAR* value)
{
    const std::u16string_view newName(name);
    const VUnicodeString text = VUnicodeString(name) + u"=" + value;
    for (auto entry = m_variables.begin(); entry != m_variables.end(); ++entry)
    {
        const std::u16string_view current = View(*entry);
        // An entry without "=" has no name to compare, so it is neither replaced nor used as a
        // place to insert.
        if (current.find(u'=') == std::u16string_view::npos)
            continue;
        const std::u16string_view currentName = EntryName(current);
        if (SameName(currentName, newName))
        {
            *entry = text;
            return;
        }
        if (currentName > newName)
        {
            m_variables.insert(entry, text);
            return;
        }
    }
    m_variables.push_back(text);
}

bool SessionHostWin32::HasVariable(const WCHAR* name) const
{
    for (const VUnicodeString& entry : m_variables)
        if (View(entry).find(u'=') != std::u16string_view::npos && SameName(EntryName(View(entry)), name))
            return true;
    return false;
}

void SessionHostWin32::OnUserEnvironment(IReportMessageParams* result, IUserEnvironment* environment, DWORD value)
{
    VSynchLock lock(m_lock);
    // The channel can close while the environment is still loading; then there is nobody left to
    // start a program for.
    if (m_channel == nullptr)
        return;
    const bool wantReply = value != 0;
    if (result->GetMessageId() != 0)
    {
        // The start is over, so IsRunning no longer counts it. Later requests may have moved
        // m_replyNumber on, so it goes back to the number of the request that began this start
        // before FailRequest answers under it.
        m_startPending = false;
        m_replyNumber = m_startRequestNumber;
        FailRequest(*result, wantReply);
        return;
    }
    // The new environment gets its reference before the old one loses its own, in case both are
    // the same object.
    environment->AddRef();
    if (m_environment != nullptr)
        m_environment->Release();
    m_environment = environment;

    // The block is a run of zero-terminated strings closed by an empty one: each step skips one
    // string and its terminator.
    for (const WCHAR* entry = environment->GetEnvironmentBlock(); entry != nullptr && *entry != 0;
         entry += lstrlenW(entry) + 1)
    {
        const std::u16string_view text(entry);
        const size_t equals = text.find(u'=');
        if (equals == std::u16string_view::npos)
            continue;
        // The split is at the first "=", so a value may hold more of them: "OPTS=a=b" gives the
        // name OPTS and the value "a=b".
        const VUnicodeString name(entry, equals);
        if (!HasVariable(name))
            SetVariable(name, entry + equals + 1);
    }

    // If the remote address cannot be had, the local one is not asked for, so each pointer is
    // checked for null on its own before its release.
    IInternetAddress* remote = nullptr;
    IInternetAddress* local = nullptr;
    if (m_session->GetRemoteAddress(&remote) && m_session->GetLocalAddress(&local))
    {
        VUnicodeString client;
        // Client address, client port and server port, with a space between them. Unlike the
        // user's variables above, these replace an entry of the same name that is already in the
        // list.
        client.Format(u"%1 %2!d! %3!d!", static_cast<const WCHAR*>(AddressText(remote)), remote->GetPort(),
                      local->GetPort());
        SetVariable(u"SSH_CLIENT", client);
        VUnicodeString connection;
        connection.Format(u"%1 %2!d! %3 %4!d!", static_cast<const WCHAR*>(AddressText(remote)), remote->GetPort(),
                          static_cast<const WCHAR*>(AddressText(local)), local->GetPort());
        SetVariable(u"SSH_CONNECTION", connection);
    }
    if (remote != nullptr)
        remote->Release();
    if (local != nullptr)
        local->Release();

    // Programs of this machine reach the bypass pipe through its socket, so they are told its Linux path.
    std::string bypass;
    GetNamedPipeSocketPath(GetPipePath(PipeBypass), bypass);
    SetVariable(u"DRAVIK_PIPE", VUnicodeString(Utf8ToUtf16(bypass).c_str()));
    if (!m_terminalType.IsEmpty())
        SetVariable(u"TERM", VUnicodeString(m_terminalType));
    VUnicodeString sessionId;
    sessionId.Format(u"%1!d!", m_session->GetSessionId());
    SetVariable(u"DRAVIK_SESSION_ID", sessionId);

    VUnicodeString home;
    environment->GetHomeDirectory(home);
    // "C:\Users\ann" becomes HOMEDRIVE "C:" and HOMEPATH "\Users\ann\". The length of at least 3
    // means the path part holds at least its backslash, so looking at its last character is valid.
    // A network path has no drive and goes whole into HOMEPATH.
    if (home.GetLength() >= 3 && std::iswalpha(home[0]) && home[1] == u':' && home[2] == u'\\')
    {
        SetVariable(u"HOMEDRIVE", home.Left(2));
        VUnicodeString path = home.Mid(2);
        if (path[path.GetLength() - 1] != u'\\')
            path += u'\\';
        SetVariable(u"HOMEPATH", path);
    }
    else if (home.GetLength() >= 2 && home[0] == u'\\' && home[1] == u'\\')
        SetVariable(u"HOMEPATH", home);

    // The start comes last because the variable list is complete only now.
    StartProcess(*result, wantReply);
}
