// fsx: a seeded random sequence of file operations applied to two names
// in a directory and to a model of them kept in memory, comparing every
// read and every status with the model. Descriptors outlive renames and
// unlinks as POSIX says, so the model keeps files apart from their names.
// On a mismatch it prints the seed, the operations that led to it and the
// shortest prefix of the sequence that still fails (re-run to find it).
//
// With -L, hard links are made too (the two names then share a file);
// -X leaves the operations named out, to tell one fault from another.
// With -H, the directory behind a mount: records are also appended there
// (a second writer on the host), and the mount's files are then checked
// by reading them on the host after fsync, since nothing promises that a
// descriptor on a network mount sees another machine's writes at once.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const names[] = {"fsx.a", "fsx.b"};
constexpr int nameCount = 2;
constexpr int slotCount = 3;
constexpr size_t logLines = 24; // operations shown before a mismatch

// What one run is asked to do; set from the command line.
struct Options {
    std::string dir;      // where the files are made
    std::string hostDir;  // the same files seen on the host, or ""
    uint64_t seed = 1;
    long ops = 10000;
    size_t maxLen = 256 * 1024;  // files stay below this (appends aside)
    size_t maxOpLen = 64 * 1024; // longest read or write
    bool verbose = false;
    bool shrink = true;
    bool links = false;          // also make hard links (-L)
    unsigned leftOut = 0;        // operations not drawn (-X), a bit per Op
};

// A file of the model: its bytes and how many names and descriptors hold it.
struct ModelFile {
    std::string data;
    int links = 0;
};

struct Slot {
    int fd = -1;
    int file = -1;    // index into Run::files
    bool append = false;
};

// Everything one run holds: the model, the real descriptors, the random
// state and the last operations done.
struct Run {
    const Options *opt = nullptr;
    uint64_t rng = 0;
    std::vector<ModelFile> files;
    int named[nameCount] = {-1, -1}; // file each name holds, -1 when absent
    Slot slots[slotCount];
    std::vector<std::string> log;    // ring of the last operations
    long opNumber = 0;
    std::string failure;             // set at the first mismatch
    int failureErrno = 0;
};

uint64_t next(Run *r)
{
    // splitmix64: the same sequence everywhere, whatever the C library.
    uint64_t z = (r->rng += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// A number in [0, n); n > 0.
size_t below(Run *r, size_t n)
{
    return static_cast<size_t>(next(r) % n);
}

std::string path(const Run *r, int name)
{
    return r->opt->dir + "/" + names[name];
}

std::string hostPath(const Run *r, int name)
{
    return r->opt->hostDir + "/" + names[name];
}

void note(Run *r, const std::string &what)
{
    std::string line = std::to_string(r->opNumber) + " " + what;
    if (r->opt->verbose)
        printf("%s\n", line.c_str());
    r->log.push_back(line);
    if (r->log.size() > logLines)
        r->log.erase(r->log.begin());
}

void fail(Run *r, const std::string &what, int err = 0)
{
    if (!r->failure.empty())
        return;
    r->failure = what;
    r->failureErrno = err;
}

// Checks a call's status: expected is what the model says it returns.
bool checkStatus(Run *r, const char *call, long got, long expected)
{
    if (got == expected)
        return true;
    int err = errno;
    std::string text = std::string(call) + " returned " + std::to_string(got);
    if (got < 0)
        text += " (" + std::string(strerror(err)) + ")";
    fail(r, text + ", expected " + std::to_string(expected), got < 0 ? err : 0);
    return false;
}

// The bytes an operation writes: they tell which operation wrote them.
std::string pattern(long opNumber, size_t at, size_t length)
{
    std::string data(length, '\0');
    for (size_t i = 0; i < length; i++)
        data[i] = static_cast<char>(((at + i) * 31 + static_cast<size_t>(opNumber) * 7 + 1) & 0xff);
    return data;
}

void compareBytes(Run *r, const char *what, const std::string &got, const std::string &want,
                  size_t at)
{
    if (got == want)
        return;
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        i++;
    auto byte = [](const std::string &b, size_t k) {
        if (k >= b.size())
            return std::string("the end");
        char hex[16];
        snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(b[k]));
        return std::string(hex);
    };
    std::string text = std::string(what) + ": " + std::to_string(got.size()) +
                       " bytes, expected " + std::to_string(want.size()) +
                       "; first difference at offset " + std::to_string(at + i) + ": got " +
                       byte(got, i) + ", expected " + byte(want, i);
    fail(r, text);
}

// A name's file loses a name; a file no name and no descriptor holds is gone.
void dropName(Run *r, int name)
{
    int f = r->named[name];
    if (f >= 0)
        r->files[static_cast<size_t>(f)].links--;
    r->named[name] = -1;
}

int newFile(Run *r)
{
    r->files.push_back(ModelFile{});
    return static_cast<int>(r->files.size() - 1);
}

int anyOpenSlot(Run *r, bool wantAppend, bool anyKind)
{
    int open[slotCount], n = 0;
    for (int s = 0; s < slotCount; s++)
        if (r->slots[s].fd >= 0 && (anyKind || r->slots[s].append == wantAppend))
            open[n++] = s;
    return n ? open[below(r, static_cast<size_t>(n))] : -1;
}

int anyName(Run *r, bool mustExist)
{
    int n = static_cast<int>(below(r, nameCount));
    if (!mustExist || r->named[n] >= 0)
        return n;
    n = 1 - n;
    return r->named[n] >= 0 ? n : -1;
}

// Every descriptor's writes reach the host (for -H).
void syncAll(Run *r)
{
    for (Slot &s : r->slots)
        if (s.fd >= 0)
            checkStatus(r, "fsync before a host operation", fsync(s.fd), 0);
}

std::string readAll(int fd, bool *ok)
{
    std::string data;
    char buf[65536];
    *ok = true;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            *ok = false;
            return data;
        }
        if (n == 0)
            return data;
        data.append(buf, static_cast<size_t>(n));
    }
}

