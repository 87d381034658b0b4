// libsh/libsh.cpp
//
// The table's entry points, the same on every platform. The table lives in a shared object that
// every process maps (libsh_region.hpp, one source per platform), so a value stored by one is
// seen by all at once. There is no lock: an item's value is at most 64 bytes and the plant's
// processes have always written items without one.
#include "libsh.h"

#include <errno.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "libsh_region.hpp"

namespace {

struct Mapping {
    libsh::Region region;
    libsh_item* items = nullptr;
    long count = 0;
};

struct State {
    std::mutex m;
    long refs = 0;
    // Size checks not yet followed by an open: a caller that finds the record size wrong closes
    // without having opened, and that close must not end another table's mapping.
    long unopened_checks = 0;
    Mapping map;
    long opens = 0;
    long closes = 0;
};

State& state() {
    static State s;
    return s;
}

// Handed out for an empty table, so that the pointer is never null.
libsh_item g_no_items[1];

// Maps the object; an object that does not exist is an empty table, one that is not a table is
// an empty table and an error.
int map_table(Mapping& out) {
    out = Mapping{};
    libsh::Region r;
    int got = libsh::open_region(LibShObjectName(), r);
    if (got <= 0) return got;
    if (r.size < sizeof(libsh_header)) {
        libsh::close_region(r);
        return -1;
    }
    auto* hdr = static_cast<libsh_header*>(r.base);
    // The creator writes the magic last, so a table still being filled is not taken for one.
    std::atomic_thread_fence(std::memory_order_acquire);
    uint64_t room = (r.size - sizeof(libsh_header)) / sizeof(libsh_item);
    if (hdr->magic != LIBSH_MAGIC || hdr->version != LIBSH_VERSION || hdr->count > room) {
        libsh::close_region(r);
        return -1;
    }
    out.region = r;
    out.items = reinterpret_cast<libsh_item*>(static_cast<char*>(r.base) + sizeof(libsh_header));
    out.count = static_cast<long>(hdr->count);
    return 0;
}

size_t name_length(const libsh_item& it) {
    return strnlen(it.name, LIBSH_NAME_SIZE);
}

// The last record of that name, as the table binds a repeated name to its later record.
libsh_item* find_item(const char* name) {
    if (!name) return nullptr;
    State& s = state();
    std::lock_guard lock(s.m);
    size_t n = strlen(name);
    for (long i = s.map.count - 1; i >= 0; --i) {
        libsh_item& it = s.map.items[i];
        if (name_length(it) == n && std::memcmp(it.name, name, n) == 0) return &it;
    }
    return nullptr;
}

bool is_byte_type(char t) {
    return t == 'B' || t == 'O' || t == 'H';
}

libsh_item* find_typed(const char* name, bool (*accepts)(char)) {
    libsh_item* it = find_item(name);
    return it && accepts(it->type) ? it : nullptr;
}

}  // namespace

