// Linux's TCP_INFO read into the layer's statistics record. Kept apart from the rest of the socket layer because
// the full tcp_info (with the minimum round trip) is in the kernel's header, which clashes with the C library's.

#include "NetSys.h"

#include <cstddef>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace Platform::Net
{
namespace
{
// Winsock's TCPSTATE by Linux's TCP state (1 established ... 11 closing; the kernel's header names none of them).
DWORD WindowsTcpState(unsigned linuxState)
{
    // established, syn-sent, syn-received, fin-wait-1, fin-wait-2, time-wait, close, close-wait, last-ack,
    // listen, closing
    constexpr DWORD kStates[] = {4, 2, 3, 5, 6, 10, 0, 7, 9, 1, 8};
    return linuxState >= 1 && linuxState <= 11 ? kStates[linuxState - 1] : 0;
}
}

bool ReadTcpStatistics(int fd, TcpStatistics* statistics)
{
    tcp_info info {};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) < 0)
        return false;
    statistics->state = WindowsTcpState(info.tcpi_state);
    statistics->mss = info.tcpi_snd_mss;
    statistics->timestamps = (info.tcpi_options & TCPI_OPT_TIMESTAMPS) != 0;
    statistics->rttUs = info.tcpi_rtt;
    // A kernel older than the field leaves it out of what it writes: no sample, rather than a round trip of 0.
    const bool hasMinimum = length >= offsetof(tcp_info, tcpi_min_rtt) + sizeof info.tcpi_min_rtt;
    statistics->minRttUs = hasMinimum ? info.tcpi_min_rtt : 0xFFFFFFFFu;
    statistics->congestionWindow = info.tcpi_snd_cwnd * info.tcpi_snd_mss;
    statistics->bytesOut = info.tcpi_bytes_sent;
    statistics->bytesIn = info.tcpi_bytes_received;
    statistics->bytesRetransmitted = static_cast<ULONG>(info.tcpi_bytes_retrans);
    return true;
}
}