// A name's whole file as the host has it, against the model (for -H).
void checkOnHost(Run *r, int name)
{
    syncAll(r);
    std::string p = hostPath(r, name);
    int fd = open(p.c_str(), O_RDONLY);
    if (r->named[name] < 0) {
        if (fd >= 0 || errno != ENOENT)
            fail(r, "host's " + std::string(names[name]) + " exists, expected it absent");
        if (fd >= 0)
            close(fd);
        return;
    }
    if (fd < 0) {
        fail(r, "host's " + std::string(names[name]) + ": " + strerror(errno), errno);
        return;
    }
    bool ok;
    std::string got = readAll(fd, &ok);
    close(fd);
    if (!ok)
        fail(r, "reading the host's file failed", errno);
    compareBytes(r, "host's file", got, r->files[static_cast<size_t>(r->named[name])].data, 0);
}

enum Op {
    opOpen, opClose, opPwrite, opAppend, opPread, opFtruncate, opTruncate, opRename, opLink,
    opUnlink, opFstat, opStat, opFsync, opReadWhole, opHostAppend, opCount
};
// How often each operation is drawn, and its name for -X, in Op's order.
const unsigned weights[opCount] = {6, 5, 20, 6, 20, 4, 4, 3, 1, 3, 5, 5, 2, 4, 4};
const char *const opNames[opCount] = {
    "open", "close", "pwrite", "append", "pread", "ftruncate", "truncate", "rename",
    "link", "unlink", "fstat", "stat", "fsync", "readwhole", "hostappend"};

void doOpen(Run *r)
{
    int s = 0;
    while (s < slotCount && r->slots[s].fd >= 0)
        s++;
    int name = anyName(r, false);
    bool exists = r->named[name] >= 0;
    bool append = below(r, 4) == 0;
    bool trunc = exists && below(r, 8) == 0;
    int flags = O_RDWR | (append ? O_APPEND : 0) | (trunc ? O_TRUNC : 0) |
                (exists ? 0 : O_CREAT | O_EXCL);
    note(r, std::string("open ") + names[name] + " slot " + std::to_string(s) +
                (append ? " append" : "") + (trunc ? " trunc" : "") + (exists ? "" : " creat excl"));
    int fd = open(path(r, name).c_str(), flags, 0644);
    if (fd < 0) {
        fail(r, std::string("open failed: ") + strerror(errno), errno);
        return;
    }
    if (!exists) {
        r->named[name] = newFile(r);
        r->files[static_cast<size_t>(r->named[name])].links = 1;
    }
    int f = r->named[name];
    if (trunc)
        r->files[static_cast<size_t>(f)].data.clear();
    r->slots[s] = Slot{fd, f, append};
}

