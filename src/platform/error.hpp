#pragma once
// Errors travel as values. An Error carries its rendered message (each layer
// prefixes its step, "open database: create db directory: ...") and the set of
// sentinel kinds it wraps, so callers test the cause with is() however deep it sits.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamsel::platform {

// A sentinel kind is identified by its address; its text is what an Error made
// from it says on its own.
struct Sentinel {
    std::string_view text;
};

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(const Sentinel& kind) : message_(kind.text), kinds_{&kind} {}  // NOLINT: implicit by design

    // Error carrying a custom text that still wraps `kind` ("not found: lesson 5").
    static Error withKind(const Sentinel& kind, std::string message) {
        Error e(std::move(message));
        e.kinds_.push_back(&kind);
        return e;
    }

    // "prefix: <cause>", keeping every kind of the cause.
    [[nodiscard]] Error wrap(std::string_view prefix) const& {
        Error e(*this);
        e.message_.insert(0, std::string(prefix) + ": ");
        return e;
    }
    [[nodiscard]] Error wrap(std::string_view prefix) && {
        message_.insert(0, std::string(prefix) + ": ");
        return std::move(*this);
    }

    // Adds a kind to this error, for one that stands for two causes at once.
    [[nodiscard]] Error also(const Sentinel& kind) && {
        kinds_.push_back(&kind);
        return std::move(*this);
    }

    [[nodiscard]] const std::string& message() const noexcept { return message_; }

    [[nodiscard]] bool is(const Sentinel& kind) const noexcept {
        for (auto* k : kinds_)
            if (k == &kind) return true;
        return false;
    }

private:
    std::string message_;
    std::vector<const Sentinel*> kinds_;
};

inline bool is(const Error& err, const Sentinel& kind) noexcept { return err.is(kind); }

// The outcome of a fallible call. It is std::expected with [[nodiscard]] on the
// type itself, so a call whose Result nobody looks at fails to compile under
// -Werror; a deliberate drop is spelled `(void)call(); // why`.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
    using Base = std::expected<T, Error>;

public:
    using Base::Base;
    Result() = default;
    // From a plain std::expected (what the base class's members return).
    Result(const Base& b) : Base(b) {}        // NOLINT: implicit by design
    Result(Base&& b) : Base(std::move(b)) {}  // NOLINT: implicit by design
};

// Result<void> success value: `return ok();`
inline Result<void> ok() { return {}; }

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> fail(const Sentinel& kind) { return std::unexpected<Error>(Error(kind)); }

// Wraps the error of a failed result with a step prefix: `return wrapErr("get lesson", r);`
template <class T>
std::unexpected<Error> wrapErr(std::string_view prefix, const std::expected<T, Error>& failed) {
    return std::unexpected<Error>(failed.error().wrap(prefix));
}

// Propagation inside a function that returns a Result.
//
//   auto lesson = TRY(store.lesson(id));           // the value, or return its error
//   TRY_WRAP("save chapter", store.save(chapter));  // the same, the error prefixed
//
// The expression is evaluated once and its Result kept by value until the
// value is moved out (pass std::move(r) for a named Result to avoid a copy);
// on failure the enclosing function returns the error, unchanged or wrapped as
// Error::wrap does. For a Result<void> the macro is a void expression. Both use
// a statement expression, which g++ and clang accept.
#define TAMSEL_TRY_IMPL(wrapStep, ...)                                                                  \
    __extension__({                                                                                     \
        auto tamsel_try_result_ = (__VA_ARGS__);                                                        \
        if (!tamsel_try_result_.has_value())                                                            \
            return ::std::unexpected<::tamsel::platform::Error>(                                        \
                ::tamsel::platform::detail::tryError(std::move(tamsel_try_result_).error(), wrapStep)); \
        *std::move(tamsel_try_result_);                                                                 \
    })
#define TRY(...) TAMSEL_TRY_IMPL(nullptr, __VA_ARGS__)
#define TRY_WRAP(step, ...) TAMSEL_TRY_IMPL(::std::string_view(step), __VA_ARGS__)

namespace detail {
inline Error tryError(Error&& e, std::nullptr_t) { return std::move(e); }
inline Error tryError(Error&& e, std::string_view step) { return std::move(e).wrap(step); }
}  // namespace detail

// Errors of the platform that several modules compare against.
inline constexpr Sentinel ErrDeadlineExceeded{"context deadline exceeded"};
inline constexpr Sentinel ErrCanceled{"context canceled"};

}  // namespace tamsel::platform
