// The status a running service keeps: what its passes tell of each file, the file's text and how
// it is replaced, and the verdict --status gives on it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kyrlib/files/files.hpp"
#include "kyrlib/platform/os.hpp"
#include "plant_fixture.hpp"
#include "selvo_bridge/operations/monitor.hpp"
#include "selvo_bridge/operations/status.hpp"
#include "selvo_bridge/road/outcomes.hpp"

using namespace testsupport;
using namespace std::chrono_literals;
using selvo_bridge::Clock;
using selvo_bridge::FileState;
using selvo_bridge::Health;
using selvo_bridge::InputKind;
using selvo_bridge::ServiceStatus;
using selvo_bridge::Status;
using selvo_bridge::SteadyClock;

namespace {

const Clock::time_point kNoon = *selvo_bridge::parse_utc_text("2024-03-05T12:00:00Z");

// The two clocks of a service under test, moved by hand. Time passing moves both; a person
// setting the system clock moves only that one.
struct TestClocks {
    Clock::time_point system = kNoon;
    SteadyClock::time_point steady = SteadyClock::time_point(1000h);

    void pass(std::chrono::seconds d) {
        system += d;
        steady += d;
    }
    // Time passes until the system clock reads `t`.
    void until(Clock::time_point t) { pass(std::chrono::floor<std::chrono::seconds>(t - system)); }
    selvo_bridge::StatusClocks clocks() {
        return {[this] { return system; }, [this] { return steady; }};
    }
};

// An error as a pass would catch it: a context around the innermost error.
std::exception_ptr nested_error(const std::string& context, const std::string& innermost) {
    try {
        try {
            throw kyrlib::KeyError(innermost);
        } catch (const std::exception&) {
            kyrlib::rethrow_with_context(context);
        }
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

const FileState* find_file(const Status& s, const std::string& path) {
    for (const FileState& f : s.files)
        if (f.path == path) return &f;
    return nullptr;
}

size_t kind(InputKind k) {
    return static_cast<size_t>(k);
}

// A pass failing on `input` as the passes do: the error caught, then reported.
void fail(selvo_bridge::FileOutcomes& outcomes, const std::string& input,
          const std::string& message, const std::string& innermost, bool stays = true) {
    try {
        std::rethrow_exception(nested_error("processing " + input, innermost));
    } catch (const std::exception&) {
        selvo_bridge::report_failure(outcomes, input, message, stays);
    }
}

Status written_status(const fs::path& fn) {
    return selvo_bridge::parse_status(read_file(fn), fn.string());
}

}  // namespace

// ---- Times and text ----------------------------------------------------------------------------

TEST(StatusText, UtcTimesReadBackAndOtherTextsAreRefused) {
    const std::pair<const char*, long long> good[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2024-02-29T23:59:59Z", 1709251199},
        {"2024-03-05T12:00:00Z", 1709640000},
    };
    for (const auto& [text, secs] : good) {
        const auto t = selvo_bridge::parse_utc_text(text);
        ASSERT_TRUE(t) << text;
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count(),
                  secs)
            << text;
        EXPECT_EQ(selvo_bridge::utc_text(*t), text);
    }
    for (const char* bad : {"", "2024-03-05 12:00:00Z", "2024-02-30T00:00:00Z",
                            "2024-03-05T24:00:00Z", "2024-03-05T12:00:00", "2024-3-05T12:00:00Z"})
        EXPECT_FALSE(selvo_bridge::parse_utc_text(bad)) << bad;
}

TEST(StatusText, EveryFieldReadsBackAndAnyPathStaysJson) {
    Status s;
    s.pid = 4242;
    s.version = "4.1";
    s.started = kNoon - 2h;
    s.last_cycle_end = kNoon;
    s.sleep = 8;
    s.handed_over = {12, 3, 40, 1};
    s.failed = {1, 0, 2, 0};
    s.files.push_back({"/x/P1ZAKB1.be2", false, kNoon - 5min, 7, "vennor be2 exception",
                       "kyrlib::KeyError: 'IORSH_AI_09'"});
    // A name a POSIX disk may hold: bytes that are no UTF-8, and a quote and a line break.
    s.files.push_back({"/x/P1ZAKB\xff\"2\n.xml", true, kNoon - 30s, 0, "", ""});

    const std::string text = selvo_bridge::status_text(s);
    EXPECT_NO_THROW(lf_lines(text));  // the platform's line ends
    const Status back = selvo_bridge::parse_status(text, "t");
    EXPECT_EQ(back.pid, 4242);
    EXPECT_EQ(back.version, "4.1");
    EXPECT_EQ(back.started, s.started);
    EXPECT_EQ(back.last_cycle_end, s.last_cycle_end);
    EXPECT_EQ(back.sleep, 8);
    EXPECT_EQ(back.handed_over, s.handed_over);
    EXPECT_EQ(back.failed, s.failed);
    ASSERT_EQ(back.files.size(), 2u);
    EXPECT_EQ(back.files[0].path, "/x/P1ZAKB1.be2");
    EXPECT_FALSE(back.files[0].waiting);
    EXPECT_EQ(back.files[0].since, kNoon - 5min);
    EXPECT_EQ(back.files[0].attempts, 7);
    EXPECT_EQ(back.files[0].first_line, "vennor be2 exception");
    EXPECT_EQ(back.files[0].last_line, "kyrlib::KeyError: 'IORSH_AI_09'");
    EXPECT_EQ(back.files[1].path, "/x/P1ZAKB\xEF\xBF\xBD\"2\n.xml");
    EXPECT_TRUE(back.files[1].waiting);

    // Before the first cycle has ended there is no last cycle.
    s.last_cycle_end.reset();
    EXPECT_FALSE(selvo_bridge::parse_status(selvo_bridge::status_text(s), "t").last_cycle_end);
}

TEST(StatusText, ATextThatIsNoStatusIsAParseErrorNamingTheFile) {
    Status s;
    s.started = kNoon;
    const std::string whole = selvo_bridge::status_text(s);
    const std::string cases[] = {
        "",
        whole.substr(0, whole.size() / 2),  // cut short
        "[1, 2]",
        "{\"pid\": 1}",
        std::string(whole).replace(whole.find("\"sleep\": 1"), 10, "\"sleep\": \"x\""),
    };
    for (const std::string& text : cases) {
        try {
            selvo_bridge::parse_status(text, "/w/selvo_bridge.status");
            ADD_FAILURE() << "read as a status: " << text;
        } catch (const kyrlib::ParseError& e) {
            EXPECT_NE(std::string(e.what()).find("/w/selvo_bridge.status"), std::string::npos);
        }
    }
}

// ---- What the passes tell ----------------------------------------------------------------------

TEST(ServiceStatus, KeepsFailingAndWaitingFilesUntilTheyAreHandedOverOrGone) {
    TempDir tmp;
    TestClocks clk;
    ServiceStatus st((tmp / "selvo_bridge.status").string(), clk.clocks());
    const std::string be2 = "/m/P1ZAKB1.be2", order = "/s/P1ZAKB2.xml", bad = "/s/P1ZAKB3.xml",
                      slow = "/s/P1RECB4.xml", gone = "/m/P1ZAKB5.be2";

    st.pass_begins("outbound");
    st.failed(be2, "vennor be2 exception", nested_error("processing", "no IORSH_AI_09"), true);
    st.failed(gone, "vennor be2 exception", nested_error("processing", "x"), true);
    st.pass_ends();
    st.pass_begins("inbound");
    st.failed(order, "selvo order exception", nested_error("writing", "disk full"), true);
    st.failed(bad, "selvo order exception", nested_error("reading", "malformed"), false);
    st.waiting(slow, clk.steady - 10s);
    st.pass_ends();

    const Status& s = st.status();
    ASSERT_EQ(s.files.size(), 4u);
    const FileState* f = find_file(s, be2);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->waiting);
    EXPECT_EQ(f->attempts, 1);
    EXPECT_EQ(f->first_line, "vennor be2 exception");
    EXPECT_EQ(f->last_line, "kyrlib::KeyError: no IORSH_AI_09");
    EXPECT_FALSE(find_file(s, bad)) << "an input archived as faulty is no longer failing";
    ASSERT_TRUE(find_file(s, slow));
    EXPECT_TRUE(find_file(s, slow)->waiting);
    EXPECT_EQ(find_file(s, slow)->since, kNoon - 10s);
    EXPECT_EQ(s.failed[kind(InputKind::batch_report)], 2);
    EXPECT_EQ(s.failed[kind(InputKind::order)], 2);

