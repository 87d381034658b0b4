// Record look-up, conversions, clamping, the duration format and deep merging.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/records/record_tools.hpp"

using namespace kyrlib;
using namespace kyrlib::utils;

namespace {
// Builds a Record from an item list so that List literals can hold records inline.
Record rec(std::initializer_list<Record::Item> items) {
    return Record(items);
}
}  // namespace

// l[0] stores id 1.0 and l[2] stores id 1. Both equal the integer 1 by value, and the first one
// wins. The last record, which has no id, is never reached.
TEST(FindBy, FirstMatchInListOrderComparingNumbersByValue) {
    List l = {rec({{"id", 1.0}, {"n", "a"}}), rec({{"id", 2}, {"n", "b"}}),
              rec({{"id", 1}, {"n", "c"}}), rec({{"n", "no id after the match"}})};
    const Record* r = find_by(l, "id", 1);
    ASSERT_NE(r, nullptr);
    // Comparing addresses shows the result points into the list rather than at a copy.
    EXPECT_EQ(r, &l[0].as_record());  // a pointer into the list, the first of two matches
    EXPECT_EQ(find_by(l, "id", 2)->at("n"), Value("b"));
    // Text never equals a number.
    List texts = {rec({{"id", "1"}})};
    EXPECT_EQ(find_by(texts, "id", 1), nullptr);
    EXPECT_EQ(find_by(List{}, "id", 1), nullptr);
}

// A record without the key raises KeyError only if the search reaches it. The search for 1 stops
// at l[0]. The searches for 3 and 99 must pass l[1].
TEST(FindBy, RecordWithoutKeyBeforeMatchFails) {
    List l = {rec({{"id", 1}}), rec({{"other", 2}}), rec({{"id", 3}})};
    EXPECT_NO_THROW(find_by(l, "id", 1));
    EXPECT_THROW(find_by(l, "id", 3), KeyError);
    // With no match at all every record is examined.
    EXPECT_THROW(find_by(l, "id", 99), KeyError);
    // An element that is not a record raises TypeError.
    EXPECT_THROW(find_by(List{Value(5)}, "id", 1), TypeError);

    // The vector<Record> overload keeps the same rule. The empty rs[1] stops the search for "y".
    std::vector<Record> rs = {rec({{"k", "x"}}), rec({}), rec({{"k", "y"}})};
    EXPECT_EQ(find_by(rs, "k", "x"), &rs[0]);
    EXPECT_THROW(find_by(rs, "k", "y"), KeyError);
}

TEST(MapDictValues, KeepsKeyOrderAndLeavesInputAlone) {
    Record d = {{"z", 1}, {"a", 2}, {"m", 3}};
    // The result keeps the input order z, a, m rather than sorting the keys.
    Record out = map_dict_values([](const Value& v) { return Value(v.as_int() * 10); }, d);
    EXPECT_EQ(out, (Record{{"z", 10}, {"a", 20}, {"m", 30}}));
    EXPECT_EQ(d, (Record{{"z", 1}, {"a", 2}, {"m", 3}}));
}

