// The shared-memory table over our own libsh.so: value conversions on real shared memory, the
// map operations, the cache, construction failures and the per-name accessor. Each test has its
// own shared-memory object, so a plant's table is never touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/plant/libsh.hpp"
#include "libsh/libsh.h"
#include "test_support.hpp"

using kyrlib::Bytes;
using kyrlib::KyrCachedLibSh;
using kyrlib::KyrLibSh;
using kyrlib::KyrLibSh_old;
using kyrlib::Record;
using kyrlib::Value;
namespace fs = std::filesystem;

namespace {

// Copies v's bytes in memory order, as an item's data field holds them on this host.
template <class T>
std::vector<unsigned char> le_bytes(T v) {
    std::vector<unsigned char> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// Starts from an all-zero record, so a shorter name or text ends in NUL; name and data are cut to
// their field sizes, so a name as long as the field gets no terminating NUL.
libsh_item item(std::string_view name, char type, std::vector<unsigned char> data = {}) {
    libsh_item it;
    std::memset(&it, 0, sizeof it);
    std::memcpy(it.name, name.data(), std::min(name.size(), sizeof it.name));
    it.type = type;
    if (!data.empty()) std::memcpy(it.data, data.data(), std::min(data.size(), sizeof it.data));
    return it;
}

// Gives the text without a terminating NUL; the zero fill in item() supplies one when there is
// room.
std::vector<unsigned char> text_bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// A second mapping of the object, as another process of the plant would have it.
class RawTable {
public:
    // Maps the whole existing object read-write, using the size from fstat; the descriptor can be
    // closed once mmap has run, because the mapping outlives it. Throws if the object does not
    // exist or the mapping fails.
    explicit RawTable(const std::string& name) {
        int fd = shm_open(name.c_str(), O_RDWR, 0);
        if (fd < 0) throw std::runtime_error("shm_open " + name);
        struct stat st;
        fstat(fd, &st);
        size_ = static_cast<size_t>(st.st_size);
        base_ = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (base_ == MAP_FAILED) throw std::runtime_error("mmap " + name);
    }
    ~RawTable() { munmap(base_, size_); }
    // Records follow directly after the header; index i is the i-th record in table order,
    // repeated names included, and the index is not checked.
    libsh_item& operator[](size_t i) {
        auto* p = static_cast<char*>(base_) + sizeof(libsh_header);
        return reinterpret_cast<libsh_item*>(p)[i];
    }

private:
    void* base_;
    size_t size_;
};

// What an operation throws: the error's kind by name ("" when nothing) and its message.
struct Outcome {
    std::string kind;
    std::string message;
};
// The handlers are tried in order, so each kyrlib error is matched before the std::exception
// fallback "other"; when nothing is thrown, kind and message are both empty.
Outcome outcome(const std::function<void()>& f) {
    try {
        f();
    } catch (const kyrlib::KeyError& e) {
        return {"KeyError", e.what()};
    } catch (const kyrlib::TypeError& e) {
        return {"TypeError", e.what()};
    } catch (const kyrlib::ValueError& e) {
        return {"ValueError", e.what()};
    } catch (const kyrlib::EncodingError& e) {
        return {"EncodingError", e.what()};
    } catch (const kyrlib::FileError& e) {
        return {"FileError", e.what()};
    } catch (const std::exception& e) {
        return {"other", e.what()};
    }
    return {};
}
std::string thrown_kind(const std::function<void()>& f) {
    return outcome(f).kind;
}
std::string message_of(const std::function<void()>& f) {
    return outcome(f).message;
}

class ShmTable : public ::testing::Test {
protected:
    // Setting LIBSH_SHM in this process points KyrLibSh and the library calls at this test's own
    // object.
    void SetUp() override {
        static int n = 0;
        name_ = "/kyrtest_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
        ::setenv("LIBSH_SHM", name_.c_str(), 1);
    }
    // Also clears the item-size override set by the construction tests, so it cannot leak into a
    // later test.
    void TearDown() override {
        shm_unlink(name_.c_str());
        ::unsetenv("LIBSH_SHM");
        ::unsetenv("LIBSH_TEST_ITEM_SIZE");
    }
    // An ASSERT in a helper returns only from the helper, so the calling test goes on after a
    // failed create.
    void make(const std::vector<libsh_item>& items) {
        ASSERT_EQ(LibShCreateTable(items.data(), static_cast<long>(items.size())), 0);
    }
    std::string name_;
};

// Items are named I0, I1 and so on in case order; comparing kind() as well keeps an integer 200
// apart from a float. H uses only its first byte (255 of {255, 7}); M {0xFE, 0xFF} is 0xFFFE as
// signed 16-bit, which is −2; `$` stops at the first NUL, so "abc\0xyz" reads "abc".
TEST_F(ShmTable, ReadsEachTypeFromItsBytes) {
    struct Case {
        char type;
        std::vector<unsigned char> data;
        Value want;
    };
    const std::vector<Case> cases = {
        {'B', {200}, Value(200)},
        {'O', {1}, Value(1)},
        {'H', {255, 7}, Value(255)},
        {'M', {0xFE, 0xFF}, Value(-2)},
        {'W', {0xFF, 0xFF}, Value(65535)},
        // A long is 8 bytes here: the high half counts.
        {'L', le_bytes<int64_t>(int64_t{1} << 40), Value(int64_t{1} << 40)},
        {'L', le_bytes<int64_t>(-1), Value(-1)},
        {'D', le_bytes(2.5), Value(2.5)},
        {'$', text_bytes(std::string("abc\0xyz", 7)), Value(Bytes{"abc"})},
        {'$', text_bytes(std::string(64, 'x')), Value(Bytes{std::string(64, 'x')})},
    };
    std::vector<libsh_item> items;
    for (size_t i = 0; i < cases.size(); ++i)
        items.push_back(item("I" + std::to_string(i), cases[i].type, cases[i].data));
    // A neighbour right after the full `$` item, whose name must not run into its value.
    items.push_back(item("NEXT", '$', text_bytes("tail")));
    make(items);

    KyrLibSh t;
    for (size_t i = 0; i < cases.size(); ++i) {
        Value got = t.read("I" + std::to_string(i));
        EXPECT_EQ(got, cases[i].want) << "case " << i << " type " << cases[i].type;
        EXPECT_EQ(got.kind(), cases[i].want.kind()) << "case " << i;
    }
    EXPECT_EQ(t.read("NEXT"), Value(Bytes{"tail"}));
}

// Every data field starts as 64 'Z' bytes, so leftover bytes after a short write would show. For
// example, M 40000 reads 40000 − 65536 = −25536, M −32769 reads −32769 + 65536 = 32767, and W
// 70000 reads 4464.
TEST_F(ShmTable, WritesStoreModuloTheItemWidth) {
    struct Case {
        char type;
        Value write;
        Value want;
    };
    const std::vector<Case> cases = {
        {'B', Value(300), Value(44)},
        {'O', Value(-1), Value(255)},
        {'H', Value(256), Value(0)},
        {'M', Value(40000), Value(-25536)},
        {'M', Value(-32769), Value(32767)},
        {'W', Value(-1), Value(65535)},
        {'W', Value(70000), Value(4464)},
        {'L', Value((int64_t{1} << 40) + 5), Value((int64_t{1} << 40) + 5)},
        {'L', Value(INT64_MIN), Value(INT64_MIN)},
        {'D', Value(3), Value(3.0)},
        {'D', Value(-0.1), Value(-0.1)},
        {'$', Value("hi"), Value(Bytes{"hi"})},
        {'$', Value(Bytes{std::string(64, 'q')}), Value(Bytes{std::string(64, 'q')})},
    };
    std::vector<libsh_item> items;
    for (size_t i = 0; i < cases.size(); ++i)
        items.push_back(
            item("I" + std::to_string(i), cases[i].type, std::vector<uint8_t>(64, 'Z')));
    items.push_back(item("NEXT", 'B', {9}));
    make(items);

    KyrLibSh t;
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string name = "I" + std::to_string(i);
        t.write(name, cases[i].write);
        Value got = t.read(name);
        EXPECT_EQ(got, cases[i].want) << name << " type " << cases[i].type;
        EXPECT_EQ(got.kind(), cases[i].want.kind()) << name;
    }
    // Indices follow the case order: raw[0] is the B item that took 300, raw[11] is "hi" with its
    // NUL, raw[12] is the 64 'q' bytes and raw[13] is NEXT.
    RawTable raw(name_);
    EXPECT_EQ(raw[0].data[0], 44);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(raw[11].data), 3), std::string("hi\0", 3));
    // 64 bytes fill the field with no NUL and leave the next record alone.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(raw[12].data), 64), std::string(64, 'q'));
    EXPECT_STREQ(raw[13].name, "NEXT");
    EXPECT_EQ(t.read("NEXT"), Value(9));
}