    // The next cycle: the .be2 fails again, the other one was removed by hand; the order is handed
    // over; the recipe export's writer completed it.
    st.pass_begins("outbound");
    st.failed(be2, "vennor be2 exception", nested_error("processing", "no IORSH_AI_10"), true);
    st.pass_ends();
    st.pass_begins("inbound");
    st.handed_over(order);
    st.handed_over(slow);
    st.pass_ends();

    ASSERT_EQ(s.files.size(), 1u);
    EXPECT_EQ(s.files[0].path, be2);
    EXPECT_EQ(s.files[0].attempts, 2);
    EXPECT_EQ(s.files[0].last_line, "kyrlib::KeyError: no IORSH_AI_10");
    // A file counts once as failed however often it is tried.
    EXPECT_EQ(s.failed[kind(InputKind::batch_report)], 2);
    EXPECT_EQ(s.handed_over[kind(InputKind::order)], 1);
    EXPECT_EQ(s.handed_over[kind(InputKind::recipe_export)], 1);
}

TEST(ServiceStatus, APassThatFailsAsAWholeKeepsTheFilesItDidNotReach) {
    TempDir tmp;
    TestClocks clk;
    ServiceStatus st((tmp / "selvo_bridge.status").string(), clk.clocks());
    st.pass_begins("outbound");
    st.failed("/m/P1ZAKB1.be2", "vennor be2 exception", nullptr, true);
    st.pass_ends();

    st.pass_begins("outbound");
    st.pass_failed("/m", "check_manager_dir exception",
                   nested_error("listing /m", "No such file or directory"));
    st.pass_ends();
    const Status& s = st.status();
    ASSERT_EQ(s.files.size(), 2u);
    EXPECT_EQ(s.files[1].path, "/m");
    EXPECT_EQ(s.files[1].first_line, "check_manager_dir exception");
    // A directory is no input kind: it counts for no file kind.
    EXPECT_EQ(s.failed[kind(InputKind::batch_report)], 1);

    // The directory is back and the .be2 file is handed over.
    st.pass_begins("outbound");
    st.handed_over("/m/P1ZAKB1.be2");
    st.pass_ends();
    EXPECT_TRUE(s.files.empty());
}

