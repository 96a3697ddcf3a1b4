#pragma once
// Errors travel as values. An Error carries its rendered message (each layer
// prefixes its step, "open database: create db directory: ...") and the set of
// sentinel kinds it wraps, so callers test the cause with is() however deep it sits.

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

    // Error carrying a custom text that still wraps `kind` ("%w: lesson 5").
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

    // Adds a kind to this error (for "%w ... %w" style joins).
    [[nodiscard]] Error also(const Sentinel& kind) && {
        kinds_.push_back(&kind);
        return std::move(*this);
    }

    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] const std::string& what() const noexcept { return message_; }

    [[nodiscard]] bool is(const Sentinel& kind) const noexcept {
        for (auto* k : kinds_)
            if (k == &kind) return true;
        return false;
    }

    friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }

private:
    std::string message_;
    std::vector<const Sentinel*> kinds_;
};

inline bool is(const Error& err, const Sentinel& kind) noexcept { return err.is(kind); }

template <class T>
using Result = std::expected<T, Error>;

// Result<void> success value: `return ok();`
inline std::expected<void, Error> ok() { return {}; }

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> fail(const Sentinel& kind) { return std::unexpected<Error>(Error(kind)); }

// Wraps the error of a failed result with a step prefix: `return wrapErr("get lesson", r);`
template <class T>
std::unexpected<Error> wrapErr(std::string_view prefix, const Result<T>& failed) {
    return std::unexpected<Error>(failed.error().wrap(prefix));
}

// Errors of the platform that several modules compare against.
inline constexpr Sentinel ErrDeadlineExceeded{"context deadline exceeded"};
inline constexpr Sentinel ErrCanceled{"context canceled"};

}  // namespace tamsel::platform