// For each case, write, set and the cached write must all throw the same kind, and the value read
// beforehand must still be there. Text over 64 bytes is a ValueError, while every wrong kind,
// including an empty Value for D, is a TypeError.
TEST_F(ShmTable, RefusesWrongKindsAndStoresNothing) {
    struct Case {
        char type;
        Value write;
        std::string kind;
    };
    const std::vector<Case> cases = {
        {'B', Value(2.5), "TypeError"},
        {'M', Value(2.5), "TypeError"},
        {'W', Value("7"), "TypeError"},
        {'L', Value(true), "TypeError"},
        {'D', Value("1.5"), "TypeError"},
        {'D', Value(), "TypeError"},
        {'$', Value(5), "TypeError"},
        {'$', Value(std::string(65, 'x')), "ValueError"},
        {'$', Value(Bytes{std::string(65, 'x')}), "ValueError"},
    };
    std::vector<libsh_item> items;
    for (size_t i = 0; i < cases.size(); ++i)
        items.push_back(item("I" + std::to_string(i), cases[i].type, text_bytes("\x05old")));
    make(items);

    KyrLibSh t;
    KyrCachedLibSh cached;
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string name = "I" + std::to_string(i);
        Value before = t.read(name);
        const Value& v = cases[i].write;
        EXPECT_EQ(thrown_kind([&] { t.write(name, v); }), cases[i].kind) << name;
        EXPECT_EQ(thrown_kind([&] { t.set(name, v); }), cases[i].kind) << name;
        EXPECT_EQ(thrown_kind([&] { cached.write(name, v); }), cases[i].kind) << name;
        EXPECT_EQ(t.read(name), before) << name;
    }
}

