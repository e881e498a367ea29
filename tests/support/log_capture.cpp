/*
 * Collects log lines in storage shared by the whole process, because the log callback is a plain
 * function that gets nothing but the text. collect splits the text, stores its lines under the
 * mutex and passes them to the hook. Two captures alive together would share both lines and hook.
 */
#include "support/log_capture.h"

#include <mutex>
#include <sstream>
#include <utility>

#include "foundation/log.h"

namespace {

std::mutex s_mutex;
std::vector<std::string> s_lines;
std::function<void(const std::string&)> s_hook;

void collect(const char* text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> hold(s_mutex);
        s_lines.insert(s_lines.end(), lines.begin(), lines.end());
        hook = s_hook;
    }
    // Works on copies with the mutex released, so the hook may call lines(), clear() or on_line()
    // without a deadlock.
    if (hook)
        for (const std::string& l : lines) hook(l);
}

}  // namespace

LogCapture::LogCapture(int level) {
    // Drops what an earlier capture left behind before new lines can come in.
    clear();
    configure_logs(false, false, false);
    set_advanced_logging(level, collect);
}

LogCapture::~LogCapture() {
    set_no_logging();
    configure_logs(false, false, true);
    on_line(nullptr);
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

void LogCapture::on_line(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> hold(s_mutex);
    s_hook = std::move(hook);
}
