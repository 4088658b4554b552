// Reads the server's configuration "Server" as the control panel reads it when it opens (the settings record's
// defaults, then every stored value), from this machine's registry or from another machine's through WireCore's
// remote store, and prints the times in milliseconds: the median of the runs, and for the remote store its logon.
//
//   RemoteConfigBench local RUNS
//   RemoteConfigBench remote RUNS [account@]host[:port]

#include "Config/CorvaneConfig.h"
#include "Core/VRegistryStore.h"
#include "Core/VThread.h"
#include "IO/ProcessHooks.h"
#include "IO/ProductInfo.h"
#include "IO/VReportMessageParams.h"
#include "IO/VReportMessageRouter.h"
#include "SSH2/RemoteRegistryStore.h"
#include "SSH2/WireCore.h"
#include "Win32/Text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace
{
VProfileStoreFactory* g_factory = nullptr;

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double ReadConfiguration(VProfileStoreFactory& factory)
{
    const Clock::time_point start = Clock::now();
    VProfileStore store(&factory);
    VProfileKey key(store.GetRootKey(), u"Server");
    CorvaneConfigRef config(new CorvaneConfig(&key, false));
    config->Commit();
    return MillisecondsSince(start);
}

double MedianRead(VProfileStoreFactory& factory, int runs)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i)
        times.push_back(ReadConfiguration(factory));
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}
}

// The program neither logs nor has a server; its stores are the one the run makes.
VReportMessageRouter* GetReportMessageRouter()
{
    return nullptr;
}

VProfileStoreFactory* GetProfileStoreFactory()
{
    return g_factory;
}

IThread* CreateThreadObject()
{
    return new VThread;
}

int main(int argc, char** argv)
{
    const bool remote = argc == 4 && std::strcmp(argv[1], "remote") == 0;
    if (!remote && !(argc == 3 && std::strcmp(argv[1], "local") == 0))
    {
        std::fprintf(stderr, "usage: %s local RUNS | remote RUNS [account@]host[:port]\n", argv[0]);
        return 1;
    }
    const int runs = std::max(1, std::atoi(argv[2]));
    if (!SSH2::Init(false, nullptr))
        return 1;
    if (!remote)
    {
        VRegistryStoreFactory local(HKEY_LOCAL_MACHINE, GetProductRegistryPath(u"Dravik"));
        g_factory = &local;
        std::printf("local read: %.1f ms\n", MedianRead(local, runs));
        return 0;
    }
    SSH2::RemoteRegistryStoreFactory factory(u"HKLM\\Software\\Felmora\\Dravik");
    factory.SetServer(Utf8ToUtf16(argv[3]).c_str());
    const Clock::time_point start = Clock::now();
    VReportMessageParams message;
    if (!factory.Start(&message))
    {
        std::fprintf(stderr, "%s\n", Utf16ToUtf8(static_cast<const WCHAR*>(message.GetTextOneLine())).c_str());
        return 1;
    }
    const double logon = MillisecondsSince(start);
    g_factory = &factory;
    std::printf("logon: %.1f ms\nremote read: %.1f ms\n", logon, MedianRead(factory, runs));
    return 0;
}
