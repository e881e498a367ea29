#pragma once

#include <list>

// One step of a speed ladder: at this queue fullness (0.0 to 1.0), ask the
// server for this factor of its normal sending rate (1.0 normal, 0.0 stop).
struct speed_limit {
    speed_limit() = default;
    speed_limit(double fill_fraction, double speed) : fill_fraction(fill_fraction), speed(speed) {}

    double fill_fraction = 0.0;
    double speed = 1.0;
};

using speed_limits = std::list<speed_limit>;

// Whether every step's fill fraction lies in 0.0 to 1.0; an empty ladder
// passes. Speeds are not checked.
bool limits_list_ok(const speed_limits& ladder);