void doClose(Run *r, int s)
{
    note(r, "close slot " + std::to_string(s));
    checkStatus(r, "close", close(r->slots[s].fd), 0);
    r->slots[s] = Slot{};
}

void doPwrite(Run *r, int s)
{
    size_t length = 1 + below(r, r->opt->maxOpLen);
    size_t at = below(r, r->opt->maxLen - length + 1);
    note(r, "pwrite slot " + std::to_string(s) + " at " + std::to_string(at) + " length " +
                std::to_string(length));
    std::string data = pattern(r->opNumber, at, length);
    if (!checkStatus(r, "pwrite", pwrite(r->slots[s].fd, data.data(), length, static_cast<off_t>(at)),
                     static_cast<long>(length)))
        return;
    std::string &model = r->files[static_cast<size_t>(r->slots[s].file)].data;
    if (model.size() < at + length)
        model.resize(at + length, '\0');
    model.replace(at, length, data);
}

void doAppend(Run *r, int s)
{
    std::string &model = r->files[static_cast<size_t>(r->slots[s].file)].data;
    size_t length = 1 + below(r, r->opt->maxOpLen);
    note(r, "append slot " + std::to_string(s) + " length " + std::to_string(length) +
                " (model's end " + std::to_string(model.size()) + ")");
    std::string data = pattern(r->opNumber, model.size(), length);
    if (!checkStatus(r, "write (append)", write(r->slots[s].fd, data.data(), length),
                     static_cast<long>(length)))
        return;
    model += data;
}

void doPread(Run *r, int s)
{
    size_t length = 1 + below(r, r->opt->maxOpLen);
    size_t at = below(r, r->opt->maxLen);
    note(r, "pread slot " + std::to_string(s) + " at " + std::to_string(at) + " length " +
                std::to_string(length));
    const std::string &model = r->files[static_cast<size_t>(r->slots[s].file)].data;
    std::string want = at < model.size() ? model.substr(at, length) : std::string();
    std::string got(length, '\0');
    ssize_t n = pread(r->slots[s].fd, &got[0], length, static_cast<off_t>(at));
    if (n < 0) {
        fail(r, std::string("pread failed: ") + strerror(errno), errno);
        return;
    }
    got.resize(static_cast<size_t>(n));
    compareBytes(r, "pread", got, want, at);
}

void resizeModel(Run *r, int f, size_t size)
{
    r->files[static_cast<size_t>(f)].data.resize(size, '\0');
}

void doFtruncate(Run *r, int s)
{
    size_t size = below(r, r->opt->maxLen + 1);
    note(r, "ftruncate slot " + std::to_string(s) + " to " + std::to_string(size));
    if (checkStatus(r, "ftruncate", ftruncate(r->slots[s].fd, static_cast<off_t>(size)), 0))
        resizeModel(r, r->slots[s].file, size);
}

void doTruncate(Run *r, int name)
{
    size_t size = below(r, r->opt->maxLen + 1);
    note(r, std::string("truncate ") + names[name] + " to " + std::to_string(size));
    if (checkStatus(r, "truncate", truncate(path(r, name).c_str(), static_cast<off_t>(size)), 0))
        resizeModel(r, r->named[name], size);
}

void doRename(Run *r, int from)
{
    int to = 1 - from;
    note(r, std::string("rename ") + names[from] + " " + names[to] +
                (r->named[to] >= 0 ? " (over an existing file)" : ""));
    if (!checkStatus(r, "rename", rename(path(r, from).c_str(), path(r, to).c_str()), 0))
        return;
    if (r->named[from] == r->named[to])
        return; // two names of one file: rename does nothing
    dropName(r, to);
    r->named[to] = r->named[from];
    r->named[from] = -1;
}

void doLink(Run *r, int from)
{
    int to = 1 - from;
    note(r, std::string("link ") + names[from] + " " + names[to]);
    if (!checkStatus(r, "link", link(path(r, from).c_str(), path(r, to).c_str()), 0))
        return;
    r->named[to] = r->named[from];
    r->files[static_cast<size_t>(r->named[to])].links++;
}

