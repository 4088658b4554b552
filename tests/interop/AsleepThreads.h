#pragma once
// The most threads of a process seen asleep in nanosleep at once while some work runs, sampled every 20 ms: a pause
// slept on a thread (PAM's after a wrong password, where nothing takes it) shows there, and nothing else the server
// does sleeps so.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/syscall.h>
#include <sys/types.h>
#include <thread>

inline int MostAsleepWhile(pid_t pid, const std::function<void()>& work)
{
    std::atomic<bool> done {false};
    int most = 0;
    std::thread sampler([&] {
        const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
        while (!done)
        {
            int asleep = 0;
            std::error_code error;
            for (const std::filesystem::directory_entry& task : std::filesystem::directory_iterator(tasks, error))
            {
                long call = -1;
                std::ifstream(task.path() / "syscall") >> call;
                if (call == SYS_nanosleep || call == SYS_clock_nanosleep)
                    ++asleep;
            }
            most = std::max(most, asleep);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    work();
    done = true;
    sampler.join();
    return most;
}
