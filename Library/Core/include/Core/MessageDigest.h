#pragma once
// Message digests behind a handle: create, reset, feed bytes, take the result, free. Handles are SHA-1.

#include "Win32/Types.h"

// The handle's algorithm codes; SHA-1 is the one this library creates.
enum MessageDigestType : int
{
    MessageDigestSha1 = 3,
};

struct MessageDigestHandle
{
    int type;
    void* context;
};

// Allocates a SHA-1 handle, ready for input. 0, or -1 when `handle` is null or memory runs out.
int MessageDigestCreate(MessageDigestHandle** handle);
// Starts a new digest on the handle. 0.
int MessageDigestReset(MessageDigestHandle* handle);
// Feeds bytes. Input to a context whose result was taken, or whose length overflowed, marks it corrupted and is
// ignored. 0.
int MessageDigestUpdate(MessageDigestHandle* handle, const void* bytes, unsigned int count);
// Writes the digest (20 bytes for SHA-1) and its length, then resets the handle for reuse. -1 with nothing
// written when `digest` or `length` is null, when *length is smaller than the digest, or when the context is
// corrupted (the handle is reset then too).
int MessageDigestFinal(MessageDigestHandle* handle, unsigned char* digest, unsigned int* length);
// Frees the handle and its context; null is ignored.
void MessageDigestFree(MessageDigestHandle* handle);
