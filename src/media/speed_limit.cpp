#include "media/speed_limit.h"

bool limits_list_ok(const speed_limits& ladder) {
    for (const speed_limit& step : ladder) {
        // Written so that NaN fails too: it would break the ladder's sort.
        if (!(step.fill_fraction >= 0.0 && step.fill_fraction <= 1.0)) return false;
    }
    return true;
}
