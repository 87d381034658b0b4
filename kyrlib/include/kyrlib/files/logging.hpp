// kyrlib/include/kyrlib/files/logging.hpp
//
// The single process-wide log of a plant tool: console and log file outputs in the plant's line
// format, and the report of an error that nobody caught. Every module logs through kyrlib::log.
#pragma once

#include <spdlog/formatter.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kyrlib {

enum class LogLevel { Debug, Info, Warning, Error, Critical };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string_view log_level_name(LogLevel level);
// The level of a name; upper or lower case, "WARN" and "FATAL" accepted. ValueError otherwise.
LogLevel parse_log_level(std::string_view name);

// How far the log file grows before it rolls over. When an entry would take the file past
// `max_bytes`, the file becomes {stem}.1{ext} beside it (selvo_bridge.1.log; older parts move up
// to .2, .3, ..., the one past `kept_parts` is deleted) and a new file is begun under the old
// name; `max_bytes` and `kept_parts` are at least 1. The defaults bound the log at 60 MiB: a file
// stuck in a pass logs an ERROR with its trace every 30 seconds for as long as nobody mends it. A
// roll-over that cannot move a part (a viewer holds it, the directory refuses) moves nothing over
// anything and truncates nothing: the file goes on growing and the roll-over is tried again on the
// first entry after `retry_after`. Past twice `max_bytes` entries are left out of the file
// (standard error says so once, the console has them all) until a roll-over succeeds; the new
// file then begins with a WARNING saying how many were left out.
struct LogRotation {
    std::size_t max_bytes = 10 * 1024 * 1024;
    std::size_t kept_parts = 5;
    std::chrono::milliseconds retry_after = std::chrono::seconds(30);
};

// Installs the unhandled-error handler, then adds the outputs: the console on standard error
// (or an output that discards everything when `print_` is false) and, when `fn` is given and not
// empty, the log file, appended to, its directory created with its parents. A log file under
// /kyrsys/ is taken under the installation's root (constants::kyrsys_path, KYRSYS_ROOT). Both
// outputs take entries from `level` on; the file rolls over as `rotation` says. An error creating
// the directory or opening the file (FileError) goes to the caller. Each call adds outputs to
// those already there; a second call on the same file makes its entries appear there twice.
void logging_setup(std::string_view level, const std::optional<std::filesystem::path>& fn = {},
                   bool print_ = true, const LogRotation& rotation = {});

// Lays out an entry as "2024-03-05 14:07:09.043120: INFO: message" in local time, followed by
// the platform's line end. Lines of the message after the first are written without prefix.
class KyrFormatter : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;
};

// The formatter's text for one entry, line end included.
std::string format_log_line(std::chrono::system_clock::time_point t, LogLevel level,
                            std::string_view msg);

namespace log {
void debug(std::string_view msg);
void info(std::string_view msg);
void warning(std::string_view msg);
void error(std::string_view msg);
void critical(std::string_view msg);
void write(LogLevel level, std::string_view msg);
// `msg`, then the trace of `e` (kyrlib::exception_trace) on the following lines, as one entry.
// Without an exception only `msg` is written.
void exception(LogLevel level, std::string_view msg,
               std::exception_ptr e = std::current_exception());
// Writes out whatever the outputs still buffer.
void flush();
}  // namespace log

// Runs `body` (the program's main operation) and returns its result; an exception escaping it is
// logged at CRITICAL as "unhandled exception" with its trace and the result is 1. Also installs
// the terminate handler for errors that escape elsewhere on the main thread.
int run_with_unhandled_handler(const std::function<int()>& body);

}  // namespace kyrlib
