// The codec of SIDs, ACLs and security descriptors in the Windows binary layouts.

#include "Win32/Security.h"
#include "Win32/Errors.h"
#include "Win32/Memory.h"
#include "Win32/Text.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
// Builds, checks, edits and converts Windows SIDs, access control lists and security descriptors
// directly in caller-supplied or freshly allocated memory. Small helpers supply the layout
// arithmetic: SID length from its sub-authority count, and entry positions found by stepping from
// one stored entry size to the next. The descriptor functions first reduce either form, absolute
// with pointers or self-relative with offsets, to the same four part pointers and then work on
// those. Control bits decide which form a descriptor has and whether its ACL fields count. Most
// failures set the thread's last error and return FALSE. An ACL or descriptor has to be
// initialized before anything is added to it.
constexpr DWORD kSidHeader = 8;
// Four bytes of type, flags and size, then the four-byte access mask. It holds for the three
// SID-carrying entry types handled here.
constexpr DWORD kAceHeader = 8; // header, mask; the SID follows

SID* AsSid(PSID sid)
{
    return static_cast<SID*>(sid);
}

// Returns FALSE so that a failing check can set the error code and leave the function in a single
// return statement.
BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// Reads only the count byte, so the caller must know the SID header is readable. Five
// sub-authorities give 8 + 4 * 5 = 28 bytes.
DWORD SidLength(const SID* sid)
{
    return kSidHeader + 4u * sid->SubAuthorityCount;
}

// Copies the bytes instead of dereferencing a WORD pointer, so p may have any alignment.
WORD ReadWord(const BYTE* p)
{
    WORD value;
    std::memcpy(&value, p, 2);
    return value;
}

// Walks the entries of a structurally checked ACL; returns the address of entry index (or of the end).
BYTE* AceAt(PACL acl, DWORD index)
{
    // Entries have no index table, so reaching entry n means adding up the sizes of the n entries
    // before it. index must not exceed AceCount, because nothing here stops the walk at AclSize.
    BYTE* p = reinterpret_cast<BYTE*>(acl) + sizeof(ACL);
    for (DWORD i = 0; i < index; ++i)
        p += ReadWord(p + 2);
    return p;
}

// Structure check of an ACL that lies within limit bytes: header, revision, every entry inside AclSize.
bool AclIsSound(const ACL* acl, DWORD limit)
{
    // The limit is tested first, so that AclSize is read only when a whole ACL header fits.
    if (limit < sizeof(ACL) || acl->AclSize < sizeof(ACL) || acl->AclSize > limit)
        return false;
    if (acl->AclRevision < ACL_REVISION || acl->AclRevision > ACL_REVISION_DS)
        return false;
    const BYTE* base = reinterpret_cast<const BYTE*>(acl);
    DWORD offset = sizeof(ACL);
    for (DWORD i = 0; i < acl->AceCount; ++i)
    {
        // The four header bytes must lie inside the ACL before the size word in them may be read.
        if (offset + 4 > acl->AclSize)
            return false;
        const WORD size = ReadWord(base + offset + 2);
        // A size below 4 could not cover its own header, and a size of 0 would keep later walks on
        // the same spot. Multiples of 4 keep the following entries aligned.
        if (size < 4 || (size & 3) != 0 || offset + size > acl->AclSize)
            return false;
        const BYTE type = base[offset];
        // Only these three types are known here to carry a SID right after the mask. Other types
        // pass on their size alone.
        if (type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_DENIED_ACE_TYPE || type == SYSTEM_AUDIT_ACE_TYPE)
        {
            // 16 bytes are needed before the SID's revision and count can be read. After that the
            // full SID must fit too: with one sub-authority, 8 + 12 = 20 bytes.
            if (size < kAceHeader + kSidHeader)
                return false;
            const SID* sid = reinterpret_cast<const SID*>(base + offset + kAceHeader);
            if (sid->Revision != SID_REVISION || sid->SubAuthorityCount > SID_MAX_SUB_AUTHORITIES ||
                kAceHeader + SidLength(sid) > size)
                return false;
        }
        offset += size;
    }
    return true;
}

// The entry address one past the last entry marks the end of the used bytes. AclSize may be
// larger; the difference is free room.
DWORD AclBytesInUse(PACL acl)
{
    return static_cast<DWORD>(AceAt(acl, acl->AceCount) - reinterpret_cast<BYTE*>(acl));
}

// Unlike IsValidSid, this also bounds the SID by the bytes available. The limit test comes first
// so that the count is not read from beyond them.
bool SidIsSound(const SID* sid, DWORD limit)
{
    return limit >= kSidHeader && sid->Revision == SID_REVISION && sid->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES &&
           SidLength(sid) <= limit;
}

