/*
 * Implements the requests and responses that handlers work with, along with the parsing and
 * formatting of cookies, dates, targets, queries and forms. setTarget splits the target into a
 * decoded path and a raw query; the query getters parse that raw query afresh on every call, while
 * parseForm reads the body once and keeps its outcome. limitBody puts a capping reader in front of
 * the current body, so later reads pass through it. awaitBody and park either continue at once or
 * store the continuation for takePendingBody or takePendingWork. A Response gathers its body as
 * segments, whose lengths bodySize adds up.
 */
#include "platform/http.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include "platform/sizes.hpp"
#include "platform/strings.hpp"

namespace tamsel::platform::http {

// ---- Headers ----------------------------------------------------------------

std::optional<std::string_view> Headers::get(std::string_view name) const {
    // Names compare without regard to case and the first match wins. The view points into fields_,
    // so it must not be used after set, add or del.
    for (const auto& [k, v] : fields_)
        if (equalFoldASCII(k, name)) return std::string_view(v);
    return std::nullopt;
}

std::string Headers::value(std::string_view name) const {
    // A missing field and an empty one both come back as ""; has tells them apart.
    auto v = get(name);
    return v ? std::string(*v) : std::string();
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : fields_)
        if (equalFoldASCII(k, name)) out.emplace_back(v);
    return out;
}

bool Headers::has(std::string_view name) const { return get(name).has_value(); }

void Headers::set(std::string_view name, std::string_view value) {
    // Removing first makes this replace every field of that name, where add keeps them. The
    // arguments must not be views into fields_, since del runs before they are copied.
    del(name);
    add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
    fields_.emplace_back(headerSafe(name), headerSafe(value));
}

void Headers::del(std::string_view name) {
    std::erase_if(fields_, [&](const auto& f) { return equalFoldASCII(f.first, name); });
}

bool isToken(std::string_view s) {
    // The empty string is no token, which is how cookies without a name are turned away.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

// Strips spaces and tabs only, not line breaks, and returns a view into the argument, which must
// outlive it.
std::string_view trimOWS(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// ---- Cookies ----------------------------------------------------------------

namespace {

// Space and comma pass here although they need quoting; sanitizeCookieValue adds the quotes. The
// double quote is excluded, so a value cannot end its own quoting.
bool validCookieValueByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }
bool validCookiePathByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != ';'; }

template <class Pred>
std::string keepBytes(std::string_view s, Pred valid) {
    // Bytes that fail the test are dropped one by one and the rest is kept, so a bad value is
    // shortened, not refused.
    std::string out;
    for (char c : s)
        if (valid(static_cast<unsigned char>(c))) out += c;
    return out;
}

// A value with a space or comma is quoted, as browsers otherwise split it.
std::string sanitizeCookieValue(std::string_view v) {
    // Filtering comes before quoting, or the added quotes would be stripped again: "a b;c" turns
    // into "a bc" inside quotes.
    std::string out = keepBytes(v, validCookieValueByte);
    if (out.find_first_of(" ,") != std::string::npos) return '"' + out + '"';
    return out;
}

}  // namespace

