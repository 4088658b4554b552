#pragma once
// Settings that hold a list of structured elements keep one subkey per element below the setting's key, named by
// a base and a bracketed number: "Virtual Root [0]", "Entry [3]", "Listen Address [1]". An older release wrote the
// base without its blanks ("VirtualRoot7"); such names are still read and the element is given a new name when it
// is saved.

#include "Core/IRandomSource.h"
#include "Core/VProfileStore.h"
#include "Core/VUnicodeString.h"

#include "Win32/Types.h"

#include <cstdint>
#include <vector>

// The element containers of the scheme, as the removal of surplus subkeys sees them.
class ISubkeyArray
{
public:
    virtual ~ISubkeyArray() = default;
    virtual std::uint32_t GetCount() const = 0;
    virtual VUnicodeString GetSubkeyName(std::uint32_t index) const = 0;
};

// True when the subkey name begins with the base (exact comparison); otherwise true, with legacy set, when it
// begins with the base stripped of every blank. A base without blanks has no legacy form.
bool MatchSubkeyArrayName(const WCHAR* base, const WCHAR* subkeyName, bool& legacy);

enum class SubkeyArrayName
{
    NotElement,
    Element,
    // An element whose subkey name is legacy or lacks the " [n]" shape: read it, then save it under a new name.
    ElementToRename,
};

// What loading makes of one subkey name. A well-formed name raises the counter above the number in its brackets
// (leading digits; text after them is ignored); a name without a number leaves the counter alone.
SubkeyArrayName ScanSubkeyArrayName(const WCHAR* base, const WCHAR* subkeyName, std::uint64_t& counter);

// The names among the listed subkeys that belong to the base, in the order of the numbers in their brackets (equal
// numbers in listing order), then those without a number in listing order. The store lists subkeys by name, where
// "Entry [10]" stands before "Entry [2]", while a list's order is that of its numbers, which grow as elements are
// appended.
std::vector<VUnicodeString> OrderSubkeyArrayNames(const WCHAR* base, const VStringArray& listed);
// Loading: the subkey names of the base's elements below the parent, in the list's order (OrderSubkeyArrayNames).
std::vector<VUnicodeString> ListSubkeyArrayElements(VProfileKey& parent, const WCHAR* base);

// Gives an element without a subkey name the name "base [n]" (trailing blanks of the base cut, the counter's low 32
// bits printed) and advances the counter; a named element keeps its name.
void NameSubkeyArrayElement(VUnicodeString& subkeyName, const WCHAR* base, std::uint64_t& counter);

// The index of the first element whose subkey name equals the name exactly.
bool FindSubkeyArrayName(const ISubkeyArray* array, const WCHAR* subkeyName, std::uint32_t& index);

// Whether saving the array removes this subkey: it belongs to the base, in the current or the legacy form, and no
// element names it. Legacy subkeys go too: their elements are written under new names, and a legacy subkey left
// behind would be read again beside its copy at every later load.
bool IsSurplusSubkey(const WCHAR* base, const WCHAR* subkeyName, const ISubkeyArray* array);

// Loading: the element's key for a subkey of the base, or null for a subkey of another base. Raises the counter
// above the subkey's number and empties the name of an element that is to be saved under a new name. The caller
// deletes the key.
VProfileKey* OpenSubkeyArrayElement(VProfileKey& parent, const WCHAR* base, VUnicodeString& subkeyName,
                                    std::uint64_t& counter);
// Saving: names an element that has no subkey name yet and opens its subkey, created with the security when it is
// new. The caller deletes the key.
VProfileKey* CreateSubkeyArrayElement(VProfileKey& parent, const VSecurityDescriptor* security,
                                      VUnicodeString& subkeyName, const WCHAR* base, std::uint64_t& counter);
// Deletes every subkey of the base that no element of the array names (IsSurplusSubkey), with all below it, and
// raises the counter above the number of every subkey it keeps: a name given after it is then one no kept subkey
// holds, and its element comes back after them.
void DeleteSurplusSubkeys(VProfileKey& parent, const WCHAR* base, const ISubkeyArray* array, std::uint64_t& counter);
// Writes a credential under the value name in its enciphered form (an empty text as an empty string), with the
// random source, or the process-wide one when none is given. False when the store refused the write.
bool SetProtectedString(VProfileKey& key, const WCHAR* name, const VUnicodeString& text, IRandomSource* random);
