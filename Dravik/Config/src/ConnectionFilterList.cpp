/*
 * Turns comma-separated filter rules into entry objects and tests a host against them in list
 * order. The first letter of a rule picks the entry class; the base constructor splits the text
 * into its fields, and the derived constructor then builds what it compares with or clears
 * m_valid. FindMatch walks the entries from an index and stops at a match, or at a name rule that
 * cannot be judged while the host's name is unknown. Check and IsExplicitlyAllowed both rest on
 * that walk and read the outcome differently.
 */
#include "Config/ConnectionFilterList.h"

#include "Config/FormatFilterRule.h"

#include <string>

namespace
{
bool IsBlankTail(const WCHAR* text)
{
    for (; *text != 0; ++text)
        if (*text != u' ')
            return false;
    return true;
}

// A decimal port that fits 16 bits, followed by nothing but blanks.
bool ParsePortField(const VUnicodeString& text, USHORT& port)
{
    // The first character has to be a digit, so a leading blank or sign is refused, while trailing
    // spaces are accepted further down.
    if (text.IsEmpty() || text[0] < u'0' || text[0] > u'9')
        return false;
    unsigned value = 0;
    size_t i = 0;
    for (; i < text.GetLength() && text[i] >= u'0' && text[i] <= u'9'; ++i)
    {
        value = value * 10 + static_cast<unsigned>(text[i] - u'0');
        // Tested after each digit, so value stays below 655360 and cannot overflow however long
        // the text is: 65535 passes and 65536 is refused.
        if (value > 0xFFFF)
            return false;
    }
    if (!IsBlankTail(static_cast<const WCHAR*>(text) + i))
        return false;
    port = static_cast<USHORT>(value);
    return true;
}

// The tested address with the tested port in place of its own.
IInternetAddress* CopyAddressWithPort(IInternetAddress* address, USHORT port)
{
    // The caller owns the returned copy and has to release it. Null comes back when there is no
    // address or its bytes cannot be read or set.
    const void* bytes = nullptr;
    int length = 0;
    if (address == nullptr || !address->GetAddressBytes(&bytes, &length))
        return nullptr;
    IInternetAddress* copy = CreateInternetAddressForFamily(address->GetFamily());
    if (copy == nullptr)
        return nullptr;
    if (!copy->SetAddressBytes(bytes, length))
    {
        copy->Release();
        return nullptr;
    }
    copy->SetPort(port);
    return copy;
}

// A rule port of 0 stands for any port. A tested port of 0, as IsExplicitlyAllowed passes,
// therefore matches only name rules without a port.
bool NamePortMatches(USHORT rulePort, USHORT port)
{
    return rulePort == 0 || rulePort == port;
}
} // namespace

ConnectionFilterListEntry* ConnectionFilterListEntry::Create(const WCHAR* rule)
{
    if (rule == nullptr || VUnicodeString(rule).GetLength() < 10)
        return nullptr;
    // The letter is case-sensitive. The new entry may still be invalid, so the caller has to ask
    // IsValid, and it owns the object.
    switch (rule[0])
    {
    case u'D':
        return new DomainFilter(rule);
    case u'H':
        return new HostnameFilter(rule);
    case u'I':
        return new IpFilter(rule);
    case u'N':
        return new NetmaskFilter(rule);
    default:
        return nullptr;
    }
}

// A field that is missing or malformed clears m_valid and ends the parsing, which leaves the later
// members at their initial values. Derived constructors have to check m_valid before they use
// m_address or m_port.
ConnectionFilterListEntry::ConnectionFilterListEntry(const WCHAR* rule)
    : m_text(rule), m_valid(true), m_allow(false), m_port(0)
{
    const size_t length = m_text.GetLength();
    size_t position = 0;
    // Takes the text up to the next comma and moves position past it; the last field runs to the
    // end. It fails once position reaches the length, so nothing can be read after a trailing
    // comma.
    auto readField = [&](VUnicodeString& field) {
        if (position >= length)
            return false;
        const int comma = m_text.Find(u',', position);
        if (comma < 0)
        {
            field = m_text.Mid(position);
            position = length;
        }
        else
        {
            field = m_text.Mid(position, static_cast<size_t>(comma) - position);
            position = static_cast<size_t>(comma) + 1;
        }
        return true;
    };

    VUnicodeString access;
    VUnicodeString addressField;
    if (!readField(m_type) || !readField(access))
    {
        m_valid = false;
        return;
    }
    if (access.CompareNoCase(u"deny") == 0)
        m_allow = false;
    else if (access.CompareNoCase(u"allow") == 0)
        m_allow = true;
    else
    {
        m_valid = false;
        return;
    }
    if (!readField(addressField))
    {
        m_valid = false;
        return;
    }
    bool portInAddress = false;
    if (!SplitHostAndPort(addressField, &m_address, &m_port, &portInAddress))
    {
        m_valid = false;
        return;
    }
    if (!portInAddress)
    {
        VUnicodeString portField;
        if (!readField(portField) || !ParsePortField(portField, m_port))
        {
            m_valid = false;
            return;
        }
    }
    // Everything left is the comment, so it may contain commas itself.
    if (position < length)
        m_comment = m_text.Mid(position);
    // A rule with the port inside the address gets its text formatted anew from the separate
    // fields.
    if (portInAddress)
        FormatFilterRule(m_text, m_type, access, m_address, VUnicodeString(std::to_string(m_port).c_str()),
                         m_comment);
}

