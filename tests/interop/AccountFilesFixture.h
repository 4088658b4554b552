#pragma once
// The fixture of the tests that move files with clients run as the throwaway account: the account's home, and the
// client side's files handed to the account, since the clients take only a key their user owns.

#include "SessionFixture.h"

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

class AccountFilesInterop : public SessionInterop
{
protected:
    void SetUp() override
    {
        SessionInterop::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_home = Account().Home();
    }

    void OwnByAccount(const std::filesystem::path& path) const
    {
        chown(path.c_str(), Account().Uid(), Account().Gid());
    }

    // The test's key copied into the folder, the account's own and private to it; its path.
    std::string AccountKeyIn(const std::filesystem::path& folder) const
    {
        const std::string key = (folder / "id_ecdsa").string();
        std::filesystem::copy_file(m_key, key);
        OwnByAccount(key);
        chmod(key.c_str(), 0600);
        return key;
    }

    std::string m_home;
};
