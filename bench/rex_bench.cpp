// Rex calls per second against the X server's own limit. On one private
// Xvfb, in one run, this program plays the terminal's rex role against a
// real dorv and, for each of four exchange shapes, the same exchange
// between two plain Xlib clients (this one and a partner process):
//
//   one event     a 1-byte request in one event, a reply in one event
//                 (SYSCALL_GETUID / a ClientMessage ping-pong)
//   3 events      a 46-byte request in three events, a reply in one event
//                 (SYSCALL_ACCESS / three messages, one answer)
//   prop request  a 106-byte request in the request property (114 bytes),
//                 a reply in one event (SYSCALL_ACCESS / property write,
//                 notify read); and the same with a 426-byte request (a
//                 434-byte property)
//   prop reply    a request in one event, a reply in the 520-byte reply
//                 property and a notice (SYSCALL_GETCWD from a deep
//                 directory, a 128-byte reply / message, property write
//                 plus notify); and the same with a 512-byte reply, the
//                 whole property (SYSCALL_READLINK of a long link)
//
// The raw partner makes the same system call as dorv does for each shape
// (getuid, access of the same path, getcwd in the same directory, readlink
// of the same link) before it answers: that call is the rex call's work,
// not its cost, so the ratio is what carrying it through dorv costs. With
// REX_BENCH_BARE=1 the partner answers without it, as a bare exchange.
//
// Each shape is measured by taking turns: one raw exchange, one rex call,
// and so on, each timed on its own, so that both sides see the same load
// on a shared machine. The rates printed are the inverse of the median
// time of one exchange, and the ratio is theirs; "paired" is the median of
// the ratios of each turn's two exchanges, which a burst of load upsets
// less. Beside them, what dorv and the raw partner spend per call: CPU
// time, and how often they went to sleep waiting (voluntary context
// switches). Run by hand:
//   rex_bench [calls per shape, 4000] [dorv program ...]
// With BENCH_CPU=n every process of the run (this one, Xvfb, dorv and the
// raw partner) runs on CPU n only: on a machine busy with other work, the
// exchanges then all meet the same competition and wake each other on
// the same CPU, rex and raw alike.
// With several dorv programs (two builds, before and after a change), all
// of them take turns in the same run.
#include "bytes.h"
#include "harness.h"
#include "proc.h"
#include "rex_wire.h"
#include "xserver.h"
#include "zq.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

enum Shape { ONE_EVENT, THREE_EVENTS, PROP_REQUEST, PROP_REQUEST_434, PROP_REPLY, PROP_REPLY_512,
             SHAPES };
const char *const shapeNames[SHAPES] = {"one event",    "3 events",   "prop req 114",
                                        "prop req 434", "prop reply", "prop reply 512"};
// Bytes of the request property in the raw exchange of each property shape:
// the rex request's header and request.
const int rawRequestProp[SHAPES] = {0, 0, REX_PROP_HEADER + 106, REX_PROP_HEADER + 426, 0, 0};

// Messages of the raw exchange: byte 0 says what the partner is to do.
enum { RAW_SINGLE = 1, RAW_PART = 2, RAW_LAST_PART = 3, RAW_WANT_PROP = 4, RAW_QUIT = 5 };

double now_s()
{
    return bench_now_ms() / 1e3;
}

void send_bytes(Display *d, Window to, const unsigned char bytes[20])
{
    ZqSendClientBytes(d, to, ZQ_REX_MESSAGE_TYPE, bytes);
}

// The next client message of type 9 on d (others, such as dorv's launch
// message to the daemon window, are skipped); its 20 data bytes go to out.
void next_message(Display *d, unsigned char out[20])
{
    for (;;) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == ClientMessage && e.xclient.message_type == ZQ_REX_MESSAGE_TYPE) {
            memcpy(out, e.xclient.data.b, 20);
            return;
        }
    }
}

// --- the raw partner: a plain Xlib client in a process of its own ---