std::string formatSetCookie(const Cookie& c) {
    // An empty result means the name is not usable; setCookie then sends no header at all.
    if (!isToken(c.name)) return "";
    std::string out = c.name + "=" + sanitizeCookieValue(c.value);
    if (!c.path.empty()) out += "; Path=" + keepBytes(c.path, validCookiePathByte);
    if (c.expires) {
        auto year = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(*c.expires)).year();
        // Earlier years are left out of the header, and the cookie is still sent with its other
        // attributes.
        if (year >= std::chrono::year(1601)) out += "; Expires=" + formatHTTPDate(*c.expires);
    }
    // A positive value is sent as it is, a negative one becomes Max-Age=0, which tells the browser
    // to delete the cookie, and 0 means that the attribute is omitted.
    if (c.maxAge > 0)
        out += "; Max-Age=" + std::to_string(c.maxAge);
    else if (c.maxAge < 0)
        out += "; Max-Age=0";
    if (c.httpOnly) out += "; HttpOnly";
    if (c.secure) out += "; Secure";
    switch (c.sameSite) {
        case SameSite::Unset: break;
        case SameSite::Lax: out += "; SameSite=Lax"; break;
        case SameSite::Strict: out += "; SameSite=Strict"; break;
        case SameSite::None: out += "; SameSite=None"; break;
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> Request::cookies() const {
    std::vector<std::pair<std::string, std::string>> out;
    // A request may carry several Cookie fields; their pairs are joined in order, duplicates
    // included.
    for (std::string_view line : headers.values("Cookie")) {
        while (!line.empty()) {
            auto semi = line.find(';');
            std::string_view part = trimOWS(line.substr(0, semi));
            line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
            if (part.empty()) continue;
            auto eq = part.find('=');
            // When there is no '=', substr takes the whole part, so it becomes a name with an
            // empty value.
            std::string_view name = trimOWS(part.substr(0, eq));
            std::string_view val = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
            if (!isToken(name)) continue;
            // Takes off one pair of quotes. The size test keeps a lone quote from counting as both
            // the opening and the closing one.
            if (val.size() > 1 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
            // One bad byte drops this cookie alone; the ones after it are still read.
            if (!std::all_of(val.begin(), val.end(),
                             [](char ch) { return validCookieValueByte(static_cast<unsigned char>(ch)); }))
                continue;
            out.emplace_back(name, val);
        }
    }
    return out;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
    // With duplicate names the first one sent wins.
    for (auto& [k, v] : cookies())
        if (k == name) return v;
    return std::nullopt;
}

// ---- Bodies -----------------------------------------------------------------

Result<std::string> readAll(BodyReader& body, std::size_t max) {
    std::string out;
    std::array<char, 16384> buf;
    while (true) {
        std::size_t n = TRY(body.read(buf));
        if (n == 0) return out;
        // Checked before appending, so `out` never grows past max; a body of exactly max bytes is
        // accepted.
        if (out.size() + n > max) return fail(ErrBodyTooLarge);
        out.append(buf.data(), n);
    }
}

Result<std::size_t> StringBody::read(std::span<char> buf) {
    // At the end of the data this is 0, which readers such as readAll take as the end of the body.
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
}

namespace {

// Caps the body at `max` bytes: the read that goes past the limit, and every
// one after it, fails with ErrBodyTooLarge. It reads one byte past the limit to
// tell "exactly the limit" from "more". `inner` is kept alive when it is an
// earlier limit.
class LimitedBody final : public BodyReader {
public:
    LimitedBody(BodyReader* inner, std::shared_ptr<BodyReader> keep, std::int64_t max, std::shared_ptr<bool> hit)
        : inner_(inner), keep_(std::move(keep)), left_(max), hit_(std::move(hit)) {}

    Result<std::size_t> read(std::span<char> buf) override {
        // The failure is sticky: after it no further byte is taken from the inner reader.
        if (failed_) return fail(ErrBodyTooLarge);
        if (buf.empty()) return 0;
        // With 10 bytes left and a large buffer, 11 are asked for. If 10 arrive, the next read
        // asks for 1, and getting 0 proves that the body ended at the limit. saturatingAdd keeps
        // the sum from overflowing at the largest limit.
        auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), saturatingAdd(left_, 1)));
        auto n = TRY(inner_->read(buf.first(want)));
        if (static_cast<std::int64_t>(n) > left_) return tooLarge();
        left_ -= static_cast<std::int64_t>(n);
        return n;
    }

    // Also called by limitBody when the declared length is already over the limit. The flag is
    // shared, so the request learns of the refusal whichever reader hits it.
    Result<std::size_t> tooLarge() {
        failed_ = true;
        if (hit_) *hit_ = true;
        return fail(ErrBodyTooLarge);
    }

private:
    // Not owned. When it is an earlier limit, keep_ holds it alive; otherwise its owner must
    // outlive this reader.
    BodyReader* inner_;
    std::shared_ptr<BodyReader> keep_;
    // Never negative: limitBody starts it at 0 or more, and read subtracts only what fits.
    std::int64_t left_;
    std::shared_ptr<bool> hit_;
    bool failed_ = false;
};

}  // namespace

