// OPENDIR, READDIR, the read-directory-changes extension, and the long names of listings below version 4.

#include "SftpHost.h"

#include "SftpHostMessages.h"
#include "SftpModule.h"

#include "Core/VTextConversion.h"
#include "Vfs/SftpHandle.h"
#include "Vfs/VirtualFileSystem.h"

#include <ctime>
#include <cwchar>
#include <iterator>
#include <string>

namespace
{
// Entries of one NAME reply.
constexpr int kMaxEntries = 50;
// Long-name format flags.
constexpr DWORD kLongNameUnixColumns = 0x1;
constexpr DWORD kLongNameDirectorySlash = 0x2;
constexpr DWORD kLongNameFullDate = 0x4;
// Half a year: older modification times show the year instead of the time.
constexpr LONGLONG kRecentSeconds = 15768000;
constexpr BYTE kTypeDirectory = 2;
}

// The type letter and the nine permission letters as ls shows them, set-id and sticky bits included.
VUnicodeString FormatPermissionsColumn(const SSH2::SftpAttrib& attributes)
{
    // The directory letter comes from the file attributes, not from the type, so it appears even
    // when the permissions are not valid and the function returns early below.
    std::u16string column = (attributes.GetFileAttributesW(0) & FILE_ATTRIBUTE_DIRECTORY) != 0 ? u"d---------"
                                                                                                 : u"----------";
    // Without valid permissions the nine letters stay dashes, and neither the type nor the mode is
    // looked at.
    if (!attributes.IsPermValid())
        return VUnicodeString(column.c_str());
    switch (attributes.GetType())
    {
    case FILE_STAT_TYPE_SYMLINK:
        column[0] = u'l';
        break;
    case FILE_STAT_TYPE_CHAR_DEVICE:
        column[0] = u'c';
        break;
    case FILE_STAT_TYPE_BLOCK_DEVICE:
        column[0] = u'b';
        break;
    case FILE_STAT_TYPE_FIFO:
        column[0] = u'p';
        break;
    case FILE_STAT_TYPE_SOCKET:
        column[0] = u's';
        break;
    default:
        break;
    }
    // For mode 04755 the owner bits are 7 and 04000 is set, giving "rws"; group and others are 5
    // each, giving "r-x". For 04644 the owner bits are 6, without execute, so the owner part reads
    // "rwS".
    const DWORD mode = attributes.GetPermissions();
    // Each class: where its read, write and execute bits lie, and the special bit shown in its execute place
    // (with execute, without).
    constexpr struct
    {
        DWORD shift;
        DWORD special;
        char16_t withExecute;
        char16_t withoutExecute;
    } kClasses[] = {{6, 04000, u's', u'S'}, {3, 02000, u's', u'S'}, {0, 01000, u't', u'T'}};
    for (size_t i = 0; i < std::size(kClasses); ++i)
    {
        const DWORD bits = (mode >> kClasses[i].shift) & 7;
        // Column 0 is the type letter, so the three classes start at columns 1, 4 and 7.
        std::u16string::value_type* letters = &column[1 + 3 * i];
        if (bits & 4)
            letters[0] = u'r';
        if (bits & 2)
            letters[1] = u'w';
        if (mode & kClasses[i].special)
            letters[2] = (bits & 1) ? kClasses[i].withExecute : kClasses[i].withoutExecute;
        else if (bits & 1)
            letters[2] = u'x';
    }
    return VUnicodeString(column.c_str());
}