// None gives empty text and booleans are capitalised. 8.0 keeps its ".0", and 1e16 takes exponent
// form.
TEST(Str2, TextForms) {
    const std::pair<Value, std::string> cases[] = {
        {Value(), ""},       {Value(0), "0"},        {Value(false), "False"}, {Value(true), "True"},
        {Value(8.0), "8.0"}, {Value(1e16), "1e+16"}, {Value("x y"), "x y"},   {Value(""), ""},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(str2(v), text) << repr(v);
}

TEST(TryConversions, TextNumbersAndFallbacks) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Value v;
        std::optional<double> real;
        std::optional<int64_t> integer;
    };
    // Text is trimmed of whitespace before parsing. An integer comes only from whole-integer text.
    // Doubles truncate toward zero, so 3.9 gives 3 and -3.7 gives -3. Values beyond int64,
    // infinities, None, lists and records give no integer. Booleans count as 1 and 0.
    const Case cases[] = {
        {"42", 42.0, 42},
        {" \t-42 \n", -42.0, -42},
        {"+7", 7.0, 7},
        {"3.0", 3.0, std::nullopt},
        {"1e3", 1000.0, std::nullopt},
        {".5", 0.5, std::nullopt},
        {"-Infinity", -inf, std::nullopt},
        {" INF ", inf, std::nullopt},
        {"abc", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"1,5", std::nullopt, std::nullopt},
        {"12abc", std::nullopt, std::nullopt},
        {"99999999999999999999", 1e20, std::nullopt},  // beyond int64: no integer
        {Value(3.9), 3.9, 3},
        {Value(-3.7), -3.7, -3},
        {Value(inf), inf, std::nullopt},
        {Value(1e30), 1e30, std::nullopt},
        {Value(true), 1.0, 1},
        {Value(false), 0.0, 0},
        {Value(int64_t{5}), 5.0, 5},
        {Value(), std::nullopt, std::nullopt},
        {Value(List{Value(1)}), std::nullopt, std::nullopt},
        {Value(Record{{"a", 1}}), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(try_float(c.v), c.real) << repr(c.v);
        EXPECT_EQ(try_int(c.v), c.integer) << repr(c.v);
        // The fallback comes back exactly where the conversion fails.
        EXPECT_EQ(try_float(c.v, -1.5), c.real ? c.real : -1.5) << repr(c.v);
        EXPECT_EQ(try_int(c.v, -9), c.integer ? c.integer : -9) << repr(c.v);
    }
    // NaN never equals itself, so it is checked with isnan instead of EXPECT_EQ.
    auto nan = try_float("  -nan ");
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
    // A NaN cannot become an integer, so the fallback 4 comes back.
    EXPECT_EQ(try_int(std::numeric_limits<double>::quiet_NaN(), 4), 4);
}

TEST(Limit, LowerBoundFirstAndMixedNumbers) {
    struct Case {
        Value v, lo, hi, want;
    };
    // In {5, 10, 3}, 5 is below 10, so 10 is returned before the upper bound is looked at. In
    // {2.5, 3}, the bound 3 comes back as an integer, which the kind check confirms. true counts
    // as the number 1, so 2 wins.
    const Case cases[] = {
        {5, 10, 3, 10},  // lower bound is tested first
        {5, {}, {}, 5},    {5, {}, 3, 3},        {5, 1, {}, 5},        {2.5, 3, {}, 3},
        {7, {}, 6.5, 6.5}, {"m", "a", "k", "k"}, {"b", "a", "k", "b"}, {true, 2, {}, 2},
    };
    for (const auto& c : cases) {
        Value got = limit(c.v, c.lo, c.hi);
        EXPECT_EQ(got, c.want) << repr(c.v) << " " << repr(c.lo) << " " << repr(c.hi);
        EXPECT_EQ(got.kind(), c.want.kind()) << repr(c.v);
    }
    // Mixing text with numbers, or clamping None, raises TypeError.
    EXPECT_THROW(limit("5", 1), TypeError);
    EXPECT_THROW(limit(5, {}, "9"), TypeError);
    EXPECT_THROW(limit(Value(), 1), TypeError);
}

