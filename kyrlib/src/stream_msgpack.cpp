// kyrlib/src/stream_msgpack.cpp
//
// The MessagePack reader: objects one after another, maps as records.
#include <cstring>
#include <limits>
#include <msgpack.hpp>

#include "kyrlib/errors.hpp"
#include "kyrlib/streams.hpp"
#include "streams_internal.hpp"

namespace kyrlib::streams {

namespace fs = std::filesystem;

namespace {

using detail::RecordShaper;

struct MsgpackContext {
    const std::string& where;
    size_t object_offset;

    [[noreturn]] void fail(const std::string& what) const {
        throw ParseError(where + ": " + what + " in the object at byte offset " +
                         std::to_string(object_offset));
    }
    std::string_view text(const char* p, uint32_t n) const {
        std::string_view s(p, n);
        if (detail::invalid_utf8_at(s) != std::string_view::npos)
            throw EncodingError(where +
                                ": invalid UTF-8 in a string of the object at byte offset " +
                                std::to_string(object_offset));
        return s;
    }
    std::string_view key(const msgpack::object& k) const {
        using msgpack::type::object_type;
        if (k.type == object_type::STR) return text(k.via.str.ptr, k.via.str.size);
        if (k.type == object_type::BIN) return std::string_view(k.via.bin.ptr, k.via.bin.size);
        fail("a map key that is neither text nor bytes");
    }
};

Value from_msgpack(const msgpack::object& o, const MsgpackContext& ctx) {
    using msgpack::type::object_type;
    switch (o.type) {
        case object_type::NIL:
            return Value();
        case object_type::BOOLEAN:
            return Value(o.via.boolean);
        case object_type::POSITIVE_INTEGER:
            if (o.via.u64 > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                return Value(static_cast<double>(o.via.u64));
            return Value(static_cast<int64_t>(o.via.u64));
        case object_type::NEGATIVE_INTEGER:
            return Value(static_cast<int64_t>(o.via.i64));
        case object_type::FLOAT32:
        case object_type::FLOAT64:
            return Value(o.via.f64);
        case object_type::STR:
            return Value(ctx.text(o.via.str.ptr, o.via.str.size));
        case object_type::BIN:
            return Value(Bytes{std::string(o.via.bin.ptr, o.via.bin.size)});
        case object_type::ARRAY: {
            List l;
            l.reserve(o.via.array.size);
            for (uint32_t i = 0; i < o.via.array.size; ++i)
                l.push_back(from_msgpack(o.via.array.ptr[i], ctx));
            return Value(std::move(l));
        }
        case object_type::MAP: {
            Record r;
            for (uint32_t i = 0; i < o.via.map.size; ++i) {
                const msgpack::object_kv& kv = o.via.map.ptr[i];
                r.set(ctx.key(kv.key), from_msgpack(kv.val, ctx));
            }
            return Value(std::move(r));
        }
        case object_type::EXT:
            ctx.fail("an extension type (" + std::to_string(static_cast<int>(o.via.ext.type())) +
                     ")");
    }
    ctx.fail("an unknown object type");
}

// Far beyond any record the recorder writes, and small enough that a corrupt length header is
// reported as corrupt data instead of making the decoder allocate or wait for gigabytes.
const msgpack::unpack_limit kMsgpackLimits(1u << 22, 1u << 22, 1u << 26, 1u << 26, 1u << 26, 1000);

}  // namespace

Stream read_msgpacks_raw(Chunks bytes, std::string where) {
    msgpack::unpacker unp(nullptr, nullptr, MSGPACK_UNPACKER_INIT_BUFFER_SIZE, kMsgpackLimits);
    // The unpacker's own next() hands every object a fresh memory zone; the objects here are
    // converted at once, so one zone is cleared and reused instead.
    using Parser = msgpack::v2::parser<msgpack::v2::unpacker, msgpack::v2::zone_push_finalizer>;
    Parser& parser = unp;
    size_t fed = 0;       // bytes handed to the decoder so far
    size_t last_end = 0;  // offset just past the last whole object
    RecordShaper shaper;
    RecordShaper::Items items;
    for (std::string_view chunk : bytes) {
        unp.reserve_buffer(chunk.size());
        std::memcpy(unp.buffer(), chunk.data(), chunk.size());
        unp.buffer_consumed(chunk.size());
        fed += chunk.size();
        for (;;) {
            try {
                if (!parser.next()) break;
            } catch (const msgpack::unpack_error& e) {
                throw ParseError(where + ": corrupt MessagePack data (" + e.what() +
                                 ") in the object at byte offset " + std::to_string(last_end));
            }
            MsgpackContext ctx{where, last_end};
            last_end = fed - unp.nonparsed_size();
            const msgpack::object& o = unp.data();
            Value v;
            if (o.type == msgpack::type::MAP) {
                items.clear();
                for (uint32_t i = 0; i < o.via.map.size; ++i) {
                    const msgpack::object_kv& kv = o.via.map.ptr[i];
                    items.emplace_back(ctx.key(kv.key), from_msgpack(kv.val, ctx));
                }
                v = Value(shaper.build(items));
            } else {
                v = from_msgpack(o, ctx);
            }
            parser.reset();
            unp.reset_zone();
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
