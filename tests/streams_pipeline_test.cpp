// The stages between reader and consumer (time window, progress, merge by time) and the JSON-lines
// writers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/streams/streams.hpp"
#include "test_support.hpp"

namespace {

using kyrlib::Record;
using kyrlib::Value;
namespace ks = kyrlib::streams;
namespace fs = std::filesystem;
using testsupport::TempDir;

// Builds a record that sets "t" only when the given value is not absent and "from" only when the
// tag is non-empty, so rec(Value()) yields {}, the record without t that the missing-t cases need.
Value rec(Value t, std::string tag = "") {
    Record r;
    if (!t.is_absent()) r.set("t", std::move(t));
    if (!tag.empty()) r.set("from", tag);
    return Value(std::move(r));
}

// The values in order; `pulled` counts how many the consumer has taken.
ks::Stream source(std::vector<Value> values, int* pulled = nullptr) {
    // The count goes up before each yield, so it equals the number of values the consumer has
    // pulled, and it stays 0 until the first pull because the sequence is lazy.
    for (Value& v : values) {
        if (pulled) ++*pulled;
        co_yield v;
    }
}

// Whole numbers become integer t so they print as 2 rather than 2.0; for example, 10.5 stays real.
ks::Stream times(std::vector<double> ts, int* pulled = nullptr) {
    std::vector<Value> v;
    for (double t : ts)
        v.push_back(rec(t == std::trunc(t) ? Value(static_cast<int64_t>(t)) : Value(t)));
    return source(std::move(v), pulled);
}

// Drains the stream fully, which is what makes lazy errors surface. Absent markers print as "~"
// because json_text prints an absent value as "null", which would hide them.
std::vector<std::string> texts(ks::Stream s) {
    std::vector<std::string> out;
    for (Value& v : s) out.push_back(v.is_absent() ? "~" : ks::json_text(v));
    return out;
}

// ---- filter_since_till --------------------------------------------------------------------------

TEST(FilterSinceTill, WindowStopsAtFirstRecordBeyondTill) {
    struct Case {
        const char* name;
        Value since, till;
        std::vector<std::string> want;
        // With input 1,2,3,4,2 and bounds 2..3, four are read: the 4 is the first beyond till and
        // ends the window, so the last 2 is never pulled. With only since, all five are read and
        // the trailing 2 passes again.
        int pulled;  // how far the input was read
    } cases[] = {
        {"both bounds", Value(2), Value(3), {"{\"t\": 2}", "{\"t\": 3}"}, 4},
        {"since only",
         Value(2),
         Value(),
         {"{\"t\": 2}", "{\"t\": 3}", "{\"t\": 4}", "{\"t\": 2}"},
         5},
        {"till only", Value(), Value(2.5), {"{\"t\": 1}", "{\"t\": 2}"}, 3},
        {"no bounds",
         Value(),
         Value(),
         {"{\"t\": 1}", "{\"t\": 2}", "{\"t\": 3}", "{\"t\": 4}", "{\"t\": 2}"},
         5},
        {"real bound against integer t", Value(1.5), Value(3.0), {"{\"t\": 2}", "{\"t\": 3}"}, 4},
    };
    for (const auto& c : cases) {
        int pulled = 0;
        // A fresh counter and a fresh input for each case, since a stream can be read only once.
        EXPECT_EQ(texts(ks::filter_since_till(times({1, 2, 3, 4, 2}, &pulled), c.since, c.till)),
                  c.want)
            << c.name;
        EXPECT_EQ(pulled, c.pulled) << c.name;
    }
}

// Absent markers pass only when neither bound is set. A since bound meets a marker with TypeError,
// a till bound meets a record lacking t with KeyError, and a text t against a number is a
// TypeError.
TEST(FilterSinceTill, MarkersPassOnlyWithoutBounds) {
    // A lambda, so that each use gets its own unread stream.
    auto input = [] { return source({Value(), rec(1), Value(), rec(Value())}); };
    EXPECT_EQ(texts(ks::filter_since_till(input())),
              (std::vector<std::string>{"~", "{\"t\": 1}", "~", "{}"}));
    // Wrapped in texts because the failure only shows when a record is pulled, not when the filter
    // is built.
    EXPECT_THROW(texts(ks::filter_since_till(input(), Value(0))), kyrlib::TypeError);
    EXPECT_THROW(texts(ks::filter_since_till(source({rec(Value())}), Value(), Value(5))),
                 kyrlib::KeyError);
    EXPECT_THROW(texts(ks::filter_since_till(source({rec("noon")}), Value(0))), kyrlib::TypeError);
}

// ---- progress -----------------------------------------------------------------------------------

TEST(Progress, StepsComeFromDoubleArithmeticAndEndWithOne) {
    struct Case {
        const char* name;
        std::vector<double> ts;
        Value since, till;
        double granularity;
        // Example: steps {0,50,100} at 0.01 expect calls 0, 0.5, 1.0 and then the final 1.0. With
        // granularity 0.1, t = 10, 10.5, 11 and 19.9 all fall in step 1 and are reported once.
        // With since equal to till and no records, the only call is the final 1.
        std::vector<int> steps;  // reported as steps * granularity, then the final 1
    } cases[] = {
        {"window 0 to 10", {0, 5, 10}, Value(0), Value(10), 0.01, {0, 50, 100}},
        {"before and after the window", {-3, 20}, Value(0), Value(10), 0.01, {0, 100}},
        // 0.29 / 0.01 and 0.57 / 0.01 are just below 29 and 57 in double arithmetic.
        {"0.29 gives 0.28, 0.57 gives 0.56", {29, 57}, Value(0), Value(100), 0.01, {28, 56}},
        {"same step reported once", {10, 10.5, 11, 19.9, 20}, Value(0), Value(100), 0.1, {1, 2}},
        {"empty input", {}, Value(5), Value(5), 0.01, {}},
        {"real window", {1.5}, Value(1.0), Value(2.0), 0.01, {50}},
    };
    for (const auto& c : cases) {
        std::vector<double> calls;
        std::vector<std::string> log;
        // The callback and the loop write to one log, so the test can check that the call for a
        // record comes before that record is handed on.
        ks::Stream s = ks::progress(
            times(c.ts), c.since, c.till,
            [&](double p) {
                calls.push_back(p);
                log.push_back("call");
            },
            c.granularity);
        for (Value& v : s) {
            (void)v;
            log.push_back("record");
        }
        std::vector<double> want;
        // The expected values come from the same integer-times-granularity product, so exact
        // double equality holds.
        for (int k : c.steps) want.push_back(k * c.granularity);
        want.push_back(1.0);
        EXPECT_EQ(calls, want) << c.name;
        // Skipped for empty input, where the only entry is the final call, which comes after no
        // record.
        if (!c.ts.empty()) {
            EXPECT_EQ(log.front(), "call") << c.name << ": callback first";
        }
    }
}

TEST(Progress, FailuresAndEarlyStop) {
    auto noop = [](double) {};
    // till equal to since fails at the first record, not before.
    ks::Stream zero = ks::progress(times({1}), Value(5), Value(5), noop);
    // Building the stream succeeds, and the zero-width window fails only when begin pulls the
    // first record.
    EXPECT_THROW(zero.begin(), kyrlib::ValueError);
    EXPECT_THROW(texts(ks::progress(source({Value()}), Value(0), Value(1), noop)),
                 kyrlib::TypeError);
    EXPECT_THROW(texts(ks::progress(source({rec(Value())}), Value(0), Value(1), noop)),
                 kyrlib::KeyError);

    // A consumer that stops early gets no final call.
    std::vector<double> calls;
    {
        // begin pulls t=0 (call 0.0) and ++ pulls t=5 (call 0.5). The stream is then destroyed
        // before it is exhausted, so the final 1 is never reported.
        ks::Stream s = ks::progress(times({0, 5, 10}), Value(0), Value(10),
                                    [&](double p) { calls.push_back(p); });
        auto it = s.begin();
        ++it;
    }
    EXPECT_EQ(calls, (std::vector<double>{0.0, 0.5}));
}

// ---- merge_iterables_by_t -----------------------------------------------------------------------

TEST(MergeByT, EarliestInputWinsTiesAndMissingTCountsAsZero) {
    std::vector<Value> a{rec(1, "a"), rec(3, "a")};
    std::vector<Value> b{rec(2, "b"), rec(3, "b")};
    // Both inputs hold t=3, and the tie goes to the input listed first, so "a" comes before "b".
    EXPECT_EQ(
        texts(ks::merge_iterables_by_t(source(a), source(b))),
        (std::vector<std::string>{"{\"t\": 1, \"from\": \"a\"}", "{\"t\": 2, \"from\": \"b\"}",
                                  "{\"t\": 3, \"from\": \"a\"}", "{\"t\": 3, \"from\": \"b\"}"}));
    EXPECT_EQ(texts(ks::merge_iterables_by_t(source(b), source(a))).front(),
              "{\"t\": 1, \"from\": \"a\"}");

    // Only the current head of each input is compared. d's t-less record counts as 0 and beats c's
    // 0.5. d's next head, -1, is then still below 0.5, so -1 comes out after 0. Empty inputs are
    // skipped.
    std::vector<Value> c{rec(0.5, "c"), rec(Value(), "c"), rec(2.5, "c")};
    std::vector<Value> d{rec(Value(), "d"), rec(-1, "d")};
    EXPECT_EQ(texts(ks::merge_iterables_by_t(source({}), source(c), source(d), source({}))),
              (std::vector<std::string>{"{\"from\": \"d\"}", "{\"t\": -1, \"from\": \"d\"}",
                                        "{\"t\": 0.5, \"from\": \"c\"}", "{\"from\": \"c\"}",
                                        "{\"t\": 2.5, \"from\": \"c\"}"}));
    // With no inputs at all, the merged stream is empty.
    EXPECT_TRUE(texts(ks::merge_iterables_by_t(std::vector<ks::Stream>{})).empty());
}

TEST(MergeByT, HoldsOneRecordPerInputAndRefusesMarkers) {
    int pa = 0, pb = 0;
    // Building the merge pulls nothing. begin pulls one head from each input, and ++ refills only
    // the input whose record was handed on, here the first one with t=1.
    ks::Stream m = ks::merge_iterables_by_t(times({1, 2, 3}, &pa), times({10, 20}, &pb));
    EXPECT_EQ(pa + pb, 0);
    auto it = m.begin();
    EXPECT_EQ(pa, 1);
    EXPECT_EQ(pb, 1);
    ++it;
    EXPECT_EQ(pa, 2);
    EXPECT_EQ(pb, 1);
    // A marker in any input is refused with TypeError.
    EXPECT_THROW(texts(ks::merge_iterables_by_t(source({rec(1)}), source({Value()}))),
                 kyrlib::TypeError);
}

// ---- JSON text and writers ----------------------------------------------------------------------

TEST(JsonText, PureAsciiWithTheRecordersSeparators) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Value v;
        std::string text;
    } cases[] = {
        {Value(), "null"},
        {Value(true), "true"},
        {Value(-12), "-12"},
        {Value(8.0), "8.0"},
        {Value(1e16), "1e+16"},
        {Value(1.5e-05), "1.5e-05"},
        {Value(nan), "NaN"},
        {Value(-inf), "-Infinity"},
        {Value("q\"b\\n\n\r\t\b\f\x01\x1f\x7f"), R"("q\"b\\n\n\r\t\b\f\u0001\u001f\u007f")"},
        {Value("\xC5\xBE\xE2\x82\xAC\xF0\x9F\x98\x80"), R"("\u017e\u20ac\ud83d\ude00")"},
        {Value(kyrlib::List{}), "[]"},
        {Value(Record{}), "{}"},
        {Value(Record{{"t", 1},
                      {"l", kyrlib::List{Value(1), Value("x"), Value(Record{{"k", Value()}})}},
                      {"\xC3\xA9", false}}),
         R"({"t": 1, "l": [1, "x", {"k": null}], "\u00e9": false})"},
    };
    for (const auto& c : cases) EXPECT_EQ(ks::json_text(c.v), c.text) << c.text;
    // Bytes have no JSON text and throw TypeError, while a truncated UTF-8 sequence throws
    // EncodingError.
    EXPECT_THROW(ks::json_text(Value(Record{{"b", kyrlib::Bytes{"x"}}})), kyrlib::TypeError);
    EXPECT_THROW(ks::json_text(Value("\xC3")), kyrlib::EncodingError);
}

