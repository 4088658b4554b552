#pragma once
// The shared, reference-counted block behind VUnicodeString and VString, and the copy-on-write operations both
// classes are made of. A string object holds only the address of its text; the block header sits right before it.

#include "Core/Str.h"

#include "Win32/Interlocked.h"
#include "Win32/Types.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

namespace Str
{
struct StringData
{
    UINT capacity;   // bytes, terminator included; 0 for the static empty blocks
    UINT length;     // bytes, terminator excluded
    void* text;      // the byte right after this header
    LONG sensitive;  // a SensitiveState
    LONG references; // changed only by interlocked operations
};

// Returns a released block to the heap. Tests replace it to look at a wiped block before it is freed.
using BlockDeallocator = void (*)(void* block);
extern BlockDeallocator g_blockDeallocator;

// Overwrites a block with zeros in a way the compiler may not drop as a dead store.
void WipeBlock(StringData* block);

template <typename C>
struct EmptyBlock
{
    StringData data;
    C zero[4];
};

extern EmptyBlock<WCHAR> g_emptyWide[2];
extern EmptyBlock<char> g_emptyNarrow[2];

template <typename C>
class StringCore
{
public:
    static StringData* Block(const C* text)
    {
        return reinterpret_cast<StringData*>(const_cast<char*>(reinterpret_cast<const char*>(text)) -
                                             sizeof(StringData));
    }

    static size_t Length(const C* text)
    {
        return Block(text)->length / sizeof(C);
    }

    static SensitiveState Sensitivity(const C* text)
    {
        return static_cast<SensitiveState>(Block(text)->sensitive);
    }

    static bool IsShared(const C* text)
    {
        return __atomic_load_n(&Block(text)->references, __ATOMIC_ACQUIRE) >= 2;
    }

    static bool Fits(const C* text, size_t characters)
    {
        return Block(text)->capacity >= (characters + 1) * sizeof(C);
    }

    // The static empty block of a sensitivity, with a reference taken for the caller.
    static C* EmptyText(SensitiveState sensitivity)
    {
        EmptyBlock<C>& block = Statics()[sensitivity == Sensitive ? 1 : 0];
        InterlockedIncrement(&block.data.references);
        return block.zero;
    }

    // A new block with room for exactly n characters, count 1, length 0.
    static C* Allocate(size_t characters, SensitiveState sensitivity)
    {
        if (characters >= (0xFFFFFFFFu / sizeof(C)) - 1)
            throw std::bad_alloc();
        const size_t capacity = (characters + 1) * sizeof(C);
        auto* block = static_cast<StringData*>(std::malloc(sizeof(StringData) + capacity));
        if (block == nullptr)
            throw std::bad_alloc();
        C* text = reinterpret_cast<C*>(block + 1);
        block->capacity = static_cast<UINT>(capacity);
        block->length = 0;
        block->text = text;
        block->sensitive = sensitivity;
        block->references = 1;
        text[0] = 0;
        return text;
    }

    // A new block holding a copy of count characters.
    static C* Copy(const C* source, size_t count, SensitiveState sensitivity)
    {
        if (source == nullptr || count == 0)
            return EmptyText(sensitivity);
        C* text = Allocate(count, sensitivity);
        std::memcpy(text, source, count * sizeof(C));
        SetLength(text, count);
        return text;
    }

    static void AddRef(C* text)
    {
        InterlockedIncrement(&Block(text)->references);
    }

    static void Release(C* text)
    {
        StringData* block = Block(text);
        if (InterlockedDecrement(&block->references) < 1)
        {
            if (block->sensitive == Sensitive)
                WipeBlock(block);
            g_blockDeallocator(block);
        }
    }

    // Sets the length and writes the terminator; the block must be writable and large enough.
    static void SetLength(C* text, size_t characters)
    {
        Block(text)->length = static_cast<UINT>(characters * sizeof(C));
        text[characters] = 0;
    }

    // Makes the block unshared with room for n characters. A block that is shared or too small is replaced by one
    // of exactly n characters holding the first min(n, length) of them.
    static void PrepareForWrite(C*& text, size_t characters)
    {
        if (!IsShared(text) && Fits(text, characters))
            return;
        C* fresh = Allocate(characters, Sensitivity(text));
        const size_t keep = std::min(characters, Length(text));
        std::memcpy(fresh, text, keep * sizeof(C));
        SetLength(fresh, keep);
        Release(text);
        text = fresh;
    }

    // PrepareForWrite for text about to be appended: a block that must grow is given at least twice its room, so that
    // text appended piece by piece is copied a bounded number of times in all rather than once per piece.
    static void PrepareForAppend(C*& text, size_t characters)
    {
        if (!Fits(text, characters))
        {
            constexpr size_t kMostCharacters = 0xFFFFFFFFu / sizeof(C) - 2;
            const size_t doubled = 2 * (Block(text)->capacity / sizeof(C));
            characters = std::max(characters, std::min(doubled, kMostCharacters));
        }
        PrepareForWrite(text, characters);
    }