// The passes themselves, run in this process, tell the status of their files.
TEST(ServiceStatus, ThePassesTellWhatTheyHandOverAndWhatFails) {
    Plant p;
    TempDir tmp;
    ServiceStatus st((tmp / "selvo_bridge.status").string());
    p.inbound_state.journal.outcomes = &st;
    Plant::drop(p.from_selvo, "P1ZAKB4711.xml", data_file("P1ZAKB4711.xml"));
    Plant::drop(p.from_selvo, "P1ZAKB4712.xml", "<prikaz><header></prikaz>");  // malformed, whole
    fs::last_write_time(p.from_selvo / "P1ZAKB4712.xml",
                        fs::last_write_time(p.from_selvo / "P1ZAKB4712.xml") - 1h);
    Plant::drop(p.from_manager, "P1ZAKB4711.be2", read_file(kOutbound / "P1ZAKB4711.be2"));
    p.graviton_scales = kyrlib::Value(kyrlib::Record{{"W9", kyrlib::Value("AI_VAL9")}});

    st.pass_begins("inbound");
    EXPECT_TRUE(p.inbound_pass());
    st.pass_ends();
    st.pass_begins("outbound");
    EXPECT_TRUE(p.outbound_pass());
    st.pass_ends();

    const Status& s = st.status();
    // Named as the pass names it.
    const std::string be2 = p.from_manager.string() + "/P1ZAKB4711.be2";
    EXPECT_EQ(s.handed_over[kind(InputKind::order)], 1);
    EXPECT_EQ(s.failed[kind(InputKind::order)], 1);
    ASSERT_EQ(s.files.size(), 1u);
    EXPECT_EQ(s.files[0].path, be2);
    EXPECT_EQ(s.files[0].first_line, "vennor be2 exception");
    EXPECT_NE(s.files[0].last_line.find("IORSH_AI_09"), std::string::npos) << s.files[0].last_line;

    // Mended: the report is handed over and the file is no longer failing.
    p.graviton_scales = kyrlib::Value(kyrlib::Record{{"W1", kyrlib::Value("AI_VAL1")}});
    st.pass_begins("outbound");
    EXPECT_FALSE(p.outbound_pass());
    st.pass_ends();
    EXPECT_TRUE(s.files.empty());
    EXPECT_EQ(s.handed_over[kind(InputKind::batch_report)], 1);
}

// ---- Writing the file --------------------------------------------------------------------------

TEST(ServiceStatus, TheFileIsReplacedOnAChangeAndOtherwiseBeforeItIsThirtySecondsOld) {
    TempDir tmp;
    const fs::path fn = tmp / "selvo_bridge.status";
    TestClocks clk;
    ServiceStatus st(fn.string(), clk.clocks());
    auto written_cycle = [&] {
        return selvo_bridge::parse_status(read_file(fn), fn.string()).last_cycle_end;
    };
    clk.until(kNoon + 1s);
    st.cycle_ended(1);
    EXPECT_EQ(written_cycle(), kNoon + 1s);  // the first is always written
    clk.until(kNoon + 2s);
    st.cycle_ended(1);
    EXPECT_EQ(written_cycle(), kNoon + 1s) << "only the time changed";
    clk.until(kNoon + 3s);
    st.cycle_ended(2);
    EXPECT_EQ(written_cycle(), kNoon + 3s) << "the sleep changed";
    clk.until(kNoon + 31s);
    st.cycle_ended(2);
    EXPECT_EQ(written_cycle(), kNoon + 3s);
    // Another two seconds of sleep would leave the file older than thirty seconds.
    clk.until(kNoon + 32s);
    st.cycle_ended(2);
    EXPECT_EQ(written_cycle(), kNoon + 32s);
    st.pass_begins("outbound");
    st.failed("/m/P1ZAKB1.be2", "vennor be2 exception", nullptr, true);
    st.pass_ends();
    clk.until(kNoon + 33s);
    st.cycle_ended(2);
    EXPECT_EQ(written_cycle(), kNoon + 33s) << "a file began failing";
    EXPECT_FALSE(fs::exists(tmp / "selvo_bridge.status_"));
}