// Gives the date column in local time, or a run of blanks when there is no usable time, so that
// the name is still set apart from the size.
VUnicodeString FormatLongNameDate(const SSH2::SftpAttrib& attributes, DWORD flags)
{
    const VUnicodeString blank(u"                  ");
    if ((attributes.GetFlags() & (SSH2::SftpFlag::AccessTime | SSH2::SftpFlag::ModifyTime)) == 0)
        return blank;
    const time_t modified = static_cast<time_t>(attributes.GetModifyTime());
    tm local {};
    // The conversion fails for a time whose year does not fit in tm; such an entry gets the blank
    // column instead of breaking the listing.
    if (localtime_r(&modified, &local) == nullptr)
        return blank;
    const wchar_t* format = L"%b %d, %Y %H:%M";
    if ((flags & kLongNameFullDate) == 0)
    {
        // A file 100 days old has an age of 8640000 seconds and shows hour and minute; one 200
        // days old has 17280000 and shows the year. A time in the future gives a negative age and
        // therefore also counts as recent. The two blanks before the year make both forms equally
        // wide.
        const LONGLONG age = static_cast<LONGLONG>(time(nullptr)) - static_cast<LONGLONG>(modified);
        format = age < kRecentSeconds ? L"%b %d %H:%M" : L"%b %d  %Y";
    }
    wchar_t text[340];
    // wcsftime returns 0 when the text does not fit, and the buffer's content is then unspecified,
    // so it must not be used.
    const size_t length = wcsftime(text, std::size(text), format, &local);
    if (length == 0)
        return blank;
    std::u16string wide(text, text + length);
    return VUnicodeString(wide.c_str());
}

// Looks up each SID once per cache object, since one listing usually repeats a few accounts.
// Identifiers that already carry a name, or that have no SID, bypass the cache.
std::u16string ListingAccountNames::NameOf(const SSH2::SftpSecurityIdentifier& identifier)
{
    if (identifier.HasName() || !identifier.HasSid())
        return identifier.SmartGet();
    const auto* sid = static_cast<const BYTE*>(identifier.GetSid());
    // The key is a copy of the SID's bytes, not its address, so equal SIDs in different entries
    // share one cached name and the key outlives the entry's attributes.
    std::vector<BYTE> key(sid, sid + GetLengthSid(identifier.GetSid()));
    auto known = m_names.find(key);
    if (known == m_names.end())
        known = m_names.emplace(std::move(key), identifier.SmartGet()).first;
    return known->second;
}

// Builds one ls-like line: optional permission, link, owner and group columns, then size, date and
// name. A null names pointer is allowed and means that every name is resolved afresh.
VUnicodeString FormatLongName(const VUnicodeString& name, const SSH2::SftpAttrib& attributes, DWORD flags,
                              ListingAccountNames* names)
{
    VUnicodeString longName;
    if ((flags & kLongNameUnixColumns) != 0)
    {
        VUnicodeString owner(u"nobody");
        VUnicodeString group(u"nobody");
        if (attributes.IsOwnerGroupValid())
        {
            const auto nameOf = [names](const SSH2::SftpSecurityIdentifier& identifier) {
                return names != nullptr ? names->NameOf(identifier) : identifier.SmartGet();
            };
            owner = VUnicodeString(nameOf(attributes.GetOwner()).c_str());
            group = VUnicodeString(nameOf(attributes.GetGroup()).c_str());
        }
        const DWORD links = attributes.IsLinkCountValid() ? attributes.GetLinkCount() : 1;
        longName.Format(u"%1!s! %2!4u! %3!-8s! %4!-8s! ", static_cast<const WCHAR*>(FormatPermissionsColumn(attributes)),
                        links, static_cast<const WCHAR*>(owner), static_cast<const WCHAR*>(group));
    }
    VUnicodeString size;
    size.Format(u"%1!8u! ", attributes.IsSizeValid() ? static_cast<DWORD>(attributes.GetSize()) : 0u);
    longName += size;
    longName += FormatLongNameDate(attributes, flags);
    longName += VUnicodeString(u" ");
    longName += name;
    if ((flags & kLongNameDirectorySlash) != 0 && attributes.GetType() == kTypeDirectory)
        longName += VUnicodeString(u"/");
    return longName;
}

