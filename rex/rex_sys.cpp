// Remote system call service: the dispatcher. Requests are decoded by the
// wire's decoder; the calls themselves live in rex_sys_proc.cpp,
// rex_sys_file.cpp and rex_sys_user.cpp.
#include "rex_sys.h"
#include "rex_sys_calls.h"

#include <cerrno>
#include <cstring>

int ignore_SIGCHLD = 0;      // set and cleared by SYSCALL_SIGCHLDIGNORE; read by the loop
struct sigaction sigstat2;   // written when a call switches SIGCHLD to ignore
unsigned rexSigchldHeld = 0; // advanced by SYSCALL_SYSTEM and SYSCALL_WAITPID; read by the loop

void rex_reply_ok(unsigned char *reply, int *length)
{
    rex_encode_words(reply, length, nullptr, 0);
}

static RexCallFn *const sys_call_fn[SYSCALL_COUNT] = {
    rex_sys_system,        // 0
    rex_sys_forkexec,      // 1
    nullptr,               // 2, not served
    rex_sys_rename,        // 3
    rex_sys_link,          // 4
    rex_sys_truncate,      // 5
    rex_sys_tmpnam,        // 6
    rex_sys_getpwent,      // 7
    rex_sys_getpwuid,      // 8
    rex_sys_getpwnam,      // 9
    rex_sys_link,          // 10, symbolic: the handler looks at the call number
    rex_sys_access,        // 11
    rex_sys_getcwd,        // 12
    rex_sys_waitpid,       // 13
    rex_sys_statfs,        // 14
    rex_sys_readlink,      // 15
    rex_sys_rmdir,         // 16
    rex_sys_mkdir,         // 17
    rex_sys_remove,        // 18
    rex_sys_getuid,        // 19
    rex_sys_sigchldignore, // 20
    rex_sys_getgmtime,     // 21
    rex_sys_forkexec,      // 22, searching PATH: the handler looks at the call number
};

// A call the host does not serve (2, 23 to 255) decodes to ESTRPIPE, whose
// pair in errmap gives the terminal code 92; only served calls reach the
// table above.
void rex_system_call(unsigned char *data, int *length)
{
    RexRequest req;
    int err = rex_parse_request(data, *length, &req);
    if (err != 0) {
        prepare_err_msg(data, length, err);
        return;
    }
    sys_call_fn[req.call](&req, data, length);
}