TEST(ServiceStatus, AWriteThatFailsIsLoggedOnceAndNotTriedAgainBeforeTheNextChange) {
    TempDir tmp;
    // The working folder is gone: nothing can be written there.
    TestClocks clk;
    ServiceStatus st((tmp / "gone" / "selvo_bridge.status").string(), clk.clocks());
    LogCapture log;
    for (int i = 1; i <= 5; ++i) {
        clk.pass(1s);
        EXPECT_NO_THROW(st.cycle_ended(1));
    }
    clk.until(kNoon + 10s);
    st.cycle_ended(4);  // a change: tried again, not logged again
    EXPECT_EQ(log.count("WARNING: status file"), 1u) << log.text();
    EXPECT_NE(log.text().find("the service goes on without it"), std::string::npos) << log.text();

    // Once it can be written again, a later failure is logged again.
    fs::create_directories(tmp / "gone");
    clk.until(kNoon + 11s);
    st.cycle_ended(8);
    EXPECT_TRUE(fs::exists(tmp / "gone" / "selvo_bridge.status"));
    fs::remove_all(tmp / "gone");
    clk.until(kNoon + 12s);
    st.cycle_ended(16);
    EXPECT_EQ(log.count("WARNING: status file"), 2u) << log.text();
}

// A monitoring system may read the file at any moment: it sees the old status or the new one,
// whole, never a part of one.
TEST(ServiceStatus, AReaderNeverSeesHalfAFile) {
    TempDir tmp;
    const fs::path fn = tmp / "selvo_bridge.status";
    TestClocks clk;
    ServiceStatus st(fn.string(), clk.clocks());
    st.write();
    LogCapture log;
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::string torn;
    std::thread reader([&] {
        while (!done.load()) {
            try {
                selvo_bridge::parse_status(kyrlib::files::read_file(fn), fn.string());
                ++reads;
            } catch (const std::exception& e) {
                torn = e.what();
                return;
            }
        }
    });
    for (int i = 0; i < 400 && torn.empty(); ++i) {
        // A different, longer text each time: many files failing.
        st.pass_begins("inbound");
        for (int k = 0; k <= i % 40; ++k)
            st.failed("/s/P1ZAKB" + std::to_string(k) + ".xml", "selvo order exception",
                      nested_error("writing", "disk full"), true);
        st.pass_ends();
        clk.until(kNoon + std::chrono::seconds(i));
        st.cycle_ended(1 + i % 2);
    }
    done = true;
    reader.join();
    EXPECT_EQ(torn, "");
    EXPECT_GT(reads.load(), 0);
    // Every write took its place although the reader held the file open. Windows does so only
    // with the POSIX semantics of Windows 10 1809 and later, which Wine lacks: there a write that
    // meets the reader fails (logged) and the reader keeps the whole older file.
    if (kyrlib::os::is_linux()) {
        EXPECT_EQ(log.count("WARNING: status file"), 0u) << log.text();
        EXPECT_EQ(selvo_bridge::parse_status(read_file(fn), fn.string()).last_cycle_end,
                  kNoon + 399s);
    }
}

// ---- Clocks
// --------------------------------------------------------------------------------------

