// Force-included (-include) into the file access server when it is built
// for the access fuzz target: every call the server makes on a path or a
// descriptor is renamed to its stand-in in access_fuzz.cpp. The stand-ins
// make the real call, but paths resolve inside the target's own small
// file system only, and each call on a descriptor is first checked against
// the descriptors the server itself opened (or the connection sockets it
// was given). The system and C++ headers come first and the renaming after
// them, as function-like macros, so that only calls are renamed.
#pragma once

#include "access.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

int fuzz_open(const char *path, int flags, mode_t mode = 0);
DIR *fuzz_opendir(const char *path);
int fuzz_close(int fd);
int fuzz_closedir(DIR *d);
struct dirent *fuzz_readdir(DIR *d);
void fuzz_rewinddir(DIR *d);
ssize_t fuzz_read(int fd, void *buf, size_t n);
ssize_t fuzz_write(int fd, const void *buf, size_t n);
ssize_t fuzz_pread(int fd, void *buf, size_t n, off_t offset);
off_t fuzz_lseek(int fd, off_t offset, int whence);
int fuzz_fstat(int fd, struct stat *st);
int fuzz_ftruncate(int fd, off_t length);
int fuzz_fchmod(int fd, mode_t mode);
int fuzz_fcntl(int fd, int cmd, int arg);
int fuzz_fsync(int fd);
ssize_t fuzz_send(int fd, const void *buf, size_t n, int flags);
ssize_t fuzz_recv(int fd, void *buf, size_t n, int flags);

#define open(...) fuzz_open(__VA_ARGS__)
#define opendir(...) fuzz_opendir(__VA_ARGS__)
#define close(...) fuzz_close(__VA_ARGS__)
#define closedir(...) fuzz_closedir(__VA_ARGS__)
#define readdir(...) fuzz_readdir(__VA_ARGS__)
#define rewinddir(...) fuzz_rewinddir(__VA_ARGS__)
#define read(...) fuzz_read(__VA_ARGS__)
#define write(...) fuzz_write(__VA_ARGS__)
#define pread(...) fuzz_pread(__VA_ARGS__)
#define lseek(...) fuzz_lseek(__VA_ARGS__)
#define fstat(...) fuzz_fstat(__VA_ARGS__)
#define ftruncate(...) fuzz_ftruncate(__VA_ARGS__)
#define fchmod(...) fuzz_fchmod(__VA_ARGS__)
#define fcntl(...) fuzz_fcntl(__VA_ARGS__)
#define fsync(...) fuzz_fsync(__VA_ARGS__)
#define send(...) fuzz_send(__VA_ARGS__)
#define recv(...) fuzz_recv(__VA_ARGS__)
