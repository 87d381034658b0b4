// kyrlib/src/plant/libsh.cpp
#include "kyrlib/plant/libsh.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/core/utf8.hpp"
#include "kyrlib/files/locations.hpp"
#include "kyrlib/platform/os.hpp"

namespace kyrlib {

// ---- Loading a library ------------------------------------------------------------------------

namespace {

using Handle = void*;

// Where each platform keeps the two libraries is the platform layer's to say; the table's one may
// lie under the installation's root, which KYRSYS_ROOT moves.
std::string table_library() {
    // The table library's name from the platform layer goes through constants::kyrsys_path, while
    // the per-name library's name below is used exactly as the platform layer gives it.
    return constants::kyrsys_path(os::shared_memory_libraries().table);
}
std::string per_name_library() {
    return os::shared_memory_libraries().per_name;
}

// Throws Error naming the platform before anything loads when the platform layer reports no
// shared-memory libraries for it, and FileError with the loader's message when loading fails. A
// returned handle is never null, and the caller owns it.
Handle open_library(const std::string& name) {
    if (!os::shared_memory_libraries().exist)
        throw Error(std::string("Unsupported platform (") + os::platform_name() + ")");
    std::string error;
    Handle h = os::load_library(name, error);
    if (!h) throw FileError(error);
    return h;
}

// The entry points use the C calling convention, which on 64-bit Windows is also the system's.
template <class Fn>
Fn bind(Handle h, const char* entry) {
    // Any entry point missing from the library throws FileError, so no caller ever keeps a null
    // function pointer.
    std::string error;
    void* p = os::library_symbol(h, entry, error);
    if (!p) throw FileError(error);
    return reinterpret_cast<Fn>(p);
}

// Closes the library handle unless ownership moved on.
struct HandleGuard {
    // The constructors set this to nullptr right after their owner object takes the handle. An
    // exception between loading the library and that hand-over still unloads it.
    Handle h;
    ~HandleGuard() { os::unload_library(h); }
};

}  // namespace

namespace detail {

// Owns the loaded table library and its entry points for KyrLibSh. It is defined in this file so
// that LibShLibraryDeleter can destroy it here.
struct LibShLibrary {
    using SizeFn = long (*)();
    using VoidFn = int (*)();
    using PointerFn = void* (*)();

    Handle handle = nullptr;
    // Bound before every other entry point, so it is set whenever any later constructor step has
    // run.
    VoidFn close = nullptr;
    SizeFn get_item_size = nullptr;
    VoidFn open = nullptr;
    PointerFn get_pointer = nullptr;
    SizeFn get_number_of_items = nullptr;

