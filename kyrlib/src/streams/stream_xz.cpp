// kyrlib/src/streams/stream_xz.cpp
//
// xz decompression of a stream's bytes (also the older LZMA format and several streams one after
// another), on a worker thread a few blocks ahead of the reader.
#include <lzma.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "kyrlib/core/errors.hpp"
#include "kyrlib/streams/streams.hpp"

namespace kyrlib::streams {

namespace {

// Decompression runs on a worker thread of its own, a few blocks ahead of the consumer, so that
// reading a compressed recording takes about as long as decompressing it alone. The consumer and
// the worker meet only here.
struct XzPipe {
    static constexpr size_t kBlock = 256 * 1024;
    static constexpr size_t kAhead = 4;

    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> full;    // decompressed blocks, in order
    std::vector<std::string> spare;  // blocks the consumer is done with
    bool done = false;               // the worker has finished (see error)
    bool stop = false;               // the consumer has gone
    std::exception_ptr error;

    // A buffer for the next block; empty optional once the consumer has gone.
    std::optional<std::string> take_spare() {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return stop || full.size() < kAhead; });
        if (stop) return std::nullopt;
        std::string b;
        if (!spare.empty()) {
            b = std::move(spare.back());
            spare.pop_back();
        }
        b.resize(kBlock);
        return b;
    }
    void put(std::string block) {
        {
            std::lock_guard lk(m);
            full.push_back(std::move(block));
        }
        cv.notify_all();
    }
    void finish(std::exception_ptr e) {
        {
            std::lock_guard lk(m);
            done = true;
            error = e;
        }
        cv.notify_all();
    }
};

// Gives the decoder the next chunk once it has used up the last, and tells it to finish at the end
// of the input. False for input without a single byte, which holds no streams and so no data.
bool feed(lzma_stream& strm, Chunks& compressed, lzma_action& action) {
    if (strm.avail_in != 0 || action != LZMA_RUN) return true;
    std::string_view* c = compressed.next();
    if (c) {
        strm.next_in = reinterpret_cast<const uint8_t*>(c->data());
        strm.avail_in = c->size();
        return true;
    }
    if (strm.total_in == 0) return false;
    action = LZMA_FINISH;
    return true;
}

// Points the decoder's output at a block from the pipe; false once the consumer has gone.
bool next_block(XzPipe& pipe, lzma_stream& strm, std::optional<std::string>& block) {
    block = pipe.take_spare();
    if (!block) return false;
    strm.next_out = reinterpret_cast<uint8_t*>(block->data());
    strm.avail_out = block->size();
    return true;
}

// Hands on what the decoder has written into the block.
void hand_on(XzPipe& pipe, const lzma_stream& strm, std::string& block) {
    block.resize(block.size() - strm.avail_out);
    pipe.put(std::move(block));
}

// What the decoder may take. The dictionary a stream names is allocated whole before anything is
// decoded, so a file of a few bytes could otherwise ask for gigabytes; a stream made with any of
// the xz tool's presets needs at most 65 MiB.
constexpr uint64_t kMemoryLimit = uint64_t{256} << 20;

std::string decoder_error_text(lzma_ret ret) {
    switch (ret) {
        case LZMA_FORMAT_ERROR:
            return "not xz or lzma data";
        case LZMA_DATA_ERROR:
            return "corrupt compressed data";
        case LZMA_BUF_ERROR:
            return "compressed data cut off";
        case LZMA_MEM_ERROR:
            return "out of memory";
        case LZMA_MEMLIMIT_ERROR:
            return "the stream needs more than " + std::to_string(kMemoryLimit >> 20) +
                   " MiB of memory to decompress";
        case LZMA_OPTIONS_ERROR:
            return "unsupported compression options";
        case LZMA_UNSUPPORTED_CHECK:
            return "unsupported integrity check";
        default:
            return "decoder error " + std::to_string(static_cast<int>(ret));
    }
}

void xz_worker(XzPipe& pipe, Chunks& compressed, const std::string& where) {
    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_ret ret = lzma_auto_decoder(&strm, kMemoryLimit, LZMA_CONCATENATED);
    if (ret != LZMA_OK)
        throw StateError(where + ": cannot start the xz decoder (" +
                         std::to_string(static_cast<int>(ret)) + ")");
    struct End {
        lzma_stream* s;
        ~End() { lzma_end(s); }
    } end{&strm};

    std::optional<std::string> block;
    if (!next_block(pipe, strm, block)) return;
    lzma_action action = LZMA_RUN;
    for (;;) {
        if (!feed(strm, compressed, action)) return;
        ret = lzma_code(&strm, action);
        if (strm.avail_out == 0 || (ret == LZMA_STREAM_END && strm.avail_out < block->size())) {
            hand_on(pipe, strm, *block);
            if (ret == LZMA_STREAM_END || !next_block(pipe, strm, block)) return;
        }
        if (ret == LZMA_STREAM_END) return;
        if (ret == LZMA_OK) continue;
        const std::string why = decoder_error_text(ret);
        // Data cut off is what a recorder stopped in mid-write leaves: what was decoded up to the
        // cut is handed on before the error. Corrupt data is not, as the bytes decoded just
        // before a failed check may be wrong.
        if (ret == LZMA_BUF_ERROR && strm.avail_out < block->size()) hand_on(pipe, strm, *block);
        // A stream refused for its size is refused as a whole, at no place in particular.
        if (ret == LZMA_MEMLIMIT_ERROR) throw ParseError(where + ": " + why);
        throw ParseError(error_at({.source = where,
                                   .form = SourcePosition::Form::offset,
                                   .offset = strm.total_in,
                                   .offset_of = "compressed byte offset"},
                                  why));
    }
}

}  // namespace

Chunks xz_decompress(Chunks compressed, std::string where) {
    auto pipe = std::make_shared<XzPipe>();
    std::thread worker([pipe, src = std::move(compressed), where]() mutable {
        std::exception_ptr error;
        try {
            xz_worker(*pipe, src, where);
        } catch (...) {
            error = std::current_exception();
        }
        src.reset();  // closes the file before the consumer learns of the end
        pipe->finish(error);
    });
    // Abandoning the stream stops the worker and waits for it, so the file is closed on return.
    struct Join {
        XzPipe& pipe;
        std::thread& t;
        ~Join() {
            {
                std::lock_guard lk(pipe.m);
                pipe.stop = true;
            }
            pipe.cv.notify_all();
            t.join();
        }
    } join{*pipe, worker};

    std::string current;
    for (;;) {
        {
            std::unique_lock lk(pipe->m);
            if (current.capacity() != 0) pipe->spare.push_back(std::move(current));
            pipe->cv.notify_all();
            pipe->cv.wait(lk, [&] { return !pipe->full.empty() || pipe->done; });
            if (pipe->full.empty()) {
                // Whatever the worker handed on before its failure has been passed on by now.
                if (pipe->error) std::rethrow_exception(pipe->error);
                co_return;
            }
            current = std::move(pipe->full.front());
            pipe->full.pop_front();
        }
        pipe->cv.notify_all();
        co_yield std::string_view(current);
    }
}

}  // namespace kyrlib::streams
