#pragma once
// A listener on address:636 that accepts every connection and then either says nothing or answers garbage: a
// controller that cannot be talked to. Kept apart from the package's headers, whose socket layer it does not use.

#include <thread>
#include <vector>

class FakeController
{
public:
    FakeController(const char* address, bool garbage);
    ~FakeController();
    FakeController(const FakeController&) = delete;
    FakeController& operator=(const FakeController&) = delete;
    bool Listening() const { return m_listening; }

private:
    void Serve();

    bool m_garbage;
    int m_socket = -1;
    bool m_listening = false;
    std::vector<int> m_clients;
    std::thread m_thread;
};
