#pragma once
// The panel's host-name resolver: lookups run on the I/O thread pool, and their answers come back to the thread
// that made the resolver (the user-interface thread) through its message-only window, where the sinks get them.

#include "IO/VHostnameResolver.h"
#include "IO/VNotificationSink.h"

#include <deque>
#include <memory>
#include <mutex>
#include <set>

class VHostnameResolver : public VThreadedHostnameResolver, public VNotificationSink
{
public:
    // Made on the thread that is to receive the answers.
    explicit VHostnameResolver(IDeferredProcedureDispatcher* pool);
    ~VHostnameResolver() override;

    // On a pool thread: hands the answer to the resolver's window.
    void NotifySink(IHostnameResolverSink* sink, void* context, IReportMessageParams* error,
                    const IHostnameResolverSink::Result& result) override;
    // On the window's thread: delivers the answers in the order they came.
    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    struct Delivery;
    void Deliver();

    std::deque<std::unique_ptr<Delivery>> m_queue;
    // The answers posted to the window and not yet taken: the destructor delivers them, as the window no longer
    // can. Pool threads add to it, the window's thread takes from it.
    std::mutex m_postedLock;
    std::set<Delivery*> m_posted;
};