void doUnlink(Run *r, int name)
{
    note(r, std::string("unlink ") + names[name]);
    if (checkStatus(r, "unlink", unlink(path(r, name).c_str()), 0))
        dropName(r, name);
}

void doFstat(Run *r, int s)
{
    note(r, "fstat slot " + std::to_string(s));
    struct stat st;
    if (!checkStatus(r, "fstat", fstat(r->slots[s].fd, &st), 0))
        return;
    size_t want = r->files[static_cast<size_t>(r->slots[s].file)].data.size();
    if (!S_ISREG(st.st_mode))
        fail(r, "fstat: not a regular file");
    checkStatus(r, "fstat's size", static_cast<long>(st.st_size), static_cast<long>(want));
}

void doStat(Run *r, int name)
{
    note(r, std::string("stat ") + names[name]);
    struct stat st;
    int f = r->named[name];
    if (f < 0) {
        int rc = stat(path(r, name).c_str(), &st);
        if (rc != -1 || errno != ENOENT)
            fail(r, std::string("stat of an absent name: ") + (rc == 0 ? "exists" : strerror(errno)),
                 rc == 0 ? 0 : errno);
        return;
    }
    if (!checkStatus(r, "stat", stat(path(r, name).c_str(), &st), 0))
        return;
    const ModelFile &m = r->files[static_cast<size_t>(f)];
    checkStatus(r, "stat's size", static_cast<long>(st.st_size), static_cast<long>(m.data.size()));
    checkStatus(r, "stat's link count", static_cast<long>(st.st_nlink), m.links);
}

void doFsync(Run *r, int s)
{
    note(r, "fsync slot " + std::to_string(s));
    checkStatus(r, "fsync", fsync(r->slots[s].fd), 0);
}

// The whole file through a descriptor of its own, as another program reads it.
void doReadWhole(Run *r, int name)
{
    note(r, std::string("read whole ") + names[name]);
    int fd = open(path(r, name).c_str(), O_RDONLY);
    if (fd < 0) {
        fail(r, std::string("open to read failed: ") + strerror(errno), errno);
        return;
    }
    bool ok;
    std::string got = readAll(fd, &ok);
    if (!ok)
        fail(r, std::string("read failed: ") + strerror(errno), errno);
    close(fd);
    compareBytes(r, "read whole file", got, r->files[static_cast<size_t>(r->named[name])].data, 0);
}

// A record appended on the host, behind the mount.
void doHostAppend(Run *r, int name)
{
    std::string &model = r->files[static_cast<size_t>(r->named[name])].data;
    size_t length = 1 + below(r, 256);
    note(r, std::string("host append ") + names[name] + " length " + std::to_string(length) +
                " (model's end " + std::to_string(model.size()) + ")");
    syncAll(r);
    std::string data = pattern(r->opNumber, model.size(), length);
    int fd = open(hostPath(r, name).c_str(), O_WRONLY | O_APPEND);
    if (fd < 0) {
        fail(r, std::string("host open failed: ") + strerror(errno), errno);
        return;
    }
    checkStatus(r, "host write", write(fd, data.data(), length), static_cast<long>(length));
    close(fd);
    model += data;
}

