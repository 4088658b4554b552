/*
 * Locates the machine's certificate stores on disk and reads them. PathOf builds a store's folder,
 * ListFiles lists the files in it and ReadCertificates parses one such file; no state is kept
 * between calls.
 */
#include "CertificateStoreFolder.h"

#include "Win32/Errors.h"
#include "Win32/Paths.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <dirent.h>

namespace SSH2::CertificateStoreFolder
{
std::string PathOf(std::string_view location, std::string_view store)
{
    return Platform::SystemRoot() + "/certstores/" + std::string(location) + "/" + std::string(store);
}

bool ListFiles(const std::string& folder, std::vector<std::string>& files, DWORD& error)
{
    files.clear();
    error = ERROR_SUCCESS;
    DIR* directory = opendir(folder.c_str());
    if (directory == nullptr)
    {
        if (errno == ENOENT)
            return true;
        error = Win32ErrorFromErrno(errno, ErrnoContext::Folder);
        return false;
    }
    while (const dirent* entry = readdir(directory))
        if (entry->d_name[0] != '.')
            files.push_back(folder + "/" + entry->d_name);
    closedir(directory);
    // readdir promises no order, so sorting makes the result the same from run to run.
    std::sort(files.begin(), files.end());
    return true;
}

std::vector<X509*> ReadCertificates(const std::string& file)
{
    std::vector<X509*> certificates;
    BIO* bio = BIO_new_file(file.c_str(), "r");
    while (bio != nullptr)
    {
        // Null means the end of the file or a block that cannot be parsed; certificates read
        // before it are still returned. A file that cannot be opened gives an empty list.
        X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        if (certificate == nullptr)
            break;
        certificates.push_back(certificate);
    }
    BIO_free(bio);
    return certificates;
}
}
