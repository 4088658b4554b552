#include "ProcessExitWaiter.h"

#include "Win32/Synch.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
// What one waiting thread watches; its first handle is the event that tells it of a new process.
struct Group
{
    HANDLE wake = nullptr;
    std::vector<HANDLE> processes;
    std::vector<std::function<void()>> callbacks;
};

constexpr size_t kProcessesPerGroup = MAXIMUM_WAIT_OBJECTS - 1;

std::mutex g_lock;
std::vector<std::shared_ptr<Group>> g_groups;

void Run(std::shared_ptr<Group> group)
{
    std::vector<HANDLE> handles;
    for (;;)
    {
        {
            std::lock_guard guard(g_lock);
            if (group->processes.empty())
            {
                // Left under the lock, so no new process can join a group whose thread is gone.
                g_groups.erase(std::find(g_groups.begin(), g_groups.end(), group));
                CloseHandle(group->wake);
                return;
            }
            handles.assign(1, group->wake);
            handles.insert(handles.end(), group->processes.begin(), group->processes.end());
        }
        const DWORD result =
            WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE);
        if (result == WAIT_OBJECT_0)
            continue;
        // Only this thread removes entries, so the one that ended is still where the wait saw it. A failed wait
        // lets the first one go: its owner looks at the process again and waits anew if it still runs.
        const size_t index = result > WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + handles.size()
                                 ? result - WAIT_OBJECT_0 - 1
                                 : 0;
        std::function<void()> done;
        HANDLE process;
        {
            std::lock_guard guard(g_lock);
            process = group->processes[index];
            done = std::move(group->callbacks[index]);
            group->processes.erase(group->processes.begin() + static_cast<std::ptrdiff_t>(index));
            group->callbacks.erase(group->callbacks.begin() + static_cast<std::ptrdiff_t>(index));
        }
        CloseHandle(process);
        done();
    }
}
}

bool ProcessExitWaiter::Wait(HANDLE process, std::function<void()> done)
{
    std::lock_guard guard(g_lock);
    auto found = std::find_if(g_groups.begin(), g_groups.end(), [](const std::shared_ptr<Group>& group) {
        return group->processes.size() < kProcessesPerGroup;
    });
    std::shared_ptr<Group> group;
    if (found != g_groups.end())
        group = *found;
    else
    {
        group = std::make_shared<Group>();
        group->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (group->wake == nullptr)
        {
            CloseHandle(process);
            return false;
        }
        g_groups.push_back(group);
        std::thread(Run, group).detach();
    }
    group->processes.push_back(process);
    group->callbacks.push_back(std::move(done));
    SetEvent(group->wake);
    return true;
}