// Assembles one complete entry on the stack and hands it to AddAce, which checks the ACL, its
// revision and the free room. Entries keep the order of the calls; nothing sorts denials ahead of
// grants.
BOOL AddTypedAce(PACL acl, DWORD revision, BYTE type, DWORD flags, DWORD mask, PSID sid)
{
    // Rejecting flags outside the inheritance set also guarantees that the later narrowing to one
    // byte loses nothing.
    if (acl == nullptr || !IsValidSid(sid) || (flags & ~static_cast<DWORD>(VALID_INHERIT_FLAGS)) != 0)
        return Fail(ERROR_INVALID_PARAMETER);
    const DWORD sidLength = GetLengthSid(sid);
    const DWORD size = kAceHeader + sidLength;
    // Large enough for any SID that passed IsValidSid: 15 sub-authorities take 8 + 60 = 68 bytes.
    BYTE ace[kAceHeader + SECURITY_MAX_SID_SIZE];
    ace[0] = type;
    ace[1] = static_cast<BYTE>(flags);
    const WORD aceSize = static_cast<WORD>(size);
    std::memcpy(ace + 2, &aceSize, 2);
    std::memcpy(ace + 4, &mask, 4);
    std::memcpy(ace + kAceHeader, sid, sidLength);
    // MAXDWORD lies beyond any entry count, and AddAce turns such an index into an append.
    return AddAce(acl, revision, MAXDWORD, ace, size);
}

SECURITY_DESCRIPTOR* Absolute(PSECURITY_DESCRIPTOR descriptor)
{
    return static_cast<SECURITY_DESCRIPTOR*>(descriptor);
}

SECURITY_DESCRIPTOR_RELATIVE* Relative(PSECURITY_DESCRIPTOR descriptor)
{
    return static_cast<SECURITY_DESCRIPTOR_RELATIVE*>(descriptor);
}

// Both forms keep Revision and Control at the same offsets, so the control word can be read
// through the absolute layout before the form is known.
bool IsSelfRelative(PSECURITY_DESCRIPTOR descriptor)
{
    return (Absolute(descriptor)->Control & SE_SELF_RELATIVE) != 0;
}

// The four parts of a descriptor in either form.
struct Parts
{
    PSID owner = nullptr;
    PSID group = nullptr;
    PACL sacl = nullptr;
    PACL dacl = nullptr;
};

// Does no bounds or revision check; the caller must know that the descriptor and its offsets are
// usable.
Parts PartsOf(PSECURITY_DESCRIPTOR descriptor)
{
    Parts parts;
    if (IsSelfRelative(descriptor))
    {
        const SECURITY_DESCRIPTOR_RELATIVE* r = Relative(descriptor);
        BYTE* base = static_cast<BYTE*>(descriptor);
        // In the self-relative form an offset counts from the start of the descriptor, and 0
        // stands for no part.
        parts.owner = r->Owner != 0 ? base + r->Owner : nullptr;
        parts.group = r->Group != 0 ? base + r->Group : nullptr;
        parts.sacl = r->Sacl != 0 ? reinterpret_cast<PACL>(base + r->Sacl) : nullptr;
        parts.dacl = r->Dacl != 0 ? reinterpret_cast<PACL>(base + r->Dacl) : nullptr;
    }
    else
    {
        const SECURITY_DESCRIPTOR* a = Absolute(descriptor);
        parts.owner = a->Owner;
        parts.group = a->Group;
        parts.sacl = a->Sacl;
        parts.dacl = a->Dacl;
    }
    // The present bit overrides the field: without it a leftover pointer or offset is ignored. A
    // null dacl therefore means either no DACL or a present but null one, and a caller that cares
    // must look at the control bit as well.
    if ((Absolute(descriptor)->Control & SE_DACL_PRESENT) == 0)
        parts.dacl = nullptr;
    if ((Absolute(descriptor)->Control & SE_SACL_PRESENT) == 0)
        parts.sacl = nullptr;
    return parts;
}

// Gives the whole declared size including unused room, so copies made with this length keep space
// for further entries.
DWORD AclLength(PACL acl)
{
    return acl != nullptr ? acl->AclSize : 0;
}

DWORD SidOrZero(PSID sid)
{
    return sid != nullptr ? GetLengthSid(sid) : 0;
}

// Guards the functions that need real pointers in the descriptor. A self-relative descriptor is
// refused because its fields are 32-bit offsets that cannot hold a pointer on a 64-bit build.
BOOL CheckAbsolute(PSECURITY_DESCRIPTOR descriptor)
{
    if (descriptor == nullptr || Absolute(descriptor)->Revision != SECURITY_DESCRIPTOR_REVISION)
        return Fail(ERROR_INVALID_SECURITY_DESCR);
    if (IsSelfRelative(descriptor))
        return Fail(ERROR_INVALID_SECURITY_DESCR);
    return TRUE;
}
}

// --- SIDs -------------------------------------------------------------------------------------------------------

