#pragma once
// The sensitivity flag that every string buffer carries: a sensitive buffer holds a secret (a password, a pass
// phrase, key material) and is overwritten with zeros before its memory goes back to the heap.

namespace Str
{
enum SensitiveState
{
    NotSensitive = 0,
    Sensitive = 1,
};
}