// The system call a rex call of each shape makes in dorv, with the same
// arguments; run in the directory dorv runs in.
struct RawWork {
    bool bare;   // no call at all
    std::string paths[SHAPES];   // access paths by shape
};

void raw_work(const RawWork &work, int shape)
{
    if (work.bare || shape < 0 || shape >= SHAPES)
        return;
    char buf[REX_MAX_REPLY];
    switch (shape) {
    case ONE_EVENT:
        (void)getuid();
        break;
    case THREE_EVENTS:
    case PROP_REQUEST:
    case PROP_REQUEST_434:
        (void)access(work.paths[shape].c_str(), F_OK);
        break;
    case PROP_REPLY:
        (void)getcwd(buf, REX_MAX_REPLY - 2);
        break;
    case PROP_REPLY_512:
        (void)readlink("l", buf, REX_MAX_REPLY);
        break;
    default:
        break;
    }
}

[[noreturn]] void raw_partner(const char *name, Window peer, int readyFd, const RawWork &work)
{
    Display *d = XOpenDisplay(name);
    if (d == nullptr)
        _exit(2);
    Atom req = XInternAtom(d, "BENCH_REQ", False);
    Atom rep = XInternAtom(d, "BENCH_REP", False);
    Window self = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, self, PropertyChangeMask);
    XSync(d, False);
    uint32_t id = static_cast<uint32_t>(self);
    if (write(readyFd, &id, sizeof id) != sizeof id)
        _exit(2);
    close(readyFd);
    unsigned char answer[20] = {RAW_SINGLE};
    unsigned char big[REX_REPLY_PROP] = {};
    for (;;) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == PropertyNotify && e.xproperty.atom == req &&
            e.xproperty.state == PropertyNewValue) {
            Atom type;
            int format;
            unsigned long n, after;
            unsigned char *data = nullptr;
            XGetWindowProperty(d, self, req, 0, 1024, False, AnyPropertyType, &type, &format, &n,
                               &after, &data);
            if (data != nullptr && n >= 2)
                raw_work(work, data[1]);
            if (data != nullptr)
                XFree(data);
            send_bytes(d, peer, answer);
            XFlush(d);
        } else if (e.type == ClientMessage) {
            switch (e.xclient.data.b[0]) {
            case RAW_SINGLE:
            case RAW_LAST_PART:
                raw_work(work, e.xclient.data.b[1]);
                send_bytes(d, peer, answer);
                XFlush(d);
                break;
            case RAW_WANT_PROP:
                raw_work(work, e.xclient.data.b[1]);
                XChangeProperty(d, self, rep, XA_STRING, 8, PropModeReplace, big, sizeof big);
                send_bytes(d, peer, answer);
                XFlush(d);
                break;
            case RAW_QUIT:
                _exit(0);
            default:
                break;
            }
        }
    }
}

struct Raw {
    Display *d;
    Window partner;
    Atom req, rep;
};

void raw_exchange(Raw *raw, Shape shape)
{
    // Byte 1 names the shape: the partner makes its call.
    unsigned char msg[20] = {0, static_cast<unsigned char>(shape)};
    unsigned char reply[20];
    switch (shape) {
    case ONE_EVENT:
        msg[0] = RAW_SINGLE;
        send_bytes(raw->d, raw->partner, msg);
        break;
    case THREE_EVENTS:
        msg[0] = RAW_PART;
        send_bytes(raw->d, raw->partner, msg);
        send_bytes(raw->d, raw->partner, msg);
        msg[0] = RAW_LAST_PART;
        send_bytes(raw->d, raw->partner, msg);
        break;
    case PROP_REQUEST:
    case PROP_REQUEST_434: {
        unsigned char prop[REX_REQ_PROP_READ] = {REX_SEND_PROP, static_cast<unsigned char>(shape)};
        XChangeProperty(raw->d, raw->partner, raw->req, XA_STRING, 8, PropModeReplace, prop,
                        rawRequestProp[shape]);
        break;
    }
    case PROP_REPLY:
    case PROP_REPLY_512:
        msg[0] = RAW_WANT_PROP;
        send_bytes(raw->d, raw->partner, msg);
        break;
    default:
        break;
    }
    XFlush(raw->d);
    next_message(raw->d, reply);
    if (shape == PROP_REPLY || shape == PROP_REPLY_512) {
        Atom type;
        int format;
        unsigned long n, after;
        unsigned char *data = nullptr;
        XGetWindowProperty(raw->d, raw->partner, raw->rep, 0, (REX_REPLY_PROP + 3) / 4, False,
                           AnyPropertyType, &type, &format, &n, &after, &data);
        if (data != nullptr)
            XFree(data);
    }
}

