// Requests on names: REMOVE, MKDIR, RMDIR, REALPATH, RENAME, READLINK, SYMLINK and LINK.

#include "SftpHost.h"

#include "SftpHostMessages.h"

#include "Vfs/VirtualFileSystem.h"

#include <algorithm>
#include <string_view>

namespace
{
// REALPATH control bytes.
constexpr BYTE kRealpathNoCheck = 1;
constexpr BYTE kRealpathStatIf = 2;
constexpr BYTE kRealpathStatAlways = 3;

// How a compose-path part moves the result it builds on, as the part alone normalises: the names it climbs, then
// the names it goes down. False when it does not build on the result: it starts at a root or names a drive (either
// starts the path again), or it does not normalise.
bool RelativeSteps(VirtualFileSystem& fileSystem, const VString& part, size_t& up, size_t& down)
{
    VString normal = part;
    DWORD flags = 0;
    if (!fileSystem.NormalizePath(normal, flags) || (flags & (NormalizeDriveBased | NormalizeUnc)) != 0)
        return false;
    const std::string_view text(normal, normal.GetLength());
    if (!text.empty() && text.front() == '/')
        return false;
    // A normal relative path holds its ".." components first.
    for (size_t start = 0; start < text.size();)
    {
        const size_t end = std::min(text.find('/', start), text.size());
        if (end > start)
            ++(text.substr(start, end - start) == ".." ? up : down);
        start = end + 1;
    }
    return true;
}

// Whether `at` is the end of a name of `text`, or the start of one.
bool AtNameBoundary(std::string_view text, size_t at)
{
    return at == text.size() || text[at] == '/' || (at > 0 && text[at - 1] == '/');
}

// After `path` failed its check: finds the shortest prefix of it that is not there and under which nothing can be,
// and sets `depth` to the names of `path` below it. The prefixes are checked from the longest that `path` shares
// with `known`, a path that was there, which then names the longest prefix found there. False when there is none.
bool FindMissing(VirtualFileSystem& fileSystem, const VString& path, VString& known, SSH2::SftpAttrib& scratch,
                 size_t& depth)
{
    const std::string_view text(path, path.GetLength());
    const std::string_view there(known, known.GetLength());
    const size_t shorter = std::min(text.size(), there.size());
    size_t from = static_cast<size_t>(std::mismatch(text.begin(), text.begin() + shorter, there.begin()).first -
                                      text.begin());
    while (from > 0 && !(AtNameBoundary(text, from) && AtNameBoundary(there, from)))
        --from;
    for (;;)
    {
        const size_t cut = std::min(text.find('/', from < text.size() && text[from] == '/' ? from + 1 : from),
                                    text.size());
        if (cut == from)
            return false;
        const VString prefix = path.Left(cut);
        VString canonical = prefix;
        // The whole path is known not to be there.
        if (cut < text.size() && fileSystem.RealPath(canonical, scratch))
        {
            known = prefix;
        }
        else if (!fileSystem.NamesBelowMayExist(prefix))
        {
            depth = 0;
            for (size_t start = cut; start < text.size();)
            {
                const size_t end = std::min(text.find('/', start), text.size());
                depth += end > start ? 1 : 0;
                start = end + 1;
            }
            return true;
        }
        from = cut;
    }
}
}

bool SftpHost::ProcessRemove(SSH2::SSHPacket* packet)
{
    return RemovePath(packet, false);
}

bool SftpHost::ProcessRmdir(SSH2::SSHPacket* packet)
{
    return RemovePath(packet, true);
}

bool SftpHost::RemovePath(SSH2::SSHPacket* packet, bool directory)
{
    DWORD requestId = 0;
    if (!packet->Get_uint32(requestId))
        return false;
    VString path;
    if (!packet->Get_string(path))
        return SendBadMessage(requestId);
    if (!(directory ? m_fileSystem->RemoveDirectory(path) : m_fileSystem->DeleteFile(path)))
    {
        FailOnPath(requestId, directory ? MSG_SFTP_RMDIR_FAILED : MSG_SFTP_DELETE_FILE_FAILED, path,
                   m_fileSystem->GetLastError());
        return true;
    }
    VReportMessageParams message = NewMessage(directory ? MSG_SFTP_DELETED_DIRECTORY : MSG_SFTP_DELETED_FILE);
    message.AddString(UserName());
    AddPath(message, path);
    Log(message);
    SendStatus(requestId, 0, MSG_SFTP_SUCCESS);
    return true;
}

