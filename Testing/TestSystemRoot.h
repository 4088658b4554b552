#pragma once

#include <string>

// The temporary system root of this test process (also in DRAVIK_SYSTEM_ROOT).
const std::string& TestSystemRoot();
