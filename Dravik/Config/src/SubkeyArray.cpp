/*
 * Matches the subkeys of a profile key against a base name, so that they can serve as the elements
 * of an array, and gives new elements numbered names. Loading lists and orders the names, then
 * opens each one; saving drops subkeys that the array no longer holds and names the new elements.
 * A counter passed by reference ties these steps together: scanning a name pushes it past the
 * number found, and naming uses it and moves on. Existing names must therefore be scanned before
 * new ones are made, or a new element could take a number already in use.
 */
#include "Config/SubkeyArray.h"

#include "Core/VBlowfishString.h"
#include "Core/VStringToNumber.h"

#include <algorithm>
#include <string>

namespace
{
// Compares code units exactly, so case matters. A text shorter than the prefix fails at its
// terminating zero, before the loop can read past it; an empty prefix matches everything.
bool StartsWith(const WCHAR* text, const WCHAR* prefix)
{
    for (; *prefix != 0; ++prefix, ++text)
        if (*text != *prefix)
            return false;
    return true;
}
} // namespace

// Tries the base as given, then the base with its spaces removed, and sets legacy only for the
// second form. With base "My Item", "My Item [3]" matches directly and "MyItem3" matches as
// legacy. A base without spaces has no second form.
bool MatchSubkeyArrayName(const WCHAR* base, const WCHAR* subkeyName, bool& legacy)
{
    legacy = false;
    if (StartsWith(subkeyName, base))
        return true;
    VUnicodeString compact(base);
    if (compact.Remove(u' ') == 0)
        return false;
    if (!StartsWith(subkeyName, compact))
        return false;
    legacy = true;
    return true;
}

namespace
{
// The kind of a subkey name and, for a well-formed one, the number in its brackets (leading digits; text after
// them is ignored). False in numbered when the name carries none.
SubkeyArrayName ParseSubkeyArrayName(const WCHAR* base, const WCHAR* subkeyName, bool& numbered,
                                     std::uint64_t& number)
{
    numbered = false;
    bool legacy = false;
    if (!MatchSubkeyArrayName(base, subkeyName, legacy))
        return SubkeyArrayName::NotElement;
    if (legacy)
        return SubkeyArrayName::ElementToRename;

    const VUnicodeString name(subkeyName);
    // A name needs a space right before its first bracket to count as well formed: "Item [3]"
    // passes, while "Item[3]" and "Item" are to be renamed. Testing open first keeps the index
    // open - 1 in range.
    const int open = name.Find(u'[');
    if (open <= 0 || name[open - 1] != u' ')
        return SubkeyArrayName::ElementToRename;
    // A missing closing bracket is tolerated: "Item [12" yields "12" just as "Item [12]" does.
    const int close = name.Find(u']', static_cast<size_t>(open));
    const VUnicodeString inside =
        close < 0 ? name.Mid(static_cast<size_t>(open) + 1)
                  : name.Mid(static_cast<size_t>(open) + 1, static_cast<size_t>(close - open - 1));
    size_t used = 0;
    // Only leading digits count: no sign, no white space before them.
    numbered = inside.GetLength() > 0 && inside[0] >= u'0' && inside[0] <= u'9' &&
               VStringToNumber(inside, number, used);
    return SubkeyArrayName::Element;
}
} // namespace

// Raises the counter to one past the name's number and never lowers it: with counter 3, "Item [7]"
// makes it 8 and "Item [2]" leaves it at 3.
SubkeyArrayName ScanSubkeyArrayName(const WCHAR* base, const WCHAR* subkeyName, std::uint64_t& counter)
{
    bool numbered = false;
    std::uint64_t number = 0;
    const SubkeyArrayName kind = ParseSubkeyArrayName(base, subkeyName, numbered, number);
    if (numbered && number >= counter)
        counter = number + 1;
    return kind;
}

// Sorts by numeric value, not by text, so "Item [10]" follows "Item [2]". Names that don't belong
// to the base are dropped.
std::vector<VUnicodeString> OrderSubkeyArrayNames(const WCHAR* base, const VStringArray& listed)
{
    struct Element
    {
        bool numbered;
        std::uint64_t number;
        VUnicodeString name;
    };
    std::vector<Element> elements;
    for (size_t i = 0; i < listed.GetCount(); ++i)
    {
        Element element{false, 0, listed[i]};
        if (ParseSubkeyArrayName(base, element.name, element.numbered, element.number) !=
            SubkeyArrayName::NotElement)
            elements.push_back(std::move(element));
    }
    // Names without a number come last: saving renames them above every number, so they keep that place.
    std::stable_sort(elements.begin(), elements.end(), [](const Element& a, const Element& b) {
        if (a.numbered != b.numbered)
            return a.numbered;
        // Two names without a number compare as equal here, and the stable sort then keeps them in
        // the order listed, as it does for equal numbers.
        return a.numbered && a.number < b.number;
    });
    std::vector<VUnicodeString> names;
    names.reserve(elements.size());
    for (Element& element : elements)
        names.push_back(std::move(element.name));
    return names;
}