extern "C" {

long LibShGetItemSize(void) {
    {
        State& s = state();
        std::lock_guard lock(s.m);
        ++s.unopened_checks;
    }
    // Lets tests present a library that disagrees about the record layout.
    if (const char* s = std::getenv("LIBSH_TEST_ITEM_SIZE"); s && *s) return std::atol(s);
    return static_cast<long>(sizeof(libsh_item));
}

int LibShOpen(void) {
    State& s = state();
    std::lock_guard lock(s.m);
    ++s.opens;
    if (s.unopened_checks > 0) --s.unopened_checks;
    if (s.refs++ > 0) return 0;
    return map_table(s.map);
}

libsh_item* LibShGetPointer(void) {
    State& s = state();
    std::lock_guard lock(s.m);
    return s.map.items ? s.map.items : g_no_items;
}

long LibShGetNumberOfItems(void) {
    State& s = state();
    std::lock_guard lock(s.m);
    return s.map.count;
}

int LibShClose(void) {
    State& s = state();
    std::lock_guard lock(s.m);
    ++s.closes;
    if (s.unopened_checks > 0) {
        --s.unopened_checks;
        return 0;
    }
    if (s.refs == 0) return 0;
    if (--s.refs == 0 && s.map.region.base) {
        libsh::close_region(s.map.region);
        s.map = Mapping{};
    }
    return 0;
}

char LibShGetTypeVarName(const char* name) {
    libsh_item* it = find_item(name);
    return it ? it->type : '?';
}

unsigned char LibShReadByte(const char* name) {
    libsh_item* it = find_typed(name, is_byte_type);
    return it ? it->data[0] : 0;
}

long LibShReadInt32(const char* name) {
    long v = 0;
    if (libsh_item* it = find_typed(name, [](char t) { return t == 'L'; }))
        std::memcpy(&v, it->data, sizeof v);
    return v;
}

double LibShReadDouble(const char* name) {
    double v = 0;
    if (libsh_item* it = find_typed(name, [](char t) { return t == 'D'; }))
        std::memcpy(&v, it->data, sizeof v);
    return v;
}

int LibShReadString(const char* name, char* buf1024) {
    libsh_item* it = find_typed(name, [](char t) { return t == '$'; });
    if (!it || !buf1024) return -1;
    size_t n = strnlen(reinterpret_cast<const char*>(it->data), LIBSH_DATA_SIZE);
    std::memcpy(buf1024, it->data, n);
    buf1024[n] = '\0';
    return 0;
}

int LibShWriteByte(const char* name, unsigned char v) {
    libsh_item* it = find_typed(name, is_byte_type);
    if (!it) return -1;
    it->data[0] = v;
    return 0;
}

int LibShWriteInt32(const char* name, long v) {
    libsh_item* it = find_typed(name, [](char t) { return t == 'L'; });
    if (!it) return -1;
    std::memcpy(it->data, &v, sizeof v);
    return 0;
}

int LibShWriteDouble(const char* name, double v) {
    libsh_item* it = find_typed(name, [](char t) { return t == 'D'; });
    if (!it) return -1;
    std::memcpy(it->data, &v, sizeof v);
    return 0;
}

int LibShWriteString(const char* name, const char* text) {
    libsh_item* it = find_typed(name, [](char t) { return t == '$'; });
    if (!it || !text) return -1;
    size_t n = strnlen(text, LIBSH_DATA_SIZE + 1);
    if (n > LIBSH_DATA_SIZE) return -1;
    std::memcpy(it->data, text, n);
    if (n < LIBSH_DATA_SIZE) it->data[n] = 0;
    return 0;
}

int LibShCreateTable(const libsh_item* items, long count) {
    if (count < 0 || (count > 0 && !items)) {
        errno = EINVAL;
        return -1;
    }
    size_t size = sizeof(libsh_header) + static_cast<size_t>(count) * sizeof(libsh_item);
    libsh::Region r;
    if (libsh::create_region(LibShObjectName(), size, r) != 0) return -1;
    auto* hdr = static_cast<libsh_header*>(r.base);
    if (count > 0)
        std::memcpy(static_cast<char*>(r.base) + sizeof(libsh_header), items,
                    static_cast<size_t>(count) * sizeof(libsh_item));
    hdr->version = LIBSH_VERSION;
    hdr->count = static_cast<uint64_t>(count);
    std::atomic_thread_fence(std::memory_order_release);
    hdr->magic = LIBSH_MAGIC;
    libsh::close_region(r);
    return 0;
}

int LibShRemoveTable(void) {
    return libsh::remove_region(LibShObjectName());
}

const char* LibShObjectName(void) {
    const char* s = std::getenv(LIBSH_SHM_ENV);
    return s && *s ? s : LIBSH_SHM_DEFAULT;
}

void LibShCallCounts(long* opens, long* closes) {
    State& s = state();
    std::lock_guard lock(s.m);
    if (opens) *opens = s.opens;
    if (closes) *closes = s.closes;
}

}  // extern "C"
