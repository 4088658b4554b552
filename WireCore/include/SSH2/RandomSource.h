#pragma once
// WireCore's random source: the same interface as the foundation's, on OpenSSL's DRBG.

#include "Core/IRandomSource.h"

namespace SSH2
{
// The process's source, with a reference for the caller.
IRandomSource* GetRandomSource();
}
