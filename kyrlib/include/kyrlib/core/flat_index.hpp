// kyrlib/include/kyrlib/core/flat_index.hpp
//
// The open-addressing hash index that records and INI sections keep over their ordered
// elements. `slots` holds an element's position + 1, 0 marks a free slot, and an empty `slots`
// means "scan linearly": small collections are not indexed at all. The table is kept at most
// half full so that probe runs stay short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace kyrlib::detail {

inline size_t key_hash(std::string_view key) {
    return std::hash<std::string_view>{}(key);
}

// The position of the element for which `matches(i)` holds, or SIZE_MAX. `hash` is the hash of
// the key looked for.
template <class Matches>
size_t index_find(const std::vector<uint32_t>& slots, size_t count, size_t hash, Matches matches) {
    if (slots.empty()) {
        for (size_t i = 0; i < count; ++i)
            if (matches(i)) return i;
        return SIZE_MAX;
    }
    const size_t mask = slots.size() - 1;
    for (size_t h = hash & mask;; h = (h + 1) & mask) {
        uint32_t s = slots[h];
        if (s == 0) return SIZE_MAX;
        if (matches(s - 1)) return s - 1;
    }
}

// Indexes all `count` elements, or none below `min_count`; `hash_at(i)` gives element i's hash.
template <class HashAt>
void index_rebuild(std::vector<uint32_t>& slots, size_t count, size_t min_count, HashAt hash_at) {
    slots.clear();
    if (count < min_count) return;
    size_t cap = 32;
    while (cap < count * 2) cap *= 2;
    slots.assign(cap, 0);
    const size_t mask = cap - 1;
    for (size_t i = 0; i < count; ++i) {
        size_t h = hash_at(i) & mask;
        while (slots[h] != 0) h = (h + 1) & mask;
        slots[h] = static_cast<uint32_t>(i + 1);
    }
}

// Called after an element was appended at position count - 1.
template <class HashAt>
void index_added(std::vector<uint32_t>& slots, size_t count, size_t min_count, HashAt hash_at) {
    if (count * 2 > slots.size()) {
        index_rebuild(slots, count, min_count, hash_at);
        return;
    }
    const size_t mask = slots.size() - 1;
    size_t h = hash_at(count - 1) & mask;
    while (slots[h] != 0) h = (h + 1) & mask;
    slots[h] = static_cast<uint32_t>(count);
}

}  // namespace kyrlib::detail
