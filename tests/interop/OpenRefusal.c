// Preloaded into the server by the tests of what it says when it is out of descriptors: an open of the file that
// OPEN_REFUSAL_PATH names fails with EMFILE, as every open does in a process that holds its limit of descriptors.
// Every other open goes to the real function.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

typedef int (*OpenCall)(const char*, int, ...);
typedef int (*OpenAtCall)(int, const char*, int, ...);

static int Refuses(const char* path)
{
    const char* refused = getenv("OPEN_REFUSAL_PATH");
    return refused != NULL && path != NULL && strcmp(path, refused) == 0;
}

// The mode argument, which only a creating open passes.
static mode_t ModeOf(int flags, va_list arguments)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(arguments, int) : 0;
}

// One wrapper per name: the last named parameter of each is the flags, after which a creating open passes its mode.
#define DEFINE_OPEN(name, Call, parameters, arguments)                                                             \
    int name parameters                                                                                            \
    {                                                                                                              \
        static Call real = NULL;                                                                                   \
        if (real == NULL)                                                                                          \
            real = (Call)dlsym(RTLD_NEXT, #name);                                                                  \
        va_list list;                                                                                              \
        va_start(list, flags);                                                                                     \
        const mode_t mode = ModeOf(flags, list);                                                                   \
        va_end(list);                                                                                              \
        if (Refuses(path))                                                                                         \
        {                                                                                                          \
            errno = EMFILE;                                                                                        \
            return -1;                                                                                             \
        }                                                                                                          \
        return real arguments;                                                                                     \
    }

DEFINE_OPEN(open, OpenCall, (const char* path, int flags, ...), (path, flags, mode))
DEFINE_OPEN(open64, OpenCall, (const char* path, int flags, ...), (path, flags, mode))
DEFINE_OPEN(openat, OpenAtCall, (int folder, const char* path, int flags, ...), (folder, path, flags, mode))
DEFINE_OPEN(openat64, OpenAtCall, (int folder, const char* path, int flags, ...), (folder, path, flags, mode))
