// The service program: its entry, the command line with its five modes (run as a service, run under the console
// emulator, install, remove, print the versions), and the hooks through which the libraries reach the program's
// own objects.

#include "ServiceHost.h"

#include "Win32/SystemInfo.h"
#include "Win32/Text.h"

int main(int argc, char** argv)
{
    Platform::StartWithSmallThreadBlockStores(argv);
    Utf16Arguments arguments(argc, argv);
    return DravikMain(argc, arguments.Get());
}
