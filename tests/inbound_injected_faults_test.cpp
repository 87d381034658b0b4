// tests/inbound_injected_faults_test.cpp
//
// Faults injected at the platform layer. First every call of the file seam under every fault: it
// fails as the system's own error would. Then every file operation of the order and recipe road
// failed, in this process, with each error the system can give it there: the input stays as the
// service promises (a fault of the disk or the share passes; the input is not to blame), nothing
// half-written stands under a final name, nothing is handed over twice, the fault is logged as an
// ERROR naming the system's reason, the pass reports its error (which is what makes the loop back
// off), and the next pass after the fault is gone finishes the work.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "kyrlib/platform/os.hpp"
#include "plant_fixture.hpp"
#include "selvo_bridge/service/service.hpp"

using namespace testsupport;

namespace {

namespace os = kyrlib::os;

std::string good_order() {
    return order_xml("<mnozstvo>1</mnozstvo>", order_item("1003", "300"));
}

std::string good_export() {
    return recipe_export_xml({receptura("<rid>1</rid><nazov>N</nazov>", recipe_item("1003", "1"))});
}

// What the input and its output do while the fault lasts.
enum class WhileFaulty {
    Waits,           // the input stays in place and nothing is handed over
    HandedOverOnce,  // the output is handed over; the input stays, listed in the journal
    // The fault reads as a missing file, which is what the operation looks for: nothing fails.
    Unaffected,
};

const std::vector<FileCall> kMoves = {FileCall::rename, FileCall::rename_no_replace,
                                      FileCall::replace_read_file};

struct Operation {
    const char* name;
    bool order;  // an order (to_manager/P1ZAKB1.ord) or a recipe export (the recipe list)
    std::vector<FileCall> calls;
    std::function<bool(const Plant&, const fs::path&)> on;
    WhileFaulty outcome;
    std::vector<FileFault> faults;  // what the operation can meet
    // The error ends the pass, whose guard in the loop logs "check_selvo_bridge exception"; or
    // it is the input's, logged as "selvo order exception" or "selvo recipe exception".
    bool ends_pass = false;
    // The staged order file (P1ZAKB1.ord_) stays while the fault lasts: a journal names it.
    bool keeps_staged = false;
};

bool ends_with(const fs::path& p, std::string_view tail) {
    return p.string().ends_with(tail);
}

// A name the input may be given in the archive.
bool in_archive(const Plant& p, const fs::path& f) {
    return f.parent_path() == p.from_selvo / "archive";
}

// The faults that a look at a file's status reports as errors; a missing directory reads as a
// missing file.
const std::vector<FileFault> kStatusErrors = {
    FileFault::no_space,          FileFault::io_error,     FileFault::access_denied,
    FileFault::sharing_violation, FileFault::cross_device, FileFault::network_error,
};

const Operation kOperations[] = {
    {"read the input",
     true,
     {FileCall::open_input, FileCall::read},
     [](const Plant& p, const fs::path& f) { return f == p.from_selvo / "P1ZAKB1.xml"; },
     WhileFaulty::Waits,
     {FileFault::io_error, FileFault::access_denied, FileFault::network_error}},
    // The station replaces its lists while the bridge runs: for a moment a list is not there or
    // cannot be opened.
    {"read the material list",
     true,
     {FileCall::open_for_reading, FileCall::read},
     [](const Plant& p, const fs::path& f) { return f == p.material_list; },
     WhileFaulty::Waits,
     {FileFault::io_error, FileFault::access_denied, FileFault::sharing_violation,
      FileFault::missing_directory, FileFault::network_error}},
    {"read the recipe list",
     false,
     {FileCall::open_for_reading, FileCall::read},
     [](const Plant& p, const fs::path& f) { return f == p.recipe_list; },
     WhileFaulty::Waits,
     {FileFault::io_error, FileFault::access_denied, FileFault::sharing_violation,
      FileFault::missing_directory, FileFault::network_error}},
    {"stage the output",
     true,
     {FileCall::create_for_writing, FileCall::write},
     [](const Plant&, const fs::path& f) { return ends_with(f, "P1ZAKB1.ord_"); },
     WhileFaulty::Waits,
     {FileFault::no_space, FileFault::io_error, FileFault::access_denied,
      FileFault::missing_directory, FileFault::network_error}},
    {"sync the output",
     true,
     {FileCall::sync, FileCall::close},
     [](const Plant&, const fs::path& f) { return ends_with(f, "P1ZAKB1.ord_"); },
     WhileFaulty::Waits,
     {FileFault::io_error, FileFault::no_space, FileFault::network_error}},
    {"write and sync the journal",
     true,
     {FileCall::create_for_writing, FileCall::write, FileCall::sync},
     [](const Plant& p, const fs::path& f) {
         return f == p.journal || f == fs::path(p.journal.string() + "_");
     },
     WhileFaulty::Waits,
     {FileFault::no_space, FileFault::io_error},
     true},
    {"rename the output into place",
     true,
     kMoves,
     [](const Plant&, const fs::path& f) { return ends_with(f, "P1ZAKB1.ord_"); },
     WhileFaulty::Waits,
     {FileFault::access_denied, FileFault::sharing_violation, FileFault::io_error,
      FileFault::network_error},
     false,
     true},
    {"sync the output directory",
     true,
     {FileCall::sync_directory},
     [](const Plant& p, const fs::path& f) { return f == p.to_manager; },
     WhileFaulty::Waits,
     {FileFault::io_error, FileFault::network_error},
     true},
    {"move the input into the archive",
     true,
     kMoves,
     [](const Plant& p, const fs::path& f) { return f == p.from_selvo / "P1ZAKB1.xml"; },
     WhileFaulty::HandedOverOnce,
     {FileFault::access_denied, FileFault::sharing_violation, FileFault::io_error,
      FileFault::network_error}},
    {"replace the tarnel recipe list",
     false,
     kMoves,
     [](const Plant& p, const fs::path& f) { return f == fs::path(p.recipe_list.string() + "_"); },
     WhileFaulty::Waits,
     {FileFault::access_denied, FileFault::sharing_violation, FileFault::io_error,
      FileFault::no_space}},
    // A name in the archive that cannot be looked at is neither free nor taken: the order's
    // group is not handed over, and the search for a free name ends.
    {"look for a free name in the archive",
     true,
     {FileCall::status},
     in_archive,
     WhileFaulty::Waits,
     kStatusErrors},
    {"look for a free name in an archive that reads as empty",
     true,
     {FileCall::status},
     in_archive,
     WhileFaulty::Unaffected,
     {FileFault::missing_directory}},
};

// The files under final names in `dir` (names not ending in '_').
std::vector<std::string> final_names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& n : Plant::files(dir))
        if (!n.ends_with("_")) out.push_back(n);
    return out;
}

}  // namespace