ConnectionFilterListEntry::~ConnectionFilterListEntry() = default;

bool ConnectionFilterListEntry::IsSingleAddress() const
{
    return false;
}

// The base answers no to both tests. Address filters override this one and name filters the other,
// so FindMatch can put both questions to any entry.
bool ConnectionFilterListEntry::MatchesAddress(IInternetAddress*, USHORT) const
{
    return false;
}

bool ConnectionFilterListEntry::MatchesHostname(const char*, USHORT) const
{
    return false;
}

IpFilter::IpFilter(const WCHAR* rule) : ConnectionFilterListEntry(rule), m_ip(nullptr)
{
    if (!m_valid)
        return;
    m_ip = CreateInternetAddressFromHost(VString(m_address), m_port);
    if (m_ip == nullptr || m_address.IsEmpty())
        m_valid = false;
}

IpFilter::~IpFilter()
{
    if (m_ip != nullptr)
        m_ip->Release();
}

bool IpFilter::IsSingleAddress() const
{
    return true;
}

bool IpFilter::MatchesAddress(IInternetAddress* address, USHORT port) const
{
    IInternetAddress* tested = CopyAddressWithPort(address, port);
    if (tested == nullptr)
        return false;
    // m_ip is set by now, because AddEntry keeps valid entries only.
    const bool matches = m_ip->Equals(tested);
    tested->Release();
    return matches;
}

bool IpFilter::RequiresHostname() const
{
    return false;
}

NetmaskFilter::NetmaskFilter(const WCHAR* rule)
    : ConnectionFilterListEntry(rule), m_network(nullptr), m_prefixLength(0)
{
    if (!m_valid)
        return;
    const int slash = m_address.Find(u'/');
    if (m_address.GetLength() >= 2048 || slash <= 0 || static_cast<size_t>(slash) + 1 >= m_address.GetLength())
    {
        m_valid = false;
        return;
    }
    m_network = CreateInternetAddressFromHost(VString(m_address.Left(static_cast<size_t>(slash))), m_port);
    if (m_network == nullptr)
    {
        m_valid = false;
        return;
    }
    bool ok = false;
    m_prefixLength = ParseNetmask(m_network, m_address.Mid(static_cast<size_t>(slash) + 1), &ok);
    if (!ok)
        m_valid = false;
}

NetmaskFilter::~NetmaskFilter()
{
    if (m_network != nullptr)
        m_network->Release();
}

bool NetmaskFilter::MatchesAddress(IInternetAddress* address, USHORT port) const
{
    IInternetAddress* tested = CopyAddressWithPort(address, port);
    if (tested == nullptr)
        return false;
    // The families are compared first, so an IPv6 address is never put to an IPv4 network.
    const bool matches = tested->GetFamily() == m_network->GetFamily() && m_network->IsInSubnet(tested, m_prefixLength);
    tested->Release();
    return matches;
}

bool NetmaskFilter::RequiresHostname() const
{
    return false;
}

HostnameFilter::HostnameFilter(const WCHAR* rule) : ConnectionFilterListEntry(rule)
{
    if (m_valid)
        m_hostname = VString(m_address);
}

bool HostnameFilter::MatchesHostname(const char* name, USHORT port) const
{
    return NamePortMatches(m_port, port) && name != nullptr && m_hostname.CompareNoCase(name) == 0;
}

bool HostnameFilter::RequiresHostname() const
{
    return true;
}

