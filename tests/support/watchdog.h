#pragma once

#include <functional>

// Runs body on a thread of its own and waits up to timeout_ms of real time
// for it to return. A body that has not returned by then is taken for a
// deadlock: the process aborts with a message, so that a test fails instead
// of hanging the suite.
void run_with_watchdog(const std::function<void()>& body, int timeout_ms = 10000);
