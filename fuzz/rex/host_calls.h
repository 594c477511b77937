// Force-included (-include) into the remote call handlers when they are
// built for the rex fuzz target: every host call they make is renamed to
// its stand-in in fake_host.cpp, so that no input can reach the machine.
// The system headers come first and the renaming after them, as
// function-like macros: a declaration, a struct of the same name (struct
// sigaction, struct statvfs) or a member called time is left alone, only
// calls are renamed. The C++ headers are included here too, since some of
// them undefine macros of these names when first included.
#pragma once

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern "C" {
int fake_system(const char *command);
pid_t fake_fork(void);
int fake_execv(const char *path, char *const argv[]);
int fake_execvp(const char *file, char *const argv[]);
ssize_t fake_write(int fd, const void *buf, size_t n);
[[noreturn]] void fake__exit(int status);
pid_t fake_waitpid(pid_t pid, int *status, int options);
int fake_sigaction(int sig, const struct sigaction *act, struct sigaction *old);
uid_t fake_getuid(void);
int fake_rename(const char *from, const char *to);
int fake_link(const char *from, const char *to);
int fake_symlink(const char *from, const char *to);
int fake_truncate(const char *path, off_t length);
int fake_access(const char *path, int mode);
int fake_rmdir(const char *path);
int fake_mkdir(const char *path, mode_t mode);
int fake_remove(const char *path);
int fake_getentropy(void *buf, size_t n);
int fake_lstat(const char *path, struct stat *st);
char *fake_getcwd(char *buf, size_t size);
int fake_statvfs(const char *path, struct statvfs *st);
ssize_t fake_readlink(const char *path, char *buf, size_t size);
struct passwd *fake_getpwent(void);
struct passwd *fake_getpwuid(uid_t uid);
struct passwd *fake_getpwnam(const char *name);
time_t fake_time(time_t *t);
struct tm *fake_gmtime_r(const time_t *t, struct tm *out);
}

#define system(...) fake_system(__VA_ARGS__)
#define fork(...) fake_fork(__VA_ARGS__)
#define execv(...) fake_execv(__VA_ARGS__)
#define execvp(...) fake_execvp(__VA_ARGS__)
#define write(...) fake_write(__VA_ARGS__)
#define _exit(...) fake__exit(__VA_ARGS__)
#define waitpid(...) fake_waitpid(__VA_ARGS__)
#define sigaction(...) fake_sigaction(__VA_ARGS__)
#define getuid(...) fake_getuid(__VA_ARGS__)
#define rename(...) fake_rename(__VA_ARGS__)
#define link(...) fake_link(__VA_ARGS__)
#define symlink(...) fake_symlink(__VA_ARGS__)
#define truncate(...) fake_truncate(__VA_ARGS__)
#define access(...) fake_access(__VA_ARGS__)
#define rmdir(...) fake_rmdir(__VA_ARGS__)
#define mkdir(...) fake_mkdir(__VA_ARGS__)
#define remove(...) fake_remove(__VA_ARGS__)
#define getentropy(...) fake_getentropy(__VA_ARGS__)
#define lstat(...) fake_lstat(__VA_ARGS__)
#define getcwd(...) fake_getcwd(__VA_ARGS__)
#define statvfs(...) fake_statvfs(__VA_ARGS__)
#define readlink(...) fake_readlink(__VA_ARGS__)
#define getpwent(...) fake_getpwent(__VA_ARGS__)
#define getpwuid(...) fake_getpwuid(__VA_ARGS__)
#define getpwnam(...) fake_getpwnam(__VA_ARGS__)
#define time(...) fake_time(__VA_ARGS__)
#define gmtime_r(...) fake_gmtime_r(__VA_ARGS__)