bool SftpHost::ProcessMkdir(SSH2::SSHPacket* packet)
{
    DWORD requestId = 0;
    if (!packet->Get_uint32(requestId))
        return false;
    VString path;
    if (!packet->Get_string(path))
        return SendBadMessage(requestId);
    VReportMessageParams message = NewMessage(MSG_SFTP_CREATED_DIRECTORY);
    message.AddString(UserName());
    AddPath(message, path);
    SSH2::SftpAttrib attributes(m_featureVersion);
    VReportMessageParams error;
    bool created = ReadAttributes(packet, attributes, requestId, error);
    if (created && !m_fileSystem->CreateDirectory(path, attributes))
    {
        error = m_fileSystem->GetLastError();
        SendErrorStatus(requestId, error);
        created = false;
    }
    if (!created)
    {
        // The failure's text shows the path as its third insert; the user's name stays as the second.
        message.SetMessageId(MSG_SFTP_MKDIR_FAILED);
        message.AddString(error.GetText());
        Log(message);
        return true;
    }
    Log(message);
    SendStatus(requestId, 0, MSG_SFTP_SUCCESS);
    return true;
}

bool SftpHost::ProcessRename(SSH2::SSHPacket* packet)
{
    DWORD requestId = 0;
    if (!packet->Get_uint32(requestId))
        return false;
    return RenamePaths(packet, requestId);
}

bool SftpHost::RenamePaths(SSH2::SSHPacket* packet, DWORD requestId)
{
    VString oldPath;
    VString newPath;
    DWORD flags = 0;
    if (!packet->Get_string(oldPath) || !packet->Get_string(newPath) ||
        (m_protocolVersion >= 5 && !packet->Get_uint32(flags)))
        return SendBadMessage(requestId);
    if (!m_fileSystem->Rename(oldPath, newPath, flags))
    {
        VReportMessageParams& error = m_fileSystem->GetLastError();
        VReportMessageParams message = NewMessage(MSG_SFTP_RENAME_FAILED);
        AddPath(message, oldPath);
        AddPath(message, newPath);
        message.AddString(error.GetText());
        message.AddString(u"");
        Log(message);
        SendErrorStatus(requestId, error);
        return true;
    }
    VReportMessageParams message = NewMessage(MSG_SFTP_RENAMED);
    message.AddString(UserName());
    AddPath(message, oldPath);
    AddPath(message, newPath);
    message.AddString(u"");
    Log(message);
    SendStatus(requestId, 0, MSG_SFTP_SUCCESS);
    return true;
}

bool SftpHost::CanonicalNewName(VString& path)
{
    if (m_fileSystem->GetLastError().GetMessageId() != ERROR_FILE_NOT_FOUND)
        return false;
    const std::string_view text(path, path.GetLength());
    const size_t slash = text.rfind('/');
    if (slash == std::string_view::npos || slash + 1 >= text.size())
        return false;
    const VString name = path.Mid(slash + 1);
    VString parent = slash == 0 ? VString("/") : path.Left(slash);
    SSH2::SftpAttrib parentAttributes(m_featureVersion);
    if (!m_fileSystem->RealPath(parent, parentAttributes) || parentAttributes.GetType() != FILE_STAT_TYPE_DIRECTORY)
        return false;
    path = AppendSlash(parent);
    path += name;
    return true;
}