namespace {

// Long enough for any pass on a loaded machine; a pass that takes longer is one that never ends.
constexpr auto kHang = 30s;

// Runs a pass on a thread of its own. One that has not ended by kHang has hung, which fails the
// test; the faults are then mended so that it can end, and the test goes on.
bool bounded_pass(const std::function<bool()>& pass, FailingCalls& failing) {
    std::future<bool> done = std::async(std::launch::async, pass);
    if (done.wait_for(kHang) == std::future_status::timeout) {
        ADD_FAILURE() << "the pass has not ended while the fault lasts";
        failing.mend();
    }
    return done.get();
}

// One row of the table: the inputs placed, the operation failed for two passes, then mended.
void run_row(const Operation& op, FileFault fault, const std::string& want_order) {
    Plant p;
    const std::string input_name = op.order ? "P1ZAKB1.xml" : "P1RECB1.xml";
    const fs::path input = p.from_selvo / input_name;
    const fs::path archived = p.from_selvo / "archive" / input_name;
    const std::string input_text = op.order ? good_order() : good_export();
    write_file(input, input_text);
    const fs::path output = p.to_manager / "P1ZAKB1.ord";
    const auto recipe_merged = [&] {
        return fs::exists(p.recipe_list) &&
               read_text(p.recipe_list).find("Note=1\n") != std::string::npos;
    };
    const auto handed_over = [&] { return op.order ? fs::exists(output) : recipe_merged(); };
    const std::string reason = os::error_message(os::fault_error(fault));

    FailingCalls failing;
    failing.on(
        op.calls, [&](const fs::path& f) { return op.on(p, f); }, fault);
    bool taken_by_peer = false;
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        LogCapture log;
        bool errors = true;
        std::string ended;  // what ended the pass
        try {
            errors = bounded_pass([&] { return p.inbound_pass(); }, failing);
        } catch (const std::exception& e) {
            ended = e.what();
        }
        EXPECT_EQ(!ended.empty(), op.ends_pass) << ended;
        // Nothing but whole outputs under final names, whatever the fault; and no staged output
        // that nothing will hand over.
        for (const auto& n : final_names(p.to_manager))
            EXPECT_EQ(read_file(p.to_manager / n), want_order) << n;
        if (!op.keeps_staged) {
            EXPECT_FALSE(fs::exists(p.to_manager / "P1ZAKB1.ord_")) << "a staged output is left";
        }
        if (op.outcome == WhileFaulty::Unaffected) {
            EXPECT_FALSE(errors) << log.text();
            EXPECT_GT(failing.failed(), 0) << "the operation was not reached";
            EXPECT_FALSE(fs::exists(input));
            EXPECT_TRUE(handed_over());
            break;
        }
        // An error of the pass is what makes the loop sleep longer before the next one.
        EXPECT_TRUE(errors);
        EXPECT_GT(failing.failed(), 0) << "the operation was not reached";
        if (op.ends_pass) {
            EXPECT_NE(ended.find(reason), std::string::npos) << ended;
        } else {
            EXPECT_TRUE(
                log.has("ERROR", op.order ? "selvo order exception" : "selvo recipe exception"))
                << log.text();
            EXPECT_NE(log.text().find(reason), std::string::npos)
                << "the system's reason, " << reason << ", is not logged:\n"
                << log.text();
        }
        EXPECT_TRUE(fs::exists(input)) << "the input left its place while the fault lasts";
        EXPECT_FALSE(fs::exists(archived));
        if (op.outcome == WhileFaulty::Waits) {
            EXPECT_FALSE(handed_over()) << "handed over while the fault lasts";
        } else if (pass == 0) {
            EXPECT_TRUE(fs::exists(output));
            // The order manager takes it: converting the input again would bring it back.
            fs::remove(output);
            taken_by_peer = true;
        } else {
            EXPECT_FALSE(fs::exists(output)) << "handed over a second time";
        }
    }

