#pragma once
// Whether a non-blocking read of a stream on an edge-triggered epoll registration may find data, so that a read
// that would find nothing is not tried.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/epoll.h>
#include <sys/types.h>

namespace Platform
{
// A read that came back short of its buffer took all the stream held, and the next bytes to arrive bring a
// readiness event: until then the stream is taken to be empty. Urgent data (which ends a read short at its mark,
// with bytes behind it), the peer's end and errors are reported once, with no event after them, so once one was
// reported a short read no longer tells that. The caller keeps the reads and the events in order (one lock).
class ReadHint
{
public:
    bool MayRead() const { return m_mayRead; }

    // A readiness event of the stream's registration.
    void OnEvents(std::uint32_t events)
    {
        if ((events & (EPOLLIN | EPOLLPRI | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
            m_mayRead = true;
        if ((events & (EPOLLPRI | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
            m_shortMeansEmpty = false;
    }

    // A read for `room` bytes returned `got`, or -1 with errno.
    void AfterRead(ssize_t got, std::size_t room)
    {
        m_mayRead = !m_shortMeansEmpty || got == 0 || (got > 0 && static_cast<std::size_t>(got) == room) ||
                    (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

private:
    bool m_mayRead = true;
    bool m_shortMeansEmpty = true;
};
}
