#pragma once
// The guarded client through which mirroring reads another instance. The
// instance's address is typed in by a person, so every connection passes an
// address check (no loopback, private, link-local, multicast, unspecified or
// shared addresses unless private sources are allowed, judging IPv6 forms that
// carry an IPv4 address by that address), redirects stay within the first
// request's scheme, host and port (three at most), a request takes 30 seconds
// at most (10 to connect, then 10 for the TLS handshake), no proxy is used, and
// every answer is bounded in size. Failures come back as the mirror errors.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http_client.hpp"
#include "services/image_types.hpp"

namespace tamsel::services {

// Kinds that ride along with ErrMirrorUnreachable, so that the administrator
// is told what happened: no answer in time, or an answer that broke off.
inline constexpr platform::Sentinel ErrMirrorTimedOut{"mirror source did not answer in time"};
inline constexpr platform::Sentinel ErrMirrorCutOff{"mirror source answer was cut off"};
// With ErrMirrorTimedOut: the run's own deadline passed, not one request's.
inline constexpr platform::Sentinel ErrMirrorRunOutOfTime{"mirror run out of time"};
// A run or a list refused because it is larger than this instance allows;
// the detail names the limit.
inline constexpr platform::Sentinel ErrMirrorLimit{"mirror run over a limit"};

// What bounds the requests of one run: its stop, which ends the request in
// flight, and the moment by which the whole run must be done. Each request
// gets the client's 30 seconds or what is left of the run, whichever is less.
struct MirrorCall {
    using Clock = std::chrono::steady_clock;
    // Implicit, so that a stop token alone is a call without a deadline.
    MirrorCall(std::stop_token s = {}, Clock::time_point by = Clock::time_point::max())  // NOLINT
        : stop(std::move(s)), deadline(by) {}
    std::stop_token stop;
    Clock::time_point deadline;
};

// The most a JSON answer or an image may hold.
inline constexpr std::size_t maxMirrorJSONBytes = 10 * 1024 * 1024;

class MirrorClient {
public:
    MirrorClient(bool allowPrivate, std::int64_t maxAttachmentBytes);

    // The base URL of an instance: trimmed, https (or http when private sources
    // are allowed), no user information, lower-case scheme and host, no
    // trailing "/" on the path, no query or fragment. ErrInvalidMirrorURL
    // otherwise. The base URL is the key of the mirror pairings.
    [[nodiscard]] platform::Result<std::string> NormalizeMirrorURL(std::string_view raw) const;

    // The connection hook: ErrMirrorHostNotAllowed for an address that may not
    // be dialled (or that does not parse), unless private sources are allowed.
    [[nodiscard]] platform::Result<void> checkDial(std::string_view ip, std::uint16_t port) const;

    // The redirect hook: a redirect is followed only within the first
    // request's origin (scheme, host and port, the default port written out or
    // not), three at most; "too many redirects", "redirect to another host (%s)
    // refused" or "redirect to another scheme (%s) refused" otherwise.
    [[nodiscard]] static platform::Result<void> checkRedirect(std::string_view location,
                                                              std::span<const std::string> via);

    // GET with the bearer token when one is given. The answer's body is read
    // whole, into the response or into `bodyFd`, but never more than
    // `maxBytes`: a longer body fails with the platform's ErrResponseTooLarge,
    // which each caller turns into its own refusal. Statuses 401 and 403 are
    // ErrMirrorTokenRejected, 404 ErrNotFoundOnMirror, any other status outside
    // 2xx ErrMirrorUnexpectedResponse; a refused address is
    // ErrMirrorHostNotAllowed and any other transport failure ErrMirrorUnreachable.
    [[nodiscard]] platform::Result<platform::http::ClientResponse> get(const MirrorCall& call, std::string_view url,
                                                                       std::string_view token,
                                                                       std::size_t maxBytes = maxMirrorJSONBytes,
                                                                       std::optional<int> bodyFd = {}) const;

    // get, then the body decoded into T (a Lesson, or a list of lessons,
    // chapters or attachments; see remote_records.hpp). A 404 and an answer
    // that is too long or does not decode are ErrMirrorUnexpectedResponse; a
    // list of more than `maxItems` entries is ErrMirrorLimit ("at most
    // <maxItems> <items>"), found before any entry is decoded.
    template <class T>
    [[nodiscard]] platform::Result<T> getJSON(const MirrorCall& call, std::string_view url, std::string_view token,
                                              std::size_t maxItems = SIZE_MAX,
                                              std::string_view items = "entries") const;

    // Streams base + "/img/" + name, fetched without the token, into `fd` (an
    // empty file open for reading and writing) and answers its length: 1 byte
    // to 10 MiB of PNG, JPEG, GIF or WebP, else ErrMirrorUnexpectedResponse, as
    // for a name that is no image file name. A 404 stays ErrNotFoundOnMirror.
    // `room` is what the run may still store of it (less than 10 MiB when the
    // run is near its byte limit): a longer answer is ErrResponseTooLarge,
    // bare, and the rest is not read.
    [[nodiscard]] platform::Result<std::size_t> fetchImage(const MirrorCall& call, std::string_view base,
                                                           std::string_view name, int fd,
                                                           std::size_t room = maxImageBytes) const;

    // Streams the answer into `fd` (an empty file) and answers its length,
    // which must be `listedBytes` (the size the attachment list gave, already
    // checked against the attachment maximum): a longer answer is refused once
    // that many bytes were read, a shorter one too, both as
    // ErrMirrorUnexpectedResponse naming `filename`.
    [[nodiscard]] platform::Result<std::int64_t> fetchAttachment(const MirrorCall& call, std::string_view url,
                                                                 std::string_view token, int fd,
                                                                 std::string_view filename,
                                                                 std::int64_t listedBytes) const;

private:
    bool allowPrivate_;
    std::int64_t maxAttachmentBytes_;
};

// "<sentinel text>: <detail>", still recognisable as the sentinel.
[[nodiscard]] platform::Error mirrorDetail(const platform::Sentinel& kind, std::string_view detail);

// The text of a client failure without the URL that the platform puts in front
// of it ("Get \"<url>\": <cause>" gives "<cause>"): URLs stay out of what a
// page shows.
[[nodiscard]] std::string sanitizeURLError(const platform::Error& err);

}  // namespace tamsel::services
