// Launch latency: how long dorv takes from start to exit for a command that
// ends at once, through the terminal stand-in on a private X server. Run by
// hand: launch_bench [runs]. Prints min, median and max in milliseconds.
#include "dorvd.h"
#include "harness.h"
#include "proc.h"
#include "xserver.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv)
{
    int runs = argc > 1 ? atoi(argv[1]) : 50;
    if (runs < 1)
        runs = 1;
    TestXServer server;
    if (!xserver_start(&server)) {
        fprintf(stderr, "launch_bench: cannot start Xvfb\n");
        return 1;
    }
    DorvdOptions options;
    options.keepRecords = false;
    if (!dorvd_open(server.local.c_str(), options) || !dorvd_start_thread()) {
        fprintf(stderr, "launch_bench: cannot start the stand-in\n");
        xserver_stop(&server);
        return 1;
    }
    std::vector<double> times;
    for (int i = 0; i < runs; i++) {
        double start = bench_now_ms();
        ProcResult r = proc_run({DORV_BIN, "-display", server.tcp, "/bin/true"}, test_env(""));
        double took = bench_now_ms() - start;
        if (r.status != 0) {
            fprintf(stderr, "launch_bench: dorv ended with %d: %s\n", r.status, r.err.c_str());
            break;
        }
        times.push_back(took);
    }
    dorvd_stop_thread();
    dorvd_close();
    xserver_stop(&server);
    if (times.empty())
        return 1;
    bench_print("launches", bench_summary(times), "ms");
    return 0;
}
