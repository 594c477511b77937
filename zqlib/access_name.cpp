// Access-method names and the terminal's numeric codes for them.
#include "zq.h"

#include <cstdio>
#include <cstring>

// Pairs a method name as written in settings with the code the terminal uses for it; lookup is by
// exact, case-sensitive match.
struct AccessName {
    const char *name;
    int code;
};

// Table order is also the order of the "legal values" message.
static const AccessName accessNames[] = {
    {"tftp", ZQ_ACCESS_TFTP},
    {"nfs", ZQ_ACCESS_NFS},
    {"nfs/tftp", ZQ_ACCESS_NFS_TFTP},
    {"dap", ZQ_ACCESS_DAP},
    {"wlo", ZQ_ACCESS_WLO},
    {"dorv", ZQ_ACCESS_DORV},
};

// The method a display name implies when no method was named.
static int infer_access(const char *displayName, const char *wloAddress)
{
    if (displayName == nullptr)
        return ZQ_ACCESS_NONE;
    const char *firstColon = strchr(displayName, ':');
    if (firstColon == nullptr)
        return ZQ_ACCESS_NONE;
    const char *lastColon = strrchr(displayName, ':');
    if (wloAddress != nullptr && strcmp(wloAddress, lastColon + 1) == 0)
        return ZQ_ACCESS_WLO;
    // Otherwise a doubled first colon ("node::0") means dap, and a single one ("host:0") means
    // nfs/tftp.
    return firstColon[1] == ':' ? ZQ_ACCESS_DAP : ZQ_ACCESS_NFS_TFTP;
}

int ZqTranslateAccessName(const char *name, char *text, const char *displayName,
                          const char *wloAddress)
{
    if (text == nullptr)
        return -1;
    int code = ZQ_ACCESS_NONE;
    // An empty or absent name falls back to inference from the display name.
    if (name == nullptr || name[0] == '\0') {
        code = infer_access(displayName, wloAddress);
    } else {
        bool found = false;
        for (const AccessName &entry : accessNames) {
            if (strcmp(name, entry.name) == 0) {
                code = entry.code;
                found = true;
                break;
            }
        }
        // An unknown name leaves the code at ZQ_ACCESS_NONE, which is still written and returned
        // after the message.
        if (!found) {
            ZqErrorF("bad access setting \"%s\", legal values are ", name);
            for (const AccessName &entry : accessNames)
                ZqErrorF("\"%s\" ", entry.name);
            ZqErrorF("\n");
        }
    }
    // The code goes out as decimal text, cut to ZQ_ACCESS_TEXT_SIZE bytes.
    snprintf(text, ZQ_ACCESS_TEXT_SIZE, "%d", code);
    return code;
}
