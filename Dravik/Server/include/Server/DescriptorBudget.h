#pragma once
// The one budget of the process's descriptors. Everything the server holds open is a descriptor of one process,
// whose limit (RLIMIT_NOFILE, raised to its hard value at start) is divided once, for everyone, into shares that
// together are the limit and never more:
//
// - the reserve, for the server itself: its listeners, threads, log, registry and configuration, plug-ins, and
//   what a logon, a profile load or a look-up opens for a moment: a quarter of the limit, at most 1,024 (the idle
//   server holds some 200);
// - the share of connections logging on, one socket each: half the limit (SessionManager ends or refuses
//   connections at it);
// - the pool of logged-on accounts, the rest: everything their sessions hold, each logged-on connection's socket,
//   session channels with their programs, pipes and terminals, forwarding channels, remote forward listeners,
//   agent pipes and SFTP handles, each charged what it holds at most (the costs below).
//
// An account's share is a quarter of the pool, so the pool is four accounts' shares. Until four accounts hold some,
// each account that may still come has room kept for it, three quarters of a share (48 descriptors under a limit
// of 1,024: a logon, a terminal, an SFTP session and twenty files): an account takes, within its share or past it,
// only what leaves that room free for each of them after the taking, and past its share only while a whole share
// stays free besides. So one account alone may take the pool but for three such rooms (112 of 256 under 1,024), and
// however much it borrows and holds, each of three further accounts finds at least its room: what is borrowed is
// never taken back, so it is lent only from what no account that may still come needs. From the fourth account on
// nothing is kept: many accounts together may fill the pool, and then every account is refused alike. A refusal is
// logged with the account, what it holds and the share it reached (or, within its share, that the pool is taken or
// kept), and its text goes to the client (a channel open failure "resource shortage", a failed request, SFTP
// status 4).
//
// One connection also has bounds of its own on channels open at once, as multiplexing clients expect of a
// server (10 session channels, which is what such clients open over one connection; 256 forwarding channels,
// enough for a browser's connections through a dynamic forward): a client that wants more opens connections,
// each of which is a logon of its account and so within its share.

#include "Core/VUnknown.h"
#include "IO/VReportMessageParams.h"
#include "Win32/Types.h"
#include "Win32/Unknown.h"

#include <string>

struct IClientSession;
namespace SSH2
{
class IChannel;
}

// What descriptors are taken for, each with its cost and the bound of a connection it counts against.
enum class DescriptorUse
{
    // A logged-on connection: its socket.
    Logon,
    // A session channel: the program's three pipes, its process, its terminal or console, and for a moment the
    // program's own ends of the pipes while it starts.
    SessionChannel,
    // A "direct-tcpip", "forwarded-tcpip" or agent channel: its socket.
    ForwardChannel,
    // A remote forward's listener, with the accepts it keeps outstanding.
    RemoteForward,
    // A session channel's agent pipe, with its outstanding instances.
    AgentForward,
    // An open SFTP file or directory, or the change notices of a watched directory (which takes two).
    SftpHandle,
};

class DescriptorBudget
{
public:
    struct Shares
    {
        unsigned long limit;
        unsigned long reserve;
        unsigned long loggingOn;
        unsigned long pool;
        unsigned long account;
        // The room kept for each account that may still come.
        unsigned long kept;
    };
    // The accounts' shares the pool holds.
    static constexpr unsigned long kAccountShares = 4;
    // The shares of a descriptor limit.
    static Shares SharesOf(unsigned long limit);
    // The shares of the limit in force.
    static Shares Current();

    // Session and forwarding channels one connection may have open at once.
    static constexpr DWORD kMostSessionChannels = 10;
    static constexpr DWORD kMostForwardChannels = 256;
    // The descriptors a use holds at most.
    static unsigned long CostOf(DescriptorUse use);

    // Takes the use's cost for the session's account (and a place among the connection's channels): true when
    // taken; false when refused, the refusal (the session's line) logged and left in refusal for the client.
    static bool Take(IClientSession* session, DescriptorUse use, VReportMessageParams& refusal);
    // Gives back count takings of the use.
    static void Give(IClientSession* session, DescriptorUse use, unsigned long count = 1);
    // The same for an account named by the caller and a connection given by its number, under the shares given;
    // nothing is logged, and the refusal's first insert is the connection's number.
    static bool Take(const std::u16string& account, DWORD connection, DescriptorUse use, const Shares& shares,
                     VReportMessageParams& refusal);
    static void Give(const std::u16string& account, DWORD connection, DescriptorUse use, unsigned long count);
};

// One taking for a session's account, given back with the last reference: channels hold it for their life.
class DescriptorCharge final : public VUnknown<IUnknown>
{
public:
    // A new charge, or null when the budget refused it (the refusal logged and left in refusal).
    static DescriptorCharge* Take(IClientSession* session, DescriptorUse use, VReportMessageParams& refusal);
    // The same for a client's channel open that a listener serves: refused, the open fails as a resource shortage
    // with the refusal's text.
    static DescriptorCharge* TakeForOpen(IClientSession* session, DescriptorUse use, SSH2::IChannel* channel);

private:
    DescriptorCharge(std::u16string account, DWORD connection, DescriptorUse use);
    ~DescriptorCharge() override;

    std::u16string m_account;
    DWORD m_connection;
    DescriptorUse m_use;
};