// A person sets the system clock two hours on, then three back: the files' ages, and the warnings
// judged by them, follow only the time that passed.
TEST(ServiceStatus, AgesFollowTheSteadyClockWhateverTheSystemClockDoes) {
    TempDir tmp;
    TestClocks clk;
    const fs::path fn = tmp / "selvo_bridge.status";
    ServiceStatus st(fn.string(), clk.clocks());
    const std::string be2 = "/m/P1ZAKB1.be2", order = "/s/P1ZAKB2.xml";
    const SteadyClock::time_point waiting_since = clk.steady - 2min;
    const auto cycle = [&] {
        st.pass_begins("outbound");
        st.failed(be2, "vennor be2 exception", nested_error("processing", "no IORSH_AI_09"), true);
        st.pass_ends();
        st.pass_begins("inbound");
        st.waiting(order, waiting_since);
        st.pass_ends();
        st.cycle_ended(30);
        const Status s = written_status(fn);
        return std::pair(s, selvo_bridge::judge_status(s, clk.system));
    };
    struct Step {
        const char* what;
        std::chrono::seconds passes, system_set;  // time that passes; the system clock set by
        std::chrono::seconds failing, waiting;    // the ages written
        Health health;
        const char* summary;
    };
    const Step steps[] = {
        {"the first failure", 0s, 0s, 0s, 2min, Health::warning, "P1ZAKB1.be2 is failing"},
        {"set forward", 5s, 2h, 5s, 2min + 5s, Health::warning, "P1ZAKB1.be2 is failing"},
        {"ten minutes on", 10min, 0s, 10min + 5s, 12min + 5s, Health::warning, "is failing"},
        {"set back", 51min, -3h, 61min + 5s, 63min + 5s, Health::critical,
         "P1ZAKB1.be2 has been failing for 1 h 01 min"},
    };
    for (const Step& step : steps) {
        clk.pass(step.passes);
        clk.system += step.system_set;
        const auto [s, v] = cycle();
        ASSERT_EQ(s.files.size(), 2u) << step.what;
        EXPECT_EQ(s.files[0].age, step.failing) << step.what;
        EXPECT_EQ(s.files[1].age, step.waiting) << step.what;
        EXPECT_EQ(v.health, step.health) << step.what << ": " << v.summary;
        EXPECT_NE(v.summary.find(step.summary), std::string::npos)
            << step.what << ": " << v.summary;
    }
}

// Set back an hour, the system clock would keep the last write "in the future" for that hour: the
// refresh goes by the time that passed.
TEST(ServiceStatus, TheFileIsRefreshedEveryThirtySecondsAfterTheClockIsSetBack) {
    TempDir tmp;
    TestClocks clk;
    const fs::path fn = tmp / "selvo_bridge.status";
    ServiceStatus st(fn.string(), clk.clocks());
    st.cycle_ended(1);
    clk.system -= 1h;
    for (int i = 1; i <= 2; ++i) {
        clk.pass(10s);
        st.cycle_ended(1);
        EXPECT_EQ(written_status(fn).last_cycle_end, kNoon) << "after " << i * 10 << " s";
    }
    clk.pass(10s);
    st.cycle_ended(1);
    EXPECT_EQ(written_status(fn).last_cycle_end, kNoon - 1h + 30s);
}

TEST(StatusVerdict, ALastCycleInTheFutureSaysTheClockChanged) {
    Status s;
    s.started = kNoon - 1h;
    s.last_cycle_end = kNoon + 1h;
    const selvo_bridge::Verdict v = selvo_bridge::judge_status(s, kNoon);
    EXPECT_EQ(v.health, Health::unknown) << v.summary;
    ASSERT_GE(v.details.size(), 2u);
    EXPECT_EQ(v.details[1],
              "last cycle ended 2024-03-05T13:00:00Z (1 h 00 min in the future: the system clock "
              "changed, or the status is from the future; its age cannot be told), sleeping 1 s "
              "between cycles");
}

// ---- Inputs archived unconverted ---------------------------------------------------------------

TEST(ServiceStatus, AnInputArchivedUnconvertedIsShownForADay) {
    TempDir tmp;
    TestClocks clk;
    const fs::path fn = tmp / "selvo_bridge.status";
    ServiceStatus st(fn.string(), clk.clocks());
    const std::string bad = "/s/P1ZAKB3.xml", again = "/s/P1ZAKB4.xml";
    const auto archive = [&](const std::string& input, const std::string& innermost) {
        st.pass_begins("inbound");
        st.failed(input, "selvo order exception", nested_error("reading", innermost), false);
        st.pass_ends();
    };
    const auto shown = [&] {
        st.pass_begins("inbound");  // a pass that no longer meets them
        st.pass_ends();
        st.cycle_ended(1);
        std::vector<std::string> out;
        for (const FileState& f : written_status(fn).archived)
            out.push_back(f.path + " " + std::to_string(f.age->count()) + " " + f.last_line);
        return out;
    };
    using Shown = std::vector<std::string>;
    archive(bad, "malformed");
    EXPECT_EQ(shown(), Shown{bad + " 0 kyrlib::KeyError: malformed"});
    clk.pass(1h);
    archive(again, "first");
    clk.pass(1h);
    // Exported again under its name and archived again: listed once, as of the last time.
    archive(again, "second");
    EXPECT_EQ(shown(), (Shown{bad + " 7200 kyrlib::KeyError: malformed",
                              again + " 0 kyrlib::KeyError: second"}));
    const selvo_bridge::Verdict v = selvo_bridge::judge_status(written_status(fn), clk.system);
    EXPECT_EQ(v.health, Health::warning);
    EXPECT_EQ(v.summary,
              "selvo_bridge WARNING: P1ZAKB4.xml was archived unconverted 0 s ago: selvo order "
              "exception: kyrlib::KeyError: second (and 1 more)");
    // A day after it went to the archive it is no longer shown; the other one a little later.
    clk.pass(22h - 1s);
    EXPECT_EQ(shown().size(), 2u);
    clk.pass(1s);
    EXPECT_EQ(shown(), Shown{again + " 79200 kyrlib::KeyError: second"});
    // Exported again and converted: mended.
    st.pass_begins("inbound");
    st.handed_over(again);
    st.pass_ends();
    EXPECT_EQ(shown(), Shown{});
    EXPECT_EQ(selvo_bridge::judge_status(written_status(fn), clk.system).health, Health::ok);
    // Each time it was archived it failed anew.
    EXPECT_EQ(st.status().failed[kind(InputKind::order)], 3);
}

