// `kyr streams cat` and `kyr streams find`, run as a plant operator runs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "xz_maker.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::run_process;
using testsupport::TempDir;
using testsupport::write_file;

// env is empty by default. The find test passes one that sets KYRSYS_ROOT.
testsupport::ProcessResult kyr(const std::vector<std::string>& args, const fs::path& cwd,
                               const testsupport::Environment& env = {}) {
    std::vector<std::string> argv{KYR_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, cwd, env);
}

// {"t": t, "src": "mp"} in MessagePack, encoded by hand.
std::string mp_record(int t) {
    // Each record has the same layout, a two-entry map, so records can be concatenated into one
    // stream.
    std::string b = "\x82\xA1t";
    // Only values from 0 to 127 fit in a single byte as a positive fixint. The values used here
    // range from 3 to 11.
    b += static_cast<char>(t);  // positive fixint
    b += "\xA3src\xA2mp";
    return b;
}

TEST(KyrStreamsCat, MergesEveryFormByTimeWithinTheWindow) {
    TempDir dir;
    write_file(dir / "a.jsons",
               "\xEF\xBB\xBF{\"t\": 1, \"src\": \"a\"}\n{\"t\": 4, \"src\": \"a\"}\r\n"
               "{\"t\": 7, \"src\": \"a\", \"v\": 1.5e-05}\n");
    write_file(dir / "b.jsons",
               "{\"t\": 2, \"src\": \"b\", \"s\": \"\xC5\xBE\"}\n{\"t\": 4, \"src\": \"b\"}\n");
    testsupport::compress_file(dir / "b.jsons");
    std::string mp;
    for (int t : {3, 5, 9}) mp += mp_record(t);
    // This keeps only the first 4 bytes of the t=11 record.
    mp += mp_record(11).substr(0, 4);  // a recorder stopped in mid-write
    write_file(dir / "c.msgpack", mp);
    testsupport::compress_file(dir / "c.msgpack");

    auto r =
        kyr({"streams", "cat", "--since=2", "--till", "7", "a.jsons", "b.jsons.xz", "c.msgpack.xz"},
            dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"t\": 2, \"src\": \"b\", \"s\": \"\\u017e\"}\n"
              "{\"t\": 3, \"src\": \"mp\"}\n"
              "{\"t\": 4, \"src\": \"a\"}\n"
              "{\"t\": 4, \"src\": \"b\"}\n"
              "{\"t\": 5, \"src\": \"mp\"}\n"
              "{\"t\": 7, \"src\": \"a\", \"v\": 1.5e-05}\n");
    // The byte order mark's marker is dropped with a warning naming the file.
    EXPECT_NE(r.err.find("warning: a.jsons"), std::string::npos) << r.err;

    // Without a window, the output is a.jsons's 3 records plus the 3 whole MessagePack records, 6
    // lines in all. The cut-off record adds no line and does not make the run fail.
    auto all = kyr({"streams", "cat", "c.msgpack.xz", "a.jsons"}, dir.path());
    EXPECT_EQ(all.exit_code, 0) << all.err;
    EXPECT_EQ(testsupport::split_lines(all.out).size(), 6u);
}

