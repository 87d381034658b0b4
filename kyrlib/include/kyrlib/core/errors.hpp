// kyrlib/include/kyrlib/core/errors.hpp
//
// The error types of the plant library and the trace that the log prints for them. A layer that
// adds meaning wraps the error it got with what it was doing (std::throw_with_nested), so the
// trace reads from the outermost context down to the innermost error's kind and message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace kyrlib {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A missing key, section or item name.
class KeyError : public Error {
public:
    using Error::Error;
};
// A text that does not convert to the wanted kind.
class ValueError : public Error {
public:
    using Error::Error;
};
// A value of the wrong kind for an operation.
class TypeError : public Error {
public:
    using Error::Error;
};
// Malformed input, naming where (file or text, line, column).
class ParseError : public Error {
public:
    using Error::Error;
};
// Bytes that do not decode, or characters that the target encoding cannot hold.
class EncodingError : public Error {
public:
    using Error::Error;
};
// A failing file-system operation, naming the path and the system's reason.
class FileError : public Error {
public:
    using Error::Error;
};
// A state in which the operation is not allowed (a watcher started twice, ...).
class StateError : public Error {
public:
    using Error::Error;
};

// Where a reader met an error in its input: the source (a file name, or the name a text was
// given) and either a line, with a column where the reader tells one, or a byte offset. Each
// reader keeps the form that its users know; `error_at` writes all of them, so that a position
// is written one way wherever it is met.
struct SourcePosition {
    enum class Form : uint8_t {
        colons,  // "{source}:{line}:{column}: {what}", as compilers write it
        words,   // "{source}: line {line}: {what}", then " at column {column}" when it has one
        quoted,  // "'{source}' line {line}: {what}", the source quoted as a text is shown
        offset,  // "{source}: {what} at {offset_of} {offset}"
    };
    std::string_view source{};
    Form form = Form::colons;
    size_t line = 0;    // from 1
    size_t column = 0;  // from 1; 0 where the position has none
    uint64_t offset = 0;
    std::string_view offset_of = "byte offset";  // what the offset counts
};

// The message `what` with the position it happened at, in the position's form.
std::string error_at(const SourcePosition& at, std::string_view what);

// The position without its source: "{line}:{column}", "line {line}" or "{offset_of} {offset}";
// for naming a place within the same source ("opened at 3:7").
std::string place_of(const SourcePosition& at);

// Throws an error of the same kind as the exception being handled (KeyError stays KeyError),
// whose message is `context`, with the handled exception nested inside; anything that is not
// one of the kinds above becomes a plain Error. A caller above thus still catches the failure
// by its kind. Call it only from a catch block.
[[noreturn]] void rethrow_with_context(std::string context);

// The demangled type name of an exception ("kyrlib::KeyError").
std::string exception_kind(const std::exception& e);

// The trace of an exception: one line per wrapping context, outermost first, then the
// innermost error's kind and message, e.g.
//   Traceback (outermost context first):
//     processing be2 /x/P1ZAKB1.be2
//     reading tarnel material list /x/material_list.ini
//   kyrlib::FileError: cannot open '/x/material_list.ini': No such file or directory
std::string exception_trace(std::exception_ptr e);

// One line: the messages from the outermost to the innermost, joined by ": ".
std::string exception_description(std::exception_ptr e);

// The message of the innermost error.
std::string innermost_message(std::exception_ptr e);

}  // namespace kyrlib
