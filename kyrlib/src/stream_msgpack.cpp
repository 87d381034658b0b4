// kyrlib/src/stream_msgpack.cpp
//
// The MessagePack reader: objects one after another, decoded straight from the bytes into the
// library's values, maps as records.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <tuple>
#include <utility>

#include "kyrlib/errors.hpp"
#include "kyrlib/streams.hpp"
#include "kyrlib/utf8.hpp"
#include "streams_internal.hpp"

namespace kyrlib::streams {

namespace fs = std::filesystem;

namespace {

using detail::RecordShaper;

// Far beyond any record the recorder writes, and small enough that a corrupt length header is
// reported as corrupt data instead of making the decoder allocate or wait for gigabytes.
constexpr uint32_t kMaxElements = 1u << 22;  // of one array or map
constexpr size_t kMaxBytes = 1u << 26;       // of one text, bytes or extension (type byte included)
constexpr size_t kMaxDepth = 1000;           // containers inside one another

// The data at hand ends inside the object.
struct CutOff {};

// Decodes one object at a time from bytes held in memory. Errors of the form (a never-used type
// byte, a count or length beyond the bounds) are found where the bytes are met; errors of the
// content (a key that is not text, an extension, text that is not UTF-8) count only in a whole
// object, so that a recording cut off in mid-write still ends quietly.
class MsgpackDecoder {
public:
    explicit MsgpackDecoder(const std::string& where) : where_(where) {}

    // The object that starts at data[pos]: true with it in `out` and `pos` past it; false, with
    // `pos` unchanged, when the data ends inside it. `offset` is the stream offset of data[0].
    bool next(std::string_view data, size_t& pos, size_t offset, Value& out) {
        const auto* begin = reinterpret_cast<const unsigned char*>(data.data());
        p_ = begin + pos;
        end_ = begin + data.size();
        object_offset_ = offset + pos;
        try {
            top(out);
        } catch (const CutOff&) {
            return false;
        } catch (const Error&) {
            // The object's form is checked to its end before an error is reported: data cut off
            // inside it ends the stream quietly, and a corrupt byte further on is what counts.
            std::exception_ptr error = std::current_exception();
            p_ = begin + pos;
            try {
                value<false>(nullptr, 0);
            } catch (const CutOff&) {
                return false;
            }
            std::rethrow_exception(error);
        }
        pos = static_cast<size_t>(p_ - begin);
        return true;
    }

private:
    [[noreturn]] void corrupt(const char* why) const {
        throw ParseError(where_ + ": corrupt MessagePack data (" + why +
                         ") in the object at byte offset " + std::to_string(object_offset_));
    }
    [[noreturn]] void fail(const std::string& what) const {
        throw ParseError(where_ + ": " + what + " in the object at byte offset " +
                         std::to_string(object_offset_));
    }

    void need(size_t n) const {
        if (static_cast<size_t>(end_ - p_) < n) throw CutOff{};
    }
    template <class T>
    T big_endian() {
        need(sizeof(T));
        T v = 0;
        for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | p_[i]);
        p_ += sizeof(T);
        return v;
    }
    // The n bytes of a text, bytes or extension, once all of them are there.
    std::string_view payload(size_t n, const char* overflow) {
        need(n);
        if (n > kMaxBytes) corrupt(overflow);
        std::string_view s(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return s;
    }
    std::string_view text(size_t n) {
        std::string_view s = payload(n, "str size overflow");
        if (utf8::invalid_at(s) != std::string_view::npos)
            throw EncodingError(where_ +
                                ": invalid UTF-8 in a string of the object at byte offset " +
                                std::to_string(object_offset_));
        return s;
    }
    uint32_t count(uint32_t n, size_t depth, const char* overflow) const {
        if (n > kMaxElements) corrupt(overflow);
        if (depth >= kMaxDepth) corrupt("depth size overflow");
        return n;
    }

    // A map key: text or bytes, as a view into the data.
    std::string_view key() {
        need(1);
        const unsigned char c = *p_;
        if (c >= 0xA0 && c <= 0xBF) {
            ++p_;
            return text(c & 0x1Fu);
        }
        switch (c) {
            case 0xD9:
                ++p_;
                return text(big_endian<uint8_t>());
            case 0xDA:
                ++p_;
                return text(big_endian<uint16_t>());
            case 0xDB:
                ++p_;
                return text(big_endian<uint32_t>());
            case 0xC4:
                ++p_;
                return payload(big_endian<uint8_t>(), "bin size overflow");
            case 0xC5:
                ++p_;
                return payload(big_endian<uint16_t>(), "bin size overflow");
            case 0xC6:
                ++p_;
                return payload(big_endian<uint32_t>(), "bin size overflow");
            default:
                fail("a map key that is neither text nor bytes");
        }
    }

    // The outermost object. A map becomes a record through the shaper, which knows the
    // recorder's layout from the records before.
    void top(Value& out) {
        need(1);
        const unsigned char c = *p_;
        uint32_t n;
        if (c >= 0x80 && c <= 0x8F) {
            n = c & 0x0Fu;
            ++p_;
        } else if (c == 0xDE) {
            ++p_;
            n = big_endian<uint16_t>();
        } else if (c == 0xDF) {
            ++p_;
            n = big_endian<uint32_t>();
        } else {
            value<true>(&out, 0);
            return;
        }
        count(n, 0, "map size overflow");
        // A recorder writes the same keys in the same order record after record: the values go
        // straight into a copy of the last record's layout while the keys match it.
        if (const Record* layout = shaper_.latest(); layout && layout->size() == n) {
            const unsigned char* const first_key = p_;
            Record r(*layout);
            bool same = true;
            for (auto& item : r) {
                if (key() != item.first) {
                    same = false;
                    break;
                }
                value<true>(&item.second, 1);
            }
            if (same) {
                out = Value(std::move(r));
                return;
            }
            p_ = first_key;  // another layout: read again through the shaper
        }
        items_.clear();
        for (uint32_t i = 0; i < n; ++i) {
            std::string_view k = key();
            items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(k),
                                std::forward_as_tuple());
            value<true>(&items_.back().second, 1);
        }
        out = Value(shaper_.build(items_));
    }

