// The log file on Windows: text in the machine's ANSI code page (Windows-1250 on a Central
// European plant) with CR LF line ends, also inside an entry of several lines; an entry with a
// character the code page cannot hold stays out of the file, standard error says so, the console
// shows the entry whole, and the entries after it are written as before. The log is process-wide,
// so every scenario runs in a child process of its own (a death test), which writes into a folder
// its parent made and reads afterwards. A viewer that holds an older part open without sharing its
// deletion keeps the file from rolling over, and costs no entry.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "kyrlib/files/logging.hpp"
#include "kyrlib/platform/os.hpp"
#include "test_support.hpp"

using namespace kyrlib;
using testsupport::read_file;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSharedDirVar = "KYR_LOG_SCENARIO_DIR";

// The folder a scenario writes into. A death test's child runs the test from its start again, so
// it takes the folder its parent named in the environment instead of making one of its own.
class ScenarioDir {
public:
    ScenarioDir() {
        const char* inherited = std::getenv(kSharedDirVar);
        if (inherited && *inherited) {
            path_ = inherited;
            return;
        }
        own_.emplace();
        path_ = own_->path();
        testsupport::set_env(kSharedDirVar, path_.string());
    }
    ~ScenarioDir() {
        if (own_) testsupport::set_env(kSharedDirVar, std::nullopt);
    }
    ScenarioDir(const ScenarioDir&) = delete;
    ScenarioDir& operator=(const ScenarioDir&) = delete;
    const fs::path& path() const { return path_; }
    // True in a death test's child, which must leave the checks to its parent.
    bool in_child() const { return !own_; }

private:
    std::optional<TempDir> own_;
    fs::path path_;
};

// In the child: standard error into `console` (the console output and any notice go there), the
// log set up on `log` at DEBUG, each message logged at INFO, then the end of the child.
[[noreturn]] void log_in_child(const fs::path& console, const fs::path& log,
                               const std::vector<std::string>& messages,
                               const LogRotation& rotation = {}) {
    const int fd =
        _wopen(console.wstring().c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0644);
    if (fd < 0 || _dup2(fd, 2) != 0) std::_Exit(3);
    try {
        logging_setup("DEBUG", log, true, rotation);
        for (const auto& m : messages) log::info(m);
        log::flush();
    } catch (...) {
        std::_Exit(4);
    }
    std::fflush(stderr);
    std::_Exit(0);
}

// Whether `line` begins with "dddd-dd-dd dd:dd:dd.dddddd: ".
bool has_time_prefix(std::string_view line) {
    constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd.dddddd: ";
    if (line.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
    }
    return true;
}

// The file's lines split at CR LF, with the time prefix taken off where a line has one. A line end
// that is a bare LF or a bare CR fails the test.
std::vector<std::string> crlf_lines(const std::string& bytes) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t end = bytes.find("\r\n", at);
        EXPECT_NE(end, std::string::npos) << "the file does not end with CR LF";
        std::string line = bytes.substr(at, end == std::string::npos ? end : end - at);
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << "a bare line end in: " << line;
        if (has_time_prefix(line)) line.erase(0, 28);
        lines.push_back(line);
        if (end == std::string::npos) break;
        at = end + 2;
    }
    return lines;
}

bool ansi_code_page_is_cp1250() {
    return os::default_text_encoding() == "cp1250";
}

struct CodePageCase {
    const char* name;
    std::vector<std::string> messages;       // logged in this order, UTF-8
    std::vector<std::string> file_lines;     // the log file's lines, Windows-1250, no time
    std::vector<std::string> left_out_code;  // code points named in a notice on standard error
};

// Windows-1250 bytes of the Czech letters below: á E1, č E8, ě EC, ň F2, ř F8, š 9A, ť 9D, ů F9,
// ý FD, ž 9E.
const CodePageCase kCodePageCases[] = {
    {"letters of the code page",
     {"dávka přijata: žluťoučký kůň", "směs šest"},
     {"INFO: d\xE1vka p\xF8ijata: \x9Elu\x9Dou\xE8k\xFD k\xF9\xF2",
      "INFO: sm\xECs \x9A"
      "est"},
     {}},
    {"an entry of several lines keeps CR LF inside",
     {"řádek jedna\nřádek dvě"},
     {"INFO: \xF8\xE1"
      "dek jedna",
      "\xF8\xE1"
      "dek dv\xEC"},
     {}},
    {"a character outside the code page leaves its entry out, the next is written",
     {"před", "směs 日本", "po → konec", "po"},
     {"INFO: p\xF8"
      "ed",
      "INFO: po"},
     {"U+65E5", "U+2192"}},
};

}  // namespace

