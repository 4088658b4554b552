// The configuration tool's entry: the arguments as UTF-16 for the tool's own entry.

#include "ConfigTool.h"

#include "Win32/Text.h"

int main(int argc, char** argv)
{
    Utf16Arguments arguments(argc, argv);
    return ConfigToolMain(argc, arguments.Get());
}