TEST(KyrStreamsCat, ProgressBarOnStandardError) {
    TempDir dir;
    write_file(dir / "a.jsons", "{\"t\": 0}\n{\"t\": 50}\n{\"t\": 100}\n");
    auto r =
        kyr({"streams", "cat", "--since=0", "--till=100", "--progress", "a.jsons"}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Standard output is unaffected by --progress: the same records with the platform's line ends.
    EXPECT_EQ(r.raw_out, testsupport::platform_lines("{\"t\": 0}\n{\"t\": 50}\n{\"t\": 100}\n"));
    EXPECT_NE(r.err.find(" 50%"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("100%"), std::string::npos) << r.err;
    EXPECT_TRUE(testsupport::ends_lines_once(r.raw_err)) << r.raw_err;
}

TEST(KyrStreamsCat, FailuresGoToStandardErrorWithStatusOne) {
    TempDir dir;
    // The third line is broken JSON. The two lines before it are already printed when the failure
    // comes, so standard output keeps them.
    write_file(dir / "a.jsons", "{\"t\": 1}\n{\"t\": 2}\n{\"t\": 3, \"x\": }\n{\"t\": 4}\n");
    write_file(dir / "notes.txt", "{\"t\": 1}\n");
    // The second record holds bytes, which have no JSON form.
    write_file(dir / "bin.msgpack", std::string("\x82\xA1t\x01\xA1s\xA1x"
                                                "\x83\xA1t\x02\xA1s\xA1x\xA1\x62\xC4\x01\x00"
                                                "\x82\xA1t\x03\xA1s\xA1x",
                                                29));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out;
        std::string err;  // a part of standard error
    } cases[] = {
        {"bad line after good ones",
         {"cat", "a.jsons"},
         "{\"t\": 1}\n{\"t\": 2}\n",
         "a.jsons: line 3"},
        {"unknown ending, before any output", {"cat", "a.jsons", "notes.txt"}, "", "'notes.txt'"},
        {"missing file", {"cat", "none.jsons"}, "", "none.jsons"},
        // Standard output holds whole lines only: the record is left out and named.
        {"record without a JSON form",
         {"cat", "bin.msgpack"},
         "{\"t\": 1, \"s\": \"x\"}\n",
         "record 2 (t = 2)"},
        {"progress without a window",
         {"cat", "--progress", "--since=1", "a.jsons"},
         "",
         "--progress needs --since and --till"},
        {"time that is no number", {"cat", "--since=noon", "a.jsons"}, "", "--since"},
        {"no file", {"cat"}, "", "Usage:"},
    };
    // "streams" is put in front of each case's arguments. Both outputs must end their lines
    // exactly once, so any partial output is made of whole lines.
    for (const auto& c : cases) {
        std::vector<std::string> args{"streams"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = kyr(args, dir.path());
        EXPECT_EQ(r.exit_code, 1) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
        EXPECT_TRUE(testsupport::ends_lines_once(r.raw_out)) << c.name;
        EXPECT_TRUE(testsupport::ends_lines_once(r.raw_err)) << c.name << ": " << r.raw_err;
    }
    // An unknown top-level command fails, and its message must mention "streams".
    auto unknown = kyr({"nosuch"}, dir.path());
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_NE(unknown.err.find("streams"), std::string::npos) << "lists the commands";
}

// The program runs in dir/run and finds the recorder directory through "..". signals3.jsons.xz and
// other.jsons must not be listed.
TEST(KyrStreamsFind, FirstPatternWithMatchesWins) {
    TempDir dir;
    fs::path rec = dir / "signalsrecorder";
    fs::create_directories(dir / "run");
    write_file(rec / "signals2.jsons", "");
    write_file(rec / "signals1.jsons", "");
    write_file(rec / "signals3.jsons.xz", "");
    write_file(rec / "other.jsons", "");

    auto r = kyr({"streams", "find"}, dir / "run");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto lines = testsupport::split_lines(r.out);
    // The lines are sorted first, so the test does not depend on the order they are listed in.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"../signalsrecorder/signals1.jsons",
                                               "../signalsrecorder/signals2.jsons"}));

    write_file(rec / "signals0.dat", "");
    r = kyr({"streams", "find"}, dir / "run");
    // Once signals0.dat exists, it alone is listed, replacing both .jsons files. The .dat match is
    // therefore chosen before the .jsons ones.
    EXPECT_EQ(r.raw_out, testsupport::platform_lines("../signalsrecorder/signals0.dat\n"));

    // Nothing to find is a failure. The installation is the test's own (KYRSYS_ROOT), empty.
    const testsupport::Environment installation = {{"KYRSYS_ROOT", (dir / "kyrsys").string()}};
    // The run starts from dir itself, where "../signalsrecorder" does not lead to the recorder
    // directory, and the root named by KYRSYS_ROOT does not exist yet.
    auto none = kyr({"streams", "find"}, dir.path(), installation);
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find("no signal recorder streams"), std::string::npos) << none.err;
    EXPECT_TRUE(testsupport::ends_lines_once(none.raw_err)) << none.raw_err;

    // The installation's recordings are found under its root, and named as they lie there.
    write_file(dir / "kyrsys/history/signals/signals7.jsons", "");
    auto installed = kyr({"streams", "find"}, dir.path(), installation);
    EXPECT_EQ(installed.exit_code, 0) << installed.err;
    // The name is printed as the full path under the root, unlike the relative "../" names above.
    EXPECT_EQ(installed.out, (dir / "kyrsys/history/signals/signals7.jsons").string() + "\n");
}

}  // namespace