// Names and texts are checked for characters to escape a word at a time: every such character
// must be found at every place of a longer text, in keys as in values.
TEST(JsonText, EscapesFoundAtEveryPlace) {
    // Space and '~' are the printable neighbours of the escaped 0x1f and 0x7f, and they must pass
    // through unchanged.
    const struct {
        std::string raw;
        std::string escaped;
    } specials[] = {{"\"", "\\\""},      {"\\", "\\\\"},      {"\x01", "\\u0001"},
                    {"\x1f", "\\u001f"}, {"\x7f", "\\u007f"}, {"\xC3\xA9", "\\u00e9"},
                    {" ", " "},          {"~", "~"}};
    for (const auto& sp : specials) {
        for (size_t at = 0; at <= 17; ++at) {
            // The special sits after `at` a's and before 17-at b's. For example, at=3 gives "aaa",
            // the special, then 14 b's, so every offset in a longer text is covered.
            const std::string raw = std::string(at, 'a') + sp.raw + std::string(17 - at, 'b');
            const std::string text =
                "\"" + std::string(at, 'a') + sp.escaped + std::string(17 - at, 'b') + "\"";
            EXPECT_EQ(ks::json_text(Value(raw)), text) << at;
            EXPECT_EQ(ks::json_text(Value(Record{{raw, 1}})), "{" + text + ": 1}") << at;
        }
    }
}