// ---- A flood of failing files -------------------------------------------------------------------

// A file that keeps failing the same way is logged when it begins, when its error changes and
// once an hour, and whenever the failure sends it to the archive; without a status (tests, tools)
// every failure is logged.
TEST(ServiceStatus, AFileThatKeepsFailingTheSameWayIsLoggedOnceAnHour) {
    struct Step {
        std::chrono::seconds after;  // since the step before
        const char* message;
        const char* innermost;
        bool logged;  // with a status
        bool stays = true;
    };
    const Step steps[] = {
        {0s, "vennor be2 exception", "no IORSH_AI_09", true},
        {30s, "vennor be2 exception", "no IORSH_AI_09", false},
        {30s, "vennor be2 exception", "no IORSH_AI_10", true},
        {30s, "journal exception", "no IORSH_AI_10", true},
        {59min, "journal exception", "no IORSH_AI_10", false},
        {1min, "journal exception", "no IORSH_AI_10", true},
        {30s, "journal exception", "no IORSH_AI_10", false},
        {30s, "journal exception", "no IORSH_AI_10", true, false},
        {30s, "journal exception", "no IORSH_AI_10", true},
    };
    const std::string be2 = "/m/P1ZAKB1.be2";
    TempDir tmp;
    TestClocks clk;
    ServiceStatus st((tmp / "selvo_bridge.status").string(), clk.clocks());
    for (selvo_bridge::FileOutcomes* outcomes :
         {static_cast<selvo_bridge::FileOutcomes*>(&st), &selvo_bridge::FileOutcomes::none()}) {
        const bool status = outcomes == &st;
        for (size_t i = 0; i < std::size(steps); ++i) {
            const Step& step = steps[i];
            clk.pass(step.after);
            LogCapture log;
            st.pass_begins("outbound");
            fail(*outcomes, be2, step.message, step.innermost, step.stays);
            st.pass_ends();
            const bool logged = log.has("ERROR", step.message);
            EXPECT_EQ(logged, step.logged || !status) << "step " << i << ":\n" << log.text();
            if (logged) {
                EXPECT_NE(log.text().find(step.innermost), std::string::npos) << i;
            }
            // The pass still tells that it fails, unless it went to the archive or failed anew.
            EXPECT_EQ(log.has("INFO", "1 files still failing in /m"),
                      status && i > 0 && step.stays && steps[i - 1].stays)
                << "step " << i << ":\n"
                << log.text();
        }
    }
    // Mended, it begins anew: its next failure is logged.
    st.pass_begins("outbound");
    st.handed_over(be2);
    st.pass_ends();
    LogCapture log;
    st.pass_begins("outbound");
    fail(st, be2, "journal exception", "no IORSH_AI_10");
    st.pass_ends();
    EXPECT_TRUE(log.has("ERROR", "journal exception")) << log.text();
    EXPECT_EQ(log.count("still failing"), 0u) << log.text();
}

