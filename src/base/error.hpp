// Error values of the module's C++ code.
//
// Every operation returns its result or an `Error`: a kind (which Python exception the boundary raises) and one
// English message. Errors are plain values: they are built on any thread, with or without the interpreter lock, and
// become Python exceptions only at the boundary (src/frame). A Python exception fetched during an operation (for
// example one raised by a progress callback) travels as a `ForeignError` payload so that it can be re-raised
// unchanged.
//
// Unexpected internal failures (broken invariants) are C++ exceptions instead: `InternalFailure` or any
// std::exception. The boundary turns them into the module's internal-failure exception; std::bad_alloc becomes
// MemoryError.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavrel {

enum class ErrorKind : unsigned char {
    Runtime,            // RuntimeError
    Value,              // ValueError
    Type,               // TypeError
    IO,                 // OSError (IOError)
    Index,              // IndexError
    Overflow,           // OverflowError
    Memory,             // MemoryError
    KeyboardInterrupt,  // KeyboardInterrupt
    Import,             // ImportError
    Internal,           // the module's internal-failure exception
    Foreign,            // a Python exception carried unchanged (see ForeignError)
};

// A Python exception captured while an operation ran. Implemented by the frame; the core code only moves it along
// and may ask for its display text ("TypeName: str(exc)"), which takes the interpreter lock itself.
class ForeignError {
public:
    virtual ~ForeignError() = default;
    virtual std::string display_text() const = 0;
    // True when the captured exception is an instance of the given Python exception kind (subclasses match).
    virtual bool matches(ErrorKind kind) const = 0;
};

class Error {
public:
    Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    explicit Error(std::shared_ptr<ForeignError> foreign)
        : kind_(ErrorKind::Foreign), foreign_(std::move(foreign)) {}

    ErrorKind kind() const { return kind_; }
    // The message; for a foreign error it is empty (use display_text()).
    const std::string& text() const { return text_; }
    const std::shared_ptr<ForeignError>& foreign() const { return foreign_; }

    // The message as one line of text: the message itself, or "TypeName: str(exc)" for a foreign error.
    std::string display_text() const { return foreign_ ? foreign_->display_text() : text_; }

    // Prefix the message ("context: message"); foreign errors are first turned into their display text.
    Error with_prefix(std::string_view prefix) const {
        std::string t(prefix);
        t += display_text();
        return Error(kind_ == ErrorKind::Foreign ? ErrorKind::Runtime : kind_, std::move(t));
    }

private:
    ErrorKind kind_;
    std::string text_;
    std::shared_ptr<ForeignError> foreign_;
};

inline Error runtime_error(std::string text) { return Error(ErrorKind::Runtime, std::move(text)); }
inline Error value_error(std::string text) { return Error(ErrorKind::Value, std::move(text)); }
inline Error type_error(std::string text) { return Error(ErrorKind::Type, std::move(text)); }
inline Error io_error(std::string text) { return Error(ErrorKind::IO, std::move(text)); }
inline Error index_error(std::string text) { return Error(ErrorKind::Index, std::move(text)); }
inline Error overflow_error(std::string text) { return Error(ErrorKind::Overflow, std::move(text)); }
inline Error memory_error(std::string text) { return Error(ErrorKind::Memory, std::move(text)); }

// The one rule for operations whose failures reach Python as plain texts: a KeyboardInterrupt error (the
// interruption of base/progress.hpp) stays as it is; every other error becomes RuntimeError with its display text
// ("TypeName: str(exc)" for a foreign one).
inline Error error_to_pyerr(const Error& error) {
    if (error.kind() == ErrorKind::KeyboardInterrupt) return error;
    return Error(ErrorKind::Runtime, error.display_text());
}

// Thrown for broken invariants; surfaces in Python as the internal-failure exception with this text.
class InternalFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void internal_failure(const std::string& text) { throw InternalFailure(text); }

// Result<T>: a value or an Error. Status is Result<void>.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
    template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                                !std::is_same_v<std::decay_t<U>, Error>>>
    Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : e_(std::move(error)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const& { return *e_; }
    Error&& error() && { return std::move(*e_); }

private:
    std::optional<Error> e_;
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

}  // namespace tavrel

// Propagate the error of an expression that yields a Status or Result: `TV_TRY(do_something());`.
#define TV_TRY(expr)                                            \
    do {                                                        \
        auto&& tv_try_r_ = (expr);                              \
        if (!tv_try_r_.ok()) return std::move(tv_try_r_).error(); \
    } while (0)

// Bind the value of a Result or propagate its error: `TV_ASSIGN(auto x, compute());`.
#define TV_CONCAT_INNER_(a, b) a##b
#define TV_CONCAT_(a, b) TV_CONCAT_INNER_(a, b)
#define TV_ASSIGN(decl, expr) TV_ASSIGN_IMPL_(TV_CONCAT_(tv_assign_r_, __LINE__), decl, expr)
#define TV_ASSIGN_IMPL_(tmp, decl, expr)             \
    auto tmp = (expr);                               \
    if (!tmp.ok()) return std::move(tmp).error();    \
    decl = std::move(tmp).value()

namespace tavrel {
// The message template `tmpl` with each "{}" in it replaced by the next of `parts`, in order (a "{}" beyond the
// parts stays as it is).
std::string fill_message(std::string_view tmpl, std::initializer_list<std::string_view> parts);

// The display text of an operating-system error code: the system's message, " (os error ", the code, ")".
std::string io_error_to_text(int errnum);
}  // namespace tavrel
