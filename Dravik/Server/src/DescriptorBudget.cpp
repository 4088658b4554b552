#include "Server/DescriptorBudget.h"

#include "ServerLog.h"
#include "ServerMessages.h"

#include "IO/VListenSocket.h"
#include "SSH2/ConnectionService.h"
#include "Server/IClientSession.h"
#include "Server/Logon/IUser.h"
#include "Win32/SystemInfo.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace
{
struct ConnectionChannels
{
    DWORD sessions = 0;
    DWORD forwards = 0;
};

// What every account and connection holds, under one lock. Never destroyed: sessions may end after the
// program's statics are gone.
struct Ledger
{
    std::mutex lock;
    unsigned long held = 0;
    std::unordered_map<std::u16string, unsigned long> accounts;
    std::unordered_map<DWORD, ConnectionChannels> connections;
};

Ledger& TheLedger()
{
    static auto* ledger = new Ledger;
    return *ledger;
}

// The connection's count that a use counts against, or null for a use no connection bounds.
DWORD* ChannelCount(ConnectionChannels& channels, DescriptorUse use)
{
    switch (use)
    {
    case DescriptorUse::SessionChannel:
        return &channels.sessions;
    case DescriptorUse::ForwardChannel:
        return &channels.forwards;
    default:
        return nullptr;
    }
}

const WCHAR* UseText(DescriptorUse use)
{
    switch (use)
    {
    case DescriptorUse::Logon:
        return u"logon";
    case DescriptorUse::SessionChannel:
        return u"session channel";
    case DescriptorUse::ForwardChannel:
        return u"forwarding channel";
    case DescriptorUse::RemoteForward:
        return u"remote forward";
    case DescriptorUse::AgentForward:
        return u"agent forwarding";
    case DescriptorUse::SftpHandle:
        return u"SFTP handle";
    }
    return u"";
}

void AddCount(VReportMessageParams& message, unsigned long count)
{
    message.AddFormatted(u"%1!lu!", static_cast<DWORD>(std::min<unsigned long>(count, 0xFFFFFFFF)));
}

std::u16string AccountOf(IClientSession* session)
{
    IUser* user = nullptr;
    if (!session->GetUser(&user) || user == nullptr)
        return std::u16string();
    VUnicodeString name;
    user->GetAccountName(name);
    user->Release();
    return std::u16string(static_cast<const WCHAR*>(name));
}
}

DescriptorBudget::Shares DescriptorBudget::SharesOf(unsigned long limit)
{
    Shares shares {};
    shares.limit = limit;
    shares.reserve = std::min(limit / 4, 1024UL);
    shares.loggingOn = limit / 2;
    shares.pool = limit - shares.reserve - shares.loggingOn;
    shares.account = shares.pool / kAccountShares;
    shares.kept = shares.account * 3 / 4;
    return shares;
}

DescriptorBudget::Shares DescriptorBudget::Current()
{
    // An unlimited process is given the shares of the most descriptors a count here can hold.
    return SharesOf(std::min<unsigned long>(Platform::GetOpenHandleLimit(), 0x7FFFFFFF));
}

unsigned long DescriptorBudget::CostOf(DescriptorUse use)
{
    switch (use)
    {
    case DescriptorUse::Logon:
    case DescriptorUse::ForwardChannel:
    case DescriptorUse::SftpHandle:
        return 1;
    case DescriptorUse::SessionChannel:
        // Nine while the program runs (its pipes, the lock of their names, its console's pair, its process),
        // three more for the program's own ends of the pipes while it starts.
        return 12;
    case DescriptorUse::RemoteForward:
        // The listening socket and the socket each outstanding accept has ready.
        return 1 + VListenSocket::kOutstandingAccepts;
    case DescriptorUse::AgentForward:
        // The pipe's socket, an instance for each outstanding accept, and the lock of its name.
        return 2 + VListenSocket::kOutstandingAccepts;
    }
    return 1;
}

