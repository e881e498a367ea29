/* The smallest host of the installed library: it links, loads, and knows
 * its version; a client comes up and goes again. */
#include <kest/kest.h>

#include <stdio.h>

int main(void) {
    int major = 0, minor = 0, patch = 0, build = 0;
    if (kest_version(&major, &minor, &patch, &build) != KEST_OK) return 1;
    printf("kest %d.%d.%d.%d\n", major, minor, patch, build);
    if (major != 1 || minor != 3 || patch != 0 || build != 3607) return 1;
    if (kest_init(-1, NULL) != KEST_OK) return 1;
    return kest_destroy() == KEST_OK ? 0 : 1;
}