void Request::limitBody(std::int64_t max) {
    if (body == nullptr) return;
    max = std::max<std::int64_t>(max, 0);
    // One flag serves all limits set on this request, so a second call does not lose a hit on the
    // first.
    if (!limitHit_) limitHit_ = std::make_shared<bool>(false);
    // The new reader wraps the current one, so an earlier, smaller limit still holds and a later
    // call can only tighten it. It must take a share of the old limiter_ before that member is
    // replaced below.
    auto limited = std::make_shared<LimitedBody>(body, limiter_, max, limitHit_);
    if (contentLength > max) (void)limited->tooLarge();  // refused before a byte is asked for
    limiter_ = std::move(limited);
    body = limiter_.get();
}

void Request::awaitBody(std::int64_t max, Response& res, Handler next) {
    // When nothing is pending, `next` runs right here, before this call returns. Otherwise only
    // the record is kept, and a second call before it is taken replaces the first.
    if (!bodyPending_) return next(*this, res);
    pending_ = PendingBody{max, std::move(next)};
}

namespace {

// Wakes the thread of a request made inside the process, which waits for its
// work where it called park.
class ThreadWakeup final : public Wakeup {
public:
    // Owned jointly by the waiting thread and the wakeup, so it lives until the later of the two
    // is done with it.
    struct Flag {
        std::mutex mu;
        std::condition_variable cv;
        bool woken = false;
    };
    explicit ThreadWakeup(std::shared_ptr<Flag> flag) : flag_(std::move(flag)) {}
    // A copy would wake the thread as soon as it was destroyed, so there can be only one owner of
    // the duty to wake.
    ThreadWakeup(const ThreadWakeup&) = delete;
    ThreadWakeup& operator=(const ThreadWakeup&) = delete;
    // Work that drops its wakeup without calling resume still releases the waiting thread, which
    // would otherwise block for good.
    ~ThreadWakeup() override { resume(); }
    void resume() override {
        std::lock_guard lock(flag_->mu);
        // Set under the lock and kept, so a wakeup that comes before the wait begins is not lost.
        // Calling resume again does no harm.
        flag_->woken = true;
        flag_->cv.notify_all();
    }
    [[nodiscard]] bool abandoned() const override { return false; }

private:
    std::shared_ptr<Flag> flag_;
};

}  // namespace

void Request::park(Response& res, WorkStart start, Handler next) {
    // When parking is offered, neither `start` nor `next` runs here; both are stored for
    // takePendingWork and the thread goes free.
    if (parkingOffered_) {
        work_ = PendingWork{std::move(start), std::move(next)};
        return;
    }
    auto flag = std::make_shared<ThreadWakeup::Flag>();
    // The wakeup is handed over without keeping a reference, since one held here would stop its
    // destructor from ending the wait. `start` may resume before it returns.
    start(std::make_shared<ThreadWakeup>(flag));
    {
        std::unique_lock lock(flag->mu);
        // The predicate covers both spurious wakeups and a flag that was set before the wait.
        flag->cv.wait(lock, [&] { return flag->woken; });
    }
    // Runs on the thread that called park, after the lock is released.
    next(*this, res);
}

// Takes and clears in one step, so the same work cannot be started twice.
std::optional<Request::PendingWork> Request::takePendingWork() { return std::exchange(work_, std::nullopt); }

void Request::setBodyPending(BodyReader* placeholder) {
    // Until setBodyArrived is called, handlers see this reader as the body, and awaitBody stores
    // its continuation.
    body = placeholder;
    bodyPending_ = true;
}

std::optional<Request::PendingBody> Request::takePendingBody() { return std::exchange(pending_, std::nullopt); }

