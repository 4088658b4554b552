#pragma once
// Ordered allow and deny rules over addresses, networks, host names and domains, each with an optional port. The
// first rule that matches decides; a question that no rule matches is denied.
//
// Rule text: kind letter ("I" address, "N" network, "H" host name, "D" domain; upper case only), "allow" or
// "deny" in any case, the address, the port (0 for any), then an optional comment that runs to the end of the
// text. The earlier form carried the port in the address field ("a.b.c.d:p", "[v6]:p") and had no port field;
// an entry read from it rewrites its text into the current form.

#include "Core/VArray.h"
#include "Core/VString.h"
#include "Core/VUnicodeString.h"
#include "IO/IHostnameResolver.h"
#include "IO/IInternetAddress.h"

#include "Win32/Types.h"

class ConnectionFilterListEntry
{
public:
    // Null for a rule shorter than ten characters or without one of the four kind letters; otherwise the entry of
    // that kind, which the caller owns and whose validity it tests.
    static ConnectionFilterListEntry* Create(const WCHAR* rule);

    virtual ~ConnectionFilterListEntry();
    virtual bool IsSingleAddress() const;
    virtual bool MatchesAddress(IInternetAddress* address, USHORT port) const;
    virtual bool MatchesHostname(const char* name, USHORT port) const;
    virtual bool RequiresHostname() const = 0;

    bool IsAllow() const
    {
        return m_allow;
    }
    USHORT GetPort() const
    {
        return m_port;
    }
    bool IsValid() const
    {
        return m_valid;
    }
    const VUnicodeString& GetRuleText() const
    {
        return m_text;
    }
    const VUnicodeString& GetType() const
    {
        return m_type;
    }
    // Without the port; for a network "address/mask".
    const VUnicodeString& GetAddress() const
    {
        return m_address;
    }
    const VUnicodeString& GetComment() const
    {
        return m_comment;
    }

protected:
    explicit ConnectionFilterListEntry(const WCHAR* rule);

    VUnicodeString m_text;
    bool m_valid;
    bool m_allow;
    VUnicodeString m_type;
    VUnicodeString m_address;
    USHORT m_port;
    VUnicodeString m_comment;
};

class IpFilter : public ConnectionFilterListEntry
{
public:
    explicit IpFilter(const WCHAR* rule);
    ~IpFilter() override;
    bool IsSingleAddress() const override;
    bool MatchesAddress(IInternetAddress* address, USHORT port) const override;
    bool RequiresHostname() const override;

private:
    IInternetAddress* m_ip;
};

class NetmaskFilter : public ConnectionFilterListEntry
{
public:
    explicit NetmaskFilter(const WCHAR* rule);
    ~NetmaskFilter() override;
    bool MatchesAddress(IInternetAddress* address, USHORT port) const override;
    bool RequiresHostname() const override;

private:
    IInternetAddress* m_network;
    unsigned m_prefixLength;
};

class HostnameFilter : public ConnectionFilterListEntry
{
public:
    explicit HostnameFilter(const WCHAR* rule);
    bool MatchesHostname(const char* name, USHORT port) const override;
    bool RequiresHostname() const override;

private:
    VString m_hostname;
};

class DomainFilter : public ConnectionFilterListEntry
{
public:
    explicit DomainFilter(const WCHAR* rule);
    bool MatchesHostname(const char* name, USHORT port) const override;
    bool RequiresHostname() const override;

private:
    VString m_suffix;
};

class ConnectionFilterList
{
public:
    enum CheckResult
    {
        Allowed = 0,
        Denied = 1,
        HostnameNeeded = 2,
    };

    ConnectionFilterList();
    ConnectionFilterList(const ConnectionFilterList&) = delete;
    ConnectionFilterList& operator=(const ConnectionFilterList&) = delete;
    virtual ~ConnectionFilterList();

    // False, with nothing added, for a rule under six characters or one that makes no valid entry.
    bool AddEntry(const WCHAR* rule);
    // Allowed or Denied with index at the deciding entry; Denied with -1 when no entry matches; HostnameNeeded with
    // -1 when an entry needs the host's name and the question has none.
    int Check(const IHostnameResolverSink::Result& host, USHORT port, int* index) const;
    // True when the first entry that matches with port 0, skipping entries that would need a name, is an allow
    // rule for a single address.
    bool IsExplicitlyAllowed(const IHostnameResolverSink::Result& host, int unused) const;
    void RemoveAll();

    size_t GetCount() const
    {
        return m_entries.GetCount();
    }
    const ConnectionFilterListEntry* GetAt(size_t index) const
    {
        return m_entries.GetAt(index);
    }

private:
    enum MatchResult
    {
        Match,
        NoMatch,
        NameNeeded,
    };
    MatchResult FindMatch(const IHostnameResolverSink::Result& host, USHORT port, int& index) const;

    VArray<ConnectionFilterListEntry*> m_entries;
};
