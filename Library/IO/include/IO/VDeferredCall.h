#pragma once
// A function as a deferred procedure, for handing work to a pool's thread (IDeferredProcedureDispatcher).

#include "IO/VThreadPool.h"

#include <functional>
#include <utility>

class VDeferredCall final : public VUnknown<IDeferredProcedure>
{
public:
    explicit VDeferredCall(std::function<void()> call) : m_call(std::move(call)) {}
    HRESULT Execute(void*) override
    {
        m_call();
        return S_OK;
    }

private:
    std::function<void()> m_call;
};
