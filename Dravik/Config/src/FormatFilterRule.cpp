/*
 * Joins a filter rule's fields with commas, building it apart so that out may back an argument; a
 * null or empty comment adds no comma.
 */
#include "Config/FormatFilterRule.h"

#include <initializer_list>

void FormatFilterRule(VUnicodeString& out, const WCHAR* type, const WCHAR* access, const WCHAR* address,
                      const WCHAR* port, const WCHAR* comment)
{
    VUnicodeString rule(type);
    for (const WCHAR* field : {access, address, port})
    {
        rule += u',';
        rule += VUnicodeString(field);
    }
    if (comment != nullptr && comment[0] != 0)
    {
        rule += u',';
        rule += VUnicodeString(comment);
    }
    out = rule;
}
