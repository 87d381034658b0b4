// kyrlib/src/logging.cpp
#include "kyrlib/logging.hpp"

#include <spdlog/details/os.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <thread>

#include "kyrlib/constants.hpp"
#include "kyrlib/errors.hpp"

namespace kyrlib {

namespace fs = std::filesystem;

namespace {

spdlog::level::level_enum to_spdlog(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return spdlog::level::debug;
        case LogLevel::Info:
            return spdlog::level::info;
        case LogLevel::Warning:
            return spdlog::level::warn;
        case LogLevel::Error:
            return spdlog::level::err;
        case LogLevel::Critical:
            return spdlog::level::critical;
    }
    return spdlog::level::critical;
}

std::string_view spdlog_level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        default:
            return "CRITICAL";
    }
}

// The one logger of the process. It starts without outputs, so that nothing is written anywhere
// before logging_setup, and it replaces spdlog's default console logger for the same reason.
std::shared_ptr<spdlog::logger>& the_logger() {
    static std::shared_ptr<spdlog::logger> logger = [] {
        auto l = std::make_shared<spdlog::logger>("kyrlib");
        l->set_level(spdlog::level::debug);
        // Every entry reaches the file at once: an unattended program may be ended at any time.
        l->flush_on(spdlog::level::trace);
        spdlog::set_default_logger(l);
        return l;
    }();
    return logger;
}

[[maybe_unused]] const bool g_default_replaced = (the_logger(), true);

std::atomic<std::thread::id> g_main_thread{};

void append(spdlog::memory_buf_t& dest, std::string_view s) {
    dest.append(s.data(), s.data() + s.size());
}

// Errors that escape everything: on the main thread they are the program's end, logged as such;
// on any other thread only standard error hears of them.
[[noreturn]] void on_terminate() {
    std::exception_ptr e = std::current_exception();
    if (std::this_thread::get_id() == g_main_thread.load()) {
        if (e)
            log::exception(LogLevel::Critical, "unhandled exception", e);
        else
            log::critical("unhandled exception: terminate called without an active exception");
        log::flush();
        std::_Exit(1);
    }
    std::string text = "unhandled exception in a background thread\n" +
                       (e ? exception_trace(e) : std::string("(no active exception)")) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    std::abort();
}

void install_unhandled_handler() {
    g_main_thread = std::this_thread::get_id();
    std::set_terminate(on_terminate);
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
    return spdlog_level_name(to_spdlog(level));
}

LogLevel parse_log_level(std::string_view name) {
    std::string up(name);
    for (char& c : up)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (up == "DEBUG") return LogLevel::Debug;
    if (up == "INFO") return LogLevel::Info;
    if (up == "WARNING" || up == "WARN") return LogLevel::Warning;
    if (up == "ERROR") return LogLevel::Error;
    if (up == "CRITICAL" || up == "FATAL") return LogLevel::Critical;
    throw ValueError("unknown log level: '" + std::string(name) + "'");
}

void KyrFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    using namespace std::chrono;
    // Floor, not truncation, so that moments before 1970 still get microseconds in 0..999999.
    auto since = msg.time.time_since_epoch();
    auto secs = floor<seconds>(since);
    auto micros = duration_cast<microseconds>(since - secs).count();
    std::time_t tt = static_cast<std::time_t>(secs.count());
    const std::tm tm = spdlog::details::os::localtime(tt);
    char buf[48];
    int n = std::snprintf(
        buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06lld: ", tm.tm_year + 1900, tm.tm_mon + 1,
        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
    dest.append(buf, buf + n);
    append(dest, spdlog_level_name(msg.level));
    append(dest, ": ");
    append(dest, std::string_view(msg.payload.data(), msg.payload.size()));
    append(dest, spdlog::details::os::default_eol);
}

std::unique_ptr<spdlog::formatter> KyrFormatter::clone() const {
    return std::make_unique<KyrFormatter>();
}

