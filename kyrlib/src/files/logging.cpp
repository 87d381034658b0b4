// kyrlib/src/files/logging.cpp
#include "kyrlib/files/logging.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/core/utf8.hpp"
#include "kyrlib/files/file_errors.hpp"
#include "kyrlib/files/files.hpp"
#include "kyrlib/files/locations.hpp"
#include "kyrlib/platform/os.hpp"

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
    os::write_lines(stderr, "unhandled exception in a background thread\n" +
                                (e ? exception_trace(e) : std::string("(no active exception)")) +
                                "\n");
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
    const std::tm tm = os::local_time(tt);
    char buf[48];
    int n = std::snprintf(
        buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06lld: ", tm.tm_year + 1900, tm.tm_mon + 1,
        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
    dest.append(buf, buf + n);
    append(dest, spdlog_level_name(msg.level));
    append(dest, ": ");
    // The lines of a message (a trace) end as every line of a text file on this platform does: a
    // bare LF becomes CR LF on Windows.
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (os::line_end == "\n") {
        append(dest, text);
    } else {
        size_t from = 0;
        for (size_t nl = text.find('\n'); nl != std::string_view::npos;
             nl = text.find('\n', from)) {
            const bool has_cr = nl > from && text[nl - 1] == '\r';
            append(dest, text.substr(from, nl - from - (has_cr ? 1 : 0)));
            append(dest, os::line_end);
            from = nl + 1;
        }
        append(dest, text.substr(from));
    }
    append(dest, os::line_end);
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

// Standard error: a console window is given the entries as wide text, so that the letters of
// every language show whatever the console's code page; a file or a pipe takes their UTF-8.
class ConsoleOutput final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        const std::string_view text(formatted.data(), formatted.size());
        if (os::write_console(stderr, text)) return;
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
    void flush_() override { std::fflush(stderr); }
};

// The log file, appended to through the platform layer and rolled over by size (LogRotation).
// Every entry is written as it comes: an unattended program may be ended at any time. A roll-over
// that goes wrong costs no entry and no part: the descriptor in hand stays open until another is,
// a part that cannot be moved stays where it is, and the file grows on past its size, up to twice
// that, until a later roll-over succeeds.
class FileOutput final : public spdlog::sinks::base_sink<std::mutex> {
public:
    FileOutput(fs::path fn, const LogRotation& rotation)
        : fn_(std::move(fn)),
          rotation_(rotation),
          cap_(rotation.max_bytes > SIZE_MAX / 2 ? SIZE_MAX : 2 * rotation.max_bytes),
          code_page_(os::default_text_encoding()) {
        if (rotation_.max_bytes == 0)
            throw FileError("cannot open log file '" + fn_.string() +
                            "': the roll-over size cannot be zero");
        // A roll-over without a part to move the file to could only empty it.
        if (rotation_.kept_parts == 0)
            throw FileError("cannot open log file '" + fn_.string() +
                            "': a roll-over keeps at least one older part");
        fd_ = files::open_for_appending(fn_, "log file");
        size_ = os::regular_file_size(fd_.get()).value_or(0);
    }
    FileOutput(const FileOutput&) = delete;
    FileOutput& operator=(const FileOutput&) = delete;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        std::string text;
        if (!in_code_page(std::string_view(formatted.data(), formatted.size()), text)) return;
        if (!current_) open_current();
        if (current_ && size_ + text.size() > rotation_.max_bytes && holds_entries() &&
            std::chrono::steady_clock::now() >= retry_at_)
            roll_over();
        // Past the cap only a roll-over makes room again; a single entry larger than the cap still
        // goes into an empty file.
        if (size_ > 0 && size_ + text.size() > cap_) return leave_out();
        write(text);
    }
    void flush_() override {}