    template <bool kBuild, class T>
    void set(Value* out, T v) {
        if constexpr (kBuild) *out = Value(v);
    }

    // One object; with kBuild false its form is only checked and skipped.
    template <bool kBuild>
    void value(Value* out, size_t depth) {
        need(1);
        const unsigned char c = *p_++;
        if (c <= 0x7F) return set<kBuild>(out, static_cast<int64_t>(c));
        if (c >= 0xE0) return set<kBuild>(out, static_cast<int64_t>(static_cast<int8_t>(c)));
        if (c >= 0xA0 && c <= 0xBF) return str<kBuild>(out, c & 0x1Fu);
        if (c >= 0x90 && c <= 0x9F) return array<kBuild>(out, c & 0x0Fu, depth);
        if (c >= 0x80 && c <= 0x8F) return map<kBuild>(out, c & 0x0Fu, depth);
        switch (c) {
            case 0xC0:
                return set<kBuild>(out, std::nullopt);
            case 0xC2:
                return set<kBuild>(out, false);
            case 0xC3:
                return set<kBuild>(out, true);
            case 0xC4:
                return bin<kBuild>(out, big_endian<uint8_t>());
            case 0xC5:
                return bin<kBuild>(out, big_endian<uint16_t>());
            case 0xC6:
                return bin<kBuild>(out, big_endian<uint32_t>());
            case 0xC7:
                return ext<kBuild>(big_endian<uint8_t>());
            case 0xC8:
                return ext<kBuild>(big_endian<uint16_t>());
            case 0xC9:
                return ext<kBuild>(big_endian<uint32_t>());
            case 0xCA: {
                uint32_t u = big_endian<uint32_t>();
                float f;
                std::memcpy(&f, &u, sizeof f);
                return set<kBuild>(out, static_cast<double>(f));
            }
            case 0xCB: {
                uint64_t u = big_endian<uint64_t>();
                double d;
                std::memcpy(&d, &u, sizeof d);
                return set<kBuild>(out, d);
            }
            case 0xCC:
                return set<kBuild>(out, static_cast<int64_t>(big_endian<uint8_t>()));
            case 0xCD:
                return set<kBuild>(out, static_cast<int64_t>(big_endian<uint16_t>()));
            case 0xCE:
                return set<kBuild>(out, static_cast<int64_t>(big_endian<uint32_t>()));
            case 0xCF: {
                // Beyond the signed range an unsigned integer is kept as the nearest real.
                uint64_t u = big_endian<uint64_t>();
                if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                    return set<kBuild>(out, static_cast<double>(u));
                return set<kBuild>(out, static_cast<int64_t>(u));
            }
            case 0xD0:
                return set<kBuild>(
                    out, Value(static_cast<int64_t>(static_cast<int8_t>(big_endian<uint8_t>()))));
            case 0xD1:
                return set<kBuild>(
                    out, Value(static_cast<int64_t>(static_cast<int16_t>(big_endian<uint16_t>()))));
            case 0xD2:
                return set<kBuild>(
                    out, Value(static_cast<int64_t>(static_cast<int32_t>(big_endian<uint32_t>()))));
            case 0xD3:
                return set<kBuild>(out, static_cast<int64_t>(big_endian<uint64_t>()));
            case 0xD4:
                return ext<kBuild>(1);
            case 0xD5:
                return ext<kBuild>(2);
            case 0xD6:
                return ext<kBuild>(4);
            case 0xD7:
                return ext<kBuild>(8);
            case 0xD8:
                return ext<kBuild>(16);
            case 0xD9:
                return str<kBuild>(out, big_endian<uint8_t>());
            case 0xDA:
                return str<kBuild>(out, big_endian<uint16_t>());
            case 0xDB:
                return str<kBuild>(out, big_endian<uint32_t>());
            case 0xDC:
                return array<kBuild>(out, big_endian<uint16_t>(), depth);
            case 0xDD:
                return array<kBuild>(out, big_endian<uint32_t>(), depth);
            case 0xDE:
                return map<kBuild>(out, big_endian<uint16_t>(), depth);
            case 0xDF:
                return map<kBuild>(out, big_endian<uint32_t>(), depth);
            default:  // 0xC1, which the format never uses
                corrupt("parse error");
        }
    }