BOOL IsValidSid(PSID sid)
{
    if (sid == nullptr)
        return FALSE;
    const SID* s = AsSid(sid);
    return s->Revision == SID_REVISION && s->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

BOOL EqualSid(PSID sid1, PSID sid2)
{
    if (!IsValidSid(sid1) || !IsValidSid(sid2))
        return Fail(ERROR_INVALID_SID);
    // Clears the error so that a caller seeing FALSE can tell unequal SIDs, with ERROR_SUCCESS,
    // from an invalid one, with ERROR_INVALID_SID.
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetLengthSid(sid1);
    // Lengths are compared first, so memcmp does not read past the shorter SID.
    return length == GetLengthSid(sid2) && std::memcmp(sid1, sid2, length) == 0;
}

// Does not validate; the SID must be non-null and initialized, since the result comes straight
// from its count byte.
DWORD GetLengthSid(PSID sid)
{
    return SidLength(AsSid(sid));
}

DWORD GetSidLengthRequired(UCHAR subAuthorityCount)
{
    return kSidHeader + 4u * subAuthorityCount;
}

// The buffer must hold GetSidLengthRequired(subAuthorityCount) bytes; no length is passed to check
// this. The sub-authorities start at zero and are filled in afterwards, for instance through
// GetSidSubAuthority.
BOOL InitializeSid(PSID sid, PSID_IDENTIFIER_AUTHORITY authority, BYTE subAuthorityCount)
{
    if (sid == nullptr || authority == nullptr || subAuthorityCount > SID_MAX_SUB_AUTHORITIES)
        return Fail(ERROR_INVALID_PARAMETER);
    SID* s = AsSid(sid);
    s->Revision = SID_REVISION;
    s->SubAuthorityCount = subAuthorityCount;
    s->IdentifierAuthority = *authority;
    std::memset(s->SubAuthority, 0, 4u * subAuthorityCount);
    return TRUE;
}

PSID_IDENTIFIER_AUTHORITY GetSidIdentifierAuthority(PSID sid)
{
    return &AsSid(sid)->IdentifierAuthority;
}

PUCHAR GetSidSubAuthorityCount(PSID sid)
{
    return &AsSid(sid)->SubAuthorityCount;
}

// Returns a writable pointer into the SID. index is not compared with the count, so the caller
// must keep it below SubAuthorityCount.
PDWORD GetSidSubAuthority(PSID sid, DWORD index)
{
    return &AsSid(sid)->SubAuthority[0] + index;
}

BOOL CopySid(DWORD destinationLength, PSID destination, PSID source)
{
    if (!IsValidSid(source) || destination == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    const DWORD length = GetLengthSid(source);
    if (destinationLength < length)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    // memmove lets source and destination overlap.
    std::memmove(destination, source, length);
    return TRUE;
}

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE subAuthorityCount, DWORD sub0, DWORD sub1,
                              DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5, DWORD sub6, DWORD sub7, PSID* sid)
{
    // The limit is 8 rather than SID_MAX_SUB_AUTHORITIES because the signature has only eight
    // value parameters.
    if (authority == nullptr || sid == nullptr || subAuthorityCount > 8)
        return Fail(ERROR_INVALID_PARAMETER);
    // The block comes from malloc and is to be released with FreeSid, which calls the matching
    // free.
    void* block = std::malloc(GetSidLengthRequired(subAuthorityCount));
    if (block == nullptr)
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    InitializeSid(block, authority, subAuthorityCount);
    const DWORD values[8] = {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7};
    // Copies just the first subAuthorityCount values; the remaining arguments are ignored.
    std::memcpy(AsSid(block)->SubAuthority, values, 4u * subAuthorityCount);
    *sid = block;
    return TRUE;
}

// Accepts null, as free does. The null result lets a caller clear its pointer in the same
// statement.
PVOID FreeSid(PSID sid)
{
    std::free(sid);
    return nullptr;
}

// Produces the S-1-... text in a LocalAlloc block that the caller releases with LocalFree.
// Authority 5 with sub-authorities 32 and 544 becomes S-1-5-32-544.
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text)
{
    if (!IsValidSid(sid) || text == nullptr)
        return Fail(ERROR_INVALID_SID);
    const SID* s = AsSid(sid);
    // The revision can be written as a fixed 1 because IsValidSid has already required
    // SID_REVISION.
    std::string out = "S-1-";
    const BYTE* a = s->IdentifierAuthority.Value;
    // The authority is a 48-bit big-endian number. With its top two bytes zero it fits a DWORD and
    // is written in decimal; otherwise all six bytes become twelve hex digits, such as
    // 0x010000000000.
    if (a[0] == 0 && a[1] == 0)
    {
        const DWORD value = (DWORD(a[2]) << 24) | (DWORD(a[3]) << 16) | (DWORD(a[4]) << 8) | a[5];
        out += std::to_string(value);
    }
    else
    {
        static const char digits[] = "0123456789ABCDEF";
        out += "0x";
        for (int i = 0; i < 6; ++i)
        {
            out += digits[a[i] >> 4];
            out += digits[a[i] & 15];
        }
    }
    for (BYTE i = 0; i < s->SubAuthorityCount; ++i)
        out += "-" + std::to_string(s->SubAuthority[i]);
    auto* buffer = static_cast<WCHAR*>(LocalAlloc(0, (out.size() + 1) * sizeof(WCHAR)));
    if (buffer == nullptr)
        return FALSE;
    // Widening character by character is enough because the text holds only ASCII digits, letters
    // and dashes.
    for (size_t i = 0; i < out.size(); ++i)
        buffer[i] = static_cast<WCHAR>(out[i]);
    buffer[out.size()] = 0;
    *text = buffer;
    return TRUE;
}

