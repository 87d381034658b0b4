// kyrlib/include/kyrlib/errors.hpp
//
// The error types of the plant library and the trace that the log prints for them. A layer that
// adds meaning wraps the error it got with what it was doing (std::throw_with_nested), so the
// trace reads from the outermost context down to the innermost error's kind and message.
#pragma once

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

// FileError with "{what} '{path}': {strerror(errno_value)}".
[[noreturn]] void throw_file_error(std::string_view what, std::string_view path, int errno_value);
// FileError with "{what} '{path}': {the system's reason}".
[[noreturn]] void throw_file_error(std::string_view what, std::string_view path,
                                   const std::error_code& ec);

}  // namespace kyrlib
