#pragma once
// The machine's certificate stores: one folder of PEM files for each store, under the system root in
// certstores/<location>/<store> ("local/CA" holds the authorities, "local/CRL" their revocation lists).

#include "Win32/Types.h"

#include <string>
#include <string_view>
#include <vector>

struct x509_st;

namespace SSH2::CertificateStoreFolder
{
std::string PathOf(std::string_view location, std::string_view store);
// The store's files in name order, dot files left out. A store that was never made is empty; a folder that
// cannot be read gives false with the Windows error.
bool ListFiles(const std::string& folder, std::vector<std::string>& files, DWORD& error);
// Every certificate of a PEM file, in file order; the caller frees each.
std::vector<x509_st*> ReadCertificates(const std::string& file);
}
