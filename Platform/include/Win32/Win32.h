#pragma once
// The platform layer's base: everything above it includes this header for the Win32 types and functions.

#include "Win32/Types.h"
#include "Win32/Errors.h"
#include "Win32/Interlocked.h"
#include "Win32/Text.h"
#include "Win32/Synch.h"
