/* Preloaded into a test's interpreter, this getrandom() hands out the
 * 32-bit numbers listed in SUPSTAT_GIVEN_RANDOM ("5,5,-7"), one per call and
 * the last one again once the list is used up, so that a test knows which
 * client paths a call will try. With SUPSTAT_GIVEN_RANDOM=none it fails
 * as on a kernel without it (ENOSYS). */
#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

ssize_t getrandom(void *buffer, size_t length, unsigned int flags)
{
    static unsigned calls = 0;
    (void)flags;
    const char *list = getenv("SUPSTAT_GIVEN_RANDOM");
    if (list != NULL && strcmp(list, "none") == 0) {
        errno = ENOSYS;
        return -1;
    }
    int32_t number = 0;
    unsigned index = 0;
    for (const char *at = list ? list : "0"; at != NULL; ++index) {
        number = (int32_t)strtol(at, NULL, 10);
        if (index == calls)
            break;
        at = strchr(at, ',');
        if (at != NULL)
            ++at;
    }
    ++calls;
    memset(buffer, 0, length);
    memcpy(buffer, &number, length < sizeof number ? length : sizeof number);
    return (ssize_t)length;
}