    // Always a new block of n characters, keeping the first min(n, length) and the flag.
    static void Reserve(C*& text, size_t characters)
    {
        C* fresh = Allocate(characters, Sensitivity(text));
        const size_t keep = std::min(characters, Length(text));
        std::memcpy(fresh, text, keep * sizeof(C));
        SetLength(fresh, keep);
        Release(text);
        text = fresh;
    }

    // Inserts count characters at a position. The source may lie inside this very block: the old block is then
    // kept alive, and so left unchanged, until the copy is done.
    static void Insert(C*& text, size_t position, const C* source, size_t count)
    {
        const size_t length = Length(text);
        if (position > length)
            throw std::out_of_range("VString");
        if (source == nullptr || count == 0)
            return;
        C* held = nullptr;
        if (Inside(text, source))
        {
            held = text;
            AddRef(held);
        }
        PrepareForAppend(text, length + count);
        std::memmove(text + position + count, text + position, (length - position) * sizeof(C));
        std::memcpy(text + position, source, count * sizeof(C));
        SetLength(text, length + count);
        if (held != nullptr)
            Release(held);
    }

    static void Delete(C*& text, size_t index, size_t count)
    {
        const size_t length = Length(text);
        if (index >= length)
            throw std::out_of_range("VString");
        count = std::min(count, length - index);
        PrepareForWrite(text, length);
        std::memmove(text + index, text + index + count, (length - index - count) * sizeof(C));
        SetLength(text, length - count);
    }

    // Empties in place: an unshared block stays with length 0, a shared one is left for the static empty block.
    static void Truncate(C*& text)
    {
        if (!IsShared(text))
        {
            SetLength(text, 0);
            return;
        }
        const SensitiveState sensitivity = Sensitivity(text);
        Release(text);
        text = EmptyText(sensitivity);
    }

    // Moves to the static empty block of the same sensitivity.
    static void Empty(C*& text)
    {
        const SensitiveState sensitivity = Sensitivity(text);
        Release(text);
        text = EmptyText(sensitivity);
    }

    // Replaces the text with count characters, keeping the flag; the source may lie inside the block.
    static void Assign(C*& text, const C* source, size_t count)
    {
        if (Inside(text, source))
        {
            C* fresh = Copy(source, count, Sensitivity(text));
            Release(text);
            text = fresh;
            return;
        }
        Truncate(text);
        Insert(text, 0, source, count);
    }

    // Shares another string's block, with the rule that a sensitive target never becomes ordinary.
    static void Share(C*& text, C* other)
    {
        if (text == other)
            return;
        if (Sensitivity(text) == Sensitive && Sensitivity(other) != Sensitive)
        {
            C* fresh = Copy(other, Length(other), Sensitive);
            Release(text);
            text = fresh;
            return;
        }
        AddRef(other);
        Release(text);
        text = other;
    }

    // Marks the string sensitive before a secret is appended; a shared block is first copied.
    static void MakeSensitive(C*& text)
    {
        if (Sensitivity(text) == Sensitive)
            return;
        if (IsShared(text))
        {
            C* fresh = Copy(text, Length(text), Sensitive);
            Release(text);
            text = fresh;
            return;
        }
        Block(text)->sensitive = Sensitive;
    }

    // Gives an emptied string the flag of the text about to be set. A block is never relabelled: a sensitive block
    // marked ordinary would keep the old secret in its spare room and be freed without being wiped.
    static void ResetEmpty(C*& text, SensitiveState sensitivity)
    {
        if (Sensitivity(text) == sensitivity)
            return;
        Release(text);
        text = EmptyText(sensitivity);
    }

    // The characters [start, start + count) as a new string; the whole string shares the block.
    static C* Sub(C* text, size_t start, size_t count)
    {
        const size_t length = Length(text);
        if (start >= length)
            return EmptyText(NotSensitive);
        count = std::min(count, length - start);
        if (start == 0 && count == length)
        {
            AddRef(text);
            return text;
        }
        return Copy(text + start, count, NotSensitive);
    }

    static int Find(const C* text, C character, size_t start)
    {
        const size_t length = Length(text);
        if (start > length)
            throw std::out_of_range("VString");
        for (size_t i = start; i < length; ++i)
        {
            if (text[i] == character)
                return static_cast<int>(i);
        }
        return -1;
    }

    static std::basic_string_view<C> View(const C* text)
    {
        return std::basic_string_view<C>(text, Length(text));
    }

private:
    static EmptyBlock<C>* Statics();

    static bool Inside(const C* text, const C* source)
    {
        const auto* begin = reinterpret_cast<const char*>(text);
        const auto* at = reinterpret_cast<const char*>(source);
        return at >= begin && at < begin + std::max<size_t>(Block(text)->capacity, sizeof(C));
    }
};

template <>
inline EmptyBlock<WCHAR>* StringCore<WCHAR>::Statics()
{
    return g_emptyWide;
}

template <>
inline EmptyBlock<char>* StringCore<char>::Statics()
{
    return g_emptyNarrow;
}
}
