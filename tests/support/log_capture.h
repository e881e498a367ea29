#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// Collects the library's log lines (without their prefixes, but with their
// level tag: "[E] CBufferPool::GetBuffer - out of buffers") while it lives,
// from any thread. One capture at a time; logging is off again afterwards.
class LogCapture {
public:
    explicit LogCapture(int level = 1);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // Number of lines that contain text.
    size_t count(const std::string& text) const;
    void clear();
    // Runs for each line as it is logged, on the thread that logs it, once
    // the line is collected and without the capture's lock; null for none.
    void on_line(std::function<void(const std::string&)> hook);
};