TEST(RemovePrefixSuffix, Cases) {
    struct Case {
        std::string_view s, affix, without_prefix, without_suffix;
    };
    // Only one copy of the affix is removed at each end, so "abcab" loses just one "ab". An affix
    // longer than the text leaves the text as it is.
    const Case cases[] = {
        {"abc", "", "abc", "abc"},     {"abc", "abc", "", ""},    {"abc", "x", "abc", "abc"},
        {"abcab", "ab", "cab", "abc"}, {"ab", "abc", "ab", "ab"}, {"", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(removeprefix(c.s, c.affix), c.without_prefix) << c.s << " - " << c.affix;
        EXPECT_EQ(removesuffix(c.s, c.affix), c.without_suffix) << c.s << " - " << c.affix;
    }
}

TEST(HumanizeDt, FlooredArithmeticOfTheValuesOwnKind) {
    // Hours are floored and unbounded, and the rest is positive. For -1 s, the floor gives -1
    // hour, leaving 3599 s, or "-1:59:59". For -3600.5 s, the floor gives -2 hours, leaving 3599.5
    // s. Milliseconds are cut: 12.3456 gives 345. true counts as 1 s.
    const std::pair<Value, std::string_view> cases[] = {
        {0, "0:00:00.000"},
        {61.5, "0:01:01.500"},
        {3725.5, "1:02:05.500"},
        {90000, "25:00:00.000"},
        {12.3456, "0:00:12.345"},  // cut, not rounded
        {1.001, "0:00:01.000"},    // 1.001 * 1000 lies just below 1001
        {-1, "-1:59:59.000"},      // integer arithmetic
        {-1.0, "-1:59:59.000"},    // the same in double arithmetic
        {-0.25, "-1:59:59.750"},
        {-3600.5, "-2:59:59.500"},
        {-7200, "-2:00:00.000"},
        {true, "0:00:01.000"},
        {int64_t{360000000000}, "100000000:00:00.000"},
    };
    for (const auto& [s, text] : cases) EXPECT_EQ(humanize_dt(s), text) << repr(s);
    EXPECT_THROW(humanize_dt("61"), TypeError);
    EXPECT_THROW(humanize_dt(Value()), TypeError);
    // NaN and infinity raise ValueError, while text and None raise TypeError.
    EXPECT_THROW(humanize_dt(std::numeric_limits<double>::quiet_NaN()), ValueError);
    EXPECT_THROW(humanize_dt(std::numeric_limits<double>::infinity()), ValueError);
}

TEST(Flatten, OpensListsOnlyAtAnyDepth) {
    Record r = {{"a", List{Value(9)}}};
    // Nested lists open at every depth and empty lists vanish. The record r is kept whole even
    // though it holds a list.
    List l = {1, List{2, List{3, List{}}}, "ab", r, List{}};
    EXPECT_EQ(flatten(l), (List{1, 2, 3, "ab", r}));
    EXPECT_EQ(flatten(List{}), List{});
}

TEST(ExpandDict, LeavesWithPaths) {
    Record d = {{"a", 1}, {"b", Record{{"c", 2}, {"d", Record{}}, {"l", List{1}}}}, {"e", 3}};
    // Each path starts with the given prefix. A list is a leaf, and an empty record yields no leaf
    // at all.
    auto got = expand_dict(d, {"root"});
    using Leaf = std::pair<std::vector<std::string>, Value>;
    std::vector<Leaf> want = {{{"root", "a"}, 1},
                              {{"root", "b", "c"}, 2},
                              {{"root", "b", "l"}, List{1}},
                              {{"root", "e"}, 3}};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(expand_dict(Record{{"x", Record{}}}).empty());
}

TEST(MergeDeep, LaterWinsLeafByLeaf) {
    Record first = {{"a", Record{{"x", 1}, {"y", 2}}}, {"k", "keep"}};
    Record second = {{"b", 4}, {"a", Record{{"y", 3}, {"z", Record{{"deep", true}}}}}};
    const Record first_copy = first, second_copy = second;
    // Keys are merged leaf by leaf and the later value wins. Neither input is changed.
    Record got = merge_deep({first, second});
    // "a" keeps its first position; the new "z" is appended inside it.
    EXPECT_EQ(got, (Record{{"a", Record{{"x", 1}, {"y", 3}, {"z", Record{{"deep", true}}}}},
                           {"k", "keep"},
                           {"b", 4}}));
    EXPECT_EQ(first, first_copy);
    EXPECT_EQ(second, second_copy);

    // A plain value may replace a whole record. An empty nested record leaves nothing, and an
    // empty record laid over 1 adds no leaves, so 1 stays.
    EXPECT_EQ(merge_deep({Record{{"a", Record{{"x", 1}}}}, Record{{"a", 5}}}), (Record{{"a", 5}}));
    EXPECT_EQ(merge_deep({Record{{"a", Record{}}}}), Record{});
    EXPECT_EQ(merge_deep({Record{{"a", 1}}, Record{{"a", Record{}}}}), (Record{{"a", 1}}));
    EXPECT_EQ(merge_deep({}), Record{});
}

TEST(MergeDeep, RecordOverPlainValueFails) {
    // A record over a plain value raises TypeError at any depth.
    EXPECT_THROW(merge_deep({Record{{"a", 5}}, Record{{"a", Record{{"x", 1}}}}}), TypeError);
    EXPECT_THROW(merge_deep({Record{{"a", Record{{"b", "t"}}}},
                             Record{{"a", Record{{"b", Record{{"c", 1}}}}}}}),
                 TypeError);
}