// --- the rex side: this process as the terminal's rex client of dorv ---

struct Rex {
    Display *d;
    Window host;              // dorv's own window
    unsigned char sequence;   // the byte the next request carries
    unsigned char tag;
    Atom reqAtom, repAtom;
    std::vector<unsigned char> request[SHAPES];
    int failures;
};

// One call of the given shape; its reply must carry status wantStatus (0,
// or 0xFF for the error replies of the soak run).
void rex_exchange(Rex *rex, Shape shape, const std::vector<unsigned char> *other = nullptr,
                  unsigned char wantStatus = 0)
{
    const std::vector<unsigned char> &req = other != nullptr ? *other : rex->request[shape];
    int length = static_cast<int>(req.size());
    RexEventData events[REX_EVENTS_MAX];
    int count = rex_encode_events(rex->tag, rex->sequence, req.data(), length, events);
    if (count > 0) {
        for (int i = 0; i < count; i++)
            send_bytes(rex->d, rex->host, events[i].data());
    } else {
        unsigned char prop[REX_REQ_PROP_READ];
        int size = rex_encode_request_property(rex->tag, rex->sequence, req.data(), length, prop,
                                               sizeof prop);
        XChangeProperty(rex->d, rex->host, rex->reqAtom, XA_STRING, 8, PropModeReplace, prop,
                        size);
    }
    XFlush(rex->d);
    rex->tag++;
    unsigned char reply[20];
    next_message(rex->d, reply);
    RexNotice notice;
    if (rex_decode_notice(reply, sizeof reply, &notice) && notice.code == REX_NOTICE_EXCESS) {
        Atom type;
        int format;
        unsigned long n, after;
        unsigned char *data = nullptr;
        XGetWindowProperty(rex->d, rex->host, rex->repAtom, 0, (REX_REPLY_PROP + 3) / 4, False,
                           AnyPropertyType, &type, &format, &n, &after, &data);
        RexPacket packet;
        if (data != nullptr && rex_decode_reply_property(data, n, &packet) && packet.length > 1 &&
            packet.data[0] == 0)
            rex->sequence = packet.sequence;
        else
            rex->failures++;
        if (data != nullptr)
            XFree(data);
        return;
    }
    // Every reply here is a single event with the status asked for.
    if (rex_form(reply[0]) == REX_FORM_SINGLE && reply[2] >= 1 && reply[4] == wantStatus)
        rex->sequence = reply[3];
    else
        rex->failures++;
}

std::vector<unsigned char> encode(const RexRequest &r)
{
    std::vector<unsigned char> out(REX_MAX_REQUEST);
    int n = rex_encode_request(&r, out.data(), out.size());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// What one peer process spends: CPU time and the times it went to sleep
// waiting (voluntary context switches, one per wait that blocked).
struct Cost {
    double cpu = 0;      // seconds
    double waits = 0;
};

Cost cost_of(pid_t pid)
{
    Cost c;
    clockid_t clock;
    struct timespec ts;
    if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &ts) == 0)
        c.cpu = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    if (FILE *f = fopen(path.c_str(), "r")) {
        char line[256];
        while (fgets(line, sizeof line, f) != nullptr)
            if (strncmp(line, "voluntary_ctxt_switches:", 24) == 0)
                c.waits = atof(line + 24);
        fclose(f);
    }
    return c;
}