// Parses revision, authority and then any number of sub-authorities up to the maximum, each after
// a dash. The text S-1-5-32-544 yields authority 5, count 2 and a 16-byte SID. The result is
// allocated with LocalAlloc, so it is freed with LocalFree, not FreeSid.
BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid)
{
    if (text == nullptr || sid == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    const std::u16string_view t(text, lstrlenW(text));
    // Reads one unsigned number at pos; hexadecimal after "0x".
    auto number = [&](size_t& pos, ULONGLONG limit, ULONGLONG& value) {
        int base = 10;
        if (pos + 1 < t.size() && t[pos] == u'0' && (t[pos + 1] == u'x' || t[pos + 1] == u'X'))
        {
            base = 16;
            pos += 2;
        }
        const size_t start = pos;
        value = 0;
        while (pos < t.size())
        {
            const int digit = Utf16HexDigitValue(t[pos]);
            // Stops at the first character that is no digit of this base without failing. The
            // caller then finds something other than a dash there and rejects the text, as with
            // 12A.
            if (digit < 0 || digit >= base)
                break;
            value = value * base + digit;
            // Testing after each digit keeps value from wrapping: the largest limit has 48 bits,
            // so one more digit still fits in 64.
            if (value > limit)
                return false;
            ++pos;
        }
        // At least one digit is required, so an empty field or a bare 0x fails.
        return pos > start;
    };
    if (t.size() < 4 || (t[0] != u'S' && t[0] != u's') || t[1] != u'-')
        return Fail(ERROR_INVALID_SID);
    size_t pos = 2;
    ULONGLONG value;
    // A dash must follow the revision, since the authority is mandatory. Sub-authorities are
    // optional, so S-1-5 alone is accepted with a count of 0.
    if (!number(pos, 255, value) || value != SID_REVISION || pos >= t.size() || t[pos] != u'-')
        return Fail(ERROR_INVALID_SID);
    ++pos;
    ULONGLONG authority;
    if (!number(pos, 0xFFFFFFFFFFFFull, authority))
        return Fail(ERROR_INVALID_SID);
    DWORD subs[SID_MAX_SUB_AUTHORITIES];
    BYTE count = 0;
    while (pos < t.size())
    {
        // The count is tested before subs is written, so a sixteenth sub-authority is refused
        // instead of overrunning the array.
        if (t[pos] != u'-' || count == SID_MAX_SUB_AUTHORITIES)
            return Fail(ERROR_INVALID_SID);
        ++pos;
        if (!number(pos, 0xFFFFFFFFull, value))
            return Fail(ERROR_INVALID_SID);
        subs[count++] = static_cast<DWORD>(value);
    }
    auto* block = static_cast<SID*>(LocalAlloc(0, GetSidLengthRequired(count)));
    if (block == nullptr)
        return FALSE;
    SID_IDENTIFIER_AUTHORITY ia;
    // Stores the authority with its highest byte first: authority 5 becomes the bytes 0, 0, 0, 0,
    // 0, 5.
    for (int i = 0; i < 6; ++i)
        ia.Value[i] = static_cast<BYTE>(authority >> (8 * (5 - i)));
    InitializeSid(block, &ia, count);
    // Must follow InitializeSid, which zeroes the sub-authorities.
    std::memcpy(block->SubAuthority, subs, 4u * count);
    *sid = block;
    return TRUE;
}

// --- ACLs -------------------------------------------------------------------------------------------------------

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision)
{
    // AclSize is a 16-bit field, which sets the upper bound for length.
    if (acl == nullptr || length < sizeof(ACL) || length > 0xFFFF || revision < ACL_REVISION ||
        revision > ACL_REVISION_DS)
        return Fail(ERROR_INVALID_PARAMETER);
    acl->AclRevision = static_cast<BYTE>(revision);
    acl->Sbz1 = 0;
    // Rounds down to a multiple of 4 so that the size never exceeds the buffer: a length of 103
    // gives 100. The bytes after the header are left as they were.
    acl->AclSize = static_cast<WORD>(length & ~3u);
    acl->AceCount = 0;
    acl->Sbz2 = 0;
    return TRUE;
}

// Uses the ACL's own AclSize as the limit, so that many bytes must be readable. The result is
// returned without setting the last error.
BOOL IsValidAcl(PACL acl)
{
    return acl != nullptr && AclIsSound(acl, acl->AclSize);
}

