#pragma once
// The guarded client through which mirroring reads another instance. The
// instance's address is typed in by a person, so every connection passes an
// address check (no loopback, private, link-local, multicast, unspecified or
// shared addresses unless private sources are allowed, judging IPv6 forms that
// carry an IPv4 address by that address), redirects stay within the first
// request's scheme, host and port (three at most), a request takes 30 seconds
// at most (10 to connect, then 10 for the TLS handshake), no proxy is used, and
// every answer is bounded in size. Failures come back as the mirror errors.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http_client.hpp"

namespace tamsel::services {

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
    [[nodiscard]] platform::Result<platform::http::ClientResponse> get(const std::stop_token& stop,
                                                                       std::string_view url, std::string_view token,
                                                                       std::size_t maxBytes = maxMirrorJSONBytes,
                                                                       std::optional<int> bodyFd = {}) const;

    // get, then the body decoded into T (a Lesson, or a list of lessons,
    // chapters or attachments; see remote_records.hpp). A 404 and an answer
    // that is too long or does not decode are ErrMirrorUnexpectedResponse.
    template <class T>
    [[nodiscard]] platform::Result<T> getJSON(const std::stop_token& stop, std::string_view url,
                                              std::string_view token) const;

    // Streams base + "/img/" + name, fetched without the token, into `fd` (an
    // empty file open for reading and writing) and answers its length: 1 byte
    // to 10 MiB of PNG, JPEG, GIF or WebP, else ErrMirrorUnexpectedResponse, as
    // for a name that is no image file name. A 404 stays ErrNotFoundOnMirror.
    [[nodiscard]] platform::Result<std::size_t> fetchImage(const std::stop_token& stop, std::string_view base,
                                                           std::string_view name, int fd) const;

    // Streams the answer into `fd` (an empty file) and answers its length.
    // More than the attachment maximum is ErrAttachmentTooLarge, and the rest
    // of the answer is not read.
    [[nodiscard]] platform::Result<std::int64_t> fetchAttachment(const std::stop_token& stop, std::string_view url,
                                                                 std::string_view token, int fd) const;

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
