// kyrlib/include/kyrlib/plant/libsh.hpp
//
// The plant's shared-memory table of live signal values, seen as a map from item name to value.
// Reading an item gives its value in shared memory at that moment and writing stores at once:
// nothing is copied except the names and type codes, which are fixed when the table is opened.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kyrlib/core/value.hpp"

namespace kyrlib {

// One item record of the shared-memory library's array. The layout is shared with the library
// byte for byte: a C `long` for `length` (4 bytes on Windows, 8 on 64-bit Linux) decides the
// alignment gap, the position of `data` and the record size.
struct LibShItem {
    char name[256];  // 8-bit text ended by the first NUL; a 256-byte name has none
    char type;       // type code: B O H M W L D $
    long length;     // kept by the library, never read here
    unsigned char data[64];
};

// The layout follows from the size of `long`: 4 bytes on 64-bit Windows (328-byte records), 8 on
// 64-bit Linux (336-byte records).
static_assert(offsetof(LibShItem, type) == 256 &&
              offsetof(LibShItem, length) == 256 + sizeof(long) &&
              offsetof(LibShItem, data) == 256 + 2 * sizeof(long) &&
              sizeof(LibShItem) == 320 + 2 * sizeof(long));

// What the batch report needs of a table: read an item by name (KeyError when missing).
class ItemReader {
public:
    virtual ~ItemReader() = default;
    virtual Value read(std::string_view name) = 0;
};

namespace detail {
struct LibShLibrary;  // the loaded library with its entry points; closes it when destroyed
struct LibShLibraryDeleter {
    void operator()(LibShLibrary* lib) const;
};

// A live view of one item's `data`, interpreted by the item's type code.
struct ItemView {
    char type;
    unsigned char* data;

    // B/O/H/M/W/L as integers, D as real, $ as Bytes (up to the first NUL, at most 64).
    Value get() const;
    // Integers modulo the item's width, D from a real or an integer, $ from Bytes or text of
    // at most 64 bytes. TypeError for a value of the wrong kind (booleans included), ValueError
    // for $ text that is too long; in both cases nothing is stored. `name` is for the message.
    void set(std::string_view name, const Value& v) const;
    // The checks of set() without storing.
    void check(std::string_view name, const Value& v) const;
};
}  // namespace detail

// The table. Built once: loads "libsh.so" through the loader's search path ("/kyrsys/libsh64.dll"
// on Windows, under KYRSYS_ROOT when set), checks the record size, opens the library and binds a
// view to every record.
// LibShClose is called whenever the library was loaded, also when construction fails later.
//
// Errors: FileError with the loader's message when the library cannot be loaded or lacks an
// entry point; ValueError "Item structure size mismatch ({record size} {library size})" and
// "{name} has unknown type {type}"; EncodingError for a name or type code that is not UTF-8;
// Error "Unsupported platform ({platform})" elsewhere. Item operations raise KeyError (the name
// quoted) for a name the table does not hold.
class KyrLibSh : public ItemReader {
public:
    KyrLibSh();
    ~KyrLibSh() override;
    KyrLibSh(const KyrLibSh&) = delete;
    KyrLibSh& operator=(const KyrLibSh&) = delete;

    // Item read and item write; KyrCachedLibSh filters them through its cache.
    Value read(std::string_view name) override;
    virtual void write(std::string_view name, const Value& v);

    bool contains(std::string_view name) const;
    // A snapshot of every item, in table order.
    Record copy() const;
    // The current value, or `d` when the table does not hold the name.
    Value get(std::string_view name, Value d = {}) const;
    void set(std::string_view name, const Value& v);
    // The current values of the given names, in the given order.
    Record get_many(const std::vector<std::string>& names) const;
    std::vector<std::string> keys() const;
    std::vector<std::pair<std::string, Value>> items() const;
    // Stores each value in the record's order; a failure leaves the earlier ones stored.
    void update(const Record& d);
    char type_of(std::string_view name) const;
    size_t size() const { return d_.size(); }

    // Iteration yields (name, current value) pairs in table order, each read through read().
    class iterator {
    public:
        using value_type = std::pair<std::string, Value>;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(KyrLibSh* table, size_t i) : table_(table), i_(i) {}
        value_type operator*() const;
        iterator& operator++() {
            ++i_;
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++i_;
            return old;
        }
        friend bool operator==(const iterator& a, const iterator& b) { return a.i_ == b.i_; }

    private:
        KyrLibSh* table_ = nullptr;
        size_t i_ = 0;
    };
    iterator begin() { return iterator(this, 0); }
    iterator end() { return iterator(this, d_.size()); }

protected:
    // Direct access to the items, bypassing any cache of a derived table.
    Value load(std::string_view name) const;
    void store(std::string_view name, const Value& v) const;
    const detail::ItemView& view(std::string_view name) const;

private:
    std::unique_ptr<detail::LibShLibrary, detail::LibShLibraryDeleter> lib_;
    // Table order; a name repeated in the array keeps its first place and the later view.
    std::vector<std::pair<std::string, detail::ItemView>> d_;
    std::unordered_map<std::string, size_t> index_;
};

// The table with a filter that leaves out writes of the value last read or written through it.
// The cache compares with what passed through this table, not with shared memory: after another
// process changed an item, writing the cached value still stores nothing. get/set/get_many/
// items/copy/update bypass the cache.
class KyrCachedLibSh : public KyrLibSh {
public:
    KyrCachedLibSh() = default;

    Value read(std::string_view name) override;
    void write(std::string_view name, const Value& v) override;

    Record cache;
};

// The older accessor: item names from the table, values through the per-name entry points of
// "./libsh.so" in the working directory ("libsh.dll" on Windows, beside the program or in the
// system folder, never in the working folder or along PATH). Serves B/O/H/L/D/$ only;
// another type code (also the one the library reports for a name it does not know) is a
// ValueError "{name} has unknown type {type}".
class KyrLibSh_old {
public:
    KyrLibSh_old();
    ~KyrLibSh_old();
    KyrLibSh_old(const KyrLibSh_old&) = delete;
    KyrLibSh_old& operator=(const KyrLibSh_old&) = delete;

    std::vector<std::string> keys() const { return keys_; }
    Value read(std::string_view name);
    void write(std::string_view name, const Value& v);

private:
    struct Library;
    char type_code(std::string_view name);

    std::vector<std::string> keys_;
    std::unique_ptr<Library> lib_;
    std::unordered_map<std::string, char> types_;
};

}  // namespace kyrlib
