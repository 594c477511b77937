// Launch latency against its floor. On one private Xvfb, with the terminal
// stand-in running in this process, it times dorv from start to exit for a
// command that ends at once (/bin/true), and in turn with it the floor: a
// program that opens one connection to the same display, makes one round
// trip, then forks and execs /bin/true and waits (launch_floor). Both get
// the same environment, which dorv publishes and the stand-in hands on:
// the small one of the tests with 40 variables more (about what a login
// session has), then with 1,000 and with 10,000. The figures are medians of runs taken in turn, so that both see
// the same load on a shared machine; the ratio is theirs. Run by hand:
//   launch_bench [runs per environment, 50] [dorv program] [variables...]
// Variable counts given after the program replace the three above (for a
// profile of one size).
//
// Beside the wall time each run's CPU is counted: the program and what it
// started (the command, for the floor), this process (the stand-in's
// thread, which starts dorv's command, and the start of either program),
// and the X server. On a loaded machine the wall ratio drifts with the
// load; the CPU ratio says what each launch costs the machine.
#include "dorvd.h"
#include "harness.h"
#include "proc.h"
#include "xserver.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

pid_t xserverPid = -1;   // whose CPU counts with each run

double rusage_ms(int who)
{
    struct rusage u;
    if (getrusage(who, &u) != 0)
        return 0;
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// CPU time of a process in ms, from the scheduler's own count (finer than
// the clock ticks of /proc/PID/stat).
double process_cpu_ms(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/schedstat";
    double ns = 0;
    if (FILE *f = fopen(path.c_str(), "r")) {
        if (fscanf(f, "%lf", &ns) != 1)
            ns = 0;
        fclose(f);
    }
    return ns / 1e6;
}

// The CPU of everything a run involves, so far.
double cpu_so_far_ms()
{
    return rusage_ms(RUSAGE_SELF) + rusage_ms(RUSAGE_CHILDREN) + process_cpu_ms(xserverPid);
}

// One run of a program that must end with status 0; its time in ms, or a
// negative number when it failed (said on stderr). *cpu: the CPU it took.
double timed_run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                 double *cpu = nullptr)
{
    double cpuStart = cpu_so_far_ms();
    double start = bench_now_ms();
    ProcResult r = proc_run(argv, env, 120000);
    double took = bench_now_ms() - start;
    if (cpu != nullptr)
        *cpu = cpu_so_far_ms() - cpuStart;
    if (r.status != 0) {
        fprintf(stderr, "launch_bench: %s ended with %d: %s\n", argv[0].c_str(), r.status,
                r.err.c_str());
        return -1;
    }
    return took;
}

// The test environment and count variables more, each about as long as a
// typical entry.
std::vector<std::string> environment(int count)
{
    std::vector<std::string> extra;
    char entry[80];
    for (int i = 0; i < count; i++) {
        snprintf(entry, sizeof entry, "LAUNCH_BENCH_%05d=/usr/local/share/launch/bench/%05d", i,
                 i);
        extra.push_back(entry);
    }
    return test_env("", extra);
}

} // namespace

int main(int argc, char **argv)
{
    int runs = argc > 1 ? atoi(argv[1]) : 50;
    if (runs < 1)
        runs = 1;
    const std::string dorvProgram = argc > 2 ? argv[2] : DORV_BIN;
    TestXServer server;
    if (!xserver_start(&server)) {
        fprintf(stderr, "launch_bench: cannot start Xvfb\n");
        return 1;
    }
    DorvdOptions options;
    options.keepRecords = false;
    // The stand-in as the dorvd program runs it.
    dorvd_keep_freed_memory();
    if (!dorvd_open(server.local.c_str(), options) || !dorvd_start_thread()) {
        fprintf(stderr, "launch_bench: cannot start the stand-in\n");
        xserver_stop(&server);
        return 1;
    }
    printf("launch of /bin/true through the stand-in against the floor (one connection,\n"
           "one round trip, fork and exec, wait), %d of each in turn; Xvfb %s\ndorv: %s\n",
           runs, server.tcp.c_str(), dorvProgram.c_str());
    xserverPid = server.pid;
    printf("%-18s %10s %10s %11s   %-16s %9s %9s %9s\n", "environment", "dorv ms", "floor ms",
           "dorv/floor", "dorv min..max ms", "dorv CPU", "floor CPU", "CPU ratio");
    std::vector<int> variables = {40, 1000, 10000};
    if (argc > 3) {
        variables.clear();
        for (int i = 3; i < argc; i++)
            variables.push_back(atoi(argv[i]) > 0 ? atoi(argv[i]) : 0);
    }
    bool failed = false;
    for (int count : variables) {
        std::vector<std::string> env = environment(count);
        std::vector<double> dorv, floor, dorvCpu, floorCpu;
        for (int i = 0; i < 3 && !failed; i++)   // warm caches and the server
            failed = timed_run({dorvProgram, "-display", server.tcp, "/bin/true"}, env) < 0;
        for (int i = 0; i < runs && !failed; i++) {
            // Each takes the first turn as often as the other.
            for (int t = 0; t < 2 && !failed; t++) {
                bool floorTurn = (i + t) % 2 == 0;
                double cpu = 0;
                double took =
                    floorTurn
                        ? timed_run({FLOOR_BIN, server.tcp, "/bin/true"}, env, &cpu)
                        : timed_run({dorvProgram, "-display", server.tcp, "/bin/true"}, env, &cpu);
                failed = took < 0;
                (floorTurn ? floor : dorv).push_back(took);
                (floorTurn ? floorCpu : dorvCpu).push_back(cpu);
            }
        }
        if (failed)
            break;
        BenchSummary d = bench_summary(dorv), f = bench_summary(floor);
        BenchSummary dc = bench_summary(dorvCpu), fc = bench_summary(floorCpu);
        std::string label = "+" + std::to_string(count) + " variables";
        char range[40];
        snprintf(range, sizeof range, "%.2f..%.2f", d.min, d.max);
        printf("%-18s %10.2f %10.2f %11.3f   %-16s %9.2f %9.2f %9.3f\n", label.c_str(), d.median,
               f.median, d.median / f.median, range, dc.median, fc.median,
               dc.median / fc.median);
        fflush(stdout);
    }
    bench_print_footprint("after", "stand-in", getpid());
    if (FILE *load = fopen("/proc/loadavg", "r")) {
        char text[128] = "";
        if (fgets(text, sizeof text, load) != nullptr)
            printf("load average: %s", text);
        fclose(load);
    }
    dorvd_stop_thread();
    dorvd_close();
    xserver_stop(&server);
    return failed ? 1 : 0;
}