TEST(LogCodePageDeathTest, FileIsInTheAnsiCodePageWithCrLfAndLeavesOutWhatItCannotHold) {
    if (!ansi_code_page_is_cp1250())
        GTEST_SKIP() << "the machine's ANSI code page is " << os::default_text_encoding()
                     << ", not the plant's cp1250";
    for (const auto& c : kCodePageCases) {
        SCOPED_TRACE(c.name);
        ScenarioDir dir;
        const fs::path console = dir.path() / "console.txt";
        const fs::path log = dir.path() / "log" / "plant.log";
        EXPECT_EXIT(log_in_child(console, log, c.messages), ::testing::ExitedWithCode(0), "");
        if (dir.in_child()) continue;

        EXPECT_EQ(crlf_lines(read_file(log)), c.file_lines);

        // The console shows every entry whole, in UTF-8.
        const std::string shown = read_file(console);
        for (const auto& m : c.messages)
            for (const auto& line : testsupport::split_lines(m))
                EXPECT_NE(shown.find(line), std::string::npos) << line;
        // One notice for each entry left out, naming its character and the code page.
        size_t notices = 0;
        for (size_t at = shown.find("left out of the log file"); at != std::string::npos;
             at = shown.find("left out of the log file", at + 1))
            ++notices;
        EXPECT_EQ(notices, c.left_out_code.size()) << shown;
        for (const auto& code : c.left_out_code) {
            const size_t at = shown.find(code);
            ASSERT_NE(at, std::string::npos) << code << " in:\n" << shown;
            const size_t line_end = shown.find('\n', at);
            EXPECT_NE(shown.substr(at, line_end - at).find("cp1250"), std::string::npos) << shown;
        }
    }
}

TEST(LogCodePageDeathTest, AnEntryLeftOutTakesNoRoomInTheFile) {
    if (!ansi_code_page_is_cp1250())
        GTEST_SKIP() << "the machine's ANSI code page is " << os::default_text_encoding()
                     << ", not the plant's cp1250";
    // An entry left out takes no room: two short entries on either side of a long one that
    // cannot be written stay in one file.
    ScenarioDir dir;
    const fs::path console = dir.path() / "console.txt";
    const fs::path log = dir.path() / "plant.log";
    const std::vector<std::string> messages{"první", std::string(300, 'x') + " 日", "druhý"};
    EXPECT_EXIT(log_in_child(console, log, messages, LogRotation{200, 2}),
                ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(crlf_lines(read_file(log)),
              (std::vector<std::string>{"INFO: prvn\xED", "INFO: druh\xFD"}));
    EXPECT_FALSE(fs::exists(dir.path() / "plant.1.log"));
}

namespace {

// In the child: the log set up on `log` as the plant sets it up, but small; `held` held open by
// another program while the first entries go past the size, then let go for the last ones.
[[noreturn]] void roll_over_past_a_viewer_in_child(const fs::path& log, const fs::path& held,
                                                   int held_entries, int free_entries) {
    try {
        logging_setup("DEBUG", log, false, LogRotation{1000, 2, std::chrono::milliseconds(0)});
        {
            testsupport::HeldOpen viewer(held);
            for (int i = 0; i < held_entries; ++i) log::info("entry " + std::to_string(i));
        }
        for (int i = held_entries; i < held_entries + free_entries; ++i)
            log::info("entry " + std::to_string(i));
    } catch (...) {
        std::_Exit(4);
    }
    std::_Exit(0);
}

}  // namespace

TEST(LogRollOverDeathTest, AViewerHoldingAnOlderPartCostsNoEntry) {
    if (!testsupport::HeldOpen::available()) GTEST_SKIP() << "an open file locks nothing here";
    constexpr int kHeld = 3, kFree = 3;
    ScenarioDir dir;
    const fs::path log = dir.path() / "plant.log";
    const std::string current(950, 'x');
    if (!dir.in_child()) {
        testsupport::write_file(dir.path() / "plant.1.log", "part one\r\n");
        testsupport::write_file(log, current + "\r\n");
    }
    EXPECT_EXIT(roll_over_past_a_viewer_in_child(log, dir.path() / "plant.1.log", kHeld, kFree),
                ::testing::ExitedWithCode(0), "");
    if (dir.in_child()) return;

    // Part 1 could not move while it was held: the file grew on and rolled over once it was let
    // go, every part moved up whole.
    EXPECT_EQ(read_file(dir.path() / "plant.2.log"), "part one\r\n");
    auto older = crlf_lines(read_file(dir.path() / "plant.1.log"));
    ASSERT_FALSE(older.empty());
    EXPECT_EQ(older.front(), current);
    std::vector<std::string> entries;
    size_t warnings = 0;
    for (const auto& l : older) {
        if (l.starts_with("INFO: ")) entries.push_back(l);
        if (l.starts_with("WARNING: the log file cannot roll over")) ++warnings;
    }
    EXPECT_EQ(warnings, 1u);
    for (const auto& l : crlf_lines(read_file(log))) entries.push_back(l);
    std::vector<std::string> want;
    for (int i = 0; i < kHeld + kFree; ++i) want.push_back("INFO: entry " + std::to_string(i));
    EXPECT_EQ(entries, want);
}