// Returns false only when not even the request id can be read, because no reply could then be
// matched to a request. Later failures are answered under that id.
bool SftpHost::ProcessOpendir(SSH2::SSHPacket* packet)
{
    DWORD requestId = 0;
    if (!packet->Get_uint32(requestId))
        return false;
    VString path;
    if (!packet->Get_string(path))
        return SendBadMessage(requestId);
    bool watchSubtree = false;
    DWORD filter = 0;
    DWORD period = 0;
    // The three watch fields are optional and follow the path. The reads stop at the first one
    // missing, so an ordinary OPENDIR, or one with only some of the fields, opens without a watch.
    const bool watch = packet->Get_boolean(watchSubtree) && packet->Get_uint32(filter) && packet->Get_uint32(period);
    // A watched directory holds the descriptor of its change notices beside its own.
    const size_t places = watch ? 2 : 1;
    // The places are taken before the open, so a refusal leaves nothing to close. From here each
    // failure has to give back the same number.
    if (!TakeHandlePlaces(places))
    {
        FailOnPath(requestId, MSG_SFTP_OPENDIR_FAILED, path,
                   VReportMessageParams(ERROR_TOO_MANY_OPEN_FILES, SftpModule()));
        return true;
    }
    IDirectoryHandle* directory = watch ? m_fileSystem->WatchDirectory(path, this, watchSubtree,
                                                                       static_cast<int>(filter), period)
                                        : m_fileSystem->OpenDirectory(path);
    // The cast also yields null for a null directory, so a failed open falls through to the error
    // path below.
    if (auto* handle = dynamic_cast<SftpHandle*>(directory))
    {
        const size_t index = SendHandle(requestId, handle);
        if (watch)
            m_watchedHandles.insert(index);
        return true;
    }
    GiveBackHandlePlaces(places);
    FailOnPath(requestId, MSG_SFTP_OPENDIR_FAILED, path, m_fileSystem->GetLastError());
    return true;
}

// Answers with one batch of entries; the client repeats the request until it gets a status instead
// of names. The position in the listing is kept by the handle, not here.
bool SftpHost::ProcessReaddir(SSH2::SSHPacket* packet)
{
    DWORD requestId = 0;
    if (!packet->Get_uint32(requestId))
        return false;
    IDirectoryHandle* handle = nullptr;
    if (!ReadDirectoryHandle(requestId, packet, handle))
        return true;
    VPacket* reply = NewReply(SftpPacketType::Name, requestId);
    // The number of entries is known only after the loop, so a zero is written now and overwritten
    // at this offset later.
    const DWORD countAt = reply->GetWriteOffset();
    reply->PutUInt32(0);
    SSH2::SftpAttrib attributes(m_featureVersion);
    VString name;
    ListingAccountNames accountNames;
    int count = 0;
    // The count is tested first: with a full batch ReadEntry is not called, so no entry is taken
    // from the handle and then lost.
    while (count < kMaxEntries && handle->ReadEntry(name, attributes))
    {
        reply->PutAnsiString(name, PacketLength32);
        if (m_protocolVersion < 4)
            reply->PutVString(FormatLongName(VConvertFromUTF8(name, name.GetLength()), attributes, m_longNameFlags,
                                             &accountNames),
                              PacketLength32);
        attributes.PutPacket(reply, 0xFFFFFFFF, 0xFFFFFFFF);
        ++count;
        // A fresh object keeps fields of this entry from showing up in the next one.
        attributes = SSH2::SftpAttrib(m_featureVersion);
    }
    if (count == 0)
    {
        // This reply is never handed to Send, so it is released here.
        reply->Release();
        SendStatus(requestId, 1, &handle->GetLastError());
        return true;
    }
    reply->PutUInt32At(static_cast<DWORD>(count), countAt);
    // Fewer than 50 entries means ReadEntry has returned false, so version 6 clients are told that
    // the list is complete. A directory of 120 entries goes out as 50, 50 and 20, with the flag on
    // the last; one of exactly 50 carries no flag and needs another request.
    if (m_protocolVersion >= 6 && count < kMaxEntries)
        reply->PutByte(static_cast<BYTE>(1));
    Send(reply);
    return true;
}

void SftpHost::ProcessReadDirectoryChanges(SSH2::SSHPacket* data, DWORD requestId)
{
    IDirectoryHandle* handle = nullptr;
    if (!ReadDirectoryHandle(requestId, data, handle))
        return;
    // On success nothing is sent here: the handle has been given the request id to answer under.
    if (!handle->TakeChanges(requestId))
        SendErrorStatus(requestId, handle->GetLastError());
}