// A change made through another mapping is seen at once by read and get, and set is seen by the
// other mapping; copy() keeps the values from the moment it was called.
TEST_F(ShmTable, ValuesAreLiveBothWaysAndCopyIsASnapshot) {
    make({item("W1", 'W', le_bytes<uint16_t>(10)), item("S1", '$', text_bytes("a"))});
    KyrLibSh t;
    RawTable other(name_);

    uint16_t v = 20;
    std::memcpy(other[0].data, &v, 2);
    EXPECT_EQ(t.read("W1"), Value(20));
    EXPECT_EQ(t.get("W1"), Value(20));

    t.set("W1", Value(30));
    EXPECT_EQ(t.read("W1"), Value(30));
    std::memcpy(&v, other[0].data, 2);
    EXPECT_EQ(v, 30);

    Record snap = t.copy();
    t.write("S1", Value("b"));
    EXPECT_EQ(snap, (Record{{"W1", Value(30)}, {"S1", Value(Bytes{"a"})}}));
    EXPECT_EQ(t.copy(), (Record{{"W1", Value(30)}, {"S1", Value(Bytes{"b"})}}));
}

// keys() keep table order (C, A, B), not sorted order. For a missing name, get returns an empty
// Value or the given default, while read and write throw KeyError, and read's message is the
// quoted name.
TEST_F(ShmTable, MapOperationsFollowTableOrderAndNameMissingness) {
    make({item("C", 'B', {3}), item("A", 'B', {1}), item("B", 'D', le_bytes(0.5))});
    KyrLibSh t;

    EXPECT_EQ(t.keys(), (std::vector<std::string>{"C", "A", "B"}));
    EXPECT_TRUE(t.contains("A"));
    EXPECT_FALSE(t.contains("Z"));
    EXPECT_EQ(t.get("Z"), Value());
    EXPECT_EQ(t.get("Z", Value(-1)), Value(-1));
    EXPECT_EQ(t.get("A", Value(-1)), Value(1));
    EXPECT_EQ(thrown_kind([&] { t.read("Z"); }), "KeyError");
    EXPECT_EQ(message_of([&] { t.read("Z"); }), "'Z'");
    EXPECT_EQ(thrown_kind([&] { t.write("Z", Value(1)); }), "KeyError");

    std::vector<std::pair<std::string, Value>> want = {
        {"C", Value(3)}, {"A", Value(1)}, {"B", Value(0.5)}};
    EXPECT_EQ(t.items(), want);
    std::vector<std::pair<std::string, Value>> iterated;
    for (auto [name, value] : t) iterated.emplace_back(name, value);
    EXPECT_EQ(iterated, want);

    EXPECT_EQ(t.get_many({"B", "C"}), (Record{{"B", Value(0.5)}, {"C", Value(3)}}));
    EXPECT_EQ(thrown_kind([&] { t.get_many({"B", "Z"}); }), "KeyError");

    // update stores in the record's order and stops at the missing name.
    EXPECT_EQ(thrown_kind([&] {
                  t.update(Record{{"C", Value(30)}, {"Z", Value(0)}, {"A", Value(10)}});
              }),
              "KeyError");
    // C was stored before the missing Z stopped update, and A, which comes after Z, kept 1.
    EXPECT_EQ(t.read("C"), Value(30));
    EXPECT_EQ(t.read("A"), Value(1));
    t.update(Record{{"A", Value(11)}, {"B", Value(4)}});
    // The integer 4 written to the D item reads back as the float 4.0.
    EXPECT_EQ(t.copy(), (Record{{"C", Value(30)}, {"A", Value(11)}, {"B", Value(4.0)}}));
}