private:
    // The entry as the file holds text: in the machine's code page (the ANSI code page on
    // Windows). An entry with a character the code page has no byte for is left out of the file
    // rather than written with a look-alike, and standard error says so; the console, which
    // takes UTF-8, has it whole, and logging goes on.
    bool in_code_page(std::string_view utf8, std::string& out) {
        if (code_page_ == "utf-8") {
            out.assign(utf8);
            return true;
        }
        std::error_code ec;
        size_t at = 0;
        out = os::utf8_to_code_page(utf8, code_page_, ec, at);
        if (!ec) return true;
        std::string notice = "an entry was left out of the log file '" + fn_.string() + "': ";
        char32_t cp = 0;
        if (at < utf8.size() && utf8::sequence(utf8, at, &cp) > 0) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(cp));
            notice += "its character " + std::string(hex) + " has no place in the code page " +
                      code_page_;
        } else {
            notice += "it cannot be written in the code page " + code_page_ + " (" +
                      os::error_message(ec) + ")";
        }
        tell(notice);
        return false;
    }

    void write(std::string_view text) {
        files::write_all(fd_, text, fn_, "log file");
        size_ += text.size();
    }

    // A file that is empty in fact (a full disk took the entries) is not rolled over again.
    bool holds_entries() const { return os::regular_file_size(fd_.get()).value_or(0) > 0; }

    // A notice on standard error, and with `level` also as an entry of the file itself, where an
    // operator reading the log looks for it.
    void tell(const std::string& text,
              std::optional<spdlog::level::level_enum> level = std::nullopt) {
        os::write_lines(stderr, text + "\n");
        std::fflush(stderr);
        if (!level) return;
        const spdlog::details::log_msg msg(spdlog::source_loc{}, "kyrlib", *level,
                                           spdlog::string_view_t(text.data(), text.size()));
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        std::string entry;
        if (in_code_page(std::string_view(formatted.data(), formatted.size()), entry)) write(entry);
    }

    void leave_out() {
        if (left_out_++ > 0) return;
        tell("the log file '" + fn_.string() + "' has reached " + std::to_string(cap_) +
             " bytes and cannot roll over: entries are left out of it until it can");
    }

    // {stem}.{i}{ext} beside the log file; the file itself for 0.
    fs::path part(size_t i) const {
        if (i == 0) return fn_;
        const std::string name = fn_.string();
        const size_t dot = name.rfind('.');
        const size_t sep = name.find_last_of(kSeparators);
        const bool has_ext = dot != std::string::npos && dot != 0 && dot != name.size() - 1 &&
                             (sep == std::string::npos || sep + 1 < dot);
        if (!has_ext) return name + "." + std::to_string(i);
        return name.substr(0, dot) + "." + std::to_string(i) + name.substr(dot);
    }

    // Makes room for the file as part 1 and moves it there. The parts below the first free place
    // move up by one, the oldest of them first, each onto a name that is free, so that nothing is
    // ever moved over; only when no place is free does the part past kept_parts go. A move that
    // fails leaves each part where it stood or one place up, with one free place between, and
    // the next roll-over fills that place instead of deleting another part. Returns what went
    // wrong, or nothing.
    std::string move_parts_up() const {
        size_t free = 1;
        for (; free <= rotation_.kept_parts; ++free) {
            std::error_code ec;
            const os::FileKind kind = os::kind_of(part(free), ec);
            if (ec) return "cannot look at '" + part(free).string() + "': " + os::error_message(ec);
            if (kind == os::FileKind::missing) break;
        }
        if (free > rotation_.kept_parts) {
            free = rotation_.kept_parts;
            std::error_code ec;
            os::remove(part(free), ec);
            if (ec && !os::means_missing(ec))
                return "cannot delete '" + part(free).string() + "': " + os::error_message(ec);
        }
        for (size_t i = free; i > 0; --i) {
            std::error_code ec;
            os::rename_no_replace(part(i - 1), part(i), ec);
            if (!ec) continue;
            std::error_code kind_ec;
            // Nothing there to move (the file itself deleted by hand): its place is free anyway.
            if (os::kind_of(part(i - 1), kind_ec) == os::FileKind::missing && !kind_ec) continue;
            return "cannot move '" + part(i - 1).string() + "' to '" + part(i).string() +
                   "': " + os::error_message(ec);
        }
        return {};
    }

    // The descriptor stays open while the parts move: where the file itself cannot be moved (a
    // viewer holds it without sharing its deletion), entries go on into it.
    void roll_over() {
        const std::string failure = move_parts_up();
        if (!failure.empty()) {
            retry_at_ = std::chrono::steady_clock::now() + rotation_.retry_after;
            if (std::exchange(roll_failing_, true)) return;
            tell("the log file cannot roll over: " + failure +
                     "; it grows past its size until it can",
                 spdlog::level::warn);
            return;
        }
        roll_failing_ = false;
        // The descriptor now holds part 1, and keeps it until the new file is open.
        current_ = false;
        open_current();
    }

    // Begins the file under its name anew after a roll-over. Until it can be opened, the entries
    // go on into the part just moved aside, and each later entry tries again.
    void open_current() {
        try {
            files::Fd fd = files::open_for_appending(fn_, "log file");
            fd_ = std::move(fd);
        } catch (const FileError& e) {
            if (!std::exchange(open_failing_, true))
                tell(std::string(e.what()) + "; the entries go on into '" + part(1).string() +
                     "' until it can be opened");
            return;
        }
        current_ = true;
        open_failing_ = false;
        size_ = os::regular_file_size(fd_.get()).value_or(0);
        if (left_out_ > 0)
            tell(std::to_string(std::exchange(left_out_, 0)) +
                     " entries were left out of the log file while it could not roll over",
                 spdlog::level::warn);
    }

    static constexpr const char* kSeparators = fs::path::preferred_separator == '/' ? "/" : "\\/";
    fs::path fn_;
    LogRotation rotation_;
    uint64_t cap_;
    std::string code_page_;
    files::Fd fd_;
    uint64_t size_ = 0;
    // Whether fd_ holds the file under its own name (not the part a roll-over moved aside).
    bool current_ = true;
    std::chrono::steady_clock::time_point retry_at_{};
    bool roll_failing_ = false;
    bool open_failing_ = false;
    uint64_t left_out_ = 0;
};

