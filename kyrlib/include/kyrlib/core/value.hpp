// kyrlib/include/kyrlib/core/value.hpp
//
// The one value type of the plant library (absent, boolean, integer, real, text, bytes, list,
// record) and the insertion-ordered record that every module passes around. Also the number
// text that every writer uses, the number readers, and the list/map text form of log messages.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kyrlib {

class Value;
class Record;
using List = std::vector<Value>;

// Raw bytes, kept apart from text (MessagePack bin data, 8-bit shared-memory text).
struct Bytes {
    std::string data;
    friend bool operator==(const Bytes&, const Bytes&) = default;
};

namespace detail {
// A heap box with value semantics, so that Value can hold the recursive List and Record.
template <class T>
class Box {
public:
    Box() : p_(std::make_unique<T>()) {}
    Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
    Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
    Box(Box&& o) noexcept = default;
    Box& operator=(const Box& o) {
        if (this != &o) p_ = std::make_unique<T>(*o.p_);
        return *this;
    }
    Box& operator=(Box&& o) noexcept = default;
    ~Box() = default;
    T& get() { return *p_; }
    const T& get() const { return *p_; }
    // nullptr once the box has been moved from.
    T* get_if() noexcept { return p_.get(); }

private:
    std::unique_ptr<T> p_;
};
}  // namespace detail

class Value {
public:
    enum class Kind { Absent, Bool, Int, Real, Text, Bytes, List, Record };

