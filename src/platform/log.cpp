/*
 * Builds each log line as one JSON object and passes it to a sink shared by the whole process.
 * write() formats before it locks, then calls the sink under sinkMutex(), so lines do not mix and
 * setSink() cannot swap the sink during a call. A sink must therefore not log or call setSink()
 * itself: the mutex is not recursive. Capture builds on the swap, putting in a sink that appends
 * to its own text and restoring the previous one at its end.
 */
#include "platform/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/json_text.hpp"

namespace tamsel::platform::log {
namespace {

void writeStdout(std::string_view line) {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere else to report to
        }
        // The system may take only part of the line; the next round writes the rest.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::mutex& sinkMutex() {
    // Local to the function, so it is ready on first use, even for a line logged while other
    // statics are being set up.
    static std::mutex m;
    return m;
}
Sink& sinkRef() {
    static Sink s = writeStdout;
    return s;
}

// RFC 3339 with up to nine fraction digits (trailing zeros dropped) in the local offset.
std::string nowText() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    std::string out(buf, n);
    if (ts.tv_nsec != 0) {
        char frac[16];
        // Padded to nine digits so that the place values hold: 120000000 ns gives ".120000000",
        // then ".12"; 5000 ns gives ".000005".
        std::snprintf(frac, sizeof frac, ".%09ld", ts.tv_nsec);
        std::string f(frac);
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += f;
    }
    long off = local.tm_gmtoff;
    if (off == 0) {
        out += 'Z';
    } else {
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        char z[48];
        // The sign is already split off: -12600 seconds gives 3 hours and 1800 / 60 = 30 minutes,
        // so "-03:30".
        std::snprintf(z, sizeof z, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
        out += z;
    }
    return out;
}

const char* levelName(Level l) {
    switch (l) {
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "INFO";
}

}  // namespace

std::string formatLine(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
    std::string out;
    out.reserve(128);
    out += "{\"time\":";
    appendJSONString(out, nowText());
    out += ",\"level\":";
    appendJSONString(out, levelName(level));
    out += ",\"msg\":";
    appendJSONString(out, msg);
    for (const Attr& a : attrs) {
        out += ',';
        // Keys are not compared, so one given twice, or one called "msg", appears twice in the
        // object.
        appendJSONString(out, a.key);
        out += ':';
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::string>) {
                    appendJSONString(out, v);
                } else if constexpr (std::is_same_v<V, bool>) {
                    out += v ? "true" : "false";
                } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
                    out += '[';
                    for (std::size_t i = 0; i < v.size(); ++i) {
                        if (i > 0) out += ',';
                        appendJSONString(out, v[i]);
                    }
                    out += ']';
                } else if constexpr (std::is_same_v<V, std::vector<std::int64_t>>) {
                    out += '[';
                    for (std::size_t i = 0; i < v.size(); ++i) {
                        if (i > 0) out += ',';
                        out += std::to_string(v[i]);
                    }
                    out += ']';
                } else {
                    // Only std::int64_t is left of the variant's types.
                    out += std::to_string(v);
                }
            },
            a.value);
    }
    out += '}';
    return out;
}

void write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
    std::string line = formatLine(level, msg, attrs);
    line += '\n';
    std::lock_guard lock(sinkMutex());
    sinkRef()(line);
}

Sink setSink(Sink sink) {
    std::lock_guard lock(sinkMutex());
    Sink prev = std::move(sinkRef());
    // An empty function would throw when called, so it selects standard output instead.
    sinkRef() = sink ? std::move(sink) : Sink(writeStdout);
    return prev;
}

struct Capture::State {
    mutable std::mutex mu;
    std::string text;
};

Capture::Capture() : state_(std::make_shared<State>()) {
    // The sink shares ownership of the state, so it stays usable even if a copy of it outlives the
    // Capture.
    auto st = state_;
    previous_ = setSink([st](std::string_view line) {
        std::lock_guard lock(st->mu);
        st->text += line;
    });
}

// Nested captures must end in reverse order, as each puts back the sink it found.
Capture::~Capture() { setSink(std::move(previous_)); }

std::string Capture::text() const {
    std::lock_guard lock(state_->mu);
    return state_->text;
}

std::vector<std::string> Capture::lines() const {
    std::vector<std::string> out;
    std::string t = text();
    std::size_t start = 0;
    while (start < t.size()) {
        std::size_t nl = t.find('\n', start);
        // Text after the last newline counts as a line too.
        if (nl == std::string::npos) nl = t.size();
        out.emplace_back(t.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

}  // namespace tamsel::platform::log
