// Tests of the error family: context added on the way up keeps an error catchable by its kind,
// and the trace reads the same with or without that.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "kyrlib/core/errors.hpp"

using namespace kyrlib;

namespace {

using Thrower = std::function<void()>;

template <class Kind>
bool caught_as(const Thrower& f) {
    try {
        f();
    } catch (const Kind&) {
        return true;
    } catch (...) {
        return false;
    }
    return false;
}

std::string trace_of(const Thrower& f) {
    try {
        f();
    } catch (...) {
        return exception_trace(std::current_exception());
    }
    return "<no exception>";
}

// `inner` with one layer of context per entry of `contexts`, innermost first.
Thrower with_contexts(Thrower inner, std::vector<std::string> contexts) {
    // Each pass wraps the thrower built so far, so the first entry of `contexts` ends up innermost
    // and the last outermost: {"reading x.ini", "processing x"} gives "processing x" around
    // "reading x.ini", the order the traces below expect.
    for (auto& c : contexts) {
        // `inner` is captured by value because the new lambda is assigned to `inner` itself; a
        // reference capture would make the lambda call itself.
        inner = [inner, c] {
            try {
                inner();
            } catch (...) {
                // Called inside the handler, so the exception being handled is the one that gets
                // the context.
                rethrow_with_context(c);
            }
        };
    }
    return inner;
}

// One row per error kind: the name a trace should print, a thrower of that kind, and the
// `caught_as` instance that should catch it.
struct KindCase {
    const char* kind;
    Thrower raise;
    bool (*caught)(const Thrower&);
};

// The last row is the base `Error`, which every kind derives from, so the exclusivity check below
// skips it as the "other".
const KindCase kKinds[] = {
    {"kyrlib::KeyError", [] { throw KeyError("'Number'"); }, caught_as<KeyError>},
    {"kyrlib::ValueError", [] { throw ValueError("'1,5' is no integer"); }, caught_as<ValueError>},
    {"kyrlib::TypeError", [] { throw TypeError("must be text"); }, caught_as<TypeError>},
    {"kyrlib::ParseError", [] { throw ParseError("x.ini:3: bad line"); }, caught_as<ParseError>},
    {"kyrlib::EncodingError", [] { throw EncodingError("byte 0x98"); }, caught_as<EncodingError>},
    {"kyrlib::FileError", [] { throw FileError("cannot open 'x'"); }, caught_as<FileError>},
    {"kyrlib::StateError", [] { throw StateError("started twice"); }, caught_as<StateError>},
    {"kyrlib::Error", [] { throw Error("plain"); }, caught_as<Error>},
};

// Only the plain, unwrapped exception is measured here; it returns empty text if `f` throws
// nothing.
std::string message_of(const Thrower& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

}  // namespace

// Each kind is wrapped once and twice, and must stay catchable both as itself and as `Error`.
TEST(ErrorContext, KeepsTheKindAtEveryDepth) {
    for (const KindCase& c : kKinds) {
        for (const auto& contexts : {std::vector<std::string>{"reading batch evidence x.be2"},
                                     std::vector<std::string>{"reading x.ini", "processing x"}}) {
            const Thrower wrapped = with_contexts(c.raise, contexts);
            EXPECT_TRUE(c.caught(wrapped)) << c.kind << " under " << contexts.size();
            EXPECT_TRUE(caught_as<Error>(wrapped)) << c.kind;
            // No other kind catches it: context does not turn one kind into another.
            for (const KindCase& other : kKinds) {
                // The row itself and the base `Error` are expected to catch it, so only the
                // remaining kinds are checked.
                if (&other == &c || std::string(other.kind) == "kyrlib::Error") continue;
                EXPECT_FALSE(other.caught(wrapped)) << c.kind << " caught as " << other.kind;
            }
        }
    }
}

TEST(ErrorContext, TraceIsTheSameAsForAPlainContext) {
    for (const KindCase& c : kKinds) {
        const std::string message = message_of(c.raise);
        // With no context the trace has no header and is just "kind: message".
        EXPECT_EQ(trace_of(c.raise), std::string(c.kind) + ": " + message);
        EXPECT_EQ(trace_of(with_contexts(c.raise, {"reading x.ini", "processing x"})),
                  "Traceback (outermost context first):\n  processing x\n  reading x.ini\n" +
                      std::string(c.kind) + ": " + message);
        std::exception_ptr ep;
        try {
            with_contexts(c.raise, {"reading x.ini", "processing x"})();
        } catch (...) {
            ep = std::current_exception();
        }
        // The description runs from the outermost context to the innermost, joined by ": ", and
        // ends with the original message; `innermost_message` returns the original text alone.
        EXPECT_EQ(exception_description(ep), "processing x: reading x.ini: " + message);
        EXPECT_EQ(innermost_message(ep), message);
    }
}

TEST(ErrorContext, TheOriginalIsNestedInside) {
    try {
        with_contexts([] { throw KeyError("'Number'"); }, {"reading x"})();
        FAIL() << "nothing thrown";
    } catch (const KeyError& outer) {
        // The outer exception keeps the kind, but its what() is the context only; the original
        // text is reachable only through the nested exception.
        EXPECT_STREQ(outer.what(), "reading x");
        try {
            // This throws the nested original if there is one; otherwise control reaches the FAIL
            // below.
            std::rethrow_if_nested(outer);
            FAIL() << "nothing nested";
        } catch (const KeyError& inner) {
            EXPECT_STREQ(inner.what(), "'Number'");
        }
    }
}

TEST(ErrorContext, OtherExceptionsBecomePlainErrorsWithTheOriginalTrace) {
    // An exception from outside the family is caught as `Error` and as no narrower kind after
    // wrapping, and its trace names its own type.
    const Thrower runtime = with_contexts([] { throw std::runtime_error("boom"); }, {"doing x"});
    EXPECT_TRUE(caught_as<Error>(runtime));
    EXPECT_FALSE(caught_as<KeyError>(runtime));
    EXPECT_EQ(trace_of(runtime),
              "Traceback (outermost context first):\n  doing x\nstd::runtime_error: boom");

    // A thrown value that is not an exception at all is reported as "unknown exception" with an
    // empty message.
    const Thrower other = with_contexts([] { throw 42; }, {"doing x"});
    EXPECT_TRUE(caught_as<Error>(other));
    EXPECT_EQ(trace_of(other),
              "Traceback (outermost context first):\n  doing x\nunknown exception: ");
}

// Every reader's position, written by the one formatter: each reader's users know its form, so
// the texts stay as they were when each reader wrote its own.
struct PositionCase {
    // `place_of` leaves out the source; for `Form::words` it shows only the line, even when a
    // column is set.
    SourcePosition at;
    std::string_view message;  // error_at(at, "bad")
    std::string_view place;    // place_of(at)
};
using Form = SourcePosition::Form;
// The rows use designated initializers, so fields left out keep their defaults: the first row sets
// no form and is expected to read "source:line:column".
const PositionCase kPositions[] = {
    {{.source = "cfg.hjson", .line = 3, .column = 7}, "cfg.hjson:3:7: bad", "3:7"},
    {{.source = "log.jsons", .form = Form::words, .line = 12, .column = 40},
     "log.jsons: line 12: bad at column 40",
     "line 12"},
    {{.source = "log.jsons", .form = Form::words, .line = 2}, "log.jsons: line 2: bad", "line 2"},
    {{.source = "plant.ini", .form = Form::quoted, .line = 5}, "'plant.ini' line 5: bad", "line 5"},
    // The source quoted as a text is shown, with the other quote around an apostrophe.
    {{.source = "o'clock.ini", .form = Form::quoted, .line = 1},
     "\"o'clock.ini\" line 1: bad",
     "line 1"},
    {{.source = "rec.msgpack", .form = Form::offset, .offset = 0},
     "rec.msgpack: bad at byte offset 0",
     "byte offset 0"},
    // Recordings pass 4 GiB: the offset is not cut to 32 bits.
    {{.source = "rec.xz",
      .form = Form::offset,
      .offset = 5'000'000'000,
      .offset_of = "compressed byte offset"},
     "rec.xz: bad at compressed byte offset 5000000000",
     "compressed byte offset 5000000000"},
};

// Each row checks both texts: the full message from `error_at` and the bare place from `place_of`.
TEST(SourcePosition, EachFormWritesTheReadersText) {
    for (const auto& c : kPositions) {
        EXPECT_EQ(error_at(c.at, "bad"), c.message);
        EXPECT_EQ(place_of(c.at), c.place) << c.message;
    }
}
