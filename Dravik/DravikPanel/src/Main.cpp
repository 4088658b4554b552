// The control panel's entry: the arguments as UTF-16.

#include "ServerControlPanelApp.h"

#include "Win32/Text.h"

int main(int argc, char** argv)
{
    Utf16Arguments arguments(argc, argv);
    return RunControlPanel(argc, arguments.Get());
}