std::string format_log_line(std::chrono::system_clock::time_point t, LogLevel level,
                            std::string_view msg) {
    spdlog::details::log_msg m(t, spdlog::source_loc{}, "kyrlib", to_spdlog(level),
                               spdlog::string_view_t(msg.data(), msg.size()));
    spdlog::memory_buf_t buf;
    KyrFormatter().format(m, buf);
    return std::string(buf.data(), buf.size());
}

namespace {

using FileOutput = spdlog::sinks::rotating_file_sink_mt;

// The file outputs of the process by file. A second set-up on a file writes through the output
// already open there: two outputs would each roll the file over on their own count, and one of
// them would go on writing into the part the other had just moved aside.
std::map<fs::path, std::shared_ptr<FileOutput>>& file_outputs() {
    static std::map<fs::path, std::shared_ptr<FileOutput>> outputs;
    return outputs;
}

std::shared_ptr<FileOutput> file_output(const fs::path& fn, const LogRotation& rotation) {
    std::error_code ec;
    fs::path key = fs::weakly_canonical(fn, ec);
    if (ec) key = fn;
    auto& outputs = file_outputs();
    if (auto it = outputs.find(key); it != outputs.end()) return it->second;
    std::shared_ptr<FileOutput> out;
    try {
        // Appended to, never truncated on opening; rolled over only when an entry would not fit.
        out = std::make_shared<FileOutput>(fn.string(), rotation.max_bytes, rotation.kept_parts,
                                           false);
    } catch (const spdlog::spdlog_ex& e) {
        throw FileError("cannot open log file '" + fn.string() + "': " + e.what());
    }
    out->set_level(spdlog::level::trace);
    out->set_formatter(std::make_unique<KyrFormatter>());
    outputs.emplace(key, out);
    return out;
}

}  // namespace

void logging_setup(std::string_view level, const std::optional<fs::path>& fn, bool print_,
                   const LogRotation& rotation) {
    install_unhandled_handler();
    const auto threshold = to_spdlog(parse_log_level(level));
    auto& logger = the_logger();
    logger->set_level(spdlog::level::debug);

    spdlog::sink_ptr console;
    if (print_)
        console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    else
        console = std::make_shared<spdlog::sinks::null_sink_mt>();
    console->set_level(threshold);
    console->set_formatter(std::make_unique<KyrFormatter>());
    logger->sinks().push_back(console);

    if (!fn || fn->empty()) return;
    const fs::path file = constants::kyrsys_path(fn->string());
    if (file.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        if (ec)
            throw_file_error("cannot create log directory", file.parent_path().string(),
                             ec.value());
    }
    // Opened here first for the system's own reason; spdlog's error would hide it.
    if (std::FILE* f = std::fopen(file.string().c_str(), "ab"))
        std::fclose(f);
    else
        throw_file_error("cannot open log file", file.string(), errno);
    // This set-up's threshold in front of the file's one output.
    auto output = std::make_shared<spdlog::sinks::dist_sink_mt>(
        std::vector<spdlog::sink_ptr>{file_output(file, rotation)});
    output->set_level(threshold);
    logger->sinks().push_back(output);
}

namespace log {

void write(LogLevel level, std::string_view msg) {
    the_logger()->log(to_spdlog(level), spdlog::string_view_t(msg.data(), msg.size()));
}
void debug(std::string_view msg) {
    write(LogLevel::Debug, msg);
}
void info(std::string_view msg) {
    write(LogLevel::Info, msg);
}
void warning(std::string_view msg) {
    write(LogLevel::Warning, msg);
}
void error(std::string_view msg) {
    write(LogLevel::Error, msg);
}
void critical(std::string_view msg) {
    write(LogLevel::Critical, msg);
}

void exception(LogLevel level, std::string_view msg, std::exception_ptr e) {
    if (!e) return write(level, msg);
    std::string text(msg);
    text += '\n';
    text += exception_trace(e);
    write(level, text);
}

void flush() {
    the_logger()->flush();
}

}  // namespace log

int run_with_unhandled_handler(const std::function<int()>& body) {
    install_unhandled_handler();
    try {
        return body();
    } catch (...) {
        log::exception(LogLevel::Critical, "unhandled exception", std::current_exception());
        log::flush();
        return 1;
    }
}

}  // namespace kyrlib
