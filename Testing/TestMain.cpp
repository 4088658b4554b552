// Test entry point shared by every test executable. Each process gets its own system root in a fresh temporary
// folder (removed again at exit), so tests never touch the machine's state and can run in parallel.
#include "TestSystemRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
std::string g_systemRoot;

class SystemRootEnvironment : public ::testing::Environment
{
public:
    void TearDown() override
    {
        if (!g_systemRoot.empty() && std::getenv("DRAVIK_KEEP_TEST_ROOT") == nullptr)
        {
            std::error_code ec;
            std::filesystem::remove_all(g_systemRoot, ec);
        }
    }
};
}

const std::string& TestSystemRoot()
{
    return g_systemRoot;
}

int main(int argc, char** argv)
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "dravik-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr)
        return 2;
    g_systemRoot = tmpl;
    setenv("DRAVIK_SYSTEM_ROOT", g_systemRoot.c_str(), 1);
    // Service installation in a test writes its units here and runs no systemctl: the machine's systemd is never
    // touched.
    const std::string units = g_systemRoot + "/systemd";
    mkdir(units.c_str(), 0755);
    setenv("DRAVIK_SYSTEMD_UNIT_DIR", units.c_str(), 1);
    setenv("DRAVIK_SYSTEMCTL", "", 1);
    // Python programs the tests start load python/sitecustomize.py (paramiko clients end cleanly).
    setenv("PYTHONPATH", DRAVIK_TESTING_PYTHON, 1);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new SystemRootEnvironment);
    return RUN_ALL_TESTS();
}