// No object is created in this test, yet construction does not throw and the table behaves as
// empty.
TEST_F(ShmTable, NoObjectGivesAnEmptyTable) {
    KyrLibSh t;
    EXPECT_TRUE(t.keys().empty());
    EXPECT_TRUE(t.begin() == t.end());
    EXPECT_TRUE(t.copy().empty());
    EXPECT_EQ(t.get("IORSH_AI_03", Value(7)), Value(7));
    EXPECT_EQ(thrown_kind([&] { t.read("IORSH_AI_03"); }), "KeyError");
}

// X is listed once, at its first place, while type_of, read and write all use the third record:
// 70000 lands there as 4464, and raw[0] keeps 1.
TEST_F(ShmTable, RepeatedNameKeepsFirstPlaceBoundToLaterRecord) {
    make({item("X", 'B', {1}), item("A", 'B', {2}), item("X", 'W', le_bytes<uint16_t>(500))});
    KyrLibSh t;
    EXPECT_EQ(t.keys(), (std::vector<std::string>{"X", "A"}));
    EXPECT_EQ(t.type_of("X"), 'W');
    EXPECT_EQ(t.read("X"), Value(500));

    t.write("X", Value(70000));
    RawTable raw(name_);
    uint16_t later;
    std::memcpy(&later, raw[2].data, 2);
    EXPECT_EQ(later, 4464);
    EXPECT_EQ(raw[0].data[0], 1);
}

TEST_F(ShmTable, NamesAreUtf8AndMayFillTheWholeField) {
    std::string longest(256, 'N');
    // "\xC3\xA1" is one two-byte UTF-8 character; the 256-byte name has no NUL and must still be
    // read whole.
    make({item("V\xC3\xA1ha", 'B', {1}), item(longest, 'B', {2})});
    KyrLibSh t;
    EXPECT_EQ(t.keys(), (std::vector<std::string>{"V\xC3\xA1ha", longest}));
    EXPECT_EQ(t.read(longest), Value(2));
}

