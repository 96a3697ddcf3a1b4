/*
 * Makes the outgoing GET requests to another instance and turns every failure into one of the
 * mirror error kinds. Callers first normalise the base URL; JSON reads, image fetches and
 * attachment fetches then all go through one request method, which applies the run's deadline, the
 * stop token, the size cap and the address and redirect checks. Bodies come back in memory or are
 * written to a descriptor the caller opened. The fetch methods then compare what arrived with the
 * rules for its kind, so a success means the content passed them. The client holds only two
 * settings.
 */
#include "services/mirror_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <span>
#include <vector>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/json_read.hpp"
#include "platform/strings.hpp"
#include "services/errors.hpp"
#include "services/files.hpp"
#include "services/image_refs.hpp"
#include "services/image_types.hpp"
#include "services/records.hpp"
#include "services/remote_records.hpp"

namespace tamsel::services {

namespace http = platform::http;
using platform::Error;
using platform::Result;

namespace {

using namespace std::chrono_literals;

// Judges the four address bytes in network order, most significant first. Masks cover ranges that
// do not end on a byte boundary: in 172.31.x.x, 31 & 0xf0 is 16, so it is private, while 32 & 0xf0
// is 32 and 172.32.x.x passes.
bool refusedIPv4(std::span<const unsigned char, 4> b) {
    if (b[0] == 127) return true;                                                                         // loopback
    if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168)) return true;  // private
    if (b[0] == 169 && b[1] == 254) return true;                        // link-local unicast
    if ((b[0] & 0xf0) == 224) return true;                              // multicast, link-local multicast too
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return true;  // unspecified
    // The top two bits of the second byte must be 01, which gives 100.64 to 100.127.
    if (b[0] == 100 && (b[1] & 0xc0) == 64) return true;                // shared address space
    if (b[0] == 198 && (b[1] & 0xfe) == 18) return true;                // benchmarking, 198.18.0.0/15
    return (b[0] & 0xf0) == 240;                                        // reserved and broadcast, 240.0.0.0/4
}

// IPv6 prefixes of 96 bits whose last four bytes are an IPv4 address that the
// connection reaches: IPv4-mapped, the NAT64 well-known prefix, IPv4-compatible.
// Such an address is judged by the IPv4 address it carries.
constexpr std::array<std::array<unsigned char, 12>, 3> embeddingIPv4{{
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff},     // ::ffff:0:0/96
    {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0},  // 64:ff9b::/96
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},           // ::/96 (after :: and ::1)
}};

// The order of the tests matters: the whole-address cases come first, then the prefixes that carry
// an IPv4 address, then the ranges of IPv6 itself.
bool refusedIPv6(std::span<const unsigned char, 16> b) {
    bool zeroHead = std::all_of(b.begin(), b.begin() + 15, [](unsigned char c) { return c == 0; });
    if (zeroHead && (b[15] == 0 || b[15] == 1)) return true;  // unspecified, loopback
    for (const auto& prefix : embeddingIPv4)
        if (std::equal(prefix.begin(), prefix.end(), b.begin())) return refusedIPv4(b.subspan<12, 4>());
    if ((b[0] & 0xfe) == 0xfc) return true;                  // unique local (private)
    // The prefix is ten bits long, so the second byte may run from 0x80 to 0xbf.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // link-local unicast
    return b[0] == 0xff;                                     // multicast, link-local multicast too
}

// Whether `ip` (numeric, an IPv6 zone allowed) may not be dialled. Text that
// is no IP address is refused.
bool refusedAddress(std::string_view ip) {
    // inet_pton accepts no zone, so fe80::1%eth0 is cut to fe80::1. Without a '%', find gives npos
    // and the whole text is kept.
    std::string host(ip.substr(0, ip.find('%')));
    std::array<unsigned char, 4> v4{};
    if (::inet_pton(AF_INET, host.c_str(), v4.data()) == 1) return refusedIPv4(v4);
    std::array<unsigned char, 16> v6{};
    if (::inet_pton(AF_INET6, host.c_str(), v6.data()) == 1) return refusedIPv6(v6);
    return true;
}

// Exactly what a chapter's image link may name, so nothing else of a path.
Error runOutOfTime() {
    // Carries three kinds at once: a caller that only knows unreachable still matches, and one
    // that must tell a spent run from a slow request can do so.
    return mirrorDetail(ErrMirrorUnreachable, "the run's time ran out")
        .also(ErrMirrorTimedOut)
        .also(ErrMirrorRunOutOfTime);
}

