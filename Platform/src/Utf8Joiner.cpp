#include "Utf8Joiner.h"

namespace Platform
{
namespace
{
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed character the lead byte starts, and the range its second byte must lie in (the
// later ones are 0x80-0xBF); 0 for a byte that starts none.
size_t CharacterLength(unsigned char lead, unsigned char& low, unsigned char& high)
{
    low = 0x80;
    high = 0xBF;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
    {
        if (lead == 0xE0)
            low = 0xA0; // no overlong form
        else if (lead == 0xED)
            high = 0x9F; // no surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4)
    {
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F; // nothing beyond U+10FFFF
        return 4;
    }
    return 0;
}

// How many bytes from the start of the text belong to one piece: a whole character (whole true), a character
// broken off by a byte that cannot continue it or a byte that starts none (whole false), or, at the end of the
// text, a character's first bytes (whole true, incomplete true).
size_t NextPiece(std::string_view text, bool& whole, bool& incomplete)
{
    const auto lead = static_cast<unsigned char>(text[0]);
    unsigned char low;
    unsigned char high;
    const size_t length = CharacterLength(lead, low, high);
    whole = length != 0;
    incomplete = false;
    if (length <= 1)
        return 1;
    for (size_t i = 1; i < length; ++i)
    {
        if (i == text.size())
        {
            incomplete = true;
            return i;
        }
        const auto next = static_cast<unsigned char>(text[i]);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF))
        {
            whole = false;
            return i;
        }
    }
    return length;
}
}

std::string_view Utf8Joiner::Take(const char* bytes, size_t length)
{
    // Most pieces are passed on as they came: plain text, or whole characters.
    std::string_view text(bytes, length);
    if (!m_pending.empty())
    {
        m_text = m_pending + std::string(text);
        m_pending.clear();
        text = m_text;
    }
    size_t position = 0;
    while (position < text.size() && static_cast<unsigned char>(text[position]) < 0x80)
        ++position;
    bool copying = false;
    std::string joined;
    while (position < text.size())
    {
        bool whole;
        bool incomplete;
        const size_t piece = NextPiece(text.substr(position), whole, incomplete);
        if (incomplete)
        {
            m_pending.assign(text.substr(position));
            break;
        }
        if (!whole && !copying)
        {
            joined.assign(text.substr(0, position));
            copying = true;
        }
        if (copying)
            joined += whole ? text.substr(position, piece) : kReplacement;
        position += piece;
    }
    if (copying)
    {
        m_text = std::move(joined);
        return m_text;
    }
    return text.substr(0, text.size() - m_pending.size());
}
}