// Inserts one or more consecutive entries before startIndex. All checks come before the first
// write, so a failed call leaves the ACL unchanged. A length of 0 adds nothing and succeeds.
BOOL AddAce(PACL acl, DWORD revision, DWORD startIndex, LPVOID aceList, DWORD length)
{
    if (!IsValidAcl(acl) || aceList == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (revision < ACL_REVISION || revision > ACL_REVISION_DS)
        return Fail(ERROR_INVALID_PARAMETER);
    // Count the entries handed in; they must fill length exactly.
    const BYTE* list = static_cast<const BYTE*>(aceList);
    DWORD added = 0;
    for (DWORD offset = 0; offset < length; ++added)
    {
        if (offset + 4 > length)
            return Fail(ERROR_INVALID_PARAMETER);
        const WORD size = ReadWord(list + offset + 2);
        if (size < 4 || offset + size > length)
            return Fail(ERROR_INVALID_PARAMETER);
        offset += size;
    }
    const DWORD inUse = AclBytesInUse(acl);
    if (inUse + length > acl->AclSize)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    // An index past the last entry means append.
    const DWORD index = startIndex > acl->AceCount ? acl->AceCount : startIndex;
    BYTE* at = AceAt(acl, index);
    BYTE* end = reinterpret_cast<BYTE*>(acl) + inUse;
    // Opens a gap by moving the tail up. With one 20-byte entry in use, inserting another 20 bytes
    // at index 0 moves bytes 8 to 27 to offset 28 and then writes the new entry at offset 8.
    std::memmove(at + length, at, static_cast<size_t>(end - at));
    std::memcpy(at, aceList, length);
    acl->AceCount = static_cast<WORD>(acl->AceCount + added);
    // The revision is only ever raised, so entries already there keep a revision at least as high
    // as before.
    if (revision > acl->AclRevision)
        acl->AclRevision = static_cast<BYTE>(revision);
    return TRUE;
}

// Hands out a pointer into the ACL itself. A later AddAce or DeleteAce may shift the entries,
// after which the pointer can refer to a different one.
BOOL GetAce(PACL acl, DWORD index, LPVOID* ace)
{
    if (acl == nullptr || ace == nullptr || index >= acl->AceCount)
        return Fail(ERROR_INVALID_PARAMETER);
    *ace = AceAt(acl, index);
    return TRUE;
}

BOOL DeleteAce(PACL acl, DWORD index)
{
    if (acl == nullptr || index >= acl->AceCount)
        return Fail(ERROR_INVALID_PARAMETER);
    BYTE* at = AceAt(acl, index);
    const WORD size = ReadWord(at + 2);
    // The end has to be found before the move, because the walk relies on the entry sizes that the
    // move overwrites.
    BYTE* end = reinterpret_cast<BYTE*>(acl) + AclBytesInUse(acl);
    // With entries of 20 and 24 bytes, 52 bytes are in use. Deleting the first moves 52 - 8 - 20 =
    // 24 bytes down to offset 8, and the 20 bytes from offset 32 are cleared. AclSize stays the
    // same, so the room can be reused.
    std::memmove(at, at + size, static_cast<size_t>(end - at - size));
    std::memset(end - size, 0, size);
    --acl->AceCount;
    return TRUE;
}

BOOL GetAclInformation(PACL acl, LPVOID information, DWORD length, ACL_INFORMATION_CLASS informationClass)
{
    if (acl == nullptr || information == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (informationClass == AclRevisionInformation)
    {
        if (length < sizeof(ACL_REVISION_INFORMATION))
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        static_cast<ACL_REVISION_INFORMATION*>(information)->AclRevision = acl->AclRevision;
        return TRUE;
    }
    if (informationClass == AclSizeInformation)
    {
        if (length < sizeof(ACL_SIZE_INFORMATION))
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        auto* info = static_cast<ACL_SIZE_INFORMATION*>(information);
        // The byte counts come from walking the entries, so the ACL must already be sound; this
        // function does not check it.
        info->AceCount = acl->AceCount;
        info->AclBytesInUse = AclBytesInUse(acl);
        info->AclBytesFree = acl->AclSize - info->AclBytesInUse;
        return TRUE;
    }
    return Fail(ERROR_INVALID_PARAMETER);
}

// Passes no flags, so the entry is not inheritable. The Ex form takes the inheritance flags.
BOOL AddAccessAllowedAce(PACL acl, DWORD revision, DWORD mask, PSID sid)
{
    return AddTypedAce(acl, revision, ACCESS_ALLOWED_ACE_TYPE, 0, mask, sid);
}

BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags, DWORD mask, PSID sid)
{
    return AddTypedAce(acl, revision, ACCESS_ALLOWED_ACE_TYPE, flags, mask, sid);
}

BOOL AddAccessDeniedAce(PACL acl, DWORD revision, DWORD mask, PSID sid)
{
    return AddTypedAce(acl, revision, ACCESS_DENIED_ACE_TYPE, 0, mask, sid);
}

BOOL AddAccessDeniedAceEx(PACL acl, DWORD revision, DWORD flags, DWORD mask, PSID sid)
{
    return AddTypedAce(acl, revision, ACCESS_DENIED_ACE_TYPE, flags, mask, sid);
}

// Adds the specific rights behind each generic bit and finally strips all four generic bits, so
// the result holds only specific and standard rights if the mapping does. Bits that were already
// specific are kept. Neither pointer may be null.
void MapGenericMask(PDWORD accessMask, PGENERIC_MAPPING mapping)
{
    DWORD mask = *accessMask;
    if ((mask & GENERIC_READ) != 0)
        mask |= mapping->GenericRead;
    if ((mask & GENERIC_WRITE) != 0)
        mask |= mapping->GenericWrite;
    if ((mask & GENERIC_EXECUTE) != 0)
        mask |= mapping->GenericExecute;
    if ((mask & GENERIC_ALL) != 0)
        mask |= mapping->GenericAll;
    *accessMask = mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// --- Security descriptors ---------------------------------------------------------------------------------------

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision)
{
    if (descriptor == nullptr || revision != SECURITY_DESCRIPTOR_REVISION)
        return Fail(ERROR_INVALID_PARAMETER);
    // A zero control word makes this an absolute descriptor with no owner, group or ACLs present.
    // The buffer must have the size of the absolute structure.
    std::memset(descriptor, 0, sizeof(SECURITY_DESCRIPTOR));
    Absolute(descriptor)->Revision = SECURITY_DESCRIPTOR_REVISION;
    return TRUE;
}

// Absent parts pass. No length is given, so offsets in a self-relative descriptor cannot be
// bounded; RtlValidRelativeSecurityDescriptor does that for a buffer of known size.
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor)
{
    if (descriptor == nullptr || Absolute(descriptor)->Revision != SECURITY_DESCRIPTOR_REVISION)
        return Fail(ERROR_INVALID_SECURITY_DESCR);
    const Parts parts = PartsOf(descriptor);
    if ((parts.owner != nullptr && !IsValidSid(parts.owner)) || (parts.group != nullptr && !IsValidSid(parts.group)))
        return Fail(ERROR_INVALID_SECURITY_DESCR);
    if ((parts.dacl != nullptr && !IsValidAcl(parts.dacl)) || (parts.sacl != nullptr && !IsValidAcl(parts.sacl)))
        return Fail(ERROR_INVALID_SECURITY_DESCR);
    return TRUE;
}