TEST(ServiceStatus, TheFileListsTheOldestFailingFilesAndTheLatestArchivedAndCountsThemAll) {
    TempDir tmp;
    TestClocks clk;
    const fs::path fn = tmp / "selvo_bridge.status";
    ServiceStatus st(fn.string(), clk.clocks());
    const auto name = [](const char* dir, size_t k) {
        return std::string(dir) + "/P1ZAKB" + std::to_string(k) + ".be2";
    };
    const size_t failing = selvo_bridge::STATUS_LISTED + 50, archived = 120;
    st.pass_begins("outbound");
    for (size_t k = 0; k < failing; ++k) {
        clk.pass(1s);
        st.failed(name("/m", k), "vennor be2 exception", nested_error("processing", "x"), true);
    }
    st.pass_ends();
    st.pass_begins("inbound");
    st.waiting("/s/P1ZAKB9.xml", clk.steady);
    for (size_t k = 0; k < archived; ++k)
        st.failed(name("/s", k), "selvo order exception", nested_error("reading", "x"), false);
    st.pass_ends();
    st.cycle_ended(1);

    const std::string text = read_file(fn);
    const Status s = selvo_bridge::parse_status(text, fn.string());
    ASSERT_EQ(s.files.size(), selvo_bridge::STATUS_LISTED + 1);
    EXPECT_EQ(s.files.front().path, name("/m", 0));
    EXPECT_EQ(s.files[selvo_bridge::STATUS_LISTED - 1].path, name("/m", 99));
    EXPECT_TRUE(s.files.back().waiting);
    EXPECT_EQ(s.failing_unlisted, 50);
    ASSERT_EQ(s.archived.size(), selvo_bridge::STATUS_LISTED);
    EXPECT_EQ(s.archived.front().path, name("/s", 20));
    EXPECT_EQ(s.archived.back().path, name("/s", 119));
    EXPECT_EQ(s.archived_unlisted, 20);
    // What was read writes the same text again: the counts survive.
    EXPECT_EQ(selvo_bridge::status_text(s), text);

    const selvo_bridge::Verdict v = selvo_bridge::judge_status(s, clk.system);
    std::string all;
    for (const std::string& d : v.details) all += d + "\n";
    EXPECT_NE(all.find("\nand 50 more failing files, not listed\n"), std::string::npos) << all;
    EXPECT_NE(all.find("\nand 20 more inputs archived unconverted, not listed\n"),
              std::string::npos);
    EXPECT_NE(v.summary.find("(and 201 more)"), std::string::npos) << v.summary;
}

// The passes themselves: three batch evidence files that keep failing fill the log once.
TEST(ServiceStatus, StuckBatchEvidenceFilesAreLoggedOnceAndCountedEveryPass) {
    Plant p;
    TempDir tmp;
    TestClocks clk;
    ServiceStatus st((tmp / "selvo_bridge.status").string(), clk.clocks());
    p.inbound_state.journal.outcomes = &st;
    for (const char* be2 : {"P1ZAKB4711.be2", "P1ZAKB4712.be2", "P1ZAKB4713.be2"})
        Plant::drop(p.from_manager, be2, read_file(kOutbound / "P1ZAKB4711.be2"));
    p.graviton_scales = kyrlib::Value(kyrlib::Record{{"W9", kyrlib::Value("AI_VAL9")}});
    LogCapture log;
    for (int cycle = 0; cycle < 3; ++cycle) {
        clk.pass(30s);
        st.pass_begins("outbound");
        EXPECT_TRUE(p.outbound_pass());
        st.pass_ends();
    }
    EXPECT_EQ(log.count("ERROR: vennor be2 exception\n"), 3u) << log.text();
    EXPECT_EQ(log.count("INFO: 3 files still failing in " + p.from_manager.string() + "\n"), 2u)
        << log.text();
    EXPECT_EQ(st.status().files.size(), 3u);
    EXPECT_EQ(st.status().files[0].attempts, 3);
}

// ---- The verdict -------------------------------------------------------------------------------

