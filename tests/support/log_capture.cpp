#include "support/log_capture.h"

#include <mutex>
#include <sstream>

#include "foundation/log.h"

namespace {

std::mutex s_mutex;
std::vector<std::string> s_lines;

void collect(const char* text) {
    std::lock_guard<std::mutex> hold(s_mutex);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) s_lines.push_back(line);
}

}  // namespace

LogCapture::LogCapture(int level) {
    clear();
    configure_logs(false, false, false);
    set_advanced_logging(level, collect);
}

LogCapture::~LogCapture() {
    set_no_logging();
    configure_logs(false, false, true);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> hold(s_mutex);
    return s_lines;
}

size_t LogCapture::count(const std::string& text) const {
    std::lock_guard<std::mutex> hold(s_mutex);
    size_t n = 0;
    for (const std::string& line : s_lines)
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> hold(s_mutex);
    s_lines.clear();
}
