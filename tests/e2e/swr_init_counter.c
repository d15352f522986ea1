/* Preloaded into the player by the end-to-end tests: counts the calls of swr_init, that is
 * the resampler set-ups of a run, and writes the count so far into the file named by
 * SWR_INIT_COUNT_FILE after every call, so that the count is there however the run ends. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

struct SwrContext;

int swr_init(struct SwrContext* resampler) {
    static int (*real_swr_init)(struct SwrContext*);
    static int calls;
    if (!real_swr_init) {
        real_swr_init = (int (*)(struct SwrContext*))dlsym(RTLD_NEXT, "swr_init");
    }
    calls++;
    const char* path = getenv("SWR_INIT_COUNT_FILE");
    if (path) {
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            char text[32];
            int length = snprintf(text, sizeof text, "%d\n", calls);
            if (write(fd, text, (size_t)length) != length) {
                /* The test then reads a short count and fails. */
            }
            close(fd);
        }
    }
    return real_swr_init ? real_swr_init(resampler) : -1;
}