TEST(StatusVerdict, TheWorstThatAppliesDecides) {
    const Clock::time_point now = kNoon;
    auto base = [&] {
        Status s;
        s.pid = 4242;
        s.version = "4.1";
        s.started = now - 3h;
        s.last_cycle_end = now - 5s;
        return s;
    };
    const FileState failing{"/m/P1ZAKB1.be2",
                            false,
                            now - 20min,
                            12,
                            "vennor be2 exception",
                            "kyrlib::KeyError: 'IORSH_AI_09'"};
    struct Case {
        const char* name;
        std::function<void(Status&)> change;
        Health health;
        const char* summary;  // stands in the first line
    };
    const Case cases[] = {
        {"healthy", [](Status&) {}, Health::ok, "nothing failing"},
        {"a file failing", [&](Status& s) { s.files.push_back(failing); }, Health::warning,
         "P1ZAKB1.be2 is failing (12 attempts): kyrlib::KeyError: 'IORSH_AI_09'"},
        {"backing off", [](Status& s) { s.sleep = 2; }, Health::warning, "2 s between cycles"},
        {"waiting ten minutes is fine",
         [&](Status& s) {
             s.files.push_back({"/s/P1ZAKB2.xml", true, now - 9min, 0, "", ""});
         },
         Health::ok, "nothing failing"},
        {"waiting longer",
         [&](Status& s) {
             s.files.push_back({"/s/P1ZAKB2.xml", true, now - 11min, 0, "", ""});
         },
         Health::warning, "P1ZAKB2.xml has waited for its writer for 11 min"},
        {"failing over an hour",
         [&](Status& s) {
             s.sleep = 30;
             s.files.push_back(failing);
             s.files.back().since = now - 61min;
         },
         Health::critical,
         "P1ZAKB1.be2 has been failing for 1 h 01 min: kyrlib::KeyError: 'IORSH_AI_09' (and 1 "
         "more)"},
        {"last cycle 89 s ago", [&](Status& s) { s.last_cycle_end = now - 89s; }, Health::ok, ""},
        {"last cycle 91 s ago", [&](Status& s) { s.last_cycle_end = now - 91s; }, Health::critical,
         "its last cycle ended 91 s ago"},
        {"no cycle since a long start",
         [&](Status& s) {
             s.last_cycle_end.reset();
             s.started = now - 2min;
         },
         Health::critical, "no cycle has ended since it started 2 min ago"},
        // Set back an hour: whether the service still cycles cannot be told from the file.
        {"a clock set back", [&](Status& s) { s.last_cycle_end = now + 1h; }, Health::unknown,
         "its last cycle ended 1 h 00 min ahead of this computer's clock: the system clock "
         "changed"},
        {"a last cycle a minute ahead", [&](Status& s) { s.last_cycle_end = now + 60s; },
         Health::ok, "nothing failing"},
        {"a last cycle 61 s ahead", [&](Status& s) { s.last_cycle_end = now + 61s; },
         Health::unknown, "61 s ahead of this computer's clock"},
        // The ages the service measured count, not the times it gives for people.
        {"measured failing 50 min, dated hours ago",
         [&](Status& s) {
             s.files.push_back(failing);
             s.files.back().since = now - 5h;
             s.files.back().age = 50min;
         },
         Health::warning, "P1ZAKB1.be2 is failing (12 attempts)"},
        {"measured waiting 5 min, dated an hour ago",
         [&](Status& s) {
             s.files.push_back({"/s/P1ZAKB2.xml", true, now - 1h, 0, "", "", 5min});
         },
         Health::ok, "nothing failing"},
        // Aged by the time since the last cycle wrote it.
        {"measured failing just under an hour, 20 s before",
         [&](Status& s) {
             s.last_cycle_end = now - 20s;
             s.files.push_back(failing);
             s.files.back().age = 59min + 50s;
         },
         Health::critical, "P1ZAKB1.be2 has been failing for 1 h 00 min"},
        {"archived unconverted",
         [&](Status& s) {
             s.archived.push_back({"/s/P1ZAKB3.xml", false, now - 2h, 1, "selvo order exception",
                                   "kyrlib::ParseError: malformed", 2h});
         },
         Health::warning,
         "P1ZAKB3.xml was archived unconverted 2 h 00 min ago: selvo order exception: "
         "kyrlib::ParseError: malformed"},
    };
    for (const Case& c : cases) {
        Status s = base();
        c.change(s);
        const selvo_bridge::Verdict v = selvo_bridge::judge_status(s, now);
        EXPECT_EQ(v.health, c.health) << c.name << ": " << v.summary;
        EXPECT_TRUE(v.summary.starts_with(std::string("selvo_bridge ") +
                                          selvo_bridge::health_name(c.health) + ": "))
            << v.summary;
        EXPECT_NE(v.summary.find(c.summary), std::string::npos) << c.name << ": " << v.summary;
        ASSERT_FALSE(v.details.empty());
        EXPECT_NE(v.details[0].find("process id 4242"), std::string::npos) << v.details[0];
    }
}

TEST(StatusVerdict, DetailsNameEveryFileWithBothLinesOfItsError) {
    Status s;
    s.started = kNoon - 1h;
    s.last_cycle_end = kNoon;
    s.handed_over = {3, 1, 2, 0};
    s.files.push_back({"/m/P1ZAKB1.be2", false, kNoon - 90s, 4, "vennor be2 exception",
                       "kyrlib::KeyError: 'IORSH_AI_09'"});
    s.files.push_back({"/s/P1ZAKB2.xml", true, kNoon - 5s, 0, "", ""});
    const selvo_bridge::Verdict v = selvo_bridge::judge_status(s, kNoon);
    std::string all;
    for (const std::string& d : v.details) all += d + "\n";
    EXPECT_NE(all.find("3 orders, 1 recipe exports, 2 batch reports"), std::string::npos) << all;
    EXPECT_NE(all.find("(90 s, 4 attempts): /m/P1ZAKB1.be2\n  vennor be2 exception\n"
                       "  kyrlib::KeyError: 'IORSH_AI_09'\n"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("waiting for its writer since 2024-03-05T11:59:55Z (5 s): /s/P1ZAKB2.xml"),
              std::string::npos)
        << all;
}

TEST(StatusVerdict, DurationsReadAsAPersonSaysThem) {
    const std::pair<long long, const char*> cases[] = {
        {0, "0 s"},           {119, "119 s"},       {120, "2 min"},      {3599, "59 min"},
        {3600, "1 h 00 min"}, {3725, "1 h 02 min"}, {86400, "1 d 00 h"}, {-5, "0 s"},
    };
    for (const auto& [secs, text] : cases)
        EXPECT_EQ(selvo_bridge::duration_text(std::chrono::seconds(secs)), text) << secs;
}
