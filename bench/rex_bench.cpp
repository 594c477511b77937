// Rex calls per second against the X server's own limit. On one private
// Xvfb, in one run, this program plays the terminal's rex role against a
// real dorv and, for each of four exchange shapes, the same exchange
// between two plain Xlib clients (this one and a partner process):
//
//   one event     a 1-byte request in one event, a reply in one event
//                 (SYSCALL_GETUID / a ClientMessage ping-pong)
//   3 events      a 46-byte request in three events, a reply in one event
//                 (SYSCALL_ACCESS / three messages, one answer)
//   prop request  a 106-byte request in the request property, a reply in
//                 one event (SYSCALL_ACCESS / property write, notify read)
//   prop reply    a request in one event, a reply in the 520-byte reply
//                 property and a notice (SYSCALL_GETCWD from a deep
//                 directory / message, property write plus notify)
//
// Each shape is measured in rounds, each a short slice of raw exchanges
// followed by one of rex calls; the medians of the rates and of the
// per-round ratios rex/raw are printed. On a shared machine the rates
// move with the load; beside them, steadier, are what dorv and the raw
// partner spend per call: CPU time, and how often they went to sleep
// waiting (voluntary context switches). Run by hand:
//   rex_bench [seconds per slice, 0.2] [rounds, 25] [dorv program]
#include "bytes.h"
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
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

enum Shape { ONE_EVENT, THREE_EVENTS, PROP_REQUEST, PROP_REPLY, SHAPES };
const char *const shapeNames[SHAPES] = {"one event", "3 events", "prop request", "prop reply"};

// Messages of the raw exchange: byte 0 says what the partner is to do.
enum { RAW_SINGLE = 1, RAW_PART = 2, RAW_LAST_PART = 3, RAW_WANT_PROP = 4, RAW_QUIT = 5 };

