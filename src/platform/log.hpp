#pragma once
// Structured logging: one JSON object per line on standard output, keys "time",
// "level", "msg", then the attributes in the order the call gives them.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <vector>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.hpp"

namespace tamsel::platform::log {

enum class Level { Info, Warn, Error };

struct Attr {
    using Value = std::variant<std::string, std::int64_t, bool, std::vector<std::string>, std::vector<std::int64_t>>;
    std::string key;
    Value value;

    Attr(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
    Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
    Attr(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
    Attr(std::string_view k, bool v) : key(k), value(v) {}
    Attr(std::string_view k, const Error& e) : key(k), value(e.message()) {}
    // A list of names (such as groups), written as a JSON array of strings.
    Attr(std::string_view k, const std::vector<std::string>& v) : key(k), value(v) {}
    // A list of ids, written as a JSON array of integers.
    Attr(std::string_view k, const std::vector<std::int64_t>& v) : key(k), value(v) {}
    template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Attr(std::string_view k, I v)
        : key(k), value(static_cast<std::int64_t>(v)) {}
};

void write(Level level, std::string_view msg, std::initializer_list<Attr> attrs);

inline void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { write(Level::Info, msg, attrs); }
inline void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { write(Level::Warn, msg, attrs); }
inline void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { write(Level::Error, msg, attrs); }

// Formats one line (without the trailing newline); exposed for tests.
std::string formatLine(Level level, std::string_view msg, std::initializer_list<Attr> attrs);

// Replaces the sink (standard output by default). The sink receives whole lines
// including the newline, one call per line, under the logger's lock.
// Returns the previous sink. Tests use this to capture lines.
using Sink = std::function<void(std::string_view line)>;
Sink setSink(Sink sink);

// Captures every line written while it lives; for tests.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    [[nodiscard]] std::string text() const;
    [[nodiscard]] std::vector<std::string> lines() const;

private:
    Sink previous_;
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tamsel::platform::log