void Request::setBodyArrived(BodyReader* complete) {
    body = complete;
    bodyPending_ = false;
}

Handler withBody(std::int64_t max, Handler next) {
    // The handler can run for many requests, so `next` is passed on as a copy and the captured one
    // stays intact.
    return [max, next = std::move(next)](Request& req, Response& res) { req.awaitBody(max, res, next); };
}

// ---- Dates ------------------------------------------------------------------

namespace {

// Starts with Sunday because weekday::c_encoding, the index used in formatHTTPDate, counts Sunday
// as 0.
constexpr std::array<std::string_view, 7> kWeekdays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongWeekdays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                        "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Accepts digits only, so signs and spaces fail. The callers pass at most four characters, which
// always fit an int.
std::optional<int> number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

std::optional<unsigned> monthIndex(std::string_view s) {
    for (unsigned i = 0; i < kMonths.size(); ++i)
        if (kMonths[i] == s) return i + 1;
    return std::nullopt;
}

template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& names, std::string_view s) {
    return std::find(names.begin(), names.end(), s) != names.end();
}

// "HH:MM:SS" into seconds of the day.
std::optional<int> clock(std::string_view s) {
    // The fixed length is checked first, which makes the indexing and the slices below valid.
    if (s.size() != 8 || s[2] != ':' || s[5] != ':') return std::nullopt;
    auto h = number(s.substr(0, 2)), m = number(s.substr(3, 2)), sec = number(s.substr(6, 2));
    if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 59) return std::nullopt;
    // "08:49:37" gives 28800 + 2940 + 37 = 31777.
    return *h * 3600 + *m * 60 + *sec;
}

std::optional<Instant> makeInstant(int year, unsigned month, int day, int secs) {
    std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                    std::chrono::day(static_cast<unsigned>(day))};
    // Catches days that the month does not have, such as 30 February, which the digit checks let
    // through.
    if (!ymd.ok()) return std::nullopt;
    return std::chrono::sys_days(ymd) + std::chrono::seconds(secs);
}

}  // namespace

std::string formatHTTPDate(Instant t) {
    // Rounds down and not towards zero, so times before 1970 work too: one second before the epoch
    // is 31 December 1969, 23:59:59.
    auto day = std::chrono::floor<std::chrono::days>(t);
    std::chrono::year_month_day ymd(day);
    std::chrono::hh_mm_ss hms(t - day);
    char buf[40];
    // Passing data() to %s needs a terminating NUL, which these views have because they cover
    // whole string literals.
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                  kWeekdays[std::chrono::weekday(day).c_encoding()].data(), static_cast<unsigned>(ymd.day()),
                  kMonths[static_cast<unsigned>(ymd.month()) - 1].data(), static_cast<int>(ymd.year()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buf;
}

// The weekday must be a known name in the right form, but it is not compared with the date. A
// string that fits none of the three layouts gives nullopt.
std::optional<Instant> parseHTTPDate(std::string_view s) {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (s.size() == 29 && s[3] == ',' && s[4] == ' ' && s[7] == ' ' && s[11] == ' ' && s[16] == ' ' &&
        s.substr(25) == " GMT" && oneOf(kWeekdays, s.substr(0, 3))) {
        auto d = number(s.substr(5, 2)), y = number(s.substr(12, 4));
        auto m = monthIndex(s.substr(8, 3));
        auto c = clock(s.substr(17, 8));
        if (d && y && m && c) return makeInstant(*y, *m, *d, *c);
        return std::nullopt;
    }
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    if (auto comma = s.find(", "); comma != std::string_view::npos && oneOf(kLongWeekdays, s.substr(0, comma))) {
        std::string_view r = s.substr(comma + 2);
        if (r.size() != 22 || r[2] != '-' || r[6] != '-' || r[9] != ' ' || r.substr(18) != " GMT") return std::nullopt;
        auto d = number(r.substr(0, 2)), yy = number(r.substr(7, 2));
        auto m = monthIndex(r.substr(3, 3));
        auto c = clock(r.substr(10, 8));
        if (!d || !yy || !m || !c) return std::nullopt;
        // Two-digit years from 69 up belong to the 1900s and the rest to the 2000s: 94 is 1994, 68
        // is 2068.
        return makeInstant(*yy >= 69 ? 1900 + *yy : 2000 + *yy, *m, *d, *c);
    }
    // asctime: "Sun Nov  6 08:49:37 1994"
    if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' && s[19] == ' ' &&
        oneOf(kWeekdays, s.substr(0, 3))) {
        std::string_view dd = s.substr(8, 2);
        // Days below 10 are padded with a space, which number would reject.
        if (dd[0] == ' ') dd.remove_prefix(1);
        auto d = number(dd), y = number(s.substr(20, 4));
        auto m = monthIndex(s.substr(4, 3));
        auto c = clock(s.substr(11, 8));
        if (d && y && m && c) return makeInstant(*y, *m, *d, *c);
    }
    return std::nullopt;
}

