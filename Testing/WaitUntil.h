#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Polls until the condition holds; false when it still does not after the limit. The limit only ends a test
// that would otherwise hang: it is generous so that a loaded machine never fails a correct test.
inline bool WaitUntil(const std::function<bool()>& condition, int milliseconds = 60000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
