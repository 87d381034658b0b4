// kyrlib/include/kyrlib/core/generator.hpp
//
// A lazy sequence written as a coroutine: the body runs only as far as the consumer pulls, and
// destroying the sequence destroys the suspended body with everything it holds (an open file,
// a decompressor, an inner sequence). Record streams are built from these so that a file stays
// open exactly as long as someone reads it.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace kyrlib {

// A single-pass sequence of T. `co_yield` hands the consumer a reference to the yielded object,
// valid until the next pull; the consumer may move from it. An exception thrown by the body
// reaches the consumer at the pull that ran into it, and the sequence ends there.
template <class T>
class Generator {
public:
    using value_type = std::remove_cvref_t<T>;

    struct promise_type {
        value_type* current = nullptr;
        std::optional<value_type> copy;  // holds a const lvalue that was yielded
        std::exception_ptr error;

        Generator get_return_object() {
            return Generator(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        // A yielded temporary lives until the end of the co_yield expression, which spans the
        // suspension, so pointing at it is safe.
        std::suspend_always yield_value(value_type& v) noexcept {
            current = std::addressof(v);
            return {};
        }
        std::suspend_always yield_value(value_type&& v) noexcept {
            current = std::addressof(v);
            return {};
        }
        std::suspend_always yield_value(const value_type& v) {
            copy.emplace(v);
            current = std::addressof(*copy);
            return {};
        }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { error = std::current_exception(); }
        // Generators are pulled, never awaited.
        template <class U>
        std::suspend_never await_transform(U&&) = delete;
    };

    using handle_type = std::coroutine_handle<promise_type>;

    class iterator {
    public:
        using iterator_concept = std::input_iterator_tag;
        using value_type = Generator::value_type;
        using difference_type = std::ptrdiff_t;
        using reference = value_type&;

        iterator() = default;
        explicit iterator(handle_type h) : h_(h) {}

        reference operator*() const { return *h_.promise().current; }
        value_type* operator->() const { return h_.promise().current; }
        iterator& operator++() {
            Generator::advance(h_);
            return *this;
        }
        void operator++(int) { ++*this; }
        friend bool operator==(const iterator& it, std::default_sentinel_t) {
            return !it.h_ || it.h_.done();
        }

    private:
        handle_type h_{};
    };

    Generator() = default;
    Generator(Generator&& o) noexcept
        : h_(std::exchange(o.h_, {})), started_(std::exchange(o.started_, false)) {}
    Generator& operator=(Generator&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, {});
            started_ = std::exchange(o.started_, false);
        }
        return *this;
    }
    Generator(const Generator&) = delete;
    Generator& operator=(const Generator&) = delete;
    ~Generator() { reset(); }

    // Runs the body to its first yield. Call once; later calls return the current position.
    iterator begin() {
        if (h_ && !started_) {
            started_ = true;
            advance(h_);
        }
        return iterator(h_);
    }
    std::default_sentinel_t end() const noexcept { return {}; }

    // Pulls the next element: a pointer to it (valid until the next pull), or nullptr once the
    // sequence has ended. Convenient where a consumer holds several sequences at once.
    value_type* next() {
        if (!h_ || h_.done()) return nullptr;
        started_ = true;
        advance(h_);
        return h_.done() ? nullptr : h_.promise().current;
    }

    // Ends the sequence early, releasing whatever its body holds.
    void reset() noexcept {
        if (h_) h_.destroy();
        h_ = {};
    }

    explicit operator bool() const noexcept { return static_cast<bool>(h_); }

private:
    explicit Generator(handle_type h) : h_(h) {}

    static void advance(handle_type h) {
        h.promise().copy.reset();
        h.resume();
        if (h.done() && h.promise().error)
            std::rethrow_exception(std::exchange(h.promise().error, {}));
    }

    handle_type h_{};
    bool started_ = false;
};

}  // namespace kyrlib
