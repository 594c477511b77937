// What the benchmark programs share: a monotonic clock, and the summary of
// a set of timed runs. Benchmarks are run by hand and print their figures;
// they assert nothing about speed.
#pragma once

#include <algorithm>
#include <dirent.h>
#include <sched.h>
#include <cstdlib>
#include <string>
#include <sys/types.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

inline double bench_now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct BenchSummary {
    size_t runs = 0;
    double min = 0, median = 0, max = 0;
};

// Sorts samples in place; an empty set gives runs == 0.
inline BenchSummary bench_summary(std::vector<double> &samples)
{
    BenchSummary s;
    if (samples.empty())
        return s;
    std::sort(samples.begin(), samples.end());
    s.runs = samples.size();
    s.min = samples.front();
    s.median = samples[samples.size() / 2];
    s.max = samples.back();
    return s;
}

// One line: "<what>: <runs> runs  min .. median .. max <unit>".
inline void bench_print(const char *what, const BenchSummary &s, const char *unit)
{
    printf("%s: %zu runs  min %.2f  median %.2f  max %.2f %s\n", what, s.runs, s.min, s.median,
           s.max, unit);
}

// A process's resident memory and open descriptors, as the soak checks
// print them before and after their run: "<when> <who> rss N KiB,
// descriptors N" (-1 for what /proc did not tell).
inline void bench_print_footprint(const char *when, const char *who, pid_t pid)
{
    long kib = -1;
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    if (FILE *f = fopen(path.c_str(), "r")) {
        char line[256];
        while (fgets(line, sizeof line, f) != nullptr)
            if (sscanf(line, "VmRSS: %ld kB", &kib) == 1)
                break;
        fclose(f);
    }
    int fds = -1;
    path = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *dir = opendir(path.c_str())) {
        fds = 0;
        while (struct dirent *e = readdir(dir))
            fds += e->d_name[0] != '.';
        closedir(dir);
    }
    printf("%-7s %s rss %6ld KiB, descriptors %3d\n", when, who, kib, fds);
}

// BENCH_CPU=n puts this process, and every process it starts after, on CPU
// n. False (with the reason on standard error) when that cannot be done.
inline bool bench_pin_cpu(const char *who)
{
    const char *cpu = getenv("BENCH_CPU");
    if (cpu == nullptr)
        return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(atoi(cpu), &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        fprintf(stderr, "%s: BENCH_CPU: %s\n", who, strerror(errno));
        return false;
    }
    return true;
}
