#pragma once
// What a server started with a test's library preloaded needs beside LD_PRELOAD.

#include <cstdlib>
#include <string>

// Under AddressSanitizer the sanitizer must accept a library preloaded ahead of it; its other options stay as the
// test run set them.
inline std::string AsanOptionsForAPreload()
{
    const char* asanOptions = std::getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (asanOptions != nullptr ? asanOptions + std::string(":") : "") +
           "verify_asan_link_order=0";
}