// Checks a self-relative descriptor against its buffer length before any part is read. It reports
// through the return value alone and does not set the last error.
BOOLEAN RtlValidRelativeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, ULONG length,
                                           SECURITY_INFORMATION requiredInformation)
{
    if (descriptor == nullptr || length < sizeof(SECURITY_DESCRIPTOR_RELATIVE))
        return FALSE;
    const auto* r = Relative(descriptor);
    if (r->Revision != SECURITY_DESCRIPTOR_REVISION || (r->Control & SE_SELF_RELATIVE) == 0)
        return FALSE;
    const BYTE* base = static_cast<const BYTE*>(descriptor);
    // A part may not overlap the fixed header. Testing offset < length first keeps length - offset
    // from wrapping. With length 48 and offset 20, 28 bytes remain, exactly enough for a SID with
    // five sub-authorities.
    auto sidOk = [&](DWORD offset) {
        return offset >= sizeof(SECURITY_DESCRIPTOR_RELATIVE) && offset < length &&
               SidIsSound(reinterpret_cast<const SID*>(base + offset), length - offset);
    };
    // ACLs must also start on a multiple of 4, a condition not placed on SIDs.
    auto aclOk = [&](DWORD offset) {
        return offset >= sizeof(SECURITY_DESCRIPTOR_RELATIVE) && offset < length && (offset & 3) == 0 &&
               AclIsSound(reinterpret_cast<const ACL*>(base + offset), length - offset);
    };
    // An owner that is there must be sound even if nobody asked for it; a missing one is an error
    // only when requiredInformation names it. The group follows the same rule.
    if (r->Owner != 0 ? !sidOk(r->Owner) : (requiredInformation & OWNER_SECURITY_INFORMATION) != 0)
        return FALSE;
    if (r->Group != 0 ? !sidOk(r->Group) : (requiredInformation & GROUP_SECURITY_INFORMATION) != 0)
        return FALSE;
    // A present DACL with offset 0 is accepted: it is the null DACL, and there is nothing to
    // check.
    if ((r->Control & SE_DACL_PRESENT) != 0 && r->Dacl != 0 && !aclOk(r->Dacl))
        return FALSE;
    if ((r->Control & SE_SACL_PRESENT) != 0 && r->Sacl != 0 && !aclOk(r->Sacl))
        return FALSE;
    // Only the present bit is demanded, so a null DACL satisfies the request.
    if ((requiredInformation & DACL_SECURITY_INFORMATION) != 0 && (r->Control & SE_DACL_PRESENT) == 0)
        return FALSE;
    return TRUE;
}

DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR descriptor)
{
    const Parts parts = PartsOf(descriptor);
    // The parts of an absolute descriptor lie in separate memory, so the sizes are simply added.
    if (!IsSelfRelative(descriptor))
        return static_cast<DWORD>(sizeof(SECURITY_DESCRIPTOR)) + SidOrZero(parts.owner) + SidOrZero(parts.group) +
               AclLength(parts.dacl) + AclLength(parts.sacl);
    // The end of the furthest part.
    const BYTE* base = static_cast<const BYTE*>(descriptor);
    // The parts may come in any order and with gaps, so the furthest end counts, not the sum. An
    // owner at 20 of 28 bytes ends at 48; a DACL at 48 of 100 bytes moves the end to 148.
    DWORD end = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
    auto extend = [&](const void* part, DWORD length) {
        if (part != nullptr)
        {
            const DWORD partEnd = static_cast<DWORD>(static_cast<const BYTE*>(part) - base) + length;
            if (partEnd > end)
                end = partEnd;
        }
    };
    extend(parts.owner, SidOrZero(parts.owner));
    extend(parts.group, SidOrZero(parts.group));
    extend(parts.dacl, AclLength(parts.dacl));
    extend(parts.sacl, AclLength(parts.sacl));
    return end;
}

BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor, PSECURITY_DESCRIPTOR_CONTROL control,
                                  LPDWORD revision)
{
    if (descriptor == nullptr || control == nullptr || revision == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    *revision = Absolute(descriptor)->Revision;
    // The revision has already been stored at this point, so the caller learns it even when the
    // call fails; control is then left untouched.
    if (*revision != SECURITY_DESCRIPTOR_REVISION)
        return Fail(ERROR_INVALID_SECURITY_DESCR);
    *control = Absolute(descriptor)->Control;
    return TRUE;
}

BOOL SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor, SECURITY_DESCRIPTOR_CONTROL mask,
                                  SECURITY_DESCRIPTOR_CONTROL bits)
{
    // Presence, defaulted and self-relative bits are excluded because they must agree with the
    // fields and the form of the descriptor.
    constexpr SECURITY_DESCRIPTOR_CONTROL settable = SE_DACL_AUTO_INHERIT_REQ | SE_SACL_AUTO_INHERIT_REQ |
                                                     SE_DACL_AUTO_INHERITED | SE_SACL_AUTO_INHERITED |
                                                     SE_DACL_PROTECTED | SE_SACL_PROTECTED;
    if (descriptor == nullptr || (mask & ~settable) != 0)
        return Fail(ERROR_INVALID_PARAMETER);
    SECURITY_DESCRIPTOR_CONTROL& control = Absolute(descriptor)->Control;
    // Changes just the bits named in mask. Control 0x8004 with mask and bits both 0x1000 becomes
    // 0x9004; bits of 0 with that mask would clear it again.
    control = static_cast<SECURITY_DESCRIPTOR_CONTROL>((control & ~mask) | (bits & mask));
    return TRUE;
}