bool SftpHost::ProcessRealpath(SSH2::SSHPacket* packet)
{
    DWORD requestId = 0;
    if (!packet->Get_uint32(requestId))
        return false;
    VString result;
    m_fileSystem->GetHomeDirectory(result);
    VString original;
    if (!packet->Get_string(original))
        return SendBadMessage(requestId);
    BYTE control = m_protocolVersion < 6 ? kRealpathStatAlways : kRealpathNoCheck;
    BYTE given = 0;
    const bool controlGiven = packet->Get_byte(given);
    if (controlGiven)
        control = given;
    SSH2::SftpAttrib attributes(m_featureVersion);
    attributes.SetType(FILE_STAT_TYPE_UNKNOWN);
    VReportMessageParams error;
    auto resolve = [&](VString part) {
        if (error.GetMessageId() != 0)
            return;
        if (m_fileSystem->ResolveRelativePath(part, result))
            result = part;
        else
            error = m_fileSystem->GetLastError();
    };
    const bool checked = control == kRealpathStatIf || control == kRealpathStatAlways;
    // False when the result is not there.
    auto check = [&]() {
        if (error.GetMessageId() != 0)
            return false;
        VString canonical = result;
        if (m_fileSystem->RealPath(canonical, attributes))
        {
            result = canonical;
            return true;
        }
        if (!controlGiven && CanonicalNewName(result))
        {
            // Clients of the versions without a control byte name a folder before they make it (an upload of a
            // tree): a missing last component in an existing folder is no error.
            attributes.SetType(FILE_STAT_TYPE_UNKNOWN);
            attributes.SetFlags(0);
            return true;
        }
        if (control == kRealpathStatIf)
        {
            attributes.SetType(FILE_STAT_TYPE_UNKNOWN);
            attributes.SetFlags(0);
        }
        else
        {
            error = m_fileSystem->GetLastError();
        }
        return false;
    };
    // Resolving the grown result again for each part would cost the square of the request's length. A part that
    // builds on the result (relative, naming no drive) joins a run that is resolved once, which ends where
    // resolving its parts one by one ends; an empty part joins as ".", which likewise takes a final "/" off. Where
    // the control byte asks for a check, each part is resolved and checked alone, except below a path that is not
    // there and under which nothing can be: the parts that stay below it name nothing either, so they join a run
    // until one climbs out of it. That path is the shortest missing prefix of the result that failed its check, so
    // a part that climbs out and goes deeper again stays below the next one.
    VString joined;
    VString known;
    bool belowMissing = false;
    size_t depth = 0;
    SSH2::SftpAttrib scratch(m_featureVersion);
    VString component = original;
    do
    {
        if (error.GetMessageId() != 0)
            continue;
        size_t up = 0;
        size_t down = 0;
        if (RelativeSteps(*m_fileSystem, component, up, down) && (!checked || (belowMissing && up <= depth)))
        {
            if (belowMissing)
                depth = depth - up + down;
            if (!joined.IsEmpty())
                joined += VString("/");
            joined += component.IsEmpty() ? VString(".") : component;
            continue;
        }
        if (!joined.IsEmpty())
            resolve(joined);
        joined.Empty();
        resolve(component);
        belowMissing = false;
        if (!checked)
            continue;
        if (check())
            known = result;
        else if (error.GetMessageId() == 0)
            belowMissing = FindMissing(*m_fileSystem, result, known, scratch, depth);
    } while (packet->Get_string(component));
    if (!joined.IsEmpty())
        resolve(joined);
    if (error.GetMessageId() != 0)
        SendErrorStatus(requestId, error);
    else
        SendName(requestId, result, attributes);
    return true;
}

bool SftpHost::ProcessReadlink(SSH2::SSHPacket* packet)
{
    DWORD requestId = 0;
    if (!packet->Get_uint32(requestId))
        return false;
    VString path;
    if (!packet->Get_string(path))
        return SendBadMessage(requestId);
    VString target;
    if (!m_fileSystem->ReadLink(path, target))
    {
        FailOnPath(requestId, MSG_SFTP_READLINK_FAILED, path, m_fileSystem->GetLastError());
        return true;
    }
    SendName(requestId, target, SSH2::SftpAttrib(m_featureVersion));
    return true;
}

bool SftpHost::ProcessSymlink(SSH2::SSHPacket* packet)
{
    if (m_protocolVersion >= 6)
        return SendUnknownType(20, packet);
    DWORD requestId = 0;
    if (!packet->Get_uint32(requestId))
        return false;
    VString target;
    VString link;
    if (!packet->Get_string(target) || !packet->Get_string(link))
        return SendBadMessage(requestId);
    LinkPaths(requestId, link, target, true);
    return true;
}

bool SftpHost::ProcessLink(SSH2::SSHPacket* packet)
{
    if (m_featureVersion < 6)
        return SendUnknownType(21, packet);
    DWORD requestId = 0;
    if (!packet->Get_uint32(requestId))
        return false;
    VString link;
    VString existing;
    bool symbolic = false;
    if (!packet->Get_string(link) || !packet->Get_string(existing) || !packet->Get_boolean(symbolic))
        return SendBadMessage(requestId);
    LinkPaths(requestId, link, existing, symbolic);
    return true;
}

void SftpHost::LinkPaths(DWORD requestId, const VString& link, const VString& existing, bool symbolic)
{
    if (m_fileSystem->CreateLink(link, existing, symbolic ? TRUE : FALSE))
    {
        SendStatus(requestId, 0, MSG_SFTP_SUCCESS);
        return;
    }
    VReportMessageParams& error = m_fileSystem->GetLastError();
    VReportMessageParams message = NewMessage(MSG_SFTP_LINK_FAILED);
    AddPath(message, link);
    AddPath(message, existing);
    message.AddString(error.GetText());
    Log(message);
    SendErrorStatus(requestId, error);
}
