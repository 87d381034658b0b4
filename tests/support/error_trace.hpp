// tests/support/error_trace.hpp
//
// The logged trace of what a call throws, so a test can check the messages of the whole chain.
#pragma once

#include <functional>
#include <string>

#include "kyrlib/core/errors.hpp"

namespace testsupport {

inline std::string trace_of(const std::function<void()>& f) {
    try {
        f();
    } catch (...) {
        return kyrlib::exception_trace(std::current_exception());
    }
    return "<no exception>";
}

}  // namespace testsupport
