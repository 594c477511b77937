// Editing the process environment in place. The array the process started
// with is never resized or released: the first addition works on a heap
// copy, and later additions resize that copy.
#include "zq.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

extern char **environ;

// The heap copy ZqPutEnv made and last set environ to. Only that array is
// resized; if environ has been pointed elsewhere since (by libc's own
// setenv, or by a caller that restored an earlier array), a new copy is
// made instead, since that array may not come from malloc.
static char **envCopy = nullptr;
// Entries envCopy has room for, its final null included. The copy is made
// with room for a few more, so that the handful of additions a program
// makes do not each move an array of thousands of entries.
static size_t envRoom = 0;
static const size_t envSpare = 64;

// What ZqPutEnv allocates, entries and arrays, is kept for the life of the
// process on purpose: a replaced entry may belong to the start-up
// environment, and dorv points environ back at the start-up array once it
// has published its own. The leak checker of the sanitizer build is told
// so, for this function only, and not to report that it was told (programs
// under test have their standard error compared). Weak, so that a program
// with settings of its own keeps them.
#if defined(__SANITIZE_ADDRESS__)
#define ZQ_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZQ_LEAK_CHECKED 1
#endif
#endif
#ifdef ZQ_LEAK_CHECKED
extern "C" __attribute__((weak)) const char *__lsan_default_suppressions()
{
    return "leak:ZqPutEnv\n";
}
extern "C" __attribute__((weak)) const char *__lsan_default_options()
{
    return "print_suppressions=0";
}
#endif

// Forms "name=" in prefix (256 bytes). A name too long for it cannot be
// matched safely (a cut name would match another variable), so it matches
// nothing: ZqPutEnv appends it and ZqDeleteEnv finds nothing.
static bool make_prefix(char *prefix, size_t size, const char *name)
{
    size_t n = strlen(name);
    if (n > size - 2) {
        prefix[0] = '\0';
        return false;
    }
    memcpy(prefix, name, n);
    prefix[n] = '=';
    prefix[n + 1] = '\0';
    return true;
}

// Whether entry begins with prefix ("name="). The first byte is looked at
// before the call: in an environment of thousands of entries nearly every
// entry differs there, and each addition looks through all of them.
static bool starts_with(const char *entry, const char *prefix, size_t prefixLen)
{
    return entry[0] == prefix[0] && strncmp(entry, prefix, prefixLen) == 0;
}

char **ZqPutEnv(const char *name, const char *value)
{
    if (value == nullptr)
        value = "";
    char prefix[256];
    bool matchable = make_prefix(prefix, sizeof prefix, name);
    size_t prefixLen = strlen(prefix);

    size_t size = strlen(name) + strlen(value) + 2;
    char *entry = static_cast<char *>(malloc(size));
    if (entry == nullptr) {
        // Nothing can be put; the environment stays as it was.
        ZqError("ZqPutEnv cannot allocate memory");
        return environ;
    }
    strcpy(entry, name);
    strcat(entry, "=");
    strcat(entry, value);

    size_t count = 0;
    for (char **p = environ; p != nullptr && *p != nullptr; p++, count++) {
        if (matchable && starts_with(*p, prefix, prefixLen)) {
            *p = entry;
            return environ;
        }
    }

    char **array;
    size_t room = count + 2 + envSpare;
    if (environ == nullptr || environ != envCopy) {
        array = static_cast<char **>(malloc(room * sizeof(char *)));
        if (array != nullptr && count > 0)
            memcpy(array, environ, count * sizeof(char *));
    } else if (count + 2 <= envRoom) {
        array = environ;   // room left from an earlier copy
        room = envRoom;
    } else {
        array = static_cast<char **>(realloc(environ, room * sizeof(char *)));
    }
    if (array == nullptr) {
        ZqError("ZqPutEnv cannot allocate memory");
        free(entry);
        return environ;
    }
    array[count] = entry;
    array[count + 1] = nullptr;
    environ = array;
    envCopy = array;
    envRoom = room;
    return environ;
}

// The copy flag is the one piece of state that outlives a call. A program
// that points environ back at an array the library must not resize (the
// start-up array, or one on the stack) clears it, so that the next addition
// copies again instead of resizing that array.
void ZqForgetEnvCopy(void)
{
    envCopy = nullptr;
}

int ZqDeleteEnv(const char *name)
{
    char prefix[256];
    if (!make_prefix(prefix, sizeof prefix, name))
        return 0;
    size_t prefixLen = strlen(prefix);
    for (char **p = environ; p != nullptr && *p != nullptr; p++) {
        if (starts_with(*p, prefix, prefixLen)) {
            for (char **q = p; *q != nullptr; q++)
                q[0] = q[1];
            return 1;
        }
    }
    return 0;
}