// Puts the name into a link and lets the scanner for chapter links read it back. A name that it
// cuts short, splits or does not recognise fails the comparison, so this rule cannot drift from
// the one imageRefs applies.
bool isImageName(std::string_view name) {
    auto refs = imageRefs("/img/" + std::string(name));
    return refs.size() == 1 && refs.front() == name;
}

// Host and port as the URL writes them; "" when it does not parse.
std::string hostOf(std::string_view url) {
    auto u = boost::urls::parse_uri(url);
    if (!u) return {};
    return std::string(u->encoded_host_and_port());
}

}  // namespace

// The message reads "<kind text>: <detail>", and the kind stays attached for is() to match.
Error mirrorDetail(const platform::Sentinel& kind, std::string_view detail) {
    return Error::withKind(kind, std::string(kind.text) + ": " + std::string(detail));
}

// Leaves only the cause, so the URL does not appear in what the user is told. For `Get "u": timed
// out` the opening is found at 3, the closing quote at 6, and the text from 9 on, `timed out`, is
// returned. Text of any other shape comes back whole.
std::string sanitizeURLError(const Error& err) {
    // The platform names a failed request `<Op> "<url>": <cause>`, the URL
    // quoted with backslash escapes.
    std::string_view text = err.message();
    auto open = text.find(" \"");
    if (open == std::string_view::npos || open == 0) return std::string(text);
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    // The operation must be a single word of letters. `cannot open "x": denied` has a space before
    // the quote and is therefore kept entire.
    if (!std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(open), letter)) return std::string(text);
    for (std::size_t i = open + 2; i < text.size(); ++i) {
        // Skips the escaped character as well, so that \" inside the URL is not taken for its end.
        if (text[i] == '\\') {
            ++i;
            continue;
        }
        if (text[i] != '"') continue;
        if (text.substr(i + 1, 2) != ": ") break;
        return std::string(text.substr(i + 3));
    }
    return std::string(text);
}

MirrorClient::MirrorClient(bool allowPrivate, std::int64_t maxAttachmentBytes)
    : allowPrivate_(allowPrivate), maxAttachmentBytes_(maxAttachmentBytes) {}

// The result is the key for pairings, so spellings that differ only in surrounding space, in the
// case of scheme or host, or in trailing slashes must give the same text. The path keeps its case,
// a port stays as written, and query and fragment are dropped.
Result<std::string> MirrorClient::NormalizeMirrorURL(std::string_view raw) const {
    const std::string trimmed = platform::trimSpace(raw);  // the parsed view points into it
    auto parsed = boost::urls::parse_uri(trimmed);
    if (!parsed) return platform::fail(ErrInvalidMirrorURL);
    const auto& u = *parsed;
    if (!u.has_authority() || u.encoded_host().empty() || u.has_userinfo()) return platform::fail(ErrInvalidMirrorURL);
    auto scheme = platform::toLowerASCII(u.scheme());
    if (scheme != "https" && !(scheme == "http" && allowPrivate_)) return platform::fail(ErrInvalidMirrorURL);
    // A path of /App// becomes /App, and a lone / becomes empty, so callers can append "/img/..."
    // without doubling the slash.
    std::string_view path = u.encoded_path();
    while (path.ends_with('/')) path.remove_suffix(1);
    return scheme + "://" + platform::toLowerASCII(u.encoded_host_and_port()) + std::string(path);
}

// Credentials therefore never travel to another host, nor in clear text.
Result<void> MirrorClient::checkRedirect(std::string_view location, std::span<const std::string> via) {
    // With three URLs in `via` a redirect may still pass; with four it is refused.
    if (via.size() > 3) return platform::fail("too many redirects");
    auto next = http::originOf(location);
    // Compared with the first URL, not the latest, so a chain cannot move away step by step. The
    // test for empty keeps two locations without an origin from counting as equal.
    if (!next.empty() && next == http::originOf(via.front())) return platform::ok();
    auto host = hostOf(location);
    // Refused either way; this only picks the wording. Equal host and port under a different
    // origin leave the scheme as the difference.
    if (!next.empty() && platform::toLowerASCII(host) == platform::toLowerASCII(hostOf(via.front())))
        return platform::fail("redirect to another scheme (" + next.substr(0, next.find(':')) + ") refused");
    return platform::fail("redirect to another host (" + host + ") refused");
}