double now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void send_bytes(Display *d, Window to, const unsigned char bytes[20])
{
    XEvent e;
    memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = to;
    e.xclient.message_type = ZQ_REX_MESSAGE_TYPE;
    e.xclient.format = 8;
    memcpy(e.xclient.data.b, bytes, 20);
    XSendEvent(d, to, False, 0, &e);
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

[[noreturn]] void raw_partner(const char *name, Window peer, int readyFd)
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
            if (data != nullptr)
                XFree(data);
            send_bytes(d, peer, answer);
            XFlush(d);
        } else if (e.type == ClientMessage) {
            switch (e.xclient.data.b[0]) {
            case RAW_SINGLE:
            case RAW_LAST_PART:
                send_bytes(d, peer, answer);
                XFlush(d);
                break;
            case RAW_WANT_PROP:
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
    unsigned char msg[20] = {};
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
    case PROP_REQUEST: {
        unsigned char prop[REX_PROP_HEADER + 106] = {REX_SEND_PROP};
        XChangeProperty(raw->d, raw->partner, raw->req, XA_STRING, 8, PropModeReplace, prop,
                        sizeof prop);
        break;
    }
    case PROP_REPLY:
        msg[0] = RAW_WANT_PROP;
        send_bytes(raw->d, raw->partner, msg);
        break;
    default:
        break;
    }
    XFlush(raw->d);
    next_message(raw->d, reply);
    if (shape == PROP_REPLY) {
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

void rex_exchange(Rex *rex, Shape shape)
{
    const std::vector<unsigned char> &req = rex->request[shape];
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
    // Every reply here is a single event with status 0.
    if (rex_form(reply[0]) == REX_FORM_SINGLE && reply[2] >= 1 && reply[4] == 0)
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

// Calls per second over one round of about `seconds`; *calls receives how
// many were made.
template <typename F> double rate(F exchange, double seconds, int *made)
{
    int calls = 0;
    double start = now_s();
    double elapsed = 0;
    do {
        for (int i = 0; i < 50; i++)
            exchange();
        calls += 50;
        elapsed = now_s() - start;
    } while (elapsed < seconds);
    *made = calls;
    return calls / elapsed;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 0.2;
    int rounds = argc > 2 ? atoi(argv[2]) : 25;
    if (seconds <= 0)
        seconds = 0.2;
    if (rounds < 1)
        rounds = 1;
    // Another dorv (an older build, say) can be measured in the same way.
    const char *dorvProgram = argc > 3 ? argv[3] : DORV_BIN;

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

    // The raw partner.
    int fds[2];
    if (pipe(fds) != 0)
        return 1;
    pid_t partnerPid = fork();
    if (partnerPid == 0) {
        close(fds[0]);
        raw_partner(server.local.c_str(), self, fds[1]);
    }
    close(fds[1]);
    uint32_t partnerId = 0;
    if (read(fds[0], &partnerId, sizeof partnerId) != sizeof partnerId) {
        fprintf(stderr, "rex_bench: the raw partner did not start\n");
        return 1;
    }
    close(fds[0]);
    Raw raw = {d, partnerId, XInternAtom(d, "BENCH_REQ", False), XInternAtom(d, "BENCH_REP", False)};

    // dorv, launched against this process as its daemon, from a directory
    // deep enough that its working directory needs the reply property.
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
    Proc dorv;
    if (!proc_spawn(&dorv, {dorvProgram, "-display", server.tcp, "-timeout", "0", "cmd"},
                    test_env(""), deep)) {
        fprintf(stderr, "rex_bench: cannot start dorv\n");
        return 1;
    }
    unsigned char opening[20];
    alarm(20);
    next_message(d, opening);
    RexNotice notice;
    if (!rex_decode_notice(opening, sizeof opening, &notice) || notice.code != REX_NOTICE_OPEN) {
        fprintf(stderr, "rex_bench: no opening notice from dorv\n");
        return 1;
    }
    Rex rex = {};
    rex.d = d;
    rex.host = notice.window;
    rex.sequence = notice.sequence;
    rex.reqAtom = ZqAtom[ZQ_REXD_REQ_DATA];
    rex.repAtom = ZqAtom[ZQ_REXD_REP_DATA];
    std::string slashes40(40, '/'), slashes100(100, '/');
    RexRequest r{};
    r.call = SYSCALL_GETUID;
    rex.request[ONE_EVENT] = encode(r);
    r = RexRequest{};
    r.call = SYSCALL_ACCESS;
    r.str[0] = slashes40.c_str();
    r.num[0] = F_OK;
    rex.request[THREE_EVENTS] = encode(r);
    r.str[0] = slashes100.c_str();
    rex.request[PROP_REQUEST] = encode(r);
    r = RexRequest{};
    r.call = SYSCALL_GETCWD;
    r.num[0] = REX_MAX_REPLY - 2;
    rex.request[PROP_REPLY] = encode(r);

    printf("rex calls per second against the raw Xlib exchange of the same shape\n");
    printf("(medians of %d rounds of %.2f s per side; Xvfb %s)\n\n", rounds, seconds,
           server.tcp.c_str());
    printf("%-14s %10s %10s %7s   %13s   %11s\n", "", "", "", "", "CPU us/call", "waits/call");
    printf("%-14s %10s %10s %7s   %6s %6s   %5s %5s\n", "shape", "rex/s", "raw/s", "rex/raw",
           "dorv", "peer", "dorv", "peer");
    for (int s = 0; s < SHAPES; s++) {
        Shape shape = static_cast<Shape>(s);
        // Warm both paths.
        alarm(60);
        for (int i = 0; i < 200; i++) {
            rex_exchange(&rex, shape);
            raw_exchange(&raw, shape);
        }
        std::vector<double> rexRates, rawRates, ratios;
        Cost rexCost, rawCost;
        long rexCalls = 0, rawCalls = 0;
        for (int k = 0; k < rounds; k++) {
            // A lost reply would leave the bench waiting for ever.
            alarm(static_cast<unsigned>(seconds * 2) + 30);
            // Short slices side by side see the same load on a shared
            // machine; their ratio is steadier than either rate.
            int made = 0;
            Cost before = cost_of(partnerPid);
            double rw = rate([&] { raw_exchange(&raw, shape); }, seconds, &made);
            Cost after = cost_of(partnerPid);
            rawCost.cpu += after.cpu - before.cpu;
            rawCost.waits += after.waits - before.waits;
            rawCalls += made;
            before = cost_of(dorv.pid);
            double rx = rate([&] { rex_exchange(&rex, shape); }, seconds, &made);
            after = cost_of(dorv.pid);
            rexCost.cpu += after.cpu - before.cpu;
            rexCost.waits += after.waits - before.waits;
            rexCalls += made;
            rawRates.push_back(rw);
            rexRates.push_back(rx);
            ratios.push_back(rx / rw);
        }
        printf("%-14s %10.0f %10.0f %7.3f   %6.1f %6.1f   %5.2f %5.2f\n", shapeNames[s],
               median(rexRates), median(rawRates), median(ratios),
               1e6 * rexCost.cpu / static_cast<double>(rexCalls),
               1e6 * rawCost.cpu / static_cast<double>(rawCalls),
               rexCost.waits / static_cast<double>(rexCalls),
               rawCost.waits / static_cast<double>(rawCalls));
        fflush(stdout);
    }
    alarm(0);
    if (rex.failures > 0)
        printf("\n%d rex replies were not the expected success\n", rex.failures);

    unsigned char quit[20] = {RAW_QUIT};
    send_bytes(d, raw.partner, quit);
    ZqSendClientMessageInt(d, rex.host, ZqAtom[ZQ_DORV_EXIT], 0);
    XFlush(d);
    ProcResult result;
    proc_wait(&dorv, 10000, &result);
    waitpid(partnerPid, nullptr, 0);
    XCloseDisplay(d);
    xserver_stop(&server);
    std::string cleanup = "rm -rf " + std::string(base);
    if (system(cleanup.c_str()) != 0)
        fprintf(stderr, "rex_bench: could not remove %s\n", base);
    return rex.failures > 0 ? 1 : 0;
}
