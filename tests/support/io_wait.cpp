/*
 * Runs ready handlers between checks of the condition.
 */
#include "support/io_wait.h"

#include "support/wait.h"

bool poll_until(boost::asio::io_service& io, const std::function<bool()>& done, int timeout_ms) {
    return wait_until(
        [&] {
            // Once out of work the service counts as stopped, and poll() would run nothing.
            io.restart();
            io.poll();
            return done();
        },
        timeout_ms);
}
