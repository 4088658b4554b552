#pragma once
// The SMTP sink of the mail tests (smtp_sink.py beside this file) as a test object: it listens on loopback from
// its construction to its end and keeps each message it receives as a file.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

inline std::string ReadWhole(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// An SMTP server of the test, ended with the object. Modes: "plain", "starttls" and "tls" (the last two with
// the certificate server.pem and its key server.key of the folder), "mute" (never answers).
class SmtpSink
{
public:
    SmtpSink(const std::string& mode, const std::string& host, int port, const std::filesystem::path& folder,
             const std::string& auth = "")
        : m_folder(folder / ("sink-" + mode + "-" + std::to_string(port)))
    {
        std::filesystem::create_directories(m_folder);
        const std::filesystem::path ready = m_folder / "ready.txt";
        std::string command = "/usr/bin/python3 " DRAVIK_INTEROP_SOURCE "/smtp_sink.py " + mode + " " + host + " " +
                              std::to_string(port) + " " + m_folder.string();
        if (mode == "starttls" || mode == "tls")
            command += " --cert " + (folder / "server.pem").string() + " --key " + (folder / "server.key").string();
        if (!auth.empty())
            command += " --auth '" + auth + "'";
        // Close-on-exec: the server the test starts later must not hold the sink's input open.
        m_process = popen((command + " > " + ready.string() + " 2>&1").c_str(), "we");
        for (int waited = 0; waited < 200 && m_port == 0; ++waited)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const std::string text = ReadWhole(ready);
            if (text.rfind("READY ", 0) == 0)
                m_port = std::stoi(text.substr(6));
        }
    }

    ~SmtpSink()
    {
        if (m_process != nullptr)
            pclose(m_process);
    }

    int Port() const { return m_port; }

    // The messages received so far, each with the sink's envelope lines first.
    std::vector<std::string> Messages(size_t atLeast = 0, int milliseconds = 20000)
    {
        std::vector<std::string> messages;
        for (int waited = 0; waited <= milliseconds; waited += 100)
        {
            messages.clear();
            for (int i = 1; std::filesystem::exists(m_folder / ("message-" + std::to_string(i) + ".eml")); ++i)
                messages.push_back(ReadWhole(m_folder / ("message-" + std::to_string(i) + ".eml")));
            if (messages.size() >= atLeast)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return messages;
    }

private:
    std::filesystem::path m_folder;
    FILE* m_process = nullptr;
    int m_port = 0;
};
