// Facts about the host: its name and address, the working directory, the
// home directory, and drive-path conversion for hosts of type "nt".
#include "zq.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

static char cwdArea[1024];          // ZqGetCwd's result, overwritten by each call
static char *homeDir = nullptr;     // ZqGetHomeDirName's cached result

int ZqGetHostname(char *buffer, int size)
{
    if (size <= 0)
        return 0;
    buffer[0] = '\0';
    gethostname(buffer, static_cast<size_t>(size));
    buffer[size - 1] = '\0';
    return static_cast<int>(strlen(buffer));
}

// Copies a dotted address into buffer when it fits with its NUL.
static int put_address(const char *dotted, char *buffer, int size)
{
    size_t n = strlen(dotted);
    if (n < 1 || size <= 0 || n >= static_cast<size_t>(size))
        return 0;
    memcpy(buffer, dotted, n + 1);
    return static_cast<int>(n);
}

int ZqGetHostAddr(Display *display, char *buffer, int size, int access)
{
    if (access == ZQ_ACCESS_DAP)
        return 0;

    // The host's end of the X connection: the interface the terminal talks to.
    struct sockaddr_storage local;
    socklen_t length = sizeof local;
    if (display != nullptr &&
        getsockname(ConnectionNumber(display), reinterpret_cast<sockaddr *>(&local), &length) == 0 &&
        local.ss_family == AF_INET) {
        const sockaddr_in *in = reinterpret_cast<const sockaddr_in *>(&local);
        char dotted[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &in->sin_addr, dotted, sizeof dotted) != nullptr) {
            int n = put_address(dotted, buffer, size);
            if (n > 0)
                return n;
        }
    }

    // A local transport has no IPv4 end: fall back to the host's own name.
    uint32_t own;
    if (!ZqGetHostIPv4(&own))
        return 0;
    char dotted[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &own, dotted, sizeof dotted) == nullptr)
        return 0;
    return put_address(dotted, buffer, size);
}

bool ZqGetHostIPv4(uint32_t *address)
{
    char name[65];
    memset(name, 0, sizeof name);
    if (gethostname(name, 64) != 0)
        return false;
    name[64] = '\0';
    struct hostent *entry = gethostbyname(name);
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_length != 4 ||
        entry->h_addr_list[0] == nullptr)
        return false;
    memcpy(address, entry->h_addr_list[0], 4);
    return true;
}

char *ZqGetCwd(void)
{
    if (getcwd(cwdArea, sizeof cwdArea) == nullptr)
        cwdArea[0] = '\0';
    return cwdArea;
}

char *ZqGetHomeDirName(void)
{
    static char empty[] = "";
    if (homeDir != nullptr)
        return homeDir;
    const char *home = getenv("HOME");
    if (home == nullptr) {
        const char *user = getenv("USER");
        struct passwd *entry = user != nullptr ? getpwnam(user) : getpwuid(getuid());
        home = entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
    }
    // A private copy: later environment edits must not change the cache.
    homeDir = strdup(home);
    if (homeDir == nullptr)
        return empty;
    return homeDir;
}

char *ZqChangePathSeparator(char *path, char from, char to)
{
    if (path == nullptr || path[0] == '\0')
        return path;
    if (path[1] != '\0') {
        if (from == '\\') {
            // C:\x -> /C\x (the separators follow below)
            if (path[1] == ':') {
                path[1] = path[0];
                path[0] = to;
            }
        } else if (path[0] == '/' && (path[2] == '/' || path[2] == '\0')) {
            // /C/x -> C:/x, /C -> C:
            path[0] = path[1];
            path[1] = ':';
        }
    }
    for (char *p = path; *p != '\0'; p++)
        if (*p == from)
            *p = to;
    return path;
}