// The file outputs of the process by file. A second set-up on a file writes through the output
// already open there: two outputs would each roll the file over on their own count, and one of
// them would go on writing into the part the other had just moved aside.
std::map<fs::path, std::shared_ptr<FileOutput>>& file_outputs() {
    static std::map<fs::path, std::shared_ptr<FileOutput>> outputs;
    return outputs;
}

std::shared_ptr<FileOutput> file_output(const fs::path& fn, const LogRotation& rotation) {
    const fs::path key = os::file_key(fn);
    auto& outputs = file_outputs();
    if (auto it = outputs.find(key); it != outputs.end()) return it->second;
    // Appended to, never truncated on opening; rolled over only when an entry would not fit.
    auto out = std::make_shared<FileOutput>(fn, rotation);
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
        console = std::make_shared<ConsoleOutput>();
    else
        console = std::make_shared<spdlog::sinks::null_sink_mt>();
    console->set_level(threshold);
    console->set_formatter(std::make_unique<KyrFormatter>());
    logger->sinks().push_back(console);

    if (!fn || fn->empty()) return;
    const fs::path file = constants::kyrsys_path(fn->string());
    if (file.has_parent_path()) {
        std::error_code ec;
        files::create_directories(file.parent_path(), ec);
        if (ec) throw_file_error("cannot create log directory", file.parent_path().string(), ec);
    }
    {
        // Opened here on every set-up, also when the file's output is open already, so that a
        // file that cannot be written is reported to the caller at once.
        files::open_for_appending(file, "log file");
    }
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
