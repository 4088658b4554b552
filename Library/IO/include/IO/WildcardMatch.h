#pragma once
// Matches a name against a pattern without regard to case (both are upper-cased first). "*" matches any run of
// characters, "?" exactly one, "[...]" one character of a set with ranges ("a-z"), negated by "^" or "!" right
// after the "[" (a set without its "]" matches nothing), and "\" takes the next pattern character literally. A
// name that starts with "." matches only a pattern that starts with ".".

#include "Core/VUnicodeString.h"

bool WildcardMatch(const VUnicodeString& pattern, const VUnicodeString& name);