DomainFilter::DomainFilter(const WCHAR* rule) : ConnectionFilterListEntry(rule)
{
    if (!m_valid)
        return;
    if (m_address.IsEmpty() || m_address[0] != u'*')
    {
        m_valid = false;
        return;
    }
    // The suffix keeps the dot: "*.example.com" gives ".example.com", which matches
    // "mail.example.com" but not "example.com". A lone "*" gives an empty suffix, which fits any
    // name.
    m_suffix = VString(m_address.Mid(1));
}

bool DomainFilter::MatchesHostname(const char* name, USHORT port) const
{
    if (!NamePortMatches(m_port, port) || name == nullptr)
        return false;
    const VString tested(name);
    // Keeps the unsigned subtraction below from wrapping when the name is shorter than the suffix.
    if (tested.GetLength() < m_suffix.GetLength())
        return false;
    return tested.Mid(tested.GetLength() - m_suffix.GetLength()).CompareNoCase(m_suffix) == 0;
}

bool DomainFilter::RequiresHostname() const
{
    return true;
}

ConnectionFilterList::ConnectionFilterList() : m_entries(20)
{
}

ConnectionFilterList::~ConnectionFilterList()
{
    RemoveAll();
}

bool ConnectionFilterList::AddEntry(const WCHAR* rule)
{
    if (rule == nullptr || VUnicodeString(rule).GetLength() < 6)
        return false;
    ConnectionFilterListEntry* entry = ConnectionFilterListEntry::Create(rule);
    if (entry == nullptr)
        return false;
    if (!entry->IsValid())
    {
        delete entry;
        return false;
    }
    // From here on the list owns the entry, and RemoveAll deletes it.
    m_entries.Add(entry);
    return true;
}

void ConnectionFilterList::RemoveAll()
{
    for (size_t i = 0; i < m_entries.GetCount(); ++i)
        delete m_entries.GetAt(i);
    m_entries.RemoveAll();
}

// The index is read as the starting point and left at the entry that decided the result. A
// negative index, or one past the end, gives NoMatch at once.
ConnectionFilterList::MatchResult ConnectionFilterList::FindMatch(const IHostnameResolverSink::Result& host,
                                                                 USHORT port, int& index) const
{
    for (; index >= 0 && static_cast<size_t>(index) < m_entries.GetCount(); ++index)
    {
        const ConnectionFilterListEntry* entry = m_entries.GetAt(static_cast<size_t>(index));
        // The lists are only read; their iterator takes them as writable.
        VList<VString>::Iterator aliases(const_cast<VList<VString>&>(host.aliases));
        VString alias;
        // Aliases come before the check for a missing name, so a name rule can match an alias even
        // when the host has no name yet.
        while (aliases.Next(alias))
            if (entry->MatchesHostname(alias, port))
                return Match;
        const bool noName = host.name.IsEmpty();
        // The walk stops here instead of going on, because a later rule must not win over an
        // earlier one that is still undecided.
        if (entry->RequiresHostname() && noName)
            return NameNeeded;
        if (!noName && entry->MatchesHostname(host.name, port))
            return Match;
        IInternetAddress* first = nullptr;
        if (host.addresses.GetHead(first) && entry->MatchesAddress(first, port))
            return Match;
    }
    return NoMatch;
}

// The index receives the position of the matching entry, or -1. A host that no rule matches is
// denied.
int ConnectionFilterList::Check(const IHostnameResolverSink::Result& host, USHORT port, int* index) const
{
    int position = 0;
    const MatchResult result = FindMatch(host, port, position);
    if (result == Match)
    {
        *index = position;
        return m_entries.GetAt(static_cast<size_t>(position))->IsAllow() ? Allowed : Denied;
    }
    *index = -1;
    return result == NameNeeded ? HostnameNeeded : Denied;
}

bool ConnectionFilterList::IsExplicitlyAllowed(const IHostnameResolverSink::Result& host, int) const
{
    int position = 0;
    for (;;)
    {
        const MatchResult result = FindMatch(host, 0, position);
        if (result == NoMatch)
            return false;
        if (result == Match)
        {
            const ConnectionFilterListEntry* entry = m_entries.GetAt(static_cast<size_t>(position));
            // The first match settles the answer: a deny rule or a netmask rule gives false even
            // if a later rule names the address itself.
            return entry->IsAllow() && entry->IsSingleAddress();
        }
        // Steps over a rule that needs a name; without this FindMatch would stop at the same entry
        // forever.
        ++position;
    }
}
