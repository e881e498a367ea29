#pragma once

#include <cstdint>

// Packet-loss simulator: holds the loss rate as a threshold on a 31-bit
// scale. It drops nothing.
class network_error_faker {
public:
    // A loss outside 0..1 (or not a number) is clamped, so that the
    // threshold always fits.
    explicit network_error_faker(float loss)
        : m_threshold(!(loss > 0.0f) ? 0
                      : loss >= 1.0f ? INT32_MAX
                                     : int32_t(loss * 2147483648.0f)) {}
    virtual ~network_error_faker() = default;

    bool fake(unsigned char*) const { return false; }
    int32_t threshold() const { return m_threshold; }

private:
    int32_t m_threshold;
};
