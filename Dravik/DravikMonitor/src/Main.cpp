// The monitor: the live sessions of the running servers in a window, with their traffic, and their disconnection.

#include "MonitorProgram.h"

#include "Win32/Text.h"

int main(int argc, char** argv)
{
    Utf16Arguments arguments(argc, argv);
    return RunDravikMonitor(argc, arguments.Get());
}