// Works for both forms. The result points at the descriptor's own SID and is not to be freed
// separately; a null owner with TRUE means none is set.
BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID* owner, LPBOOL defaulted)
{
    if (descriptor == nullptr || owner == nullptr || defaulted == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    *owner = PartsOf(descriptor).owner;
    *defaulted = (Absolute(descriptor)->Control & SE_OWNER_DEFAULTED) != 0;
    return TRUE;
}

BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR descriptor, PSID* group, LPBOOL defaulted)
{
    if (descriptor == nullptr || group == nullptr || defaulted == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    *group = PartsOf(descriptor).group;
    *defaulted = (Absolute(descriptor)->Control & SE_GROUP_DEFAULTED) != 0;
    return TRUE;
}

// The caller needs present and dacl together. Present with a null dacl is a null DACL, which
// Windows treats as granting everyone full access, while not present means there is no DACL at
// all.
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL present, PACL* dacl, LPBOOL defaulted)
{
    if (descriptor == nullptr || present == nullptr || dacl == nullptr || defaulted == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    const WORD control = Absolute(descriptor)->Control;
    *present = (control & SE_DACL_PRESENT) != 0;
    *dacl = PartsOf(descriptor).dacl;
    *defaulted = (control & SE_DACL_DEFAULTED) != 0;
    return TRUE;
}

BOOL GetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL present, PACL* sacl, LPBOOL defaulted)
{
    if (descriptor == nullptr || present == nullptr || sacl == nullptr || defaulted == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    const WORD control = Absolute(descriptor)->Control;
    *present = (control & SE_SACL_PRESENT) != 0;
    *sacl = PartsOf(descriptor).sacl;
    *defaulted = (control & SE_SACL_DEFAULTED) != 0;
    return TRUE;
}

// Stores the pointer without copying or validating the SID, so the SID must outlive the
// descriptor's use. A null owner removes it.
BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID owner, BOOL defaulted)
{
    if (!CheckAbsolute(descriptor))
        return FALSE;
    SECURITY_DESCRIPTOR* a = Absolute(descriptor);
    a->Owner = owner;
    a->Control = static_cast<WORD>(defaulted ? a->Control | SE_OWNER_DEFAULTED : a->Control & ~SE_OWNER_DEFAULTED);
    return TRUE;
}

BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR descriptor, PSID group, BOOL defaulted)
{
    if (!CheckAbsolute(descriptor))
        return FALSE;
    SECURITY_DESCRIPTOR* a = Absolute(descriptor);
    a->Group = group;
    a->Control = static_cast<WORD>(defaulted ? a->Control | SE_GROUP_DEFAULTED : a->Control & ~SE_GROUP_DEFAULTED);
    return TRUE;
}

// Stores the pointer, not a copy. Passing present with a null dacl sets a null DACL, which differs
// from passing present as FALSE.
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl, BOOL defaulted)
{
    if (!CheckAbsolute(descriptor))
        return FALSE;
    SECURITY_DESCRIPTOR* a = Absolute(descriptor);
    // Both bits are cleared first, so an old defaulted bit cannot survive, and defaulted has no
    // effect when present is FALSE.
    WORD control = static_cast<WORD>(a->Control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    if (present)
    {
        control |= SE_DACL_PRESENT;
        if (defaulted)
            control |= SE_DACL_DEFAULTED;
        a->Dacl = dacl;
    }
    else
        a->Dacl = nullptr;
    a->Control = control;
    return TRUE;
}

BOOL SetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL sacl, BOOL defaulted)
{
    if (!CheckAbsolute(descriptor))
        return FALSE;
    SECURITY_DESCRIPTOR* a = Absolute(descriptor);
    WORD control = static_cast<WORD>(a->Control & ~(SE_SACL_PRESENT | SE_SACL_DEFAULTED));
    if (present)
    {
        control |= SE_SACL_PRESENT;
        if (defaulted)
            control |= SE_SACL_DEFAULTED;
        a->Sacl = sacl;
    }
    else
        a->Sacl = nullptr;
    a->Control = control;
    return TRUE;
}

