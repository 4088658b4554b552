/*
 * Converts a filter line of comma-separated "keyword value" pairs into the stored rule text. The
 * pairs go into a map by lower-case keyword, so their order in the line is free, and
 * FormatFilterRule then receives them as type, access, address, port and comment. On failure the
 * result is empty and error holds a message id with the offending text; on success the id is 0.
 */
#include "Config/ConvertFilterRule.h"

#include "Config/FormatFilterRule.h"
#include "ConfigSettingsMessages.h"

#include "Core/VMap.h"

namespace
{
bool IsSpaceOrTab(WCHAR c)
{
    return c == u' ' || c == u'\t';
}
} // namespace

VUnicodeString ConvertFilterRule(const VUnicodeString& rule, bool withPort, IReportMessageParams* error)
{
    VMap<VUnicodeString, VUnicodeString> fields(7);
    size_t start = 0;
    const size_t length = rule.GetLength();
    // An empty rule skips the loop and is reported as having no address.
    while (length > 0)
    {
        const int comma = rule.Find(u',', start);
        const size_t end = comma < 0 ? length : static_cast<size_t>(comma);
        const VUnicodeString field = rule.Mid(start, end - start).Trimmed();
        size_t blank = 0;
        while (blank < field.GetLength() && !IsSpaceOrTab(field[blank]))
            ++blank;
        // A keyword without a value, or the empty field after a trailing comma, ends the
        // conversion.
        if (blank == field.GetLength())
        {
            error->Reset(MSG_CONFIG_FILTER_MISSING_PARAMETER);
            error->AddString(rule);
            return VUnicodeString();
        }
        VUnicodeString keyword = field.Left(blank);
        keyword.MakeLower();
        fields.Set(keyword, field.Mid(blank + 1).Trimmed());
        if (comma < 0)
            break;
        start = end + 1;
    }

    static const struct
    {
        const WCHAR* keyword;
        const WCHAR* type;
    } kinds[] = {{u"host", u"H"}, {u"ip", u"I"}, {u"netmask", u"N"}, {u"domain", u"D"}};
    const WCHAR* type = nullptr;
    VUnicodeString address;
    // When a line has several address keywords, the first in the order of kinds wins, so host goes
    // before ip.
    for (const auto& kind : kinds)
        if (fields.Lookup(VUnicodeString(kind.keyword), address))
        {
            type = kind.type;
            break;
        }
    if (type == nullptr || address.IsEmpty())
    {
        error->Reset(MSG_CONFIG_FILTER_MISSING_ADDRESS);
        error->AddString(rule);
        return VUnicodeString();
    }

    // A rule that does not name its access becomes a deny rule.
    VUnicodeString access(u"deny");
    fields.Lookup(VUnicodeString(u"access"), access);
    access.MakeLower();
    if (!(access == u"allow") && !(access == u"deny"))
    {
        error->Reset(MSG_CONFIG_FILTER_BAD_ACCESS);
        error->AddString(access);
        error->AddString(rule);
        return VUnicodeString();
    }

    VUnicodeString port(u"0");
    if (withPort)
    {
        fields.Lookup(VUnicodeString(u"port"), port);
        bool digits = true;
        for (size_t i = 0; i < port.GetLength(); ++i)
            digits = digits && port[i] >= u'0' && port[i] <= u'9';
        if (!digits)
        {
            error->Reset(MSG_CONFIG_FILTER_BAD_PORT);
            error->AddString(port);
            error->AddString(rule);
            return VUnicodeString();
        }
    }

    VUnicodeString comment;
    fields.Lookup(VUnicodeString(u"comment"), comment);
    error->Reset(0);
    VUnicodeString stored;
    FormatFilterRule(stored, type, access, address, port, comment);
    return stored;
}
