#include "Core/VTextConversion.h"

#include "Core/Exceptions.h"

#include "Win32/Errors.h"
#include "Win32/Text.h"

#include <algorithm>
#include <stdexcept>

namespace
{
// Decodes one UTF-8 sequence. Returns its length, or 0 when the input ends inside it (incomplete, not an error).
// Only the shortest form of a scalar value is accepted: an overlong "/" or "." would otherwise slip past every later
// check of a path, and an encoded surrogate is no character at all.
size_t DecodeSequence(const unsigned char* in, size_t available, char32_t& codePoint)
{
    if (available == 0)
        return 0;
    const unsigned char lead = in[0];
    if (lead < 0x80)
    {
        codePoint = lead;
        return 1;
    }
    size_t length;
    char32_t smallest;
    switch (lead >> 4)
    {
    case 0xC:
    case 0xD:
        length = 2;
        smallest = 0x80;
        codePoint = lead & 0x1F;
        break;
    case 0xE:
        length = 3;
        smallest = 0x800;
        codePoint = lead & 0x0F;
        break;
    case 0xF:
        length = 4;
        smallest = 0x10000;
        codePoint = lead & 0x07;
        break;
    default:
        // A continuation byte without its lead.
        throw IllegalSequence();
    }
    if (available < length)
        return 0;
    if (length == 4 && (lead & 0x08) != 0)
        throw IllegalSequence();
    for (size_t i = 1; i < length; ++i)
    {
        if ((in[i] & 0xC0) != 0x80)
            throw IllegalSequence();
        codePoint = (codePoint << 6) | (in[i] & 0x3F);
    }
    if (codePoint >= 0x110000 || codePoint < smallest || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        throw IllegalSequence();
    return length;
}
}

void VDecodeUTF8(WCHAR* out, size_t outCapacity, size_t* outCount, const char* in, size_t inLength, size_t* inUsed)
{
    size_t used = 0;
    size_t& consumed = inUsed != nullptr ? *inUsed : used;
    consumed = 0;
    *outCount = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(in);
    while (consumed < inLength)
    {
        if (outCapacity != 0 && *outCount >= outCapacity)
            break;
        char32_t codePoint = 0;
        const size_t length = DecodeSequence(bytes + consumed, inLength - consumed, codePoint);
        if (length == 0)
            return;
        if (codePoint < 0x10000)
        {
            if (outCapacity != 0)
                out[*outCount] = static_cast<WCHAR>(codePoint);
            *outCount += 1;
        }
        else
        {
            if (outCapacity != 0)
            {
                if (outCapacity - *outCount < 2)
                    throw std::overflow_error("VDecodeUTF8");
                out[*outCount] = static_cast<WCHAR>(0xD800 | (((codePoint - 0x10000) >> 10) & 0x3FF));
                out[*outCount + 1] = static_cast<WCHAR>(0xDC00 | (codePoint & 0x3FF));
            }
            *outCount += 2;
        }
        consumed += length;
    }
    if (consumed != inLength)
        throw std::overflow_error("VDecodeUTF8");
}

VUnicodeString VConvertFromUTF8(const char* in, size_t inLength, size_t* inUsed)
{
    VUnicodeString result;
    size_t used = 0;
    size_t units = 0;
    try
    {
        VDecodeUTF8(nullptr, 0, &units, in, inLength, &used);
    }
    catch (const std::exception&)
    {
        // The counting pass stopped at the malformed sequence; the units before it are decoded below.
    }
    if (units > 0)
    {
        WCHAR* buffer = result.GetBuffer(units);
        size_t written = 0;
        try
        {
            VDecodeUTF8(buffer, units, &written, in, inLength, &used);
        }
        catch (const std::exception&)
        {
            // The decoding pass wrote the valid prefix; written says how much of it.
        }
        result.ReleaseBuffer(written);
    }
    if (inUsed != nullptr)
        *inUsed = used;
    return result;
}

size_t VEncodeUTF8(char* out, size_t outCapacity, const WCHAR* in, size_t inLength, size_t* inUsed)
{
    size_t used = 0;
    size_t& index = inUsed != nullptr ? *inUsed : used;
    index = 0;
    size_t written = 0;
    while (index < inLength)
    {
        // A run of ASCII, the usual text, is copied without the work of the longer forms.
        if (in[index] < 0x80)
        {
            size_t end = index + 1;
            while (end < inLength && in[end] < 0x80)
                ++end;
            size_t run = end - index;
            if (outCapacity != 0)
            {
                run = std::min(run, outCapacity - written);
                std::copy(in + index, in + index + run, out + written);
            }
            written += run;
            index += run;
            if (index < end)
                return written;
            continue;
        }
        const char32_t unit = in[index];
        char32_t codePoint = unit;
        size_t units = 1;
        size_t bytes;
        if (unit < 0x80)
            bytes = 1;
        else if (unit < 0x800)
            bytes = 2;
        else if (unit < 0xD800 || unit > 0xDBFF)
            bytes = 3;
        else
        {
            if (index + 1 >= inLength || in[index + 1] < 0xDC00 || in[index + 1] > 0xDFFF)
                throw IllegalSequence();
            codePoint = 0x10000 + (((unit & 0x3FF) << 10) | (in[index + 1] & 0x3FF));
            units = 2;
            bytes = 4;
        }
        if (outCapacity != 0)
        {
            if (outCapacity - written < bytes)
                return written;
            unsigned char* at = reinterpret_cast<unsigned char*>(out) + written;
            switch (bytes)
            {
            case 1:
                at[0] = static_cast<unsigned char>(codePoint);
                break;
            case 2:
                at[0] = static_cast<unsigned char>(0xC0 | (codePoint >> 6));
                at[1] = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
                break;
            case 3:
                at[0] = static_cast<unsigned char>(0xE0 | (codePoint >> 12));
                at[1] = static_cast<unsigned char>(0x80 | ((codePoint >> 6) & 0x3F));
                at[2] = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
                break;
            default:
                at[0] = static_cast<unsigned char>(0xF0 | (codePoint >> 18));
                at[1] = static_cast<unsigned char>(0x80 | ((codePoint >> 12) & 0x3F));
                at[2] = static_cast<unsigned char>(0x80 | ((codePoint >> 6) & 0x3F));
                at[3] = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
                break;
            }
        }
        written += bytes;
        index += units;
    }
    return written;
}

VString VConvertToUTF8(const WCHAR* in, size_t inLength)
{
    VString result;
    try
    {
        const size_t needed = VEncodeUTF8(nullptr, 0, in, inLength, nullptr);
        if (needed == 0)
            return result;
        char* buffer = result.GetBuffer(needed + 1);
        const size_t written = VEncodeUTF8(buffer, needed, in, inLength, nullptr);
        result.ReleaseBuffer(written);
    }
    catch (const IllegalSequence&)
    {
        result.Empty();
    }
    return result;
}

int VConvertToLocale(char* out, int outCapacity, const WCHAR* in, int inLength)
{
    const int written = WideCharToMultiByte(CP_THREAD_ACP, 0, in, inLength, out, outCapacity, nullptr, nullptr);
    if (written == 0 && GetLastError() == ERROR_INSUFFICIENT_BUFFER)
        throw std::overflow_error("VConvertToLocale");
    return written;
}

int VCheckLocaleConversion(int result)
{
    if (GetLastError() == ERROR_INSUFFICIENT_BUFFER)
        throw std::overflow_error("VConvertToLocale");
    return result;
}
