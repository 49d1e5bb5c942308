/*
 * ptymodem: an LD_PRELOAD library for Wine's processes that answers the
 * modem-control ioctls for pseudo-terminals as a serial port with DSR, CTS
 * and CD raised would. Wine's serial layer asks for them when it waits for
 * serial events; a pseudo-terminal refuses them, and the wait then ends at
 * once. Used only by scripts/lib/wine-run.sh, to show where a run stops
 * with modem lines given.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/serial.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

/* Unix 98 pseudo-terminal slaves have the majors 136 to 143. */
static int is_pty_slave(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

int ioctl(int fd, unsigned long request, ...)
{
    static int (*real_ioctl)(int, unsigned long, ...);
    va_list args;
    void *argument;

    va_start(args, request);
    argument = va_arg(args, void *);
    va_end(args);
    if (!real_ioctl)
        real_ioctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");

    if (is_pty_slave(fd)) {
        switch (request) {
        case TIOCMGET:
            *(int *)argument = TIOCM_DSR | TIOCM_CTS | TIOCM_CAR | TIOCM_DTR | TIOCM_RTS;
            return 0;
        case TIOCMSET:
        case TIOCMBIS:
        case TIOCMBIC:
            return 0;
        case TIOCGICOUNT:
            memset(argument, 0, sizeof(struct serial_icounter_struct));
            return 0;
        default:
            break;
        }
    }
    return real_ioctl(fd, request, argument);
}
