#include "support/log_capture.h"

#include <mutex>

#include "foundation/log.h"

namespace {

std::mutex s_mutex;
std::vector<std::string> s_lines;

void collect(const char* line) {
    std::lock_guard<std::mutex> hold(s_mutex);
    s_lines.emplace_back(line);
}

}  // namespace

LogCapture::LogCapture() {
    clear();
    set_advanced_logging(LOG_DEBUG, collect);
}

LogCapture::~LogCapture() { set_no_logging(); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> hold(s_mutex);
    return s_lines;
}

int LogCapture::count(const std::string& text) const {
    std::lock_guard<std::mutex> hold(s_mutex);
    int n = 0;
    for (const std::string& line : s_lines)
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> hold(s_mutex);
    s_lines.clear();
}