    failing.mend();
    LogCapture mended;
    EXPECT_FALSE(p.inbound_pass()) << mended.text();
    EXPECT_FALSE(fs::exists(input));
    EXPECT_EQ(fs::exists(archived) ? read_file(archived) : "", input_text);
    const bool once = !taken_by_peer;
    if (op.order) {
        EXPECT_EQ(Plant::files(p.to_manager),
                  once ? std::vector<std::string>{"P1ZAKB1.ord"} : std::vector<std::string>{})
            << "handed over once, in all";
        if (fs::exists(output)) {
            EXPECT_EQ(read_file(output), want_order);
        }
    } else {
        EXPECT_EQ(recipe_merged(), once);
        EXPECT_EQ(Plant::files(p.to_manager), std::vector<std::string>{});
    }
    EXPECT_EQ(read_file(p.journal), "") << "the journal is left with work in it";
}

}  // namespace

TEST(RoadInjectedFaults, EveryFileOperationUnderEveryErrorKeepsThePromises) {
    // The order file the order becomes where nothing fails.
    const std::string want_order = [] {
        Plant p;
        write_file(p.from_selvo / "P1ZAKB1.xml", good_order());
        EXPECT_FALSE(p.inbound_pass());
        return read_file(p.to_manager / "P1ZAKB1.ord");
    }();
    for (const Operation& op : kOperations) {
        for (const FileFault fault : op.faults) {
            SCOPED_TRACE(std::string(op.name) + " / " + os::fault_name(fault));
            try {
                run_row(op, fault, want_order);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        }
    }
}

namespace {

// One call of the file seam on a file `f` that exists in directory `d`; its error.
struct SeamCall {
    FileCall call;
    std::function<std::error_code(const fs::path& d, const fs::path& f)> run;
};

// Opens `f` for reading, runs `use` on the descriptor and closes it again.
std::error_code on_open_file(const fs::path& f,
                             const std::function<void(int fd, std::error_code&)>& use) {
    std::error_code ec;
    const int fd = os::open_for_appending(f, ec);
    if (ec) return ec;
    use(fd, ec);
    os::close(fd);
    return ec;
}

const SeamCall kSeam[] = {
    {FileCall::open_for_reading,
     [](const fs::path&, const fs::path& f) {
         std::error_code ec;
         os::close(os::open_for_reading(f, ec));
         return ec;
     }},
    {FileCall::open_input,
     [](const fs::path&, const fs::path& f) {
         std::error_code ec;
         os::close(os::open_input(f, ec));
         return ec;
     }},
    {FileCall::create_for_writing,
     [](const fs::path& d, const fs::path&) {
         std::error_code ec;
         os::close(os::create_for_writing(d / "new", ec));
         return ec;
     }},
    {FileCall::open_for_appending,
     [](const fs::path& d, const fs::path&) {
         std::error_code ec;
         os::close(os::open_for_appending(d / "new", ec));
         return ec;
     }},
    {FileCall::read,
     [](const fs::path&, const fs::path& f) {
         std::error_code ec;
         const int fd = os::open_for_reading(f, ec);
         char buf[8];
         os::read(fd, buf, sizeof buf, ec);
         os::close(fd);
         return ec;
     }},
    {FileCall::write,
     [](const fs::path&, const fs::path& f) {
         return on_open_file(f, [](int fd, std::error_code& ec) { os::write_all(fd, "x", ec); });
     }},
    {FileCall::sync,
     [](const fs::path&, const fs::path& f) {
         return on_open_file(f, [](int fd, std::error_code& ec) { os::sync(fd, ec); });
     }},
    {FileCall::close,
     [](const fs::path&, const fs::path& f) {
         std::error_code ec;
         os::close(os::open_for_reading(f, ec), ec);
         return ec;
     }},
    {FileCall::rename,
     [](const fs::path& d, const fs::path& f) {
         std::error_code ec;
         os::rename(f, d / "new", ec);
         return ec;
     }},
    {FileCall::rename_no_replace,
     [](const fs::path& d, const fs::path& f) {
         std::error_code ec;
         os::rename_no_replace(f, d / "new", ec);
         return ec;
     }},
    {FileCall::replace_read_file,
     [](const fs::path& d, const fs::path& f) {
         std::error_code ec;
         os::replace_read_file(f, d / "new", ec);
         return ec;
     }},
    {FileCall::sync_directory,
     [](const fs::path& d, const fs::path&) {
         std::error_code ec;
         os::sync_directory(d, ec);
         return ec;
     }},
    {FileCall::remove,
     [](const fs::path&, const fs::path& f) {
         std::error_code ec;
         os::remove(f, ec);
         return ec;
     }},
    {FileCall::list_directory,
     [](const fs::path& d, const fs::path&) {
         std::error_code ec;
         os::list_directory(d, ec);
         return ec;
     }},
    {FileCall::create_directory,
     [](const fs::path& d, const fs::path&) {
         std::error_code ec;
         os::create_directory(d / "new", ec);
         return ec;
     }},
    {FileCall::status,
     [](const fs::path&, const fs::path& f) {
         std::error_code ec;
         os::status(f, ec);
         return ec;
     }},
    {FileCall::lock_directory,
     [](const fs::path& d, const fs::path&) {
         std::error_code ec;
         os::lock_directory(d, ec);
         return ec;
     }},
};

constexpr FileFault kFaults[] = {
    FileFault::no_space,          FileFault::io_error,     FileFault::access_denied,
    FileFault::sharing_violation, FileFault::cross_device, FileFault::missing_directory,
    FileFault::network_error,
};

}  // namespace

// Each call of the seam fails with the platform's own code for the fault, which the layer's
// readers of errors take as they take the system's: only a missing directory reads as missing,
// only a sharing violation on Windows as a file its writer holds; and nothing is changed.
TEST(InjectedFaults, EveryCallOfTheFileSeamFailsAsTheSystemWould) {
    for (const SeamCall& c : kSeam) {
        for (const FileFault fault : kFaults) {
            SCOPED_TRACE(std::string(os::call_name(c.call)) + " / " + os::fault_name(fault));
            TempDir tmp;
            const fs::path f = tmp.path() / "file";
            write_file(f, "abc");
            std::error_code ec;
            {
                FailingCalls failing;
                failing.nth(c.call, 1, fault);
                ec = c.run(tmp.path(), f);
                EXPECT_EQ(failing.failed(), 1);
            }
            // A status of a path whose directory is missing is no error: the file is missing.
            const bool missing_file =
                c.call == FileCall::status && fault == FileFault::missing_directory;
            EXPECT_EQ(ec, missing_file ? std::error_code() : os::fault_error(fault));
            EXPECT_EQ(os::means_missing(ec),
                      fault == FileFault::missing_directory && !missing_file);
            EXPECT_EQ(os::means_held_by_writer(ec),
                      os::is_windows() && fault == FileFault::sharing_violation);
            EXPECT_EQ(read_file(f), "abc");
            EXPECT_EQ(Plant::names(tmp.path()), std::vector<std::string>{"file"});
            // The fault was the n-th call's only: the next one runs.
            EXPECT_FALSE(c.run(tmp.path(), f)) << os::call_name(c.call);
        }
    }
}

namespace {

// An input of every kind the passes take up: an order, a recipe export, a batch evidence file
// and another file the order manager leaves.
void place_inputs(const Plant& p) {
    write_file(p.from_selvo / "P1ZAKB1.xml", good_order());
    write_file(p.from_selvo / "P1RECB1.xml", good_export());
    write_file(p.from_manager / "P1ZAKB4711.be2", read_file(kOutbound / "P1ZAKB4711.be2"));
    write_file(p.from_manager / "notes.txt", "notes\n");
}

// Where the calls fail: anywhere in the plant's folder, or only on names in its archives (which
// the passes reach only once everything before has worked).
enum class Where { plant, archives };

// The calls of `calls` on a path `where` names fail with `fault`.
void fail_in_plant(FailingCalls& failing, const Plant& p, std::vector<FileCall> calls,
                   FileFault fault, Where where = Where::plant) {
    const std::string root = p.tmp.path().string();
    failing.on(
        std::move(calls),
        [root, where](const fs::path& f) {
            return f.string().starts_with(root) &&
                   (where == Where::plant || f.parent_path().filename() == "archive");
        },
        fault);
}

std::vector<FileCall> every_call() {
    std::vector<FileCall> calls;
    for (const SeamCall& c : kSeam) calls.push_back(c.call);
    return calls;
}

// The passes as the service runs them: an error that leaves one counts as the cycle's error.
bool guarded(const std::function<bool()>& pass) {
    try {
        return pass();
    } catch (const std::exception&) {
        return true;
    }
}

}  // namespace

// Whatever the file seam answers, every cycle ends: a quit request (the run flag cleared by the
// quit file's callback, in the sleep of the second cycle) stops the loop.
TEST(InjectedFaults, TheLoopStopsOnRequestWhateverTheFileSeamAnswers) {
    struct Failing {
        std::string name;
        std::vector<FileCall> calls;
        Where where;
    };
    std::vector<Failing> failing_calls = {{"every call", every_call(), Where::plant}};
    for (const SeamCall& c : kSeam) {
        failing_calls.push_back({os::call_name(c.call), {c.call}, Where::plant});
        failing_calls.push_back(
            {std::string(os::call_name(c.call)) + " in the archives", {c.call}, Where::archives});
    }
    for (const auto& [name, calls, where] : failing_calls) {
        for (const FileFault fault : kFaults) {
            SCOPED_TRACE(name + " / " + os::fault_name(fault));
            Plant p;
            place_inputs(p);
            FailingCalls failing;
            fail_in_plant(failing, p, calls, fault, where);
            std::atomic<bool> run{true};
            std::atomic<int> cycles{0};
            const selvo_bridge::LoopSteps steps{
                [&] { return run.load(); },
                [&] { return guarded([&] { return p.inbound_pass(); }); },
                [&] { return guarded([&] { return p.outbound_pass(); }); },
                [&](int) {
                    if (++cycles == 2) run = false;
                },
            };
            std::future<void> loop =
                std::async(std::launch::async, [&] { selvo_bridge::polling_loop(steps); });
            if (loop.wait_for(kHang) == std::future_status::timeout) {
                ADD_FAILURE() << "the loop has not stopped on request, after " << cycles
                              << " cycles";
                failing.mend();
            }
            loop.get();
            EXPECT_EQ(cycles, 2);
        }
    }
}

namespace {

// A console interrupt at the start of a cycle whose every file operation fails: the loop ends
// at once, before the outbound pass (exit status 0); a lost interrupt ends the child with 2.
[[noreturn]] void interrupted_under_faults() {
    std::thread([] {
        std::this_thread::sleep_for(kHang);
        std::_Exit(3);
    }).detach();
    selvo_bridge::install_interrupt_handler();
    Plant p;
    place_inputs(p);
    FailingCalls failing;
    fail_in_plant(failing, p, every_call(), FileFault::io_error);
    int outbound = 0, cycles = 0;
    const selvo_bridge::LoopSteps steps{
        [&] { return cycles < 3; },
        [&] {
            raise_console_interrupt();
            return guarded([&] { return p.inbound_pass(); });
        },
        [&] { return ++outbound, guarded([&] { return p.outbound_pass(); }); },
        [&](int) { ++cycles; },
    };
    try {
        selvo_bridge::polling_loop(steps);
    } catch (const selvo_bridge::KeyboardInterrupt&) {
        std::_Exit(outbound == 0 ? 0 : 10 + outbound);
    }
    std::_Exit(2);
}

}  // namespace

// Run in a child process, as the interrupt flag stays set for the rest of the process.
TEST(InjectedFaultsDeathTest, AnInterruptStopsTheLoopAtOnceWhileEveryFileOperationFails) {
    EXPECT_EXIT(interrupted_under_faults(), ::testing::ExitedWithCode(0), "");
}