std::vector<VUnicodeString> ListSubkeyArrayElements(VProfileKey& parent, const WCHAR* base)
{
    VStringArray listed;
    VProfileKeyIterator subkeys(parent, false);
    VUnicodeString name;
    while (subkeys.GetNextName(name))
        listed.Add(name);
    return OrderSubkeyArrayNames(base, listed);
}

// Fills in only an empty name, so an element keeps its name from one save to the next. Trimming
// the base leaves exactly one space before the bracket, the form the parser accepts: base "Item "
// with counter 4 gives "Item [4]" and counter 5.
void NameSubkeyArrayElement(VUnicodeString& subkeyName, const WCHAR* base, std::uint64_t& counter)
{
    if (!subkeyName.IsEmpty())
        return;
    VUnicodeString trimmed(base);
    trimmed.TrimRight();
    subkeyName = trimmed;
    subkeyName += " [";
    subkeyName += std::to_string(static_cast<std::uint32_t>(counter)).c_str();
    subkeyName += u']';
    ++counter;
}

// Returns the first match; index is left untouched when there is none.
bool FindSubkeyArrayName(const ISubkeyArray* array, const WCHAR* subkeyName, std::uint32_t& index)
{
    const std::uint32_t count = array->GetCount();
    for (std::uint32_t i = 0; i < count; ++i)
        if (array->GetSubkeyName(i) == subkeyName)
        {
            index = i;
            return true;
        }
    return false;
}

// Only names that match the base can be surplus, which protects unrelated subkeys of the same
// parent from deletion.
bool IsSurplusSubkey(const WCHAR* base, const WCHAR* subkeyName, const ISubkeyArray* array)
{
    bool legacy = false;
    if (!MatchSubkeyArrayName(base, subkeyName, legacy))
        return false;
    std::uint32_t index = 0;
    return !FindSubkeyArrayName(array, subkeyName, index);
}

VProfileKey* OpenSubkeyArrayElement(VProfileKey& parent, const WCHAR* base, VUnicodeString& subkeyName,
                                    std::uint64_t& counter)
{
    const SubkeyArrayName kind = ScanSubkeyArrayName(base, subkeyName, counter);
    if (kind == SubkeyArrayName::NotElement)
        return nullptr;
    // The key is opened under its old name before that name is emptied. The empty name makes
    // NameSubkeyArrayElement assign a fresh one later. The caller owns the returned key.
    auto* key = new VProfileKey(parent, subkeyName);
    if (kind == SubkeyArrayName::ElementToRename)
        subkeyName.Empty();
    return key;
}

VProfileKey* CreateSubkeyArrayElement(VProfileKey& parent, const VSecurityDescriptor* security,
                                      VUnicodeString& subkeyName, const WCHAR* base, std::uint64_t& counter)
{
    // Naming comes first because the key is created under the result, which the caller also
    // receives through subkeyName.
    NameSubkeyArrayElement(subkeyName, base, counter);
    return new VProfileKey(parent, subkeyName, security);
}

// Kept names also advance the counter, while surplus ones do not: with counter 0, a kept "Item
// [2]" and a surplus "Item [5]" leave it at 3.
void DeleteSurplusSubkeys(VProfileKey& parent, const WCHAR* base, const ISubkeyArray* array, std::uint64_t& counter)
{
    // Names first, deletions after the walk: the enumeration must not see its key change.
    VStringArray surplus;
    {
        VProfileKeyIterator subkeys(parent, false);
        VUnicodeString name;
        while (subkeys.GetNextName(name))
            if (IsSurplusSubkey(base, name, array))
                surplus.Add(name);
            else
                ScanSubkeyArrayName(base, name, counter);
    }
    for (size_t i = 0; i < surplus.GetCount(); ++i)
        parent.DeleteSubkey(surplus[i]);
}

// Stores text in enciphered form, except that an empty text is stored as an empty string. The
// random source is set before Encrypt needs it.
bool SetProtectedString(VProfileKey& key, const WCHAR* name, const VUnicodeString& text, IRandomSource* random)
{
    VBlowfishString secret;
    secret.SetRandomSource(random);
    secret.Set(text);
    const VUnicodeString stored = text.IsEmpty() ? VUnicodeString() : secret.Encrypt();
    // Without random bytes there is no enciphered form; an empty value would lose the credential.
    if (stored.IsEmpty() && !text.IsEmpty())
        return false;
    return key.SetString(name, stored);
}
