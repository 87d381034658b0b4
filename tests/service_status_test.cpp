// The status a running service keeps: what its passes tell of each file, the file's text and how
// it is replaced, and the verdict --status gives on it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kyrlib/files.hpp"
#include "kyrlib/os.hpp"
#include "plant_fixture.hpp"
#include "selvo_bridge/monitor.hpp"
#include "selvo_bridge/status.hpp"

using namespace testsupport;
using namespace std::chrono_literals;
using selvo_bridge::Clock;
using selvo_bridge::FileState;
using selvo_bridge::Health;
using selvo_bridge::InputKind;
using selvo_bridge::ServiceStatus;
using selvo_bridge::Status;

namespace {

const Clock::time_point kNoon = *selvo_bridge::parse_utc_text("2024-03-05T12:00:00Z");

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
    ServiceStatus st((tmp / "selvo_bridge.status").string(), kNoon);
    const std::string be2 = "/m/P1ZAKB1.be2", order = "/s/P1ZAKB2.xml", bad = "/s/P1ZAKB3.xml",
                      slow = "/s/P1RECB4.xml", gone = "/m/P1ZAKB5.be2";

    st.pass_begins("outbound");
    st.failed(be2, "vennor be2 exception", nested_error("processing", "no IORSH_AI_09"), true);
    st.failed(gone, "vennor be2 exception", nested_error("processing", "x"), true);
    st.pass_ends();
    st.pass_begins("inbound");
    st.failed(order, "selvo order exception", nested_error("writing", "disk full"), true);
    st.failed(bad, "selvo order exception", nested_error("reading", "malformed"), false);
    st.waiting(slow, kNoon - 10s);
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
    ServiceStatus st((tmp / "selvo_bridge.status").string(), kNoon);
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
    ServiceStatus st(fn.string(), kNoon);
    auto written_cycle = [&] {
        return selvo_bridge::parse_status(read_file(fn), fn.string()).last_cycle_end;
    };
    st.cycle_ended(1, kNoon + 1s);
    EXPECT_EQ(written_cycle(), kNoon + 1s);  // the first is always written
    st.cycle_ended(1, kNoon + 2s);
    EXPECT_EQ(written_cycle(), kNoon + 1s) << "only the time changed";
    st.cycle_ended(2, kNoon + 3s);
    EXPECT_EQ(written_cycle(), kNoon + 3s) << "the sleep changed";
    st.cycle_ended(2, kNoon + 31s);
    EXPECT_EQ(written_cycle(), kNoon + 3s);
    // Another two seconds of sleep would leave the file older than thirty seconds.
    st.cycle_ended(2, kNoon + 32s);
    EXPECT_EQ(written_cycle(), kNoon + 32s);
    st.pass_begins("outbound");
    st.failed("/m/P1ZAKB1.be2", "vennor be2 exception", nullptr, true);
    st.pass_ends();
    st.cycle_ended(2, kNoon + 33s);
    EXPECT_EQ(written_cycle(), kNoon + 33s) << "a file began failing";
    EXPECT_FALSE(fs::exists(tmp / "selvo_bridge.status_"));
}

TEST(ServiceStatus, AWriteThatFailsIsLoggedOnceAndNotTriedAgainBeforeTheNextChange) {
    TempDir tmp;
    // The working folder is gone: nothing can be written there.
    ServiceStatus st((tmp / "gone" / "selvo_bridge.status").string(), kNoon);
    LogCapture log;
    for (int i = 1; i <= 5; ++i)
        EXPECT_NO_THROW(st.cycle_ended(1, kNoon + std::chrono::seconds(i)));
    st.cycle_ended(4, kNoon + 10s);  // a change: tried again, not logged again
    EXPECT_EQ(log.count("WARNING: status file"), 1u) << log.text();
    EXPECT_NE(log.text().find("the service goes on without it"), std::string::npos) << log.text();

    // Once it can be written again, a later failure is logged again.
    fs::create_directories(tmp / "gone");
    st.cycle_ended(8, kNoon + 11s);
    EXPECT_TRUE(fs::exists(tmp / "gone" / "selvo_bridge.status"));
    fs::remove_all(tmp / "gone");
    st.cycle_ended(16, kNoon + 12s);
    EXPECT_EQ(log.count("WARNING: status file"), 2u) << log.text();
}

// A monitoring system may read the file at any moment: it sees the old status or the new one,
// whole, never a part of one.
TEST(ServiceStatus, AReaderNeverSeesHalfAFile) {
    TempDir tmp;
    const fs::path fn = tmp / "selvo_bridge.status";
    ServiceStatus st(fn.string(), kNoon);
    st.write(kNoon);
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
        st.cycle_ended(1 + i % 2, kNoon + std::chrono::seconds(i));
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
        {"a clock set back", [&](Status& s) { s.last_cycle_end = now + 1h; }, Health::ok, ""},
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
