#pragma once
// A control pipe registered like a server's, whose server does one thing wrong: the clients of the servers'
// control pipes (the management provider, and through it who and the monitor) are tested against it. It serves on
// a thread of the test, or in a child process under another account.

#include "Win32/File.h"
#include "Win32/NamedPipe.h"
#include "Win32/Registry.h"
#include "Win32/Synch.h"
#include "Win32/Text.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <grp.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

class HostileServer
{
public:
    enum class Kind
    {
        Silent,
        ClosesEarly,
        HugeReply,
        StatusToList,
        // Lists one well-formed session of its own name, connected at 2026-01-02 03:04:05.007 UTC.
        OneSession,
        // A complete reply whose session list ends inside its first record.
        CutList,
        // Answers every request with status 2: the caller is no administrator.
        Denies,
        // Announces a reply of 100 bytes and sends one of them every half second.
        Trickles,
    };

    HostileServer(const std::u16string& name, Kind kind) : m_name(name), m_kind(kind)
    {
        m_pipe = CreatePipe();
        m_listening = m_pipe != INVALID_HANDLE_VALUE;
        Register(getpid());
        m_thread = std::thread([this] { Serve(); });
    }

    // Serves in a child process that takes the account's ids before it makes the pipe (uid 0 stays root). This
    // process registers the name, as the service does for its server.
    HostileServer(const std::u16string& name, Kind kind, uid_t uid, gid_t gid) : m_name(name), m_kind(kind)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        m_child = fork();
        if (m_child == 0)
        {
            close(ready[0]);
            const bool becameAccount = setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
            m_pipe = becameAccount ? CreatePipe() : INVALID_HANDLE_VALUE;
            const char made = m_pipe != INVALID_HANDLE_VALUE ? 1 : 0;
            if (write(ready[1], &made, 1) != 1 || made == 0)
                _exit(1);
            close(ready[1]);
            // Serves until the test kills it.
            Serve();
            _exit(0);
        }
        close(ready[1]);
        char made = 0;
        m_listening = m_child > 0 && read(ready[0], &made, 1) == 1 && made == 1;
        close(ready[0]);
        if (m_child > 0)
            Register(m_child);
    }

    ~HostileServer()
    {
        if (m_child > 0)
        {
            kill(m_child, SIGKILL);
            waitpid(m_child, nullptr, 0);
        }
        else if (m_child == 0 && m_thread.joinable())
        {
            m_stop = true;
            // A last client wakes a server that waits for one.
            HANDLE waker = CreateFileW((u"\\\\.\\pipe\\Felmora\\" + m_name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
            if (waker != INVALID_HANDLE_VALUE)
                CloseHandle(waker);
            m_thread.join();
            CloseHandle(m_pipe);
        }
        HKEY key = nullptr;
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Dravik\\ControlPipeServers", 0, KEY_ALL_ACCESS, &key);
        RegDeleteValueW(key, m_name.c_str());
        RegCloseKey(key);
    }

    bool Listening() const { return m_listening; }

private:
    HANDLE CreatePipe() const
    {
        return CreateNamedPipeW((u"\\\\.\\pipe\\Felmora\\" + m_name).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1,
                                4096, 4096, 0, nullptr);
    }

    void Register(pid_t server) const
    {
        HKEY key = nullptr;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Dravik\\ControlPipeServers", 0, nullptr,
                        REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
        const DWORD pid = static_cast<DWORD>(server);
        RegSetValueExW(key, m_name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&pid), sizeof pid);
        RegCloseKey(key);
    }

    static std::string UInt32(std::uint32_t value)
    {
        return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                static_cast<char>(value)};
    }
    static std::string Bytes(const std::string& value) { return UInt32(static_cast<std::uint32_t>(value.size())) + value; }
    static std::string Framed(const std::string& body) { return UInt32(static_cast<std::uint32_t>(body.size())) + body; }

    std::string OneSessionList() const
    {
        const std::uint64_t connectTime = 0x1dc7b94744111f0; // a FILETIME with 7 milliseconds
        const std::string record = UInt32(1) + Bytes("jane") + Bytes("127.0.0.1:40000") +
                                   UInt32(static_cast<std::uint32_t>(connectTime >> 32)) +
                                   UInt32(static_cast<std::uint32_t>(connectTime)) + UInt32(0) + UInt32(10) +
                                   UInt32(0) + UInt32(20) + Bytes("SSH2");
        return "\x81" + Bytes(Utf16ToUtf8(m_name)) + Bytes("Listed Service") + UInt32(1) + Bytes(record);
    }

    void Write(const std::string& bytes)
    {
        DWORD written = 0;
        WriteFile(m_pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }

    void Serve()
    {
        while (!m_stop && ConnectNamedPipe(m_pipe, nullptr))
        {
            char request[64];
            DWORD got = 0;
            ReadFile(m_pipe, request, sizeof request, &got, nullptr);
            switch (m_kind)
            {
            case Kind::Silent:
                break;
            case Kind::ClosesEarly:
                // Announces 100 bytes and sends three.
                Write(std::string("\0\0\0\x64\x81\0\0", 7));
                break;
            case Kind::HugeReply:
                Write(std::string("\xFF\xFF\xFF\xF0\x81\0\0\0", 8));
                break;
            case Kind::StatusToList:
                Write(std::string("\0\0\0\x09\x80\0\0\0\x03\0\0\0\0", 13));
                break;
            case Kind::OneSession:
                Write(Framed(OneSessionList()));
                break;
            case Kind::CutList:
                Write(Framed("\x81" + Bytes("Listed") + Bytes("Listed Service") + UInt32(1) + UInt32(40) + UInt32(1)));
                break;
            case Kind::Denies:
                Write(Framed("\x80" + UInt32(2) + Bytes("Access is denied.")));
                break;
            case Kind::Trickles:
                Write(std::string("\0\0\0\x64", 4));
                for (int sent = 0; sent < 100 && !m_stop; ++sent)
                {
                    DWORD written = 0;
                    if (!WriteFile(m_pipe, "\x81", 1, &written, nullptr))
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                }
                break;
            }
            // Holds the connection until the client gives up (or the test ends).
            char rest[64];
            while (!m_stop && ReadFile(m_pipe, rest, sizeof rest, &got, nullptr) && got > 0)
            {
            }
            DisconnectNamedPipe(m_pipe);
        }
    }

    std::u16string m_name;
    Kind m_kind;
    HANDLE m_pipe = INVALID_HANDLE_VALUE;
    bool m_listening = false;
    // The serving child process; 0 when a thread of this process serves (-1 when the fork failed).
    pid_t m_child = 0;
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};
