// kyrlib/src/core/errors.cpp
#include "kyrlib/core/errors.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>
#include <vector>

#include "kyrlib/core/value.hpp"

namespace kyrlib {

namespace {
// Throws the first of `Kinds` that the exception being handled is, carrying `context` and with
// the handled exception nested; anything else becomes a plain Error.
template <class Kind, class... Rest>
[[noreturn]] void nest_as_kind(std::string&& context) {
    // Needs an exception being handled: the bare rethrow is how each catch clause tests the
    // exception's type, and outside a handler it would call std::terminate.
    try {
        throw;
    } catch (const Kind&) {
        // The new error carries only the context, and the caught one is nested inside it, so its
        // own message stays reachable for unwind.
        std::throw_with_nested(Kind(std::move(context)));
    } catch (...) {
        // Still inside a handler, so the recursive call's bare rethrow throws the same original
        // exception again for the next kind's test.
        if constexpr (sizeof...(Rest) > 0)
            nest_as_kind<Rest...>(std::move(context));
        else
            std::throw_with_nested(Error(std::move(context)));
    }
}
}  // namespace

void rethrow_with_context(std::string context) {
    // The first kind in this order that the error is wins, so if one listed kind derives from an
    // earlier one, the earlier one is chosen.
    nest_as_kind<KeyError, ValueError, TypeError, ParseError, EncodingError, FileError, StateError>(
        std::move(context));
}

std::string exception_kind(const std::exception& e) {
    // typeid on a reference to a polymorphic type gives the dynamic type, such as a ValueError
    // seen through std::exception.
    const char* mangled = typeid(e).name();
    int status = 0;
    // __cxa_demangle allocates with malloc, hence std::free as deleter; on failure status is
    // nonzero and the mangled name is returned.
    std::unique_ptr<char, void (*)(void*)> dem(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && dem ? std::string(dem.get()) : std::string(mangled);
}

namespace {
struct Link {
    std::string kind;
    std::string message;
};

// The chain from the outermost error to the innermost.
std::vector<Link> unwind(std::exception_ptr ep) {
    std::vector<Link> chain;
    while (ep) {
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            chain.push_back({exception_kind(e), e.what()});
            try {
                // Throws the nested exception if `e` carries one, and otherwise returns.
                std::rethrow_if_nested(e);
                ep = nullptr;
            } catch (...) {
                ep = std::current_exception();
            }
        } catch (...) {
            // An exception not derived from std::exception has no message and no nested one to
            // follow, so the chain ends with it.
            chain.push_back({"unknown exception", ""});
            ep = nullptr;
        }
    }
    return chain;
}
}  // namespace

// With a context wrapping an inner error there are three lines: the header, the context's message
// indented by two spaces, then the inner error's demangled kind, ": " and its message. A null
// pointer gives an empty string.
std::string exception_trace(std::exception_ptr e) {
    auto chain = unwind(e);
    if (chain.empty()) return {};
    // Without wrapping context the trace is the error's kind and message alone.
    std::string out;
    if (chain.size() > 1) {
        out = "Traceback (outermost context first):\n";
        for (size_t i = 0; i + 1 < chain.size(); ++i) out += "  " + chain[i].message + "\n";
    }
    const Link& last = chain.back();
    out += last.kind + ": " + last.message;
    return out;
}

std::string exception_description(std::exception_ptr e) {
    std::string out;
    for (const auto& l : unwind(e)) {
        // No separator is added while the text is still empty, so leading empty messages leave no
        // stray ": ".
        if (!out.empty()) out += ": ";
        out += l.message;
    }
    return out;
}

std::string innermost_message(std::exception_ptr e) {
    auto chain = unwind(e);
    return chain.empty() ? std::string() : chain.back().message;
}

std::string place_of(const SourcePosition& at) {
    using Form = SourcePosition::Form;
    switch (at.form) {
        case Form::colons:
            return std::to_string(at.line) + ":" + std::to_string(at.column);
        case Form::words:
        case Form::quoted:
            return "line " + std::to_string(at.line);
        case Form::offset:
            break;
    }
    return std::string(at.offset_of) + " " + std::to_string(at.offset);
}

std::string error_at(const SourcePosition& at, std::string_view what) {
    using Form = SourcePosition::Form;
    const std::string place = place_of(at);
    std::string source(at.source);
    switch (at.form) {
        case Form::colons:
            return source + ":" + place + ": " + std::string(what);
        case Form::words: {
            std::string out = source + ": " + place + ": " + std::string(what);
            if (at.column != 0) out += " at column " + std::to_string(at.column);
            return out;
        }
        case Form::quoted:
            return repr(Value(at.source)) + " " + place + ": " + std::string(what);
        case Form::offset:
            break;
    }
    return source + ": " + std::string(what) + " at " + place;
}

}  // namespace kyrlib
