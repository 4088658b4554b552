// Preloaded into the server by the tests of refused passwords: every password hash computed (crypt_r, by pam_unix
// or by the server) adds a line to the file named by HASH_RECORD_FILE, then is computed by the real function.
#define _GNU_SOURCE
#include <crypt.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

typedef char* (*CryptCall)(const char*, const char*, struct crypt_data*);

char* crypt_r(const char* phrase, const char* setting, struct crypt_data* data)
{
    const int saved = errno;
    const char* path = getenv("HASH_RECORD_FILE");
    FILE* file = path != NULL ? fopen(path, "a") : NULL;
    if (file != NULL)
    {
        fputs("hash\n", file);
        fclose(file);
    }
    errno = saved;
    static CryptCall real = NULL;
    if (real == NULL)
        real = (CryptCall)dlsym(RTLD_NEXT, "crypt_r");
    return real(phrase, setting, data);
}