TEST(SaveToJsons, WritesWhilePassingAndRenamesAtTheEnd) {
    TempDir dir;
    fs::path fn = dir / "out.jsons";
    fs::path tmp = dir / "out.jsons_";
    // A stale temporary file is overwritten, not appended to.
    testsupport::write_file(tmp, "stale\n");
    std::vector<Value> recs{rec(1), rec(2.5), Value(Record{{"t", 3}, {"s", "\xC5\xA1"}})};

    ks::Stream s = ks::save_to_jsons(fn, source(recs));
    std::vector<Value> passed;
    for (Value& v : s) {
        // While records are passing, the lines go to the temporary name, and the target does not
        // exist yet.
        EXPECT_FALSE(fs::exists(fn));
        EXPECT_TRUE(fs::exists(tmp));
        passed.push_back(v);
    }
    EXPECT_EQ(passed, recs);
    // Once the stream is exhausted the temporary file is renamed onto the target, so it no longer
    // exists.
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_EQ(testsupport::read_text(fn),
              "{\"t\": 1}\n{\"t\": 2.5}\n{\"t\": 3, \"s\": \"\\u0161\"}\n");

    // What was written reads back as the same records.
    std::vector<Value> back;
    for (Value& v : ks::read_jsons(fn)) back.push_back(v);
    EXPECT_EQ(back, recs);
}

