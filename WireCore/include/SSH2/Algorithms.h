#pragma once
// WireCore's algorithm tables in order of preference, their display names, and the list operations built on
// them. The names are the wire names (RFC 4250 and the OpenSSH extensions); the returned pointers stay valid for
// the life of the process.

#include "Core/IString.h"
#include "Core/VString.h"
#include "Core/VUnicodeString.h"
#include "Win32/Types.h"

#include <string>
#include <string_view>
#include <vector>

namespace SSH2
{
using AlgorithmLookup = const char* (*)(int index);
using AlgorithmDisplayLookup = const WCHAR* (*)(int index);

const char* GetKeyExchangeMethod(int index);
const char* GetCipherAlgorithm(int index);
const char* GetMacAlgorithm(int index);
const char* GetCompressionAlgorithm(int index);
const char* GetPublicKeyAlgorithm(int index);

const WCHAR* GetKeyExchangeMethodDisplay(int index);
const WCHAR* GetCipherAlgorithmDisplay(int index);
const WCHAR* GetMacAlgorithmDisplay(int index);
const WCHAR* GetCompressionAlgorithmDisplay(int index);
const WCHAR* GetPublicKeyAlgorithmDisplay(int index);

// Every name of the list, comma-separated; the "none" entry only when includeNone is true.
VString GetProtocolList(AlgorithmLookup lookup, bool includeNone);

// The out string receives the names of the given comma list that WireCore accepts, in the given order, or
// nothing. Unknown names are dropped.
void ValidateKexAlgorithms(const char* list, IString* out);
void ValidateCipherAlgorithms(const char* list, IString* out);
void ValidateMacAlgorithms(const char* list, IString* out);
void ValidateCompressionAlgorithms(const char* list, IString* out);

// A comma list in display form; names WireCore does not know pass through unchanged.
void MapKexProtocolToDisplay(const char* list, VUnicodeString& out);
void MapPublicKeyProtocolToDisplay(const char* list, VUnicodeString& out);
void MapCipherProtocolToDisplay(const char* list, VUnicodeString& out);
void MapMacProtocolToDisplay(const char* list, VUnicodeString& out);
void MapCompressionProtocolToDisplay(const char* list, VUnicodeString& out);

// The list operations above on standard strings, for WireCore's own use.
std::string ProtocolListText(AlgorithmLookup lookup, bool includeNone);
std::string ValidateAlgorithmList(std::string_view list, AlgorithmLookup lookup);
std::u16string MapProtocolListToDisplay(std::string_view list, AlgorithmLookup lookup);

// The index of name in the lookup's table, or -1.
int FindAlgorithm(AlgorithmLookup lookup, std::string_view name);

std::vector<std::string> SplitNameList(std::string_view list);
std::string JoinNameList(const std::vector<std::string>& names);

// RFC 4253 section 7.1: the first entry of the client's list that the server's list also holds, or "".
std::string NegotiateAlgorithm(std::string_view clientList, std::string_view serverList);
}
