/*
 * Picks the state folder from the environment and the effective user, and makes folders below it.
 * SystemFolder asks SystemRootPath anew on each call, and returns its path whether or not the
 * folders could be made.
 */
#include "SystemRoot.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Platform
{
namespace
{
// Tries each parent before its child: for /a/b first /a, then /a/b. A name that already exists is
// passed over; another failure ends the walk unreported.
void MakeFolders(const std::string& path, unsigned mode)
{
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1))
    {
        const std::string part = slash == std::string::npos ? path : path.substr(0, slash);
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            return;
        if (slash == std::string::npos)
            return;
    }
}
}

std::string SystemRootPath()
{
    if (const char* root = std::getenv("DRAVIK_SYSTEM_ROOT"); root != nullptr && *root != '\0')
        return root;
    if (geteuid() == 0)
        return "/var/lib/dravik";
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return std::string(home) + "/.local/share/dravik";
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return std::string(found->pw_dir) + "/.local/share/dravik";
    return "/tmp/dravik-" + std::to_string(geteuid());
}

std::string SystemFolder(const char* name, unsigned mode)
{
    const std::string root = SystemRootPath();
    MakeFolders(root, 0755);
    const std::string folder = root + "/" + name;
    MakeFolders(folder, mode);
    return folder;
}
}