    ~LibShLibrary() {
        // The library learns that the table is gone, whether or not it was ever opened.
        if (close) close();
        // Unloading comes after close because close is code inside that library.
        os::unload_library(handle);
    }
};

// Defined where LibShLibrary is complete, so delete runs its destructor.
void LibShLibraryDeleter::operator()(LibShLibrary* lib) const {
    delete lib;
}

}  // namespace detail

// ---- Item values --------------------------------------------------------------------------------

namespace {

// The integer codes: 'B', 'O' and 'H' take one unsigned byte, 'M' a signed 16-bit value, 'W' an
// unsigned 16-bit value, and 'L' a host long.
bool is_integer_type(char t) {
    return t == 'B' || t == 'O' || t == 'H' || t == 'M' || t == 'W' || t == 'L';
}
// 'D' is a double and '$' is text. The constructor refuses any other code.
bool is_known_type(char t) {
    return is_integer_type(t) || t == 'D' || t == '$';
}

template <class T>
T load_as(const unsigned char* p) {
    // memcpy puts no demand on p's alignment; the bytes are taken in host byte order.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
void store_as(unsigned char* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// The message names the item, its type code, the kind it takes and the kind it got, for example
// "item X of type L takes an integer, not …".
[[noreturn]] void refuse_kind(std::string_view name, char type, const Value& v,
                              std::string_view wanted) {
    throw TypeError("item " + std::string(name) + " of type " + std::string(1, type) + " takes " +
                    std::string(wanted) + ", not " + std::string(v.kind_name()));
}

// The bytes of the text to store in a `$` item.
const std::string& text_bytes(const Value& v) {
    // Callers have already passed check, so v is either bytes or text.
    return v.is_bytes() ? v.as_bytes().data : v.as_text();
}

}  // namespace

namespace detail {

// Reads the shared bytes on each call, so the value is current at the time of the call, not a copy
// taken at construction.
Value ItemView::get() const {
    switch (type) {
        case 'B':
        case 'O':
        case 'H':
            // A one-byte item reads as 0..255.
            return Value(static_cast<int64_t>(data[0]));
        case 'M':
            // 'M' reads as -32768..32767 and 'W' as 0..65535 from the same two bytes.
            return Value(static_cast<int64_t>(load_as<int16_t>(data)));
        case 'W':
            return Value(static_cast<int64_t>(load_as<uint16_t>(data)));
        case 'L':
            return Value(static_cast<int64_t>(load_as<long>(data)));
        case 'D':
            return Value(load_as<double>(data));
        default: {  // '$'; the table admits no other code
            const char* p = reinterpret_cast<const char*>(data);
            // strnlen stops at the end of the field, so a text that fills the whole field with no
            // zero byte still reads. The value comes back as Bytes, not as text.
            return Value(Bytes{std::string(p, strnlen(p, sizeof(LibShItem::data)))});
        }
    }
}

// Only tests and never touches data, which is why KyrLibSh_old can call it on a view with a null
// pointer. A '$' text exactly as long as the field passes.
void ItemView::check(std::string_view name, const Value& v) const {
    if (is_integer_type(type)) {
        if (!v.is_int()) refuse_kind(name, type, v, "an integer");
    } else if (type == 'D') {
        if (!v.is_number()) refuse_kind(name, type, v, "a real or an integer");
    } else {
        if (!v.is_bytes() && !v.is_text()) refuse_kind(name, type, v, "8-bit text");
        size_t n = text_bytes(v).size();
        if (n > sizeof(LibShItem::data))
            throw ValueError("item " + std::string(name) + " takes at most 64 bytes of text, not " +
                             std::to_string(n));
    }
}

void ItemView::set(std::string_view name, const Value& v) const {
    // Checking first means a refused value leaves the item's bytes untouched.
    check(name, v);
    // Conversion through the unsigned type of the item's width keeps the low bits: the value
    // modulo 2^width, in two's complement for the signed codes.
    switch (type) {
        case 'B':
        case 'O':
        case 'H':
            // For example, -1 becomes 255 and 300 becomes 44.
            data[0] = static_cast<unsigned char>(static_cast<uint64_t>(v.as_int()));
            return;
        case 'M':
        case 'W':
            // Both codes store the low 16 bits, so -1 is stored as 65535, and an 'M' item then
            // reads it back as -1.
            store_as(data, static_cast<uint16_t>(static_cast<uint64_t>(v.as_int())));
            return;
        case 'L':
            store_as(data, static_cast<unsigned long>(static_cast<uint64_t>(v.as_int())));
            return;
        case 'D':
            // as_number also takes an integer, which is stored converted to double.
            store_as(data, v.as_number());
            return;
        default: {
            const std::string& s = text_bytes(v);
            std::memcpy(data, s.data(), s.size());
            // A zero byte follows the text only when there is room. A full-length text fills the
            // field, and get's strnlen stops at the field's end. Bytes past the terminator keep
            // their old content.
            if (s.size() < sizeof(LibShItem::data)) data[s.size()] = 0;
            return;
        }
    }
}

}  // namespace detail

// ---- KyrLibSh
// -------------------------------------------------------------------------------------

KyrLibSh::KyrLibSh() {
    using L = detail::LibShLibrary;
    // The guard holds the handle until lib_ owns it, so a failing new still unloads the library.
    HandleGuard guard{open_library(table_library())};
    lib_.reset(new L);
    lib_->handle = guard.h;
    guard.h = nullptr;
    // LibShClose first: from here on the library is told about the end, whatever fails next.
    lib_->close = bind<L::VoidFn>(lib_->handle, "LibShClose");
    // Once close is bound, a failing bind still closes and unloads the library: lib_ is already a
    // constructed member, so it is destroyed when the constructor throws.
    lib_->get_item_size = bind<L::SizeFn>(lib_->handle, "LibShGetItemSize");
    lib_->open = bind<L::VoidFn>(lib_->handle, "LibShOpen");
    lib_->get_pointer = bind<L::PointerFn>(lib_->handle, "LibShGetPointer");
    lib_->get_number_of_items = bind<L::SizeFn>(lib_->handle, "LibShGetNumberOfItems");

    // Compared before open, so a library built with a different item layout is refused before the
    // table is opened. The message gives this build's size, then the library's.
    long lib_size = lib_->get_item_size();
    if (lib_size != static_cast<long>(sizeof(LibShItem)))
        throw ValueError("Item structure size mismatch (" + std::to_string(sizeof(LibShItem)) +
                         " " + std::to_string(lib_size) + ")");
    lib_->open();

    // Pointer and count are taken only after open. A count of zero or less gives an empty table,
    // and a null array is refused only when there are items.
    auto* items = static_cast<LibShItem*>(lib_->get_pointer());
    long n = lib_->get_number_of_items();
    if (n > 0 && !items) throw StateError("the shared-memory library gave no item array");
    for (long i = 0; i < n; ++i) {
        LibShItem& rec = items[i];
        // Bounded by the field's size, so an unterminated name takes the whole field.
        std::string name(rec.name, strnlen(rec.name, sizeof rec.name));
        // invalid_at gives the offset of the first byte that is not valid UTF-8, or npos when the
        // whole name is valid.
        if (size_t at = utf8::invalid_at(name); at != std::string_view::npos)
            throw EncodingError("item " + std::to_string(i) + ": name " + repr(Value(Bytes{name})) +
                                " is not valid UTF-8 (byte " + std::to_string(at) + ")");
        char type = rec.type;
        // A byte of 0x80 or more is reported as an encoding error. A lower byte that is not a
        // known code is a ValueError at the next check.
        if (static_cast<unsigned char>(type) >= 0x80)
            throw EncodingError("item " + name + ": type code byte " +
                                std::to_string(static_cast<unsigned char>(type)) +
                                " is not valid UTF-8");
        if (!is_known_type(type)) throw ValueError(name + " has unknown type " + type);
        // The view points into the library's array, so it stays usable only while this object
        // keeps the library loaded.
        detail::ItemView view{type, rec.data};
        // For a repeated name, the later record replaces the view but keeps the first one's place
        // in d_. keys() then lists the name once, at its first position, and every access reaches
        // the last record.
        if (auto it = index_.find(name); it != index_.end()) {
            d_[it->second].second = view;
        } else {
            index_.emplace(name, d_.size());
            d_.emplace_back(std::move(name), view);
        }
    }
}

KyrLibSh::~KyrLibSh() = default;

// An unknown name throws KeyError with the name's repr. index_ is searched with a std::string
// built from the name.
const detail::ItemView& KyrLibSh::view(std::string_view name) const {
    auto it = index_.find(std::string(name));
    if (it == index_.end()) throw KeyError(repr(Value(name)));
    return d_[it->second].second;
}

// load and store always go straight to the shared memory. read and write are the members
// KyrCachedLibSh redefines.
Value KyrLibSh::load(std::string_view name) const {
    return view(name).get();
}

void KyrLibSh::store(std::string_view name, const Value& v) const {
    view(name).set(name, v);
}

Value KyrLibSh::read(std::string_view name) {
    return load(name);
}

void KyrLibSh::write(std::string_view name, const Value& v) {
    store(name, v);
}

bool KyrLibSh::contains(std::string_view name) const {
    return index_.count(std::string(name)) != 0;
}

// A snapshot in table order, with each value read at the time of the call.
Record KyrLibSh::copy() const {
    Record r;
    for (const auto& [name, view] : d_) r.set(name, view.get());
    return r;
}

Value KyrLibSh::get(std::string_view name, Value d) const {
    auto it = index_.find(std::string(name));
    // A missing name gives back d unchanged.
    return it == index_.end() ? d : d_[it->second].second.get();
}

void KyrLibSh::set(std::string_view name, const Value& v) {
    store(name, v);
}

Record KyrLibSh::get_many(const std::vector<std::string>& names) const {
    Record r;
    // A missing name throws KeyError from load, and the record built so far is dropped.
    for (const auto& name : names) r.set(name, load(name));
    return r;
}

std::vector<std::string> KyrLibSh::keys() const {
    std::vector<std::string> out;
    out.reserve(d_.size());
    for (const auto& entry : d_) out.push_back(entry.first);
    return out;
}

std::vector<std::pair<std::string, Value>> KyrLibSh::items() const {
    std::vector<std::pair<std::string, Value>> out;
    out.reserve(d_.size());
    for (const auto& [name, view] : d_) out.emplace_back(name, view.get());
    return out;
}

void KyrLibSh::update(const Record& d) {
    // Stored one at a time in the record's order, so a refused value throws after the earlier ones
    // have already been written.
    for (const auto& [name, v] : d) store(name, v);
}

char KyrLibSh::type_of(std::string_view name) const {
    return view(name).type;
}

KyrLibSh::iterator::value_type KyrLibSh::iterator::operator*() const {
    const std::string& name = table_->d_[i_].first;
    // Goes through read, whereas items() and copy() read through the views directly.
    return {name, table_->read(name)};
}

// ---- KyrCachedLibSh -----------------------------------------------------------------------------

Value KyrCachedLibSh::read(std::string_view name) {
    // The shared memory answers every read; the cache only records what was last seen.
    Value v = load(name);
    cache.set(name, v);
    return v;
}

void KyrCachedLibSh::write(std::string_view name, const Value& v) {
    const detail::ItemView& item = view(name);
    // A value the item refuses stays refused even when the cache happens to compare equal
    // (5.0 against a cached 5 for an integer item).
    item.check(name, v);
    // The comparison is against the last value this object read or wrote, not against the memory's
    // current content.
    if (const Value* cached = cache.find(name); cached && *cached == v) return;
    item.set(name, v);
    // The cache is updated only after set has stored the value without throwing.
    cache.set(name, v);
}

// ---- KyrLibSh_old -------------------------------------------------------------------------------

struct KyrLibSh_old::Library {
    using VoidFn = int (*)();
    using TypeFn = char (*)(const char*);
    using ReadByteFn = unsigned char (*)(const char*);
    using ReadLongFn = long (*)(const char*);
    using ReadDoubleFn = double (*)(const char*);
    using ReadStringFn = int (*)(const char*, char*);
    using WriteByteFn = int (*)(const char*, unsigned char);
    using WriteLongFn = int (*)(const char*, long);
    using WriteDoubleFn = int (*)(const char*, double);
    using WriteStringFn = int (*)(const char*, const char*);

    Handle handle = nullptr;
    // Set only after open returns, so the destructor closes only a library that was actually
    // opened.
    bool opened = false;
    VoidFn open = nullptr;
    VoidFn close = nullptr;
    TypeFn get_type = nullptr;
    ReadByteFn read_byte = nullptr;
    ReadLongFn read_int32 = nullptr;
    ReadDoubleFn read_double = nullptr;
    ReadStringFn read_string = nullptr;
    WriteByteFn write_byte = nullptr;
    WriteLongFn write_int32 = nullptr;
    WriteDoubleFn write_double = nullptr;
    WriteStringFn write_string = nullptr;

    ~Library() {
        if (opened) close();
        // Unloaded after close, since close is code inside that library.
        os::unload_library(handle);
    }
};

KyrLibSh_old::KyrLibSh_old() {
    // The names come from the table, which is closed again before the per-name library loads.
    keys_ = KyrLibSh().keys();

    // The same hand-over as in KyrLibSh: the guard unloads the library if make_unique or any bind
    // throws.
    HandleGuard guard{open_library(per_name_library())};
    lib_ = std::make_unique<Library>();
    Library& l = *lib_;
    l.handle = guard.h;
    guard.h = nullptr;
    l.open = bind<Library::VoidFn>(l.handle, "LibShOpen");
    l.close = bind<Library::VoidFn>(l.handle, "LibShClose");
    l.get_type = bind<Library::TypeFn>(l.handle, "LibShGetTypeVarName");
    l.read_byte = bind<Library::ReadByteFn>(l.handle, "LibShReadByte");
    l.read_int32 = bind<Library::ReadLongFn>(l.handle, "LibShReadInt32");
    l.read_double = bind<Library::ReadDoubleFn>(l.handle, "LibShReadDouble");
    l.read_string = bind<Library::ReadStringFn>(l.handle, "LibShReadString");
    l.write_byte = bind<Library::WriteByteFn>(l.handle, "LibShWriteByte");
    l.write_int32 = bind<Library::WriteLongFn>(l.handle, "LibShWriteInt32");
    l.write_double = bind<Library::WriteDoubleFn>(l.handle, "LibShWriteDouble");
    l.write_string = bind<Library::WriteStringFn>(l.handle, "LibShWriteString");
    l.open();
    // If open throws, opened stays false and the destructor only unloads.
    l.opened = true;
}

KyrLibSh_old::~KyrLibSh_old() = default;

// Each name asks the library for its type once. Every answer is remembered, including unknown
// codes, and so are names that are not in keys_.
char KyrLibSh_old::type_code(std::string_view name) {
    std::string key(name);
    if (auto it = types_.find(key); it != types_.end()) return it->second;
    char t = lib_->get_type(key.c_str());
    types_.emplace(std::move(key), t);
    return t;
}

Value KyrLibSh_old::read(std::string_view name) {
    // This library has no 'M' or 'W' readers, so those codes end as unknown types here.
    char t = type_code(name);
    std::string n(name);
    switch (t) {
        case 'B':
        case 'O':
        case 'H':
            return Value(static_cast<int64_t>(lib_->read_byte(n.c_str())));
        case 'L':
            return Value(static_cast<int64_t>(lib_->read_int32(n.c_str())));
        case 'D':
            return Value(lib_->read_double(n.c_str()));
        case '$': {
            // The zeroed buffer and strnlen keep the text within the buffer's 1024 bytes.
            char buf[1024] = {};
            lib_->read_string(n.c_str(), buf);
            return Value(Bytes{std::string(buf, strnlen(buf, sizeof buf))});
        }
        default:
            throw ValueError(n + " has unknown type " + t);
    }
}

void KyrLibSh_old::write(std::string_view name, const Value& v) {
    char t = type_code(name);
    std::string n(name);
    // The accepted codes are those read() handles. 'M' and 'W' are refused here as well.
    if (t != 'B' && t != 'O' && t != 'H' && t != 'L' && t != 'D' && t != '$')
        throw ValueError(n + " has unknown type " + t);
    // The same kinds and limits as the table's own items.
    detail::ItemView{t, nullptr}.check(name, v);
    int rc;
    switch (t) {
        case 'L':
            // Stores the low bits of the value, as ItemView::set does for 'L'.
            rc = lib_->write_int32(n.c_str(), static_cast<long>(static_cast<uint64_t>(v.as_int())));
            break;
        case 'D':
            rc = lib_->write_double(n.c_str(), v.as_number());
            break;
        case '$':
            rc = lib_->write_string(n.c_str(), text_bytes(v).c_str());
            break;
        default:
            // Only 'B', 'O' and 'H' reach here, each taking the low byte.
            rc = lib_->write_byte(n.c_str(),
                                  static_cast<unsigned char>(static_cast<uint64_t>(v.as_int())));
            break;
    }
    // Any nonzero return from a write entry point counts as failure.
    if (rc != 0) throw StateError("the shared-memory library did not store item " + n);
}

}  // namespace kyrlib
