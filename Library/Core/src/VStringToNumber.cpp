/*
 * Reads decimal numbers from the start of a text into integers of several widths. NumberPrefix
 * copies the characters that may belong to a number, the C library parses that copy, and the
 * result is checked against the target type. On failure the overloads return false and leave value
 * and used untouched. On success used counts the characters consumed, leading spaces included, so
 * a caller can detect text after the number.
 */
#include "Core/VStringToNumber.h"

#include "Win32/Text.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

namespace
{
// The run-time library's base-10 parse of an unsigned or signed 64-bit number, on UTF-16 text: the digits are
// ASCII, so the text is narrowed character by character up to the first one that cannot belong to a number.
template <typename C>
std::string NumberPrefix(const C* text)
{
    std::string narrow;
    for (size_t i = 0; text[i] != 0; ++i)
    {
        const auto c = static_cast<char32_t>(text[i]);
        // The test for ASCII comes first because isspace is undefined for values beyond an
        // unsigned char.
        const bool space = c < 0x80 ? std::isspace(static_cast<int>(c)) != 0 : false;
        if (!(space || c == '+' || c == '-' || (c >= '0' && c <= '9')))
            break;
        // One character in gives one out, so a position in the copy is also a position in the
        // original: " 42ms" is cut to " 42", and used becomes 3.
        narrow.push_back(static_cast<char>(c));
    }
    return narrow;
}

struct Parsed
{
    std::uint64_t unsignedValue = 0;
    std::int64_t signedValue = 0;
    size_t used = 0;
    bool range = false;
    bool minus = false;
};

template <typename C>
bool ParseUnsigned(const C* text, Parsed& parsed)
{
    if (text == nullptr)
        return false;
    const std::string narrow = NumberPrefix(text);
    char* end = nullptr;
    // The parser sets errno on overflow but does not clear it on success, so an old ERANGE would
    // look like a new one.
    errno = 0;
    const unsigned long long value = std::strtoull(narrow.c_str(), &end, 10);
    parsed.range = errno == ERANGE;
    parsed.used = static_cast<size_t>(end - narrow.c_str());
    parsed.unsignedValue = value;
    // Zero characters used means that no number was found. A real "0" uses one character and
    // passes.
    if (value == 0 && parsed.used == 0)
        return false;
    // A minus sign within the parsed number: strtoull would have negated the value.
    parsed.minus = narrow.substr(0, parsed.used).find('-') != std::string::npos;
    // Only the consumed part is searched: "-1" is refused, while "5-3" is read as 5 with one
    // character used.
    return !parsed.minus;
}

template <typename T, typename C>
bool StoreUnsigned(const C* text, T& value, size_t& used, std::uint64_t maximum)
{
    Parsed parsed;
    if (!ParseUnsigned(text, parsed))
        return false;
    // On overflow strtoull returns the largest 64-bit value, which the 64-bit limit would let
    // through, so the range flag is needed as well. For 16 bits, 70000 is refused here because it
    // exceeds 65535.
    if (parsed.range || parsed.unsignedValue > maximum)
        return false;
    value = static_cast<T>(parsed.unsignedValue);
    used = parsed.used;
    return true;
}
}

bool VStringToNumber(const WCHAR* text, std::uint16_t& value, size_t& used)
{
    return StoreUnsigned(text, value, used, 0xFFFF);
}

bool VStringToNumber(const char* text, std::uint16_t& value, size_t& used)
{
    return StoreUnsigned(text, value, used, 0xFFFF);
}

bool VStringToNumber(const WCHAR* text, std::uint32_t& value, size_t& used)
{
    return StoreUnsigned(text, value, used, 0xFFFFFFFFu);
}

bool VStringToNumber(const WCHAR* text, std::uint64_t& value, size_t& used)
{
    return StoreUnsigned(text, value, used, std::numeric_limits<std::uint64_t>::max());
}

// Negative numbers are valid here, so this overload uses the signed parser instead of
// StoreUnsigned.
bool VStringToNumber(const WCHAR* text, std::int32_t& value, size_t& used)
{
    if (text == nullptr)
        return false;
    const std::string narrow = NumberPrefix(text);
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(narrow.c_str(), &end, 10);
    const size_t consumed = static_cast<size_t>(end - narrow.c_str());
    if (parsed == 0 && consumed == 0)
        return false;
    // The parser works in a wider type, so 2147483648 parses without an error and is refused only
    // by the comparison with the 32-bit limits.
    if (errno == ERANGE || parsed < std::numeric_limits<std::int32_t>::min() ||
        parsed > std::numeric_limits<std::int32_t>::max())
        return false;
    value = static_cast<std::int32_t>(parsed);
    used = consumed;
    return true;
}