// Counts LibShOpen and close calls around each construction. LIBSH_TEST_ITEM_SIZE overrides the
// record size the library reports, and a mismatch is raised with no LibShOpen call, yet every
// case, failing or not, must close exactly once.
TEST_F(ShmTable, FailedConstructionStillClosesTheLibrary) {
    struct Case {
        std::string what;
        std::vector<libsh_item> items;
        const char* item_size;  // the library's reported record size, or null for the true one
        std::string kind;
        std::string message;  // exact, or empty to check only the kind
        long opens;           // LibShOpen calls expected
    };
    const std::vector<Case> cases = {
        {"size mismatch",
         {item("A", 'B')},
         "328",
         "ValueError",
         "Item structure size mismatch (336 328)",
         0},
        {"unknown type",
         {item("A", 'B'), item("Q1", 'Q'), item("C", 'B')},
         nullptr,
         "ValueError",
         "Q1 has unknown type Q",
         1},
        {"name not UTF-8", {item("A\xFF", 'B')}, nullptr, "EncodingError", "", 1},
        {"truncated UTF-8", {item("A\xC3", 'B')}, nullptr, "EncodingError", "", 1},
        {"type not UTF-8", {item("A", '\xC3')}, nullptr, "EncodingError", "", 1},
        {"sound table", {item("A", 'B')}, nullptr, "", "", 1},
    };
    for (const auto& c : cases) {
        make(c.items);
        if (c.item_size)
            ::setenv("LIBSH_TEST_ITEM_SIZE", c.item_size, 1);
        else
            ::unsetenv("LIBSH_TEST_ITEM_SIZE");
        long opens0, closes0, opens1, closes1;
        LibShCallCounts(&opens0, &closes0);
        // The table is built and destroyed inside the lambda, so a sound table's close falls
        // within the counts too.
        Outcome o = outcome([] { KyrLibSh t; });
        LibShCallCounts(&opens1, &closes1);
        EXPECT_EQ(o.kind, c.kind) << c.what << ": " << o.message;
        if (!c.message.empty()) {
            EXPECT_EQ(o.message, c.message) << c.what;
        }
        EXPECT_EQ(opens1 - opens0, c.opens) << c.what;
        EXPECT_EQ(closes1 - closes0, 1) << c.what;
    }
}

// The close after a size mismatch belongs to a table that never opened; a table of the same
// process that is open meanwhile keeps its mapping.
TEST_F(ShmTable, FailedConstructionLeavesAnOpenTableMapped) {
    make({item("A", 'B', {42})});
    KyrLibSh open_table;
    ::setenv("LIBSH_TEST_ITEM_SIZE", "328", 1);
    // The failed construction's close must not unmap open_table, as its later read and write show.
    EXPECT_EQ(thrown_kind([] { KyrLibSh t; }), "ValueError");
    ::unsetenv("LIBSH_TEST_ITEM_SIZE");
    EXPECT_EQ(open_table.read("A"), Value(42));
    open_table.write("A", Value(7));
    // A fresh table sees 7, so open_table's write reached the shared object.
    EXPECT_EQ(KyrLibSh().read("A"), Value(7));
}

#ifdef LIBSHCTL_EXE
// libshctl, run as another process, changes X behind the cache. A write equal to the cached value
// (5) is skipped, so get still reads the 7; a different value (6) is stored and recorded in the
// cache.
TEST_F(ShmTable, CacheLeavesOutWritesOfTheValueLastSeenThroughIt) {
    make({item("X", 'W', le_bytes<uint16_t>(5)), item("Y", 'B', {1})});
    KyrCachedLibSh t;
    auto other_sets = [&](const std::string& value) {
        auto r = testsupport::run_process({LIBSHCTL_EXE, "set", "X", value}, fs::current_path(),
                                          {{"LIBSH_SHM", name_}});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    };

    EXPECT_EQ(t.read("X"), Value(5));
    other_sets("7");
    t.write("X", Value(5));  // the cache still holds 5: nothing is stored
    EXPECT_EQ(t.get("X"), Value(7));
    t.write("X", Value(6));
    EXPECT_EQ(t.get("X"), Value(6));
    EXPECT_EQ(t.cache.get("X"), Value(6));

    // set() reaches the item without the cache, so the cache still says 6.
    t.set("X", Value(9));
    t.write("X", Value(6));
    EXPECT_EQ(t.get("X"), Value(9));
    // A value the item refuses is refused even when it compares equal to the cached one.
    EXPECT_EQ(thrown_kind([&] { t.write("X", Value(6.0)); }), "TypeError");

    // Iteration reads through the cache; get/items/copy leave it alone.
    t.cache = Record{};
    t.items();
    t.copy();
    t.get("Y");
    EXPECT_TRUE(t.cache.empty());
    for (auto pair : t) (void)pair;
    EXPECT_EQ(t.cache, (Record{{"X", Value(9)}, {"Y", Value(1)}}));
}
#endif