    Value() = default;
    Value(std::nullopt_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(static_cast<int64_t>(i)) {}
    Value(long i) : v_(static_cast<int64_t>(i)) {}
    Value(long long i) : v_(static_cast<int64_t>(i)) {}
    Value(unsigned i) : v_(static_cast<int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(Bytes b) : v_(std::move(b)) {}
    Value(List l);
    Value(Record r);
    template <class T>
    Value(const std::optional<T>& o) {
        if (o) *this = Value(*o);
    }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_absent() const { return kind() == Kind::Absent; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_int() const { return kind() == Kind::Int; }
    bool is_real() const { return kind() == Kind::Real; }
    bool is_number() const { return is_int() || is_real(); }
    bool is_text() const { return kind() == Kind::Text; }
    bool is_bytes() const { return kind() == Kind::Bytes; }
    bool is_list() const { return kind() == Kind::List; }
    bool is_record() const { return kind() == Kind::Record; }

    // Typed access; each throws kyrlib::TypeError when the value is of another kind.
    bool as_bool() const;
    int64_t as_int() const;
    double as_real() const;    // a real only
    double as_number() const;  // an integer or a real, as a double
    const std::string& as_text() const;
    std::string& as_text();
    const Bytes& as_bytes() const;
    const List& as_list() const;
    List& as_list();
    const Record& as_record() const;
    Record& as_record();

    // The record held, or nullptr: for a value of another kind, and for one whose record has been
    // moved out. A reader that hands its records out by reference takes the storage back this way
    // when the consumer left it in place.
    Record* reusable_record() noexcept {
        auto* box = std::get_if<detail::Box<Record>>(&v_);
        return box ? box->get_if() : nullptr;
    }

    // Text or absent, as an optional (a value of any other kind throws TypeError).
    std::optional<std::string> as_opt_text() const;

    // The name of the kind, for messages: "absent", "boolean", "integer", ...
    std::string_view kind_name() const;

    // Numbers compare by value (1 equals 1.0); text never equals a number; a boolean equals
    // only a boolean; lists and records compare element by element, records in key order.
    friend bool operator==(const Value& a, const Value& b);

private:
    std::variant<std::monostate, bool, int64_t, double, std::string, Bytes, detail::Box<List>,
                 detail::Box<Record>>
        v_;
};

// An ordered map from text keys to values. Keys stand in the order they were first set;
// setting an existing key keeps its place. Look-up is by hash once a record holds more than a
// handful of keys, so records of hundreds of keys (exchange sections) stay fast.
class Record {
public:
    using Item = std::pair<std::string, Value>;
    using iterator = std::vector<Item>::iterator;
    using const_iterator = std::vector<Item>::const_iterator;

    Record() = default;
    Record(std::initializer_list<Item> items);
    Record(const Record& o) = default;
    Record(Record&& o) noexcept = default;
    Record& operator=(const Record& o) = default;
    Record& operator=(Record&& o) noexcept = default;
    ~Record() = default;

    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    bool contains(std::string_view key) const { return index_of(key) != npos; }

    // nullptr when the key is missing.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // Throws kyrlib::KeyError naming the key when it is missing.
    const Value& at(std::string_view key) const;
    Value& at(std::string_view key);
    // The value, or `fallback` when the key is missing.
    Value get(std::string_view key, Value fallback = {}) const;
    // Inserts an absent value at the end when the key is missing.
    Value& operator[](std::string_view key);
    // Sets the value; a new key goes to the end, an existing one keeps its place.
    void set(std::string_view key, Value v);
    // Removes the key; returns whether it was there.
    bool erase(std::string_view key);

    std::vector<std::string> keys() const;
    const std::vector<Item>& items() const { return items_; }
    // Room for `n` keys, for readers that know how many they will set.
    void reserve(size_t n) { items_.reserve(n); }

    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

    // Equal when both hold the same keys in the same order with equal values.
    friend bool operator==(const Record& a, const Record& b);

private:
    static constexpr size_t npos = static_cast<size_t>(-1);
    static constexpr size_t kIndexFrom = 12;
    size_t index_of(std::string_view key) const;
    void rebuild_index();

    std::vector<Item> items_;
    // An open-addressing table of item positions plus one (0 marks a free slot), built only
    // once the record is large enough to make linear search slow. One flat allocation instead
    // of a node per key keeps large records (exchange sections, recorder samples) cheap.
    std::vector<uint32_t> index_;
};

inline Value::Value(List l) : v_(detail::Box<List>(std::move(l))) {}
inline Value::Value(Record r) : v_(detail::Box<Record>(std::move(r))) {}

// ---- Number text ----------------------------------------------------------------------------

// The shortest decimal text that reads back as the same double, ".0" added to integral values,
// exponent form (sign, at least two exponent digits) below 1e-4 and from 1e16 on: 8.0, 0.0001,
// 1e-05, 1e+16, 1.2345678901234568e+17; nan, inf, -inf.
std::string number_text(double d);
std::string number_text(int64_t i);
inline std::string number_text(int i) {
    return number_text(static_cast<int64_t>(i));
}

// Fixed notation with exactly three decimals (1200.5 -> "1200.500"); nan, inf, -inf.
std::string fixed3_text(double d);
// Number text for JSON: NaN, Infinity and -Infinity in place of nan, inf and -inf.
std::string json_number_text(double d);

// The text form of a value as the writers and messages insert it: text unchanged, numbers by
// the number text, booleans True and False, absent as "None", lists and records in the list and
// map text form.
std::string to_text(const Value& v);
// The same, with absent as the empty text (INI values of the record writers).
std::string to_text_or_empty(const Value& v);
// INI `set` form: booleans "1" and "0", absent the empty text, anything else `to_text`.
std::string ini_text(const Value& v);

// ---- Numbers from text ------------------------------------------------------------------------

// An optional sign and decimal digits, blanks around allowed.
std::optional<int64_t> parse_int(std::string_view s);
// An optional sign, digits with at most one '.', at least one digit, an optional exponent;
// blanks around allowed. A comma is no decimal point.
std::optional<double> parse_real(std::string_view s);

// Blanks as the plant's formats trim them: space, tab, CR, LF, FF, VT.
bool is_blank(char c);
std::string_view trim(std::string_view s);

// ---- List and map text form (log messages) ------------------------------------------------------

// Texts in single quotes, numbers as number text, booleans True and False, absent None;
// lists as [a, b], records as {'k': v}.
std::string repr(const Value& v);
// A map of arbitrary keys, as {2: 'Cement1', 0: 'Aggregate2'}.
std::string repr_map(const std::vector<std::pair<Value, Value>>& pairs);
// A list, as ['a', 'b'].
std::string repr_list(const List& l);

}  // namespace kyrlib
