#pragma once
// The connection tools against the real server: the management provider registered in the test's system root
// with the registration command, the server started, and clients that stay connected while a tool looks.

#include "SessionFixture.h"

#include <string>
#include <sys/types.h>

class ConnectionToolsInterop : public SessionInterop
{
protected:
    void SetUp() override;
    void TearDown() override;

    // A tool run as root, or as the test's account (its system root handed on); stdout and stderr together.
    CommandResult Tool(const std::string& program, const std::string& arguments) const;
    CommandResult ToolAsAccount(const std::string& program, const std::string& arguments) const;

    // An OpenSSH client of the account that stays logged on (its remote command, by default "sleep 120") until it
    // is disconnected; its process.
    pid_t StartHeldSsh(const std::string& remote = "sleep 120");
    // Whether the client ended within the time.
    bool EndsWithin(pid_t process, int milliseconds);
    // The session numbers who lists for the account, in its order.
    std::vector<unsigned> SessionNumbers(const std::string& listing) const;

    std::vector<pid_t> m_clients;
};