// Looks at the numeric address, not the host name, so a public name that resolves to a private
// address is refused too. The kind returned here is what get() looks for after the send.
Result<void> MirrorClient::checkDial(std::string_view ip, std::uint16_t /*port*/) const {
    if (allowPrivate_ || !refusedAddress(ip)) return platform::ok();
    return platform::fail(ErrMirrorHostNotAllowed);
}

Result<http::ClientResponse> MirrorClient::get(const MirrorCall& call, std::string_view url, std::string_view token,
                                               std::size_t maxBytes, std::optional<int> bodyFd) const {
    if (!boost::urls::parse_uri(url)) return platform::fail(ErrInvalidMirrorURL);
    // The run's deadline caps every request; one that starts after it passed
    // fails at once instead of taking another 30 seconds.
    constexpr std::chrono::milliseconds perRequest = 30s;
    auto timeout = perRequest;
    // The maximum time point means no deadline, and the subtraction is skipped for it.
    if (call.deadline != MirrorCall::Clock::time_point::max()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(call.deadline - MirrorCall::Clock::now());
        // The cast drops fractions, so less than one millisecond left counts as none, and a zero
        // timeout is never handed on.
        if (left <= 0ms) return platform::fail(runOutOfTime());
        timeout = std::min(timeout, left);
    }
    http::ClientRequest req;
    req.method = "GET";
    req.url = std::string(url);
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(token));
    req.timeout = timeout;
    // With 12 seconds left the request gets 12 and connecting 10; with 4 left, both get 4.
    req.connectTimeout = std::min<std::chrono::milliseconds>(10s, timeout);
    req.tlsHandshakeTimeout = std::min<std::chrono::milliseconds>(10s, timeout);
    req.maxResponseBytes = maxBytes;
    req.bodyFd = bodyFd;
    // A copy of the setting, not of the client: the hook outlives no request.
    req.checkAddress = [client = *this](std::string_view ip, std::uint16_t port) { return client.checkDial(ip, port); };
    req.checkRedirect = checkRedirect;
    req.stop = call.stop;

    auto res = http::send(req);
    if (!res) {
        const auto& err = res.error();
        // The refusals that callers match on are tested first and returned bare; what remains is
        // reported as unreachable with the URL taken out.
        if (is(err, ErrMirrorHostNotAllowed)) return platform::fail(ErrMirrorHostNotAllowed);
        if (is(err, http::ErrResponseTooLarge)) return platform::fail(http::ErrResponseTooLarge);
        auto unreachable = mirrorDetail(ErrMirrorUnreachable, sanitizeURLError(err));
        // A timeout below the full 30 seconds can only come from the deadline, so then the run is
        // out of time. Otherwise this one request was too slow.
        if (is(err, platform::ErrDeadlineExceeded))
            return platform::fail(timeout < perRequest ? runOutOfTime()
                                                       : std::move(unreachable).also(ErrMirrorTimedOut));
        if (is(err, http::ErrResponseCutOff)) return platform::fail(std::move(unreachable).also(ErrMirrorCutOff));
        return platform::fail(std::move(unreachable));
    }
    if (res->status == 401 || res->status == 403) return platform::fail(ErrMirrorTokenRejected);
    // Has its own kind because callers differ: fetchImage passes it on, while getJSON and
    // fetchAttachment turn it into an unexpected response.
    if (res->status == 404) return platform::fail(ErrNotFoundOnMirror);
    if (res->status < 200 || res->status > 299)
        return platform::fail(mirrorDetail(ErrMirrorUnexpectedResponse, "status " + std::to_string(res->status)));
    return res;
}

template <class T>
Result<T> MirrorClient::getJSON(const MirrorCall& call, std::string_view url, std::string_view token,
                                std::size_t maxItems, std::string_view items) const {
    auto res = get(call, url, token);
    if (!res) {
        if (is(res.error(), ErrNotFoundOnMirror))
            return platform::fail(mirrorDetail(ErrMirrorUnexpectedResponse, "not found"));
        if (is(res.error(), http::ErrResponseTooLarge))
            return platform::fail(mirrorDetail(ErrMirrorUnexpectedResponse, "response too large"));
        return platform::fail(res.error());
    }
    boost::system::error_code ec;
    auto value = platform::parseOutsideJSON(res->body, ec);
    // Counted before decoding, so an overlong list is not converted to records first. Exactly
    // maxItems entries pass; an answer that is a single object has no count.
    if (!ec && value.is_array() && value.get_array().size() > maxItems)
        return platform::fail(
            mirrorDetail(ErrMirrorLimit, "at most " + std::to_string(maxItems) + " " + std::string(items)));
    T out{};
    // The parse error is tested first, so decodeRemote never sees the value of a failed parse.
    if (ec || !decodeRemote(value, out))
        return platform::fail(mirrorDetail(ErrMirrorUnexpectedResponse, "invalid JSON"));
    return out;
}