bool DescriptorBudget::Take(const std::u16string& account, DWORD connection, DescriptorUse use,
                            const Shares& shares, VReportMessageParams& refusal)
{
    const unsigned long cost = CostOf(use);
    Ledger& ledger = TheLedger();
    std::lock_guard guard(ledger.lock);
    // Only the uses a connection bounds make an entry of the connection's; it goes with its last channel.
    const bool bounded = use == DescriptorUse::SessionChannel || use == DescriptorUse::ForwardChannel;
    ConnectionChannels* channels = bounded ? &ledger.connections[connection] : nullptr;
    DWORD* channelCount = channels != nullptr ? ChannelCount(*channels, use) : nullptr;
    const DWORD most = use == DescriptorUse::SessionChannel ? kMostSessionChannels : kMostForwardChannels;
    const auto forget = [&] {
        if (channels != nullptr && channels->sessions == 0 && channels->forwards == 0)
            ledger.connections.erase(connection);
    };
    if (channelCount != nullptr && *channelCount >= most)
    {
        refusal.Reset(MSG_SERVER_CONNECTION_CHANNEL_LIMIT);
        refusal.AddFormatted(u"%1!05d!", connection);
        AddCount(refusal, *channelCount);
        refusal.AddString(use == DescriptorUse::SessionChannel ? u"session channels" : u"forwarding channels");
        forget();
        return false;
    }
    unsigned long& held = ledger.accounts[account];
    const unsigned long total = ledger.held + cost;
    // The accounts holding any, this one among them, and the room kept for each account that may still come.
    const unsigned long holding = ledger.accounts.size();
    const unsigned long kept = holding < kAccountShares ? (kAccountShares - holding) * shares.kept : 0;
    const unsigned long left = total <= shares.pool ? shares.pool - total : 0;
    const bool within = held + cost <= shares.account;
    // Within its share an account takes what is not kept for the others; past it, only while a whole share stays
    // free besides.
    const bool taken = total <= shares.pool && left >= kept && (within || left >= std::max(kept, shares.account));
    if (!taken)
    {
        if (within)
        {
            refusal.Reset(MSG_SERVER_ACCOUNT_POOL_TAKEN);
            refusal.AddFormatted(u"%1!05d!", connection);
            AddCount(refusal, ledger.held);
            AddCount(refusal, shares.pool);
            refusal.AddString(account.c_str());
            AddCount(refusal, held);
        }
        else
        {
            refusal.Reset(MSG_SERVER_ACCOUNT_SHARE_REACHED);
            refusal.AddFormatted(u"%1!05d!", connection);
            refusal.AddString(account.c_str());
            AddCount(refusal, held);
            AddCount(refusal, shares.account);
            AddCount(refusal, std::max(kept, shares.account));
        }
        refusal.AddString(UseText(use));
        if (held == 0)
            ledger.accounts.erase(account);
        forget();
        return false;
    }
    held += cost;
    ledger.held = total;
    if (channelCount != nullptr)
        ++*channelCount;
    return true;
}

void DescriptorBudget::Give(const std::u16string& account, DWORD connection, DescriptorUse use, unsigned long count)
{
    if (count == 0)
        return;
    const unsigned long cost = CostOf(use) * count;
    Ledger& ledger = TheLedger();
    std::lock_guard guard(ledger.lock);
    if (const auto owner = ledger.accounts.find(account); owner != ledger.accounts.end())
    {
        const unsigned long given = std::min(owner->second, cost);
        owner->second -= given;
        ledger.held -= std::min(ledger.held, given);
        if (owner->second == 0)
            ledger.accounts.erase(owner);
    }
    if (const auto channels = ledger.connections.find(connection); channels != ledger.connections.end())
        if (DWORD* channelCount = ChannelCount(channels->second, use))
        {
            *channelCount -= std::min<DWORD>(*channelCount, count);
            if (channels->second.sessions == 0 && channels->second.forwards == 0)
                ledger.connections.erase(channels);
        }
}

namespace
{
// Takes for the session's account, whose name is left in account; a refusal is logged as the session's.
bool TakeForSession(IClientSession* session, DescriptorUse use, VReportMessageParams& refusal, std::u16string& account)
{
    account = AccountOf(session);
    if (DescriptorBudget::Take(account, session->GetSessionId(), use, DescriptorBudget::Current(), refusal))
        return true;
    LogServerMessage(TopicWarning, refusal, session);
    return false;
}
}

bool DescriptorBudget::Take(IClientSession* session, DescriptorUse use, VReportMessageParams& refusal)
{
    std::u16string account;
    return TakeForSession(session, use, refusal, account);
}

void DescriptorBudget::Give(IClientSession* session, DescriptorUse use, unsigned long count)
{
    Give(AccountOf(session), session->GetSessionId(), use, count);
}

DescriptorCharge* DescriptorCharge::Take(IClientSession* session, DescriptorUse use, VReportMessageParams& refusal)
{
    std::u16string account;
    if (!TakeForSession(session, use, refusal, account))
        return nullptr;
    return new DescriptorCharge(std::move(account), session->GetSessionId(), use);
}

DescriptorCharge* DescriptorCharge::TakeForOpen(IClientSession* session, DescriptorUse use, SSH2::IChannel* channel)
{
    // RFC 4254's reason for an open refused for want of resources.
    constexpr DWORD kResourceShortage = 4;
    VReportMessageParams refusal;
    DescriptorCharge* charge = Take(session, use, refusal);
    if (charge == nullptr)
        SSH2::SetOpenRefusal(channel, kResourceShortage, ToUtf8(refusal.GetTextOneLine()));
    return charge;
}

DescriptorCharge::DescriptorCharge(std::u16string account, DWORD connection, DescriptorUse use)
    : m_account(std::move(account)), m_connection(connection), m_use(use)
{
}

DescriptorCharge::~DescriptorCharge()
{
    DescriptorBudget::Give(m_account, m_connection, m_use, 1);
}