TEST(SaveToJsons, EarlyStopOrFailureLeavesTheTargetUntouched) {
    TempDir dir;
    fs::path fn = dir / "out.jsons";
    testsupport::write_file(fn, "old\n");
    {
        ks::Stream s = ks::save_to_jsons(fn, times({1, 2, 3}));
        auto it = s.begin();
        // Stopping after two pulls leaves the old target as it was, with the partial temporary
        // file beside it.
        ++it;
    }
    EXPECT_EQ(testsupport::read_file(fn), "old\n");
    EXPECT_TRUE(fs::exists(dir / "out.jsons_"));

    std::vector<Value> bad{rec(1), Value(Record{{"b", kyrlib::Bytes{"x"}}})};
    // The failing second record leaves the target unchanged, and the temporary file keeps only the
    // line written before the failure.
    EXPECT_THROW(texts(ks::save_to_jsons(fn, source(bad))), kyrlib::TypeError);
    EXPECT_EQ(testsupport::read_file(fn), "old\n");
    EXPECT_EQ(testsupport::read_text(dir / "out.jsons_"), "{\"t\": 1}\n");
}

TEST(AppendToJsons, CreatesThenAppends) {
    TempDir dir;
    fs::path fn = dir / "log.jsons";
    // The first append creates the file, and later appends add one line each.
    ks::append_to_jsons(fn, rec(1));
    EXPECT_EQ(testsupport::read_text(fn), "{\"t\": 1}\n");
    ks::append_to_jsons(fn, Value(Record{{"t", 2}, {"x", Value()}}));
    EXPECT_EQ(testsupport::read_text(fn), "{\"t\": 1}\n{\"t\": 2, \"x\": null}\n");
    // A missing directory is reported as FileError.
    EXPECT_THROW(ks::append_to_jsons(dir / "missing" / "x.jsons", rec(1)), kyrlib::FileError);
}

}  // namespace

namespace {
kyrlib::Generator<int> count_to(int n) {
    for (int i = 0; i < n; ++i) co_yield i;
}
std::vector<int> rest_of(kyrlib::Generator<int>& g) {
    std::vector<int> out;
    // next returns a pointer to the following value, or null once the sequence ends.
    for (int* v = g.next(); v; v = g.next()) out.push_back(*v);
    return out;
}
}  // namespace

// A sequence handed on after its first pull goes on where it stood, whichever way it is moved.
TEST(Generator, MovedSequencesKeepTheirPosition) {
    kyrlib::Generator<int> a = count_to(4);
    // begin starts the sequence at its first value. Calling begin again after a move returns that
    // same value rather than advancing, and the move keeps the position.
    ASSERT_EQ(*a.begin(), 0);
    kyrlib::Generator<int> b(std::move(a));
    EXPECT_EQ(*b.begin(), 0);
    EXPECT_EQ(rest_of(b), (std::vector<int>{1, 2, 3}));

    kyrlib::Generator<int> started = count_to(4);
    started.begin();
    kyrlib::Generator<int> fresh = count_to(3);
    // Move-assigning a fresh sequence over one that has started gives a sequence that begins at
    // the fresh one's own start.
    started = std::move(fresh);  // a fresh sequence into one that had begun
    EXPECT_EQ(*started.begin(), 0);
    EXPECT_EQ(rest_of(started), (std::vector<int>{1, 2}));
}