    template <bool kBuild>
    void str(Value* out, size_t n) {
        if constexpr (kBuild)
            *out = Value(std::string(text(n)));
        else
            payload(n, "str size overflow");
    }
    template <bool kBuild>
    void bin(Value* out, size_t n) {
        std::string_view b = payload(n, "bin size overflow");
        if constexpr (kBuild) *out = Value(Bytes{std::string(b)});
    }
    // An extension type: its type byte and n bytes of data. The recorder never writes one.
    template <bool kBuild>
    void ext(size_t n) {
        std::string_view e = payload(n + 1, "ext size overflow");
        if constexpr (kBuild)
            fail("an extension type (" + std::to_string(static_cast<int8_t>(e[0])) + ")");
    }
    template <bool kBuild>
    void array(Value* out, uint32_t n, size_t depth) {
        count(n, depth, "array size overflow");
        if constexpr (kBuild) {
            List l;
            // Every element takes a byte at least: a corrupt count cannot make this allocate
            // beyond the data at hand.
            l.reserve(std::min<size_t>(n, static_cast<size_t>(end_ - p_)));
            for (uint32_t i = 0; i < n; ++i) value<true>(&l.emplace_back(), depth + 1);
            *out = Value(std::move(l));
        } else {
            for (uint32_t i = 0; i < n; ++i) value<false>(nullptr, depth + 1);
        }
    }
    template <bool kBuild>
    void map(Value* out, uint32_t n, size_t depth) {
        count(n, depth, "map size overflow");
        if constexpr (kBuild) {
            Record r;
            r.reserve(std::min<size_t>(n, static_cast<size_t>(end_ - p_) / 2));
            for (uint32_t i = 0; i < n; ++i) {
                std::string_view k = key();
                value<true>(&r[k], depth + 1);
            }
            *out = Value(std::move(r));
        } else {
            for (uint32_t i = 0; i < 2 * static_cast<uint64_t>(n); ++i)
                value<false>(nullptr, depth + 1);
        }
    }

    const std::string& where_;
    const unsigned char* p_ = nullptr;
    const unsigned char* end_ = nullptr;
    size_t object_offset_ = 0;
    RecordShaper shaper_;
    RecordShaper::Items items_;
};

// Bytes of a new chunk are added to an object begun in the chunk before in pieces of at least
// this size, so that only the object that runs across chunks is copied, not the chunk.
constexpr size_t kMinPiece = 4096;

}  // namespace

Stream read_msgpacks_raw(Chunks bytes, std::string where) {
    MsgpackDecoder decoder(where);
    std::string carry;        // an object begun in an earlier chunk, and what came after it
    size_t carry_offset = 0;  // stream offset of carry[0]
    size_t tried = 0;         // carry size at the last attempt that fell short
    size_t chunk_offset = 0;  // stream offset of the chunk's first byte
    for (std::string_view chunk : bytes) {
        size_t pos = 0;
        while (!carry.empty() && pos < chunk.size()) {
            const size_t piece = std::min(chunk.size() - pos, std::max(carry.size(), kMinPiece));
            carry.append(chunk.data() + pos, piece);
            pos += piece;
            // An attempt that fell short is repeated only once the carry has doubled, so an
            // object far larger than a chunk is not decoded over and over.
            if (carry.size() < 2 * tried) continue;
            size_t at = 0;
            for (;;) {
                Value v;
                if (!decoder.next(carry, at, carry_offset, v)) break;
                co_yield std::move(v);
            }
            const size_t rest = carry.size() - at;
            if (rest <= pos) {
                // What is left came from this chunk alone: reading goes on there.
                pos -= rest;
                carry.clear();
                tried = 0;
            } else {
                carry.erase(0, at);
                carry_offset += at;
                tried = carry.size();
            }
        }
        if (carry.empty()) {
            size_t at = pos;
            for (;;) {
                Value v;
                if (!decoder.next(chunk, at, chunk_offset, v)) break;
                co_yield std::move(v);
            }
            if (at < chunk.size()) {
                carry.assign(chunk.substr(at));
                carry_offset = chunk_offset + at;
                tried = carry.size();
            }
        }
        chunk_offset += chunk.size();
    }
    // A carry that grew since its last attempt gets one more.
    if (carry.size() > tried) {
        size_t at = 0;
        for (;;) {
            Value v;
            if (!decoder.next(carry, at, carry_offset, v)) break;
            co_yield std::move(v);
        }
    }
    // A last object cut off by the end of the data is what a recorder leaves when it is stopped
    // in mid-write; the stream simply ends before it.
}

Stream read_msgpacks(fs::path fn) {
    std::string where = fn.string();
    return read_msgpacks_raw(read_file_chunks(std::move(fn)), std::move(where));
}

Stream read_msgpacks_xz(fs::path fn) {
    std::string where = fn.string();
    return read_msgpacks_raw(xz_decompress(read_file_chunks(std::move(fn)), where), where);
}

}  // namespace kyrlib::streams