// Draws an operation the model's state allows and does it.
void step(Run *r)
{
    bool host = !r->opt->hostDir.empty();
    unsigned total = 0;
    for (unsigned w : weights)
        total += w;
    for (;;) {
        unsigned pick = static_cast<unsigned>(below(r, total));
        int op = 0;
        while (pick >= weights[op])
            pick -= weights[op++];
        // Open, close and stat stay: without them no sequence goes on.
        if ((r->opt->leftOut >> op) & 1u)
            continue;
        int slot = anyOpenSlot(r, op == opAppend, op != opPwrite && op != opAppend);
        bool slotFree = false;
        for (const Slot &s : r->slots)
            slotFree = slotFree || s.fd < 0;
        int name = anyName(r, op != opStat);
        switch (op) {
        case opOpen:
            if (slotFree)
                return doOpen(r);
            break;
        case opClose:
            if (slot >= 0)
                return doClose(r, slot);
            break;
        case opPwrite:
            if (slot >= 0)
                return doPwrite(r, slot);
            break;
        case opAppend:
            if (slot >= 0 &&
                r->files[static_cast<size_t>(r->slots[slot].file)].data.size() < r->opt->maxLen)
                return doAppend(r, slot);
            break;
        case opPread:
            if (slot >= 0 && !host)
                return doPread(r, slot);
            break;
        case opFtruncate:
            if (slot >= 0)
                return doFtruncate(r, slot);
            break;
        case opTruncate:
            if (name >= 0)
                return doTruncate(r, name);
            break;
        case opRename:
            if (name >= 0)
                return doRename(r, name);
            break;
        case opLink:
            if (name >= 0 && r->named[1 - name] < 0 && r->opt->links)
                return doLink(r, name);
            break;
        case opUnlink:
            if (name >= 0)
                return doUnlink(r, name);
            break;
        case opFstat:
            if (slot >= 0 && !host)
                return doFstat(r, slot);
            break;
        case opStat:
            if (host) {
                note(r, std::string("check on the host ") + names[name]);
                return checkOnHost(r, name);
            }
            return doStat(r, name);
        case opFsync:
            if (slot >= 0)
                return doFsync(r, slot);
            break;
        case opReadWhole:
            if (name >= 0 && !host)
                return doReadWhole(r, name);
            break;
        case opHostAppend:
            if (name >= 0 && host &&
                r->files[static_cast<size_t>(r->named[name])].data.size() < r->opt->maxLen)
                return doHostAppend(r, name);
            break;
        }
    }
}

// Closes what is open and removes the names, before and after a run.
void clear(Run *r)
{
    for (Slot &s : r->slots) {
        if (s.fd >= 0)
            close(s.fd);
        s = Slot{};
    }
    for (int n = 0; n < nameCount; n++)
        unlink(path(r, n).c_str());
}

// Runs the first `ops` operations of the seed's sequence; returns the
// number of the operation that failed, or 0 when all matched. On failure,
// *out gets the run (its failure text and last operations).
long runPrefix(const Options &opt, long ops, Run *out)
{
    Run r;
    r.opt = &opt;
    r.rng = opt.seed;
    clear(&r);
    for (r.opNumber = 1; r.opNumber <= ops && r.failure.empty(); r.opNumber++)
        step(&r);
    // The end: every descriptor closes cleanly and the files read back.
    if (r.failure.empty()) {
        note(&r, "close all and check every name");
        for (int s = 0; s < slotCount; s++)
            if (r.slots[s].fd >= 0 && r.failure.empty()) {
                checkStatus(&r, "close", close(r.slots[s].fd), 0);
                r.slots[s] = Slot{};
            }
        for (int n = 0; n < nameCount && r.failure.empty(); n++) {
            if (!opt.hostDir.empty())
                checkOnHost(&r, n);
            else if (r.named[n] >= 0)
                doReadWhole(&r, n);
            else
                doStat(&r, n);
        }
        r.opNumber--; // the check belongs to the last operation
        if (r.failure.empty())
            r.opNumber = 0;
    } else {
        r.opNumber--;
    }
    long failed = r.failure.empty() ? 0 : r.opNumber;
    clear(&r);
    *out = r;
    return failed;
}

void printFailure(const Options &opt, const Run &r, long failedAt)
{
    printf("fsx: seed %llu: mismatch at operation %ld: %s\n",
           static_cast<unsigned long long>(opt.seed), failedAt, r.failure.c_str());
    printf("fsx: the operations before it:\n");
    for (const std::string &line : r.log)
        printf("  %s\n", line.c_str());
}

// A directory that no longer answers (a mount whose server died):
// re-running on it shows nothing about the sequence.
bool directoryGone(const Options &opt)
{
    struct stat st;
    return stat(opt.dir.c_str(), &st) != 0;
}

int usage(void)
{
    fprintf(stderr, "usage: fsx [-v] [-N] [-L] [-s seed] [-n operations] [-l maximum length] "
                    "[-o longest operation] [-H host directory] [-X operation,...] directory\n");
    return 2;
}

