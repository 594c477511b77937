// Remote calls on processes: running shell commands, starting programs,
// waiting for children, the host's user id, and the SIGCHLD disposition the
// terminal may ask for.
#include "rex_sys.h"
#include "rex_sys_calls.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

// Sets SIGCHLD to handler, keeping the disposition it had in *old.
static void set_sigchld(void (*handler)(int), struct sigaction *old)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, old);
}

// While the shell runs, SIGCHLD is at its default action: the loop's
// handler must not collect the shell first, and an ignored SIGCHLD would
// have the kernel reap it, so system could not get its status. The
// disposition found is put back afterwards.
void rex_sys_system(const RexRequest *req, unsigned char *reply, int *length)
{
    struct sigaction found;
    set_sigchld(SIG_DFL, &found);
    int status = system(req->str[0]);
    sigaction(SIGCHLD, &found, nullptr);
    rexSigchldHeld++;

    int32_t word = status;
    rex_encode_words(reply, length, &word, 1);
}

// SYSCALL_FORKEXEC runs the path as given; SYSCALL_FORKEXECVP searches PATH
// for a name without a slash. The vector points at the argument strings in
// the request. With a count of 0 the program is started without arguments:
// the library's exec functions must not be given a null vector (the kernel
// would read it as an empty one anyway), so an empty vector is passed.
void rex_sys_forkexec(const RexRequest *req, unsigned char *reply, int *length)
{
    char *noArguments[1] = {nullptr};
    char **vector = nullptr;
    if (req->argc > 0) {
        // The count was checked against the strings present, so this is at
        // most one pointer per request byte.
        vector = static_cast<char **>(malloc((static_cast<size_t>(req->argc) + 1) * sizeof *vector));
        if (vector == nullptr) {
            prepare_err_msg(reply, length, ENOMEM);
            return;
        }
        const char *s = req->args;
        for (int k = 0; k < req->argc; k++) {
            // exec takes char *const[] for historical reasons; it does not
            // write through the pointers.
            vector[k] = const_cast<char *>(s);
            s += strlen(s) + 1;
        }
        vector[req->argc] = nullptr;
    }

    pid_t pid = fork();
    if (pid == 0) {
        char **argv = vector != nullptr ? vector : noArguments;
        if (req->call == SYSCALL_FORKEXECVP)
            execvp(req->str[0], argv);
        else
            execv(req->str[0], argv);
        // _exit, not exit: the child must not flush or run exit handlers of
        // the host program's state that it inherited.
        static const char fatal[] = "FATAL ERROR\n";
        ssize_t ignored = write(STDERR_FILENO, fatal, sizeof fatal - 1);
        (void)ignored;
        _exit(127);
    }
    int forkErrno = errno;
    free(vector);
    if (pid < 0) {
        prepare_err_msg(reply, length, forkErrno);
        return;
    }
    // The pid and a word the terminal does not read.
    const int32_t words[2] = {pid, 0};
    rex_encode_words(reply, length, words, 2);
}

// The wait runs with SIGCHLD at its default action, so that neither the
// loop's handler nor the kernel (for an ignored SIGCHLD) collects the child
// behind it. Afterwards SIGCHLD is left ignored and the disposition found
// on entry is kept in sigstat2, as the terminal expects.
void rex_sys_waitpid(const RexRequest *req, unsigned char *reply, int *length)
{
    struct sigaction found;
    set_sigchld(SIG_DFL, &found);
    int status = 0;
    pid_t got = waitpid(req->num[0], &status, req->num[1]);
    int waitErrno = errno;
    set_sigchld(SIG_IGN, nullptr);
    sigstat2 = found;
    rexSigchldHeld++;

    if (got == -1) {
        prepare_err_msg(reply, length, waitErrno);
        return;
    }
    // The status, the pid and two words the terminal does not read.
    const int32_t words[4] = {status, got, 0, 0};
    rex_encode_words(reply, length, words, 4);
}

void rex_sys_sigchldignore(const RexRequest *req, unsigned char *reply, int *length)
{
    if (req->num[0] != 0 && ignore_SIGCHLD == 0) {
        set_sigchld(SIG_IGN, &sigstat2);
        ignore_SIGCHLD = 1;
    } else if (req->num[0] == 0 && ignore_SIGCHLD != 0) {
        sigaction(SIGCHLD, &sigstat2, nullptr);
        ignore_SIGCHLD = 0;
    }
    rex_reply_ok(reply, length);
}

void rex_sys_getuid(const RexRequest *, unsigned char *reply, int *length)
{
    errno = 0;
    uid_t uid = getuid();
    if (uid == static_cast<uid_t>(-1) && errno != 0) {
        prepare_err_msg(reply, length, errno);
        return;
    }
    int32_t word = static_cast<int32_t>(uid);
    rex_encode_words(reply, length, &word, 1);
}
