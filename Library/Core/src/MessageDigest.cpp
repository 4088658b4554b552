#include "Core/MessageDigest.h"

#include "MessageDigestContext.h"

#include <cstring>
#include <new>

namespace
{
constexpr unsigned int kSha1Size = 20;

Sha1Context* ContextOf(MessageDigestHandle* handle)
{
    return static_cast<Sha1Context*>(handle->context);
}

// Adds the bits of `count` bytes to the 64-bit message length; false when it would pass 2^64 bits.
bool AddLength(Sha1Context& context, unsigned int count)
{
    const ULONG64 length = (static_cast<ULONG64>(context.lengthHigh) << 32) | context.lengthLow;
    const ULONG64 bits = static_cast<ULONG64>(count) * 8;
    if (bits > ~length)
        return false;
    context.lengthLow = static_cast<DWORD>(length + bits);
    context.lengthHigh = static_cast<DWORD>((length + bits) >> 32);
    return true;
}
}

int MessageDigestCreate(MessageDigestHandle** handle)
{
    if (handle == nullptr)
        return -1;
    auto* context = new (std::nothrow) Sha1Context;
    auto* created = new (std::nothrow) MessageDigestHandle{MessageDigestSha1, context};
    if (context != nullptr)
        context->evp = EVP_MD_CTX_new();
    if (context == nullptr || created == nullptr || context->evp == nullptr)
    {
        if (context != nullptr)
            EVP_MD_CTX_free(context->evp);
        delete context;
        delete created;
        return -1;
    }
    // Unlike a bare context, a new handle is ready at once: input before the first reset is never garbage.
    MessageDigestReset(created);
    *handle = created;
    return 0;
}

int MessageDigestReset(MessageDigestHandle* handle)
{
    Sha1Context& context = *ContextOf(handle);
    const bool ready = EVP_DigestInit_ex(context.evp, EVP_sha1(), nullptr) == 1;
    context.lengthLow = 0;
    context.lengthHigh = 0;
    context.computed = 0;
    context.corrupted = ready ? Sha1Context::Usable : Sha1Context::NoAlgorithm;
    return 0;
}

int MessageDigestUpdate(MessageDigestHandle* handle, const void* bytes, unsigned int count)
{
    if (count == 0)
        return 0;
    Sha1Context& context = *ContextOf(handle);
    if (context.corrupted != Sha1Context::Usable)
        return 0;
    if (context.computed)
    {
        context.corrupted = Sha1Context::InputAfterResult;
        return 0;
    }
    if (!AddLength(context, count))
    {
        context.corrupted = Sha1Context::LengthOverflow;
        return 0;
    }
    EVP_DigestUpdate(context.evp, bytes, count);
    return 0;
}

int MessageDigestFinal(MessageDigestHandle* handle, unsigned char* digest, unsigned int* length)
{
    if (digest == nullptr || length == nullptr || *length < kSha1Size)
        return -1;
    Sha1Context& context = *ContextOf(handle);
    // A corrupted context has no true digest; saying so keeps a caller from storing a hash of nothing.
    bool written = false;
    if (context.corrupted == Sha1Context::Usable)
    {
        unsigned char result[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        context.computed = 1;
        if (EVP_DigestFinal_ex(context.evp, result, &size) == 1 && size == kSha1Size)
        {
            std::memcpy(digest, result, kSha1Size);
            *length = kSha1Size;
            written = true;
        }
    }
    MessageDigestReset(handle);
    return written ? 0 : -1;
}

void MessageDigestFree(MessageDigestHandle* handle)
{
    if (handle == nullptr)
        return;
    Sha1Context* context = ContextOf(handle);
    EVP_MD_CTX_free(context->evp);
    delete context;
    delete handle;
}