// The template's body is in this source file, so each type that callers elsewhere ask for needs an
// instantiation here, and a decodeRemote overload as well.
template Result<Lesson> MirrorClient::getJSON<Lesson>(const MirrorCall&, std::string_view, std::string_view,
                                                      std::size_t, std::string_view) const;
template Result<std::vector<Lesson>> MirrorClient::getJSON<std::vector<Lesson>>(const MirrorCall&, std::string_view,
                                                                                std::string_view, std::size_t,
                                                                                std::string_view) const;
template Result<std::vector<Chapter>> MirrorClient::getJSON<std::vector<Chapter>>(const MirrorCall&, std::string_view,
                                                                                  std::string_view, std::size_t,
                                                                                  std::string_view) const;
template Result<std::vector<Attachment>> MirrorClient::getJSON<std::vector<Attachment>>(const MirrorCall&,
                                                                                        std::string_view,
                                                                                        std::string_view, std::size_t,
                                                                                        std::string_view) const;

// `room` is what the caller can still take, and the return value is the number of bytes stored.
// `fd` must be open for reading as well as writing, since the start of the image is read back from
// it.
Result<std::size_t> MirrorClient::fetchImage(const MirrorCall& call, std::string_view base, std::string_view name,
                                             int fd, std::size_t room) const {
    auto refused = [&](std::string_view why) {
        return platform::fail(
            mirrorDetail(ErrMirrorUnexpectedResponse, "image " + std::string(name) + " " + std::string(why)));
    };
    // The name becomes part of the path that is asked for.
    if (!isImageName(name)) return refused("is not a valid image name");
    room = std::min(room, maxImageBytes);
    // Asked for with an empty token, so no Authorization header is sent.
    auto res = get(call, std::string(base) + "/img/" + std::string(name), "", room, fd);
    if (!res) {
        if (!is(res.error(), http::ErrResponseTooLarge)) return platform::fail(res.error());
        // Tells the two caps apart. If `room` was the smaller one, the caller's allowance ran out
        // and the bare kind says so; otherwise the image itself exceeds the size allowed for any
        // image.
        if (room < maxImageBytes) return platform::fail(http::ErrResponseTooLarge);
        return refused("has an unsupported size");
    }
    if (res->bodyBytes < minImageBytes) return refused("has an unsupported size");
    std::array<char, 32> head{};
    // pread at offset 0 works wherever the write left the file position and does not move it. A
    // shorter read is fine, because only `got` bytes are examined.
    auto got = ::pread(fd, head.data(), head.size(), 0);
    if (got < 0) return platform::fail(systemError("read back", "fetched image", errno));
    // The format is judged by the leading bytes, whatever extension the name has.
    if (!sniffImage(std::string_view(head.data(), static_cast<std::size_t>(got))))
        return refused("is not a supported format");
    return res->bodyBytes;
}

Result<std::int64_t> MirrorClient::fetchAttachment(const MirrorCall& call, std::string_view url, std::string_view token,
                                                   int fd, std::string_view filename, std::int64_t listedBytes) const {
    auto refused = [&](std::string_view why) {
        return platform::fail(mirrorDetail(ErrMirrorUnexpectedResponse,
                                           "attachment " + platform::quote(filename) + " " + std::string(why)));
    };
    // The listed size, held to the configured maximum, doubles as the response cap. listedBytes
    // must not be negative, because the cast to an unsigned type would make it huge.
    auto listed = static_cast<std::size_t>(std::min(listedBytes, maxAttachmentBytes_));
    auto res = get(call, url, token, listed, fd);
    if (!res) {
        if (is(res.error(), ErrNotFoundOnMirror))
            return platform::fail(mirrorDetail(ErrMirrorUnexpectedResponse, "attachment not found"));
        if (is(res.error(), http::ErrResponseTooLarge)) return refused("is longer than its listed size");
        return platform::fail(res.error());
    }
    // Anything longer has already failed at the cap, so a difference here means too few bytes. For
    // a listed size of 500, 501 bytes fail above, 499 fail here and 500 pass.
    if (res->bodyBytes != listed) return refused("is shorter than its listed size");
    return static_cast<std::int64_t>(res->bodyBytes);
}

}  // namespace tamsel::services