// ---- Request target, query and form ----------------------------------------

namespace {

// Called once decode has failed, to name the first bad escape: for "a%2Gb" the message quotes
// "%2G". A cut-off escape at the end is caught by its length.
Error escapeError(std::string_view s) {
    auto pct = s.find('%');
    while (pct != std::string_view::npos) {
        std::string_view esc = s.substr(pct, 3);
        auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
        if (esc.size() < 3 || !hex(esc[1]) || !hex(esc[2])) return Error("invalid URL escape " + quote(esc));
        pct = s.find('%', pct + 1);
    }
    return Error("invalid URL escape");
}

// Percent-decodes `s`; '+' means a space only in queries and form bodies.
std::optional<std::string> decode(std::string_view s, bool plusIsSpace) {
    // Checks every escape without decoding, so bad input is turned away before the decoding step:
    // "a+b%20c" becomes "a b c" in a query and "a+b c" in a path.
    auto pv = boost::urls::make_pct_string_view(s);
    if (!pv) return std::nullopt;
    boost::urls::encoding_opts opts;
    opts.space_as_plus = plusIsSpace;
    return pv->decode(opts);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// "a=1&b=2" in order. Pairs with a bad escape or a ';' are skipped; the first
// such fault is returned beside the pairs that parsed.
std::optional<Error> parseQuery(std::string_view query, Pairs& out) {
    std::optional<Error> err;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Tested on the raw text, so a semicolon escaped as %3B is allowed in keys and values.
        if (pair.find(';') != std::string_view::npos) {
            if (!err) err = Error("invalid semicolon separator in query");
            continue;
        }
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        // A pair without '=' is a key with an empty value.
        std::string_view rawKey = pair.substr(0, eq);
        std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        auto key = decode(rawKey, true);
        auto value = key ? decode(rawValue, true) : std::nullopt;
        if (!key || !value) {
            // Only the first fault is kept. The key is decoded first, so it gets the blame when
            // both halves are bad.
            if (!err) err = escapeError(key ? rawValue : rawKey);
            continue;
        }
        out.emplace_back(std::move(*key), std::move(*value));
    }
    return err;
}

Pairs queryPairs(std::string_view rawQuery) {
    Pairs pairs;
    (void)parseQuery(rawQuery, pairs);
    return pairs;
}

void addAll(std::map<std::string, std::vector<std::string>>& m, const Pairs& pairs) {
    // Values under one key keep their order, and repeated calls append, which parseForm uses to
    // put body values before query values.
    for (const auto& [k, v] : pairs) m[k].push_back(v);
}

bool hasControlByte(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
    });
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && equalFoldASCII(s.substr(0, prefix.size()), prefix);
}

}  // namespace

