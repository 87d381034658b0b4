// tests/support/traced_road.cpp
//
// The file road of one order and one batch report, run in this process with the recorder over the
// plant folder, for a test that runs this program under a system-call tracer and holds what the
// recorder saw against what reached the system:
//
//   traced_road <report file> [--phantom-sync]
//
// It makes a small plant in a temporary folder, places the order in from_selvo and the batch
// report in from_manager, and runs what the service runs at start-up and then cycles of both
// passes until they are quiet. The recorded stretch is framed by two removals of names that do
// not exist beside the plant folder, so that the tracer's log can be cut to it. The report file
// then holds, one a line and separated by tabs:
//   root <the plant folder as the program spells it>
//   real <the same folder with every symbolic link resolved>
//   begin <the first frame's path>
//   end <the second frame's path>
//   op <kind> <path below the folder> [<rename target>]
//
// --phantom-sync: after the passes, a file of the program's own below the plant folder is written
// through the platform layer and reported to the recorder as synced without being synced, as a
// platform function that claims a sync it did not do would report it.
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "kyrlib/files/logging.hpp"
#include "kyrlib/platform/os.hpp"
#include "plant_fixture.hpp"
#include "power_cut.hpp"

namespace {

using namespace testsupport;
namespace os = kyrlib::os;

// The name of the file --phantom-sync claims to have synced, below the plant folder.
constexpr const char* kPhantom = "work/phantom_sync.txt";

// A removal of a name that is not there: nothing changes, and the tracer logs the path.
void frame(const fs::path& p) {
    std::error_code ignored;
    os::remove(p, ignored);
}

void write_phantom_sync(const fs::path& root) {
    const fs::path p = root / kPhantom;
    std::error_code ec;
    const int fd = os::create_for_writing(p, ec);
    if (fd < 0) throw std::runtime_error("cannot create " + p.string() + ": " + ec.message());
    os::write_all(fd, "never synced\n", ec);
    if (ec) throw std::runtime_error("cannot write " + p.string() + ": " + ec.message());
    // The sync reported on the descriptor, as os::sync reports it, with no fsync behind it.
    if (os::FileObserver* o = os::file_observer())
        o->on_file_event({os::FileEvent::Kind::sync, nullptr, nullptr, fd, {}});
    os::close(fd, ec);
}

int run(const fs::path& report, bool phantom_sync) {
    // The program's log and installation root lie outside the plant folder.
    TempDir own;
    set_env("KYRSYS_ROOT", (own.path() / "kyrsys").string());
    kyrlib::logging_setup("DEBUG", own.path() / "traced_road.log", false);

    // The worked order's material list names every material of the batch report as well.
    Plant p;
    Plant::drop(p.from_selvo, "P1ZAKB4711.xml", data_file("P1ZAKB4711.xml"));
    Plant::drop(p.from_manager, "P1ZAKB4711_01.be2", read_file(kOutbound / "P1ZAKB4711.be2"));

    const fs::path root = p.tmp.path();
    const fs::path begin = root.string() + ".recording-begins";
    const fs::path end = root.string() + ".recording-ends";
    frame(begin);
    powercut::Recorder rec(root);
    const int cycles = powercut::recover_and_run_until_quiet(p);
    if (phantom_sync) write_phantom_sync(root);
    rec.stop();
    frame(end);

    std::ofstream out(report, std::ios::binary | std::ios::trunc);
    out << "root\t" << root.string() << "\n"
        << "real\t" << fs::canonical(root).string() << "\n"
        << "begin\t" << begin.string() << "\n"
        << "end\t" << end.string() << "\n";
    for (const powercut::Op& op : rec.trace().ops) {
        out << "op\t" << os::kind_name(op.kind) << "\t" << op.path;
        if (op.kind == powercut::Op::Kind::rename) out << "\t" << op.to;
        out << "\n";
    }
    out.close();
    if (!out) throw std::runtime_error("cannot write " + report.string());
    for (const auto& a : rec.anomalies()) std::cerr << "anomaly: " << a << "\n";
    std::cerr << "quiet after " << cycles << " cycles, " << rec.trace().ops.size()
              << " operations recorded\n";
    return rec.anomalies().empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    kyrlib::os::harden_library_search();
    const std::string_view usage = "usage: traced_road <report file> [--phantom-sync]\n";
    if (argc < 2 || argc > 3 || (argc == 3 && std::string_view(argv[2]) != "--phantom-sync")) {
        std::cerr << usage;
        return 2;
    }
    try {
        return run(argv[1], argc == 3);
    } catch (const std::exception& e) {
        std::cerr << "traced_road: " << e.what() << "\n";
        return 1;
    }
}
