#pragma once
// WireCore's algorithm tables in order of preference, their display names, and the list operations built on
// them. The names are the wire names (RFC 4250 and the OpenSSH extensions); the returned pointers stay valid for
// the life of the process.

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
std::string GetProtocolList(AlgorithmLookup lookup, bool includeNone);

// The names of the given comma list that the lookup's table knows, in the given order, without repeats.
std::string ValidateAlgorithmList(std::string_view list, AlgorithmLookup lookup);

// A comma list in display form; names the table does not know pass through unchanged.
std::u16string MapProtocolListToDisplay(std::string_view list, AlgorithmLookup lookup);

// The index of name in the lookup's table, or -1.
int FindAlgorithm(AlgorithmLookup lookup, std::string_view name);

std::vector<std::string> SplitNameList(std::string_view list);
std::string JoinNameList(const std::vector<std::string>& names);

// RFC 4253 section 7.1: the first entry of the client's list that the server's list also holds, or "".
std::string NegotiateAlgorithm(std::string_view clientList, std::string_view serverList);
}