// Packs an absolute descriptor and its parts into one block linked by offsets. A null or too small
// buffer makes the call a size query: it fails with ERROR_INSUFFICIENT_BUFFER and stores the
// needed length.
BOOL MakeSelfRelativeSD(PSECURITY_DESCRIPTOR absolute, PSECURITY_DESCRIPTOR relative, LPDWORD relativeLength)
{
    // If both pointers are given, CheckAbsolute has failed and already set its error, which is
    // kept. Otherwise a null argument is reported as an invalid parameter.
    if (relativeLength == nullptr || !CheckAbsolute(absolute))
        return absolute != nullptr && relativeLength != nullptr ? FALSE : Fail(ERROR_INVALID_PARAMETER);
    const Parts parts = PartsOf(absolute);
    const DWORD length = static_cast<DWORD>(sizeof(SECURITY_DESCRIPTOR_RELATIVE)) + AclLength(parts.sacl) +
                         AclLength(parts.dacl) + SidOrZero(parts.owner) + SidOrZero(parts.group);
    if (relative == nullptr || *relativeLength < length)
    {
        *relativeLength = length;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    BYTE* out = static_cast<BYTE*>(relative);
    // The output is cleared before the parts are read, so it must not overlap any of them.
    std::memset(out, 0, length);
    SECURITY_DESCRIPTOR_RELATIVE header {};
    header.Revision = SECURITY_DESCRIPTOR_REVISION;
    header.Control = static_cast<WORD>(Absolute(absolute)->Control | SE_SELF_RELATIVE);
    DWORD offset = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
    // Appends a part at the running offset and records where it went. An absent part leaves its
    // field at 0, which PartsOf reads as no part; a null DACL keeps its present bit and so
    // survives the conversion.
    auto place = [&](const void* part, DWORD partLength, DWORD& field) {
        if (part == nullptr)
            return;
        std::memcpy(out + offset, part, partLength);
        field = offset;
        offset += partLength;
    };
    // Without a SACL, a 100-byte DACL goes to 20, a 28-byte owner to 120 and a 28-byte group to
    // 148, for a total of 176. ACL sizes made by InitializeAcl and SID lengths are multiples of 4,
    // so the offsets stay aligned.
    place(parts.sacl, AclLength(parts.sacl), header.Sacl);
    place(parts.dacl, AclLength(parts.dacl), header.Dacl);
    place(parts.owner, SidOrZero(parts.owner), header.Owner);
    place(parts.group, SidOrZero(parts.group), header.Group);
    // The header is written last because the placing steps fill in its offsets.
    std::memcpy(out, &header, sizeof header);
    *relativeLength = length;
    return TRUE;
}

// Splits a self-relative descriptor into five caller-owned buffers. The resulting descriptor
// points into those buffers, so they must live as long as it is used.
BOOL MakeAbsoluteSD(PSECURITY_DESCRIPTOR relative, PSECURITY_DESCRIPTOR absolute, LPDWORD absoluteLength,
                    PACL dacl, LPDWORD daclLength, PACL sacl, LPDWORD saclLength, PSID owner, LPDWORD ownerLength,
                    PSID primaryGroup, LPDWORD primaryGroupLength)
{
    if (relative == nullptr || absoluteLength == nullptr || daclLength == nullptr || saclLength == nullptr ||
        ownerLength == nullptr || primaryGroupLength == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (Absolute(relative)->Revision != SECURITY_DESCRIPTOR_REVISION || !IsSelfRelative(relative))
        return Fail(ERROR_BAD_DESCRIPTOR_FORMAT);
    const Parts parts = PartsOf(relative);
    const DWORD needAbsolute = sizeof(SECURITY_DESCRIPTOR);
    const DWORD needDacl = AclLength(parts.dacl);
    const DWORD needSacl = AclLength(parts.sacl);
    const DWORD needOwner = SidOrZero(parts.owner);
    const DWORD needGroup = SidOrZero(parts.group);
    // All shortages are handled together, so a single failing call reports all five sizes. A
    // buffer pointer may be null if its part is absent.
    if (*absoluteLength < needAbsolute || *daclLength < needDacl || *saclLength < needSacl ||
        *ownerLength < needOwner || *primaryGroupLength < needGroup || absolute == nullptr ||
        (needDacl != 0 && dacl == nullptr) || (needSacl != 0 && sacl == nullptr) ||
        (needOwner != 0 && owner == nullptr) || (needGroup != 0 && primaryGroup == nullptr))
    {
        *absoluteLength = needAbsolute;
        *daclLength = needDacl;
        *saclLength = needSacl;
        *ownerLength = needOwner;
        *primaryGroupLength = needGroup;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    const WORD control = Absolute(relative)->Control;
    SECURITY_DESCRIPTOR result {};
    result.Revision = SECURITY_DESCRIPTOR_REVISION;
    // The bit must go, or PartsOf would take the new pointers for offsets. The present and
    // defaulted bits carry over unchanged.
    result.Control = static_cast<WORD>(control & ~SE_SELF_RELATIVE);
    if (parts.owner != nullptr)
    {
        std::memcpy(owner, parts.owner, needOwner);
        result.Owner = owner;
    }
    if (parts.group != nullptr)
    {
        std::memcpy(primaryGroup, parts.group, needGroup);
        result.Group = primaryGroup;
    }
    if (parts.dacl != nullptr)
    {
        std::memcpy(dacl, parts.dacl, needDacl);
        result.Dacl = dacl;
    }
    if (parts.sacl != nullptr)
    {
        std::memcpy(sacl, parts.sacl, needSacl);
        result.Sacl = sacl;
    }
    // The descriptor is built in a local and stored only after the parts have been copied; absent
    // parts keep the null from its initialization.
    std::memcpy(absolute, &result, sizeof result);
    return TRUE;
}
