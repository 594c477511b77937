// The floor of a launch, for launch_bench: the least any launcher must do
// to run a command for an X display. It opens one connection to the display,
// makes one round trip on it, then runs the command (fork and exec, with its
// own environment handed on) and waits for it. Usage:
//   launch_floor display program [arg...]
// Exits with the program's status.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: launch_floor display program [arg...]\n");
        return 2;
    }
    // Without the keyboard extension's set-up, as dorv opens its display:
    // the least a launcher needs.
    XkbIgnoreExtension(True);
    Display *display = XOpenDisplay(argv[1]);
    if (display == nullptr) {
        fprintf(stderr, "launch_floor: cannot open %s\n", argv[1]);
        return 1;
    }
    XSync(display, False);
    pid_t pid = fork();
    if (pid == 0) {
        execve(argv[2], argv + 2, environ);
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return 1;
    XCloseDisplay(display);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