#ifdef LIBSH_DIR
// The per-name accessor loads ./libsh.so, so each case runs in a directory of its own.
class WorkingDir {
public:
    // Switches the current directory for the object's lifetime and switches back in the
    // destructor; fs::current_path throws if the directory cannot be entered.
    explicit WorkingDir(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
    ~WorkingDir() { fs::current_path(old_); }

private:
    fs::path old_;
};

// libsh.so is linked into a temporary directory that becomes the working directory, so
// KyrLibSh_old loads it from there. Its writes are checked through KyrLibSh: B 300 becomes 44, and
// D 2 becomes 2.0. It has no M type, and an unknown name is reported with type '?'.
TEST_F(ShmTable, PerNameAccessorReadsAndWritesThroughItsLibrary) {
    make({item("B1", 'B', {10}), item("L1", 'L', le_bytes<int64_t>(-3)),
          item("D1", 'D', le_bytes(1.25)), item("S1", '$', text_bytes("abc")),
          item("M1", 'M', {1})});
    testsupport::TempDir dir;
    fs::create_symlink(fs::path(LIBSH_DIR) / "libsh.so", dir / "libsh.so");
    WorkingDir cwd(dir.path());

    KyrLibSh_old old;
    EXPECT_EQ(old.keys(), (std::vector<std::string>{"B1", "L1", "D1", "S1", "M1"}));
    EXPECT_EQ(old.read("B1"), Value(10));
    EXPECT_EQ(old.read("L1"), Value(-3));
    EXPECT_EQ(old.read("D1"), Value(1.25));
    EXPECT_EQ(old.read("S1"), Value(Bytes{"abc"}));

    old.write("B1", Value(300));
    old.write("L1", Value(int64_t{1} << 33));
    old.write("D1", Value(2));
    old.write("S1", Value(Bytes{"xy"}));
    EXPECT_EQ(thrown_kind([&] { old.write("B1", Value(1.5)); }), "TypeError");
    EXPECT_EQ(thrown_kind([&] { old.write("S1", Value(std::string(65, 'x'))); }), "ValueError");
    KyrLibSh t;
    EXPECT_EQ(t.copy(), (Record{{"B1", Value(44)},
                                {"L1", Value(int64_t{1} << 33)},
                                {"D1", Value(2.0)},
                                {"S1", Value(Bytes{"xy"})},
                                {"M1", Value(1)}}));

    EXPECT_EQ(message_of([&] { old.read("M1"); }), "M1 has unknown type M");
    EXPECT_EQ(message_of([&] { old.write("NOPE", Value(1)); }), "NOPE has unknown type ?");
}

// The loader remembers "./libsh.so" once loaded and does not look at the working directory
// again, so this runs in a fresh process.
TEST_F(ShmTable, PerNameAccessorWithoutLibraryInWorkingDirFailsWithLoaderError) {
    // The "threadsafe" style re-executes the test binary for the death test, so the child is a
    // fresh process in which the loader has not yet loaded ./libsh.so.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // TempDir and WorkingDir are in an inner scope because std::exit does not run the destructors
    // of local objects; the child prints kind and message for the regex and exits 0 only on
    // FileError.
    EXPECT_EXIT(
        {
            int code;
            {
                testsupport::TempDir dir;
                WorkingDir cwd(dir.path());
                Outcome o = outcome([] { KyrLibSh_old old; });
                std::fprintf(stderr, "%s: %s\n", o.kind.c_str(), o.message.c_str());
                code = o.kind == "FileError" ? 0 : 1;
            }
            std::exit(code);
        },
        ::testing::ExitedWithCode(0), "FileError: \\./libsh\\.so: cannot open");
}
#endif

}  // namespace