// "name,name,...": the operations -X leaves out, as bits; false when a
// name is unknown or one that every sequence needs.
bool parseLeftOut(const char *text, unsigned *bits)
{
    std::string list = text;
    size_t at = 0;
    while (at <= list.size()) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos)
            comma = list.size();
        std::string name = list.substr(at, comma - at);
        int op = 0;
        while (op < opCount && name != opNames[op])
            op++;
        if (op == opCount || op == opOpen || op == opClose || op == opStat)
            return false;
        *bits |= 1u << op;
        at = comma + 1;
    }
    return true;
}

bool number(const char *text, unsigned long long *value)
{
    char *end = nullptr;
    errno = 0;
    *value = strtoull(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

} // namespace

int main(int argc, char **argv)
{
    Options opt;
    int c;
    unsigned long long v;
    std::string flags; // the options that shape the sequence, to repeat it
    while ((c = getopt(argc, argv, "vNLs:n:l:o:H:X:")) != -1) {
        if (c != 'v' && c != 'N' && c != 'n' && c != '?')
            flags += std::string(" -") + static_cast<char>(c) +
                     (optarg ? std::string(" ") + optarg : std::string());
        switch (c) {
        case 'X':
            if (!parseLeftOut(optarg, &opt.leftOut))
                return usage();
            break;
        case 'L':
            opt.links = true;
            break;
        case 'v':
            opt.verbose = true;
            break;
        case 'N':
            opt.shrink = false;
            break;
        case 's':
            if (!number(optarg, &v))
                return usage();
            opt.seed = v;
            break;
        case 'n':
            if (!number(optarg, &v) || v > 1000000000ull)
                return usage();
            opt.ops = static_cast<long>(v);
            break;
        case 'l':
            if (!number(optarg, &v) || v < 2 || v > (1ull << 30))
                return usage();
            opt.maxLen = static_cast<size_t>(v);
            break;
        case 'o':
            if (!number(optarg, &v) || v < 1 || v > (1ull << 24))
                return usage();
            opt.maxOpLen = static_cast<size_t>(v);
            break;
        case 'H':
            opt.hostDir = optarg;
            break;
        default:
            return usage();
        }
    }
    if (optind + 1 != argc)
        return usage();
    opt.dir = argv[optind];
    if (opt.maxOpLen >= opt.maxLen)
        opt.maxOpLen = opt.maxLen - 1;
    struct stat st;
    if (stat(opt.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        (!opt.hostDir.empty() && (stat(opt.hostDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))) {
        fprintf(stderr, "fsx: %s: not a directory\n", opt.dir.c_str());
        return 2;
    }

    Run run;
    long failedAt = runPrefix(opt, opt.ops, &run);
    if (failedAt == 0) {
        printf("fsx: seed %llu: %ld operations matched the model\n",
               static_cast<unsigned long long>(opt.seed), opt.ops);
        return 0;
    }
    printFailure(opt, run, failedAt);
    fflush(stdout);
    if (!opt.shrink)
        return 1;
    if (directoryGone(opt)) {
        printf("fsx: %s no longer answers (%s): not shrinking\n", opt.dir.c_str(),
               strerror(errno));
        return 1;
    }
    // Shortest failing prefix: a failure may depend on timing, so each
    // length is tried twice before it counts as passing.
    long lo = 1, hi = failedAt;
    Run shortest = run;
    bool gone = false;
    while (lo < hi && !gone) {
        long mid = lo + (hi - lo) / 2;
        long at = 0;
        Run tried;
        for (int attempt = 0; attempt < 2 && at == 0 && !gone; attempt++) {
            at = runPrefix(opt, mid, &tried);
            gone = directoryGone(opt);
        }
        if (gone) {
            printf("fsx: %s stopped answering (%s): shrinking stopped\n", opt.dir.c_str(),
                   strerror(errno));
        } else if (at != 0) {
            hi = at;
            shortest = tried;
        } else {
            lo = mid + 1;
        }
    }
    printf("fsx: seed %llu: shortest failing prefix%s: %ld operations (fsx%s -n %ld %s)\n",
           static_cast<unsigned long long>(opt.seed), gone ? " found" : "", hi,
           flags.c_str(), hi, opt.dir.c_str());
    if (hi != failedAt)
        printFailure(opt, shortest, hi);
    return 1;
}