// Seconds one exchange takes.
template <typename F> double timed(F exchange)
{
    double start = now_s();
    exchange();
    return now_s() - start;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    // "rex_bench soak [calls]": instead of the speed table, that many calls
    // (100000 by default) of every shape in turn and of a call that fails,
    // with dorv's memory and descriptors before and after.
    bool soak = argc > 1 && strcmp(argv[1], "soak") == 0;
    if (soak) {
        argc--;
        argv++;
    }
    int calls = argc > 1 ? atoi(argv[1]) : soak ? 100000 : 4000;
    if (calls < 1)
        calls = 1;
    // Other dorv programs (an older build, say) can be measured in the
    // same run, taking turns with the raw exchange and with each other.
    std::vector<const char *> dorvPrograms;
    for (int i = 2; i < argc; i++)
        dorvPrograms.push_back(argv[i]);
    if (dorvPrograms.empty())
        dorvPrograms.push_back(DORV_BIN);

    if (!bench_pin_cpu("rex_bench"))
        return 1;
    TestXServer server;
    if (!xserver_start(&server)) {
        fprintf(stderr, "rex_bench: cannot start Xvfb\n");
        return 1;
    }
    Display *d = XOpenDisplay(server.local.c_str());
    if (d == nullptr) {
        fprintf(stderr, "rex_bench: cannot open %s\n", server.local.c_str());
        xserver_stop(&server);
        return 1;
    }
    ZqInternAtoms(d);
    Window root = DefaultRootWindow(d);
    Window self = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
    Window daemonWin = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
    XSync(d, False);

    // dorv, launched against this process as its daemon, from a directory
    // deep enough that its working directory needs the reply property. A
    // second program, when given, runs beside it and takes its turns too.
    char base[] = "/tmp/rexbench-XXXXXX";
    if (mkdtemp(base) == nullptr)
        return 1;
    std::string deep = std::string(base) + "/" + std::string(100, 'd');
    mkdir(deep.c_str(), 0700);
    long id = static_cast<long>(daemonWin);
    XChangeProperty(d, root, ZqAtom[ZQ_DORVD_WID], XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(&id), 1);
    id = static_cast<long>(self);   // the rex window
    XChangeProperty(d, daemonWin, ZqAtom[ZQ_REXD_WID], XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(&id), 1);
    XSync(d, False);

    std::string slashes40(40, '/'), slashes100(100, '/'), slashes420(420, '/');
    // A link whose contents fill the largest reply: read from dorv's working
    // directory under a one-letter name, so that the request fits one event.
    std::string longLink = deep + "/l";
    if (symlink(std::string(REX_MAX_REPLY - 5, 'x').c_str(), longLink.c_str()) != 0) {
        fprintf(stderr, "rex_bench: cannot make %s\n", longLink.c_str());
        return 1;
    }
    // The raw partner, in dorv's directory, making the calls dorv makes.
    RawWork work;
    const char *bare = getenv("REX_BENCH_BARE");
    work.bare = bare != nullptr && strcmp(bare, "1") == 0;
    work.paths[THREE_EVENTS] = slashes40;
    work.paths[PROP_REQUEST] = slashes100;
    work.paths[PROP_REQUEST_434] = slashes420;
    int fds[2];
    if (pipe(fds) != 0)
        return 1;
    pid_t partnerPid = fork();
    if (partnerPid == 0) {
        close(fds[0]);
        if (chdir(deep.c_str()) != 0)
            _exit(2);
        raw_partner(server.local.c_str(), self, fds[1], work);
    }
    close(fds[1]);
    uint32_t partnerId = 0;
    if (read(fds[0], &partnerId, sizeof partnerId) != sizeof partnerId) {
        fprintf(stderr, "rex_bench: the raw partner did not start\n");
        return 1;
    }
    close(fds[0]);
    Raw raw = {d, partnerId, XInternAtom(d, "BENCH_REQ", False), XInternAtom(d, "BENCH_REP", False)};

    std::vector<unsigned char> requests[SHAPES];
    RexRequest r{};
    r.call = SYSCALL_GETUID;
    requests[ONE_EVENT] = encode(r);
    r = RexRequest{};
    r.call = SYSCALL_ACCESS;
    r.str[0] = slashes40.c_str();
    r.num[0] = F_OK;
    requests[THREE_EVENTS] = encode(r);
    r.str[0] = slashes100.c_str();
    requests[PROP_REQUEST] = encode(r);
    r.str[0] = slashes420.c_str();
    requests[PROP_REQUEST_434] = encode(r);
    r = RexRequest{};
    r.call = SYSCALL_GETCWD;
    r.num[0] = REX_MAX_REPLY - 2;
    requests[PROP_REPLY] = encode(r);
    r = RexRequest{};
    r.call = SYSCALL_READLINK;
    r.str[0] = "l";
    r.num[0] = REX_MAX_REPLY;
    requests[PROP_REPLY_512] = encode(r);

    int programs = static_cast<int>(dorvPrograms.size());
    std::vector<Proc> dorvs(dorvPrograms.size());
    std::vector<Rex> rexes(dorvPrograms.size());
    for (int i = 0; i < programs; i++) {
        if (!proc_spawn(&dorvs[i], {dorvPrograms[i], "-display", server.tcp, "-timeout", "0", "cmd"},
                        test_env(""), deep)) {
            fprintf(stderr, "rex_bench: cannot start %s\n", dorvPrograms[i]);
            return 1;
        }
        unsigned char opening[20];
        alarm(20);
        next_message(d, opening);
        RexNotice notice;
        if (!rex_decode_notice(opening, sizeof opening, &notice) || notice.code != REX_NOTICE_OPEN) {
            fprintf(stderr, "rex_bench: no opening notice from %s\n", dorvPrograms[i]);
            return 1;
        }
        Rex &rex = rexes[i];
        rex.d = d;
        rex.host = notice.window;
        rex.sequence = notice.sequence;
        rex.reqAtom = ZqAtom[ZQ_REXD_REQ_DATA];
        rex.repAtom = ZqAtom[ZQ_REXD_REP_DATA];
        for (int k = 0; k < SHAPES; k++)
            rex.request[k] = requests[k];
    }

    if (soak) {
        RexRequest missing{};
        missing.call = SYSCALL_ACCESS;
        missing.str[0] = "/nonexistent/rex_bench";
        missing.num[0] = 0;
        std::vector<unsigned char> failing = encode(missing);
        Rex &rex = rexes[0];
        alarm(static_cast<unsigned>(calls / 200) + 120);
        for (int i = 0; i < 1000; i++)   // to the working size first
            rex_exchange(&rex, static_cast<Shape>(i % SHAPES));
        bench_print_footprint("before", "dorv", dorvs[0].pid);
        for (int i = 0; i < calls; i++) {
            if (i % (SHAPES + 1) == SHAPES)
                rex_exchange(&rex, ONE_EVENT, &failing, 0xFF);
            else
                rex_exchange(&rex, static_cast<Shape>(i % (SHAPES + 1)));
        }
        bench_print_footprint("after", "dorv", dorvs[0].pid);
        alarm(0);
        printf("%d rex calls (the four shapes and a failing call in turn), %d unexpected replies\n",
               calls, rex.failures);
        calls = 0;
    }
    if (calls > 0) {
        printf("rex calls per second against the raw Xlib exchange of the same shape\n");
        printf("(%d of each, taking turns; rates from the median time of one; Xvfb %s)\n",
               calls, server.tcp.c_str());
        for (int i = 0; i < programs; i++)
            printf("dorv %c: %s\n", 'A' + i, dorvPrograms[i]);
        if (const char *cpu = getenv("BENCH_CPU"))
            printf("every process on CPU %s\n", cpu);
        printf("the raw partner %s\n", work.bare ? "answers at once (REX_BENCH_BARE=1)"
                                                  : "makes dorv's system call before it answers");
        printf("\n%-16s %9s %9s %7s %7s   %12s   %11s\n", "", "", "", "", "", "CPU us/call",
               "waits/call");
        printf("%-16s %9s %9s %7s %7s   %5s %5s    %5s %5s\n", "shape", "rex/s", "raw/s", "rex/raw",
               "paired", "dorv", "peer", "dorv", "peer");
    }
    for (int s = 0; s < SHAPES && calls > 0; s++) {
        Shape shape = static_cast<Shape>(s);
        // Warm every path.
        alarm(60);
        for (int i = 0; i < 200; i++) {
            raw_exchange(&raw, shape);
            for (Rex &rex : rexes)
                rex_exchange(&rex, shape);
        }
        // A lost reply would leave the bench waiting for ever.
        alarm(static_cast<unsigned>(calls / 50) + 60);
        std::vector<double> rawTimes;
        std::vector<std::vector<double>> rexTimes(rexes.size());
        Cost rawBefore = cost_of(partnerPid);
        std::vector<Cost> rexBefore;
        for (const Proc &p : dorvs)
            rexBefore.push_back(cost_of(p.pid));
        int turns = programs + 1;
        for (int k = 0; k < calls; k++) {
            // Each takes the first turn as often as the others.
            for (int t = 0; t < turns; t++) {
                int who = (k + t) % turns;
                if (who == programs)
                    rawTimes.push_back(timed([&] { raw_exchange(&raw, shape); }));
                else
                    rexTimes[who].push_back(timed([&] { rex_exchange(&rexes[who], shape); }));
            }
        }
        Cost rawAfter = cost_of(partnerPid);
        double rawRate = 1 / median(rawTimes);
        for (int i = 0; i < programs; i++) {
            Cost after = cost_of(dorvs[i].pid);
            double rexRate = 1 / median(rexTimes[i]);
            std::vector<double> paired;
            for (int k = 0; k < calls; k++)
                paired.push_back(rawTimes[k] / rexTimes[i][k]);
            std::string label = shapeNames[s];
            if (programs > 1)
                label += std::string(" ") + static_cast<char>('A' + i);
            printf("%-16s %9.0f %9.0f %7.3f %7.3f   %5.1f %5.1f    %5.2f %5.2f\n", label.c_str(),
                   rexRate, rawRate, rexRate / rawRate, median(paired),
                   1e6 * (after.cpu - rexBefore[i].cpu) / calls,
                   1e6 * (rawAfter.cpu - rawBefore.cpu) / calls,
                   (after.waits - rexBefore[i].waits) / calls,
                   (rawAfter.waits - rawBefore.waits) / calls);
        }
        fflush(stdout);
    }
    alarm(0);
    int failures = 0;
    for (const Rex &rex : rexes)
        failures += rex.failures;
    if (failures > 0)
        printf("\n%d rex replies were not the expected success\n", failures);

    unsigned char quit[20] = {RAW_QUIT};
    send_bytes(d, raw.partner, quit);
    for (const Rex &rex : rexes)
        ZqSendClientMessageInt(d, rex.host, ZqAtom[ZQ_DORV_EXIT], 0);
    XFlush(d);
    for (Proc &p : dorvs) {
        ProcResult result;
        proc_wait(&p, 10000, &result);
    }
    waitpid(partnerPid, nullptr, 0);
    XCloseDisplay(d);
    xserver_stop(&server);
    std::string cleanup = "rm -rf " + std::string(base);
    if (system(cleanup.c_str()) != 0)
        fprintf(stderr, "rex_bench: could not remove %s\n", base);
    return failures > 0 ? 1 : 0;
}
