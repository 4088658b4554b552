#include "WindowHostnameResolver.h"

#include "IO/IInternetAddress.h"
#include "IO/IReportMessageParams.h"

namespace
{
constexpr UINT kAnswerMessage = WM_USER + 1;
}

// One answer on its way to the window's thread: a copy of the result with references of its own, and
// references to the error and the sink.
struct VHostnameResolver::Delivery
{
    Delivery(IHostnameResolverSink* sink, void* context, IReportMessageParams* error,
             const IHostnameResolverSink::Result& answer)
        : sink(sink), context(context), error(error)
    {
        sink->AddRef();
        error->AddRef();
        result.name = answer.name;
        auto& addresses = const_cast<VList<IInternetAddress*>&>(answer.addresses);
        IInternetAddress* address = nullptr;
        for (VList<IInternetAddress*>::Iterator each(addresses); each.Next(address);)
        {
            address->AddRef();
            result.addresses.AddTail(address);
        }
        auto& aliases = const_cast<VList<VString>&>(answer.aliases);
        VString alias;
        for (VList<VString>::Iterator each(aliases); each.Next(alias);)
            result.aliases.AddTail(alias);
    }
    ~Delivery()
    {
        error->Release();
        sink->Release();
    }
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    IHostnameResolverSink* sink;
    void* context;
    IReportMessageParams* error;
    IHostnameResolverSink::Result result;
};

VHostnameResolver::VHostnameResolver(IDeferredProcedureDispatcher* pool) : VThreadedHostnameResolver(pool)
{
    Create();
}

VHostnameResolver::~VHostnameResolver()
{
    Destroy();
    // Answers posted but not yet taken by the window are delivered with the queue.
    {
        const std::lock_guard<std::mutex> lock(m_postedLock);
        for (Delivery* delivery : m_posted)
            m_queue.emplace_back(delivery);
        m_posted.clear();
    }
    Deliver();
}

void VHostnameResolver::NotifySink(IHostnameResolverSink* sink, void* context, IReportMessageParams* error,
                                   const IHostnameResolverSink::Result& result)
{
    auto delivery = std::make_unique<Delivery>(sink, context, error, result);
    const std::lock_guard<std::mutex> lock(m_postedLock);
    // Without the window (it went with its thread) the answer cannot reach its sink: its references go here.
    if (!PostMessageW(GetWindow(), kAnswerMessage, 0, reinterpret_cast<LPARAM>(delivery.get())))
        return;
    m_posted.insert(delivery.release());
}

LRESULT VHostnameResolver::OnMessage(UINT message, WPARAM, LPARAM lParam)
{
    if (message != kAnswerMessage)
        return 0;
    auto* delivery = reinterpret_cast<Delivery*>(lParam);
    {
        const std::lock_guard<std::mutex> lock(m_postedLock);
        m_posted.erase(delivery);
    }
    m_queue.emplace_back(delivery);
    // A sink may let go of the last other reference while it handles its answer.
    AddRef();
    Deliver();
    Release();
    return 0;
}

void VHostnameResolver::Deliver()
{
    while (!m_queue.empty())
    {
        std::unique_ptr<Delivery> delivery = std::move(m_queue.front());
        m_queue.pop_front();
        delivery->sink->OnHostname(delivery->context, delivery->error, delivery->result);
    }
}