Result<void> Request::setTarget(std::string_view t) {
    if (t.empty()) return fail("empty request target");
    // Must run first: the raw target is later copied into `target` and rawQuery without any
    // further check of its bytes.
    if (hasControlByte(t) || t.find(' ') != std::string_view::npos)
        return fail("net/url: invalid control character in URL");
    std::string_view pathAndQuery;
    if (t == "*") {
        pathAndQuery = t;
    } else if (t.front() == '/') {
        pathAndQuery = t;
    } else if (startsWithFold(t, "http://") || startsWithFold(t, "https://")) {
        std::string_view rest = t.substr(t.find("://") + 3);
        // The host may be followed directly by a query or by nothing. Then the path is empty and
        // becomes "/" at the end.
        auto start = rest.find_first_of("/?");
        pathAndQuery = start == std::string_view::npos ? std::string_view() : rest.substr(start);
    } else {
        return fail("invalid request target " + quote(t));
    }
    auto q = pathAndQuery.find('?');
    std::string_view raw = pathAndQuery.substr(0, q);
    // '+' stays a plus sign in a path. All members are assigned after this step, so a target that
    // fails leaves the request as it was.
    auto decoded = decode(raw, false);
    if (!decoded) return fail(escapeError(raw));
    target = std::string(t);
    // Kept beside the decoded form because decoding loses detail: "/a%2Fb" and "/a/b" have the
    // same path but differ here.
    rawPath = std::string(raw);
    path = std::move(*decoded);
    rawQuery = q == std::string_view::npos ? std::string() : std::string(pathAndQuery.substr(q + 1));
    if (path.empty()) path = rawPath = "/";
    return ok();
}

std::string_view Request::pathValue(std::string_view name) const {
    // The view points into pathValues_, so a later setPathValue can invalidate it. An unknown name
    // gives an empty view.
    for (const auto& [k, v] : pathValues_)
        if (k == name) return v;
    return {};
}

void Request::setPathValue(std::string_view name, std::string_view value) {
    // Overwrites an existing name, so each name occurs once and pathValue needs to look no further
    // than the first match.
    for (auto& [k, v] : pathValues_)
        if (k == name) {
            v = std::string(value);
            return;
        }
    pathValues_.emplace_back(name, value);
}

std::optional<std::string> Request::query(std::string_view name) const {
    // The first of several equal names wins; queryAll returns them all. Malformed pairs are
    // skipped without a sign to the caller.
    for (auto& [k, v] : queryPairs(rawQuery))
        if (k == name) return v;
    return std::nullopt;
}

std::vector<std::string> Request::queryAll(std::string_view name) const {
    std::vector<std::string> out;
    for (auto& [k, v] : queryPairs(rawQuery))
        if (k == name) out.push_back(v);
    return out;
}

// A bare "?draft" counts as present, with an empty value.
bool Request::hasQuery(std::string_view name) const { return query(name).has_value(); }

namespace {

std::string mediaType(std::string_view contentType) {
    // Parameters are cut off and case is folded, so "Text/HTML; charset=utf-8" compares as
    // "text/html".
    return toLowerASCII(trimSpace(contentType.substr(0, contentType.find(';'))));
}

}  // namespace

