// Preloaded into the server by tests that need name look-ups a hosts file cannot give: the reverse answer of an
// address and the forward answer of that name chosen apart, so that the forward answer may leave the address out.
// The table file named by LOOKUP_OVERRIDE_FILE holds one line per address:
//     <address> <name> <forward address> [<forward address> ...]
// getnameinfo of <address> answers <name>; getaddrinfo of <name> answers the forward addresses with <name> as the
// canonical name. Every other question goes to the real functions.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

typedef int (*GetNameInfo)(const struct sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int);
typedef int (*GetAddrInfo)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

enum
{
    kMostForwardAddresses = 8,
    kLineLength = 512
};

struct Entry
{
    char address[INET6_ADDRSTRLEN];
    char name[NI_MAXHOST];
    char forward[kMostForwardAddresses][INET6_ADDRSTRLEN];
    int forwardCount;
};

// Reads the table line by line until match accepts an entry; the table is tiny, so each question reads it anew.
static int FindEntry(int (*match)(const struct Entry*, const void*), const void* key, struct Entry* entry)
{
    const char* path = getenv("LOOKUP_OVERRIDE_FILE");
    FILE* file = path != NULL ? fopen(path, "r") : NULL;
    if (file == NULL)
        return 0;
    char line[kLineLength];
    int found = 0;
    while (!found && fgets(line, sizeof line, file) != NULL)
    {
        char* rest = NULL;
        const char* address = strtok_r(line, " \t\r\n", &rest);
        const char* name = strtok_r(NULL, " \t\r\n", &rest);
        if (address == NULL || name == NULL)
            continue;
        snprintf(entry->address, sizeof entry->address, "%s", address);
        snprintf(entry->name, sizeof entry->name, "%s", name);
        entry->forwardCount = 0;
        for (const char* forward = strtok_r(NULL, " \t\r\n", &rest);
             forward != NULL && entry->forwardCount < kMostForwardAddresses; forward = strtok_r(NULL, " \t\r\n", &rest))
            snprintf(entry->forward[entry->forwardCount++], sizeof entry->forward[0], "%s", forward);
        found = match(entry, key);
    }
    fclose(file);
    return found;
}

static int MatchesAddress(const struct Entry* entry, const void* key)
{
    return strcmp(entry->address, (const char*)key) == 0;
}

static int MatchesName(const struct Entry* entry, const void* key)
{
    return strcasecmp(entry->name, (const char*)key) == 0;
}

int getnameinfo(const struct sockaddr* address, socklen_t length, char* host, socklen_t hostLength, char* service,
                socklen_t serviceLength, int flags)
{
    const GetNameInfo real = (GetNameInfo)dlsym(RTLD_NEXT, "getnameinfo");
    char text[INET6_ADDRSTRLEN];
    struct Entry entry;
    if (host == NULL || hostLength == 0 || (flags & NI_NUMERICHOST) != 0 ||
        real(address, length, text, sizeof text, NULL, 0, NI_NUMERICHOST) != 0 ||
        !FindEntry(MatchesAddress, text, &entry))
        return real(address, length, host, hostLength, service, serviceLength, flags);
    if (service != NULL && serviceLength != 0)
    {
        const int code = real(address, length, NULL, 0, service, serviceLength, flags);
        if (code != 0)
            return code;
    }
    if (strlen(entry.name) >= hostLength)
        return EAI_OVERFLOW;
    strcpy(host, entry.name);
    return 0;
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** result)
{
    const GetAddrInfo real = (GetAddrInfo)dlsym(RTLD_NEXT, "getaddrinfo");
    struct Entry entry;
    if (node == NULL || !FindEntry(MatchesName, node, &entry))
        return real(node, service, hints, result);
    struct addrinfo numeric;
    memset(&numeric, 0, sizeof numeric);
    if (hints != NULL)
        numeric = *hints;
    numeric.ai_flags = (numeric.ai_flags & ~AI_CANONNAME) | AI_NUMERICHOST;
    // Each forward address is one real numeric answer; the lists are chained in table order.
    struct addrinfo* first = NULL;
    struct addrinfo** tail = &first;
    for (int i = 0; i < entry.forwardCount; ++i)
    {
        struct addrinfo* list = NULL;
        if (real(entry.forward[i], service, &numeric, &list) != 0)
            continue;
        *tail = list;
        while (*tail != NULL)
            tail = &(*tail)->ai_next;
    }
    if (first == NULL)
        return EAI_NONAME;
    if (hints != NULL && (hints->ai_flags & AI_CANONNAME) != 0)
        first->ai_canonname = strdup(entry.name);
    *result = first;
    return 0;
}
