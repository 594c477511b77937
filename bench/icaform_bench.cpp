// icaform's cost per request as a web server sees it: the whole process,
// from spawn to exit, for a 300-byte form on a pipe, beside the raw limit
// of a plain exec of /bin/true and of a static program that does nothing,
// all taken in the same run. The three programs take turns, so that load
// from elsewhere on the machine falls on all of them alike.
// Run by hand: icaform_bench [runs [icaform]] (default 200 runs per
// program, and the icaform of this build; another binary given here, such
// as an older build, is measured in its place).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Program {
    const char *label;
    const char *path;
    std::vector<double> micros; // one sample per run
};

double now_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// A form of exactly 300 bytes in the browsers' encoding, with escapes, plus
// signs and an empty field, as the sample page would send it.
std::string sample_form()
{
    std::string form = "host=alpha+beta&command=run+a%2Bb&user=&directory=%2Fhome%2Fme"
                       "&title=Caf%C3%A9+%E2%82%AC&options=one%26two%3D2&notes=";
    while (form.size() < 300)
        form += form.size() % 7 == 0 ? '+' : 'x';
    form.resize(300);
    return form;
}

// Runs path once with the form on a pipe as standard input and standard
// output into outFd. Returns the elapsed microseconds, or -1 on failure.
double run_once(const char *path, const std::string &form, int outFd, char *const envp[])
{
    int p[2];
    if (pipe(p) != 0)
        return -1;
    // The pipe holds the whole form before the program starts, as when the
    // web server has the request body at hand.
    if (write(p[1], form.data(), form.size()) != ssize_t(form.size())) {
        close(p[0]);
        close(p[1]);
        return -1;
    }
    close(p[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, p[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    char *argv[] = {const_cast<char *>(path), nullptr};
    double start = now_us();
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path, &actions, nullptr, argv, envp);
    int status = 0;
    if (rc == 0) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    double took = now_us() - start;
    posix_spawn_file_actions_destroy(&actions);
    close(p[0]);
    if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return took;
}

// The document icaform writes for the form, to show that the timed runs
// did the whole conversion.
std::string document(const char *icaform, const std::string &form, char *const envp[])
{
    char path[] = "/tmp/icaform-bench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "";
    unlink(path);
    std::string out;
    if (run_once(icaform, form, fd, envp) >= 0) {
        char buf[4096];
        ssize_t n;
        lseek(fd, 0, SEEK_SET);
        while ((n = read(fd, buf, sizeof buf)) > 0)
            out.append(buf, size_t(n));
    }
    close(fd);
    return out;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double mean(const std::vector<double> &v)
{
    double sum = 0;
    for (double x : v)
        sum += x;
    return sum / double(v.size());
}

} // namespace

int main(int argc, char **argv)
{
    int runs = argc > 1 ? atoi(argv[1]) : 200;
    if (runs < 1)
        runs = 1;
    const char *icaform = argc > 2 ? argv[2] : ICAFORM_BIN;
    std::string form = sample_form();
    std::string length = "CONTENT_LENGTH=" + std::to_string(form.size());
    char *envp[] = {length.data(), nullptr};

    std::string doc = document(icaform, form, envp);
    size_t lines = size_t(std::count(doc.begin(), doc.end(), '\n'));
    if (doc.find("[dummy header]\r\nhost=alpha beta\r\n") == std::string::npos) {
        fprintf(stderr, "icaform_bench: %s did not write the expected document\n", icaform);
        return 1;
    }
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull < 0) {
        perror("icaform_bench: /dev/null");
        return 1;
    }

    std::vector<Program> programs = {
        {"icaform", icaform, {}},
        {"/bin/true", "/bin/true", {}},
        {"static no-op", NOOP_BIN, {}},
    };
    // A few runs of each first, so that every program starts from the
    // page cache.
    for (int warm = 0; warm < 5; warm++)
        for (Program &p : programs)
            run_once(p.path, form, devnull, envp);
    for (int i = 0; i < runs; i++) {
        for (size_t k = 0; k < programs.size(); k++) {
            Program &p = programs[(size_t(i) + k) % programs.size()];
            double t = run_once(p.path, form, devnull, envp);
            if (t < 0) {
                fprintf(stderr, "icaform_bench: %s failed\n", p.path);
                return 1;
            }
            p.micros.push_back(t);
        }
    }
    close(devnull);

    printf("form: %zu bytes; document: %zu bytes, %zu lines; %d runs each\n", form.size(),
           doc.size(), lines, runs);
    printf("%-14s %12s %12s\n", "program", "median us", "mean us");
    for (const Program &p : programs)
        printf("%-14s %12.1f %12.1f\n", p.label, median(p.micros), mean(p.micros));
    double ica = median(programs[0].micros), tru = median(programs[1].micros),
           noop = median(programs[2].micros);
    printf("icaform / /bin/true     %.2f (median), %.2f (mean)\n", ica / tru,
           mean(programs[0].micros) / mean(programs[1].micros));
    printf("icaform / static no-op  %.2f (median)\n", ica / noop);
    printf("/bin/true / static no-op %.2f (median)\n", tru / noop);
    return 0;
}