bool readsFormBody(const Request& req) {
    return (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") &&
           mediaType(req.headers.value("Content-Type")) == "application/x-www-form-urlencoded";
}

Result<void> Request::parseForm() {
    // The body can be read only once, so later calls repeat the first outcome, error included.
    if (formParsed_) {
        if (formError_) return fail(*formError_);
        return ok();
    }
    formParsed_ = true;
    Pairs bodyPairs;
    const bool bodyMethod = method == "POST" || method == "PUT" || method == "PATCH";
    const auto type = mediaType(headers.value("Content-Type"));
    // No type together with a length of 0 is let through as a request without a body; its form
    // then holds the query values alone.
    if (bodyMethod && type != "application/x-www-form-urlencoded" && (!type.empty() || contentLength != 0)) {
        // A body of another kind holds no form; taken as an empty one, it would
        // hand the handler empty values for fields the client did send.
        formError_ = Error("request body is not a URL-encoded form");
    } else if (readsFormBody(*this)) {
        if (body == nullptr) {
            formError_ = Error("missing form body");
        } else {
            // A limit set with limitBody replaces the default cap.
            auto text = readAll(*body, limiter_ ? SIZE_MAX : static_cast<std::size_t>(kMaxFormBytes));
            if (text)
                formError_ = parseQuery(*text, bodyPairs);
            else if (!limiter_ && is(text.error(), ErrBodyTooLarge))
                formError_ = Error("http: POST too large");
            else
                formError_ = text.error();
        }
    }
    Pairs queryValues;
    auto queryError = parseQuery(rawQuery, queryValues);
    // A fault in the body takes precedence over one in the query.
    if (!formError_) formError_ = queryError;
    // postForm_ gets body values only, form_ gets both with the body first, so formValue prefers
    // the body. They are filled even on error, with the pairs that parsed.
    addAll(postForm_, bodyPairs);
    addAll(form_, bodyPairs);
    addAll(form_, queryValues);
    if (formError_) return fail(*formError_);
    return ok();
}

std::string Request::formValue(std::string_view name) {
    auto all = formValues(name);
    return all.empty() ? std::string() : all.front();
}

std::vector<std::string> Request::formValues(std::string_view name) {
    (void)parseForm();
    // Errors were dropped above, so a caller that must tell a bad form from a missing field has to
    // call parseForm itself.
    auto it = form_.find(std::string(name));
    return it == form_.end() ? std::vector<std::string>() : it->second;
}

// ---- Response -----------------------------------------------------------------

OpenFile::~OpenFile() {
    // A negative descriptor means that there is nothing to close.
    if (fd >= 0) ::close(fd);
}

void Response::write(std::string_view text) {
    if (!body.empty())
        if (auto* last = std::get_if<std::string>(&body.back())) {
            last->append(text);
            return;
        }
    body.emplace_back(std::string(text));
}

std::int64_t Response::bodySize() const {
    std::int64_t n = 0;
    for (const auto& seg : body) {
        // A file segment counts with its declared length, without touching the file. A new segment
        // kind needs its own branch, as std::get in the last one throws for anything but a
        // FileSegment.
        if (auto* s = std::get_if<std::string>(&seg))
            n += static_cast<std::int64_t>(s->size());
        else if (auto* b = std::get_if<std::span<const unsigned char>>(&seg))
            n += static_cast<std::int64_t>(b->size());
        else if (auto* t = std::get_if<SharedText>(&seg))
            n += static_cast<std::int64_t>(t->size());
        else
            n += std::get<FileSegment>(seg).length;
    }
    return n;
}

void Response::error(int code, std::string_view text) {
    // A length set for the earlier body would be wrong for this text. Other fields, such as
    // cookies, stay.
    headers.del("Content-Length");
    headers.set("Content-Type", "text/plain; charset=utf-8");
    // Makes browsers keep to the plain text type, so a message that echoes input is not taken for
    // HTML.
    headers.set("X-Content-Type-Options", "nosniff");
    status = code;
    setBody(std::string(text) + "\n");
}

void Response::html(int code, std::string content) {
    headers.set("Content-Type", "text/html; charset=utf-8");
    status = code;
    setBody(std::move(content));
}

void Response::redirect(int code, std::string_view location) {
    // Header values must be ASCII; bytes beyond it travel percent-escaped.
    std::string loc;
    for (char c : location) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            loc += c;
            continue;
        }
        static constexpr char hex[] = "0123456789ABCDEF";
        loc += '%';
        // The high half of the byte comes first: 0xC3 gives 12 and 3, written as "%C3".
        loc += hex[b >> 4];
        loc += hex[b & 15];
    }
    headers.set("Location", loc);
    status = code;
}

void Response::setCookie(const Cookie& c) {
    // Uses add, since every cookie needs a Set-Cookie field of its own and set would remove the
    // earlier ones.
    if (auto v = formatSetCookie(c); !v.empty()) headers.add("Set-Cookie", v);
}

}  // namespace tamsel::platform::http
