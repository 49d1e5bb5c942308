/* A disk that stops answering, for a program run by a test: preloaded
 * (LD_PRELOAD), it makes every fsync() of a file whose path ends with
 * $NAVIRO2_TEST_HUNG_FILE wait for ever, as a write to a frozen filesystem
 * or a dead NFS server does. Everything else goes to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int hangs(int fd)
{
    const char *wanted = getenv("NAVIRO2_TEST_HUNG_FILE");
    if (!wanted || !*wanted)
        return 0;
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t size = readlink(link, path, sizeof path - 1);
    if (size <= 0)
        return 0;
    path[size] = '\0';
    const size_t length = strlen(wanted);
    return (size_t)size >= length && strcmp(path + size - length, wanted) == 0;
}

int fsync(int fd)
{
    if (hangs(fd))
        for (;;)
            pause();
    int (*next)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return next(fd);
}
