/*
 * Sends one HTTP request through libcurl and follows redirects itself instead of leaving them to
 * the library. The entry point loops over hops: each hop is one exchange on a fresh easy handle,
 * and its callbacks record headers, body, size, cancellation and socket addresses in a state
 * object that lives only for that hop. After a failure that state is read before libcurl's own
 * code, since a callback that stops the transfer shows up there only as a generic error. Between
 * hops the caller's redirect check decides whether to go on, and method, body and headers are
 * adjusted for the next one. One deadline, fixed at the start, covers the whole chain.
 */
#include "platform/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/strings.hpp"

namespace tamsel::platform::http {
namespace {

using Clock = std::chrono::steady_clock;

// The global set-up has to finish before any easy handle is made; call_once makes threads that
// send at the same moment wait for the first one to complete it.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// onBody and send both decide by this list, so a body is dropped only for a status that send may
// follow. 300 and 304 are not in it and come back to the caller as ordinary answers.
bool isRedirectStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// State of one hop of the exchange, shared with libcurl's callbacks.
struct Transfer {
    const ClientRequest& req;
    std::optional<int> fd;  // the final hop's descriptor, when streaming
    // Lets the callbacks and transferCause query the running transfer, for instance for the status
    // code.
    CURL* handle = nullptr;
    std::string body{};
    // Body bytes counted towards maxResponseBytes, whether they went to memory or to the
    // descriptor; a discarded redirect body is not counted.
    std::size_t received = 0;
    HeaderList headers{};
    bool tooLarge = false;
    // Kept apart because errno may be overwritten before the transfer returns and the error is put
    // into words.
    int writeErrno = 0;
    bool canceled = false;
    std::optional<Error> refusedAddress{};  // first address the check refused
    // Set once an address passed the check, or when there is no check. A refusal explains a failed
    // connection only while this is false.
    bool allowedAddress = false;
    std::string lastAddress{};  // "ip:port" of the latest socket opened

    // A redirect that the caller may follow carries no body worth keeping.
    bool discardBody() const {
        if (!req.checkRedirect) return false;
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        return isRedirectStatus(status);
    }
};

// An IPv6 address is put in brackets, as its own colons would otherwise run into the one before
// the port.
std::string hostPort(std::string_view ip, std::uint16_t port) {
    if (ip.find(':') != std::string_view::npos) return "[" + std::string(ip) + "]:" + std::to_string(port);
    return std::string(ip) + ":" + std::to_string(port);
}

// libcurl calls this for each address it tries, after resolving the name and before connecting.
// The check therefore judges the address really used, not the host name. Answering CURL_SOCKET_BAD
// gives up this address only, and libcurl may go on to the next one.
curl_socket_t openSocket(void* userp, curlsocktype, curl_sockaddr* addr) {
    auto& t = *static_cast<Transfer*>(userp);
    char ip[INET6_ADDRSTRLEN] = {};
    std::uint16_t port = 0;
    if (addr->family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(&addr->addr);
        inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
        port = ntohs(in->sin_port);
    } else if (addr->family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
        port = ntohs(in6->sin6_port);
    } else {
        // Another address family has no IP and port to show to the check, so no socket is opened
        // for it.
        return CURL_SOCKET_BAD;
    }
    t.lastAddress = hostPort(ip, port);
    if (t.req.checkAddress) {
        auto allowed = t.req.checkAddress(ip, port);
        if (!allowed) {
            if (!t.refusedAddress) t.refusedAddress = allowed.error().wrap("dial tcp " + t.lastAddress);
            return CURL_SOCKET_BAD;
        }
    }
    t.allowedAddress = true;
    // SOCK_CLOEXEC keeps the connection from being inherited by programs this process starts.
    return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// Called once per header line, whose bytes are not NUL-terminated. Returning anything but the full
// length would abort the transfer, so lines without a colon, such as the blank one ending the
// block, are skipped but still reported as consumed.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* userp) {
    auto& t = *static_cast<Transfer*>(userp);
    std::string_view line(data, size * n);
    // Each status line (interim answers, then the final one) starts a fresh set.
    if (line.starts_with("HTTP/")) {
        t.headers.clear();
        return line.size();
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return line.size();
    t.headers.emplace_back(std::string(line.substr(0, colon)), trimSpace(line.substr(colon + 1)));
    return line.size();
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* userp) {
    auto& t = *static_cast<Transfer*>(userp);
    std::size_t len = size * n;
    // Reporting the bytes as consumed keeps the transfer going, while nothing of a redirect's body
    // reaches the descriptor ahead of the final answer.
    if (t.discardBody()) return len;
    t.received += len;
    // The chunk that crosses the limit is dropped whole: with a limit of 100 and 80 bytes
    // received, a chunk of 30 makes 110 and fails. The 80 may already be in the descriptor by
    // then. This also catches bodies sent without an announced length.
    if (t.received > t.req.maxResponseBytes) {
        t.tooLarge = true;
        return 0;
    }
    if (!t.fd) {
        t.body.append(data, len);
        return len;
    }
    std::size_t done = 0;
    // write may take fewer bytes than offered, or be interrupted by a signal before taking any, so
    // it is repeated until the chunk is out.
    while (done < len) {
        ssize_t w = ::write(*t.fd, data + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            t.writeErrno = errno;
            return 0;
        }
        done += static_cast<std::size_t>(w);
    }
    return len;
}

// libcurl calls this regularly, also while no data moves, roughly once a second when idle; a stop
// request can take that long to be noticed. A nonzero answer aborts the transfer.
int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(userp);
    if (t.req.stop.stop_requested()) {
        t.canceled = true;
        return 1;
    }
    return 0;
}

// "Get", "Post", ...: how the failed request is named in its error.
std::string opName(std::string_view method) {
    // An empty method is sent as GET, and the error names it accordingly.
    if (method.empty()) return "Get";
    std::string op = toLowerASCII(method);
    op[0] = static_cast<char>(method[0]);
    return op;
}

Error requestError(std::string_view method, std::string_view url, Error cause) {
    return std::move(cause).wrap(opName(method) + " " + quote(url));
}

// The cause of a failed transfer, in words a log reader can act on.
Error transferCause(const Transfer& t, CURLcode code, const char* detail) {
    // libcurl leaves the buffer empty when it has nothing specific to say; the general text for
    // the code stands in then.
    std::string text = detail[0] != '\0' ? detail : curl_easy_strerror(code);
    // The flags set by the callbacks come first, because the code then says only that a callback
    // aborted or a write failed.
    if (t.canceled) return Error(ErrCanceled);
    if (t.tooLarge || code == CURLE_FILESIZE_EXCEEDED) return Error(ErrResponseTooLarge);
    if (t.writeErrno != 0) return Error("write response body: " + std::string(std::strerror(t.writeErrno)));
    if (code == CURLE_OPERATION_TIMEDOUT)
        return Error::withKind(ErrDeadlineExceeded, std::string(ErrDeadlineExceeded.text) + " (" + text + ")");
    if (code == CURLE_PARTIAL_FILE) return Error::withKind(ErrResponseCutOff, text);
    if (code == CURLE_COULDNT_CONNECT) {
        // If some address was refused but another was allowed and failed to connect, the
        // connection error below is the more useful cause.
        if (t.refusedAddress && !t.allowedAddress) return *t.refusedAddress;
        long osErrno = 0;
        curl_easy_getinfo(t.handle, CURLINFO_OS_ERRNO, &osErrno);
        if (osErrno != 0 && !t.lastAddress.empty())
            return Error("dial tcp " + t.lastAddress +
                         ": connect: " + toLowerASCII(std::strerror(static_cast<int>(osErrno))));
    }
    return Error(text);
}

bool equalFoldName(const std::pair<std::string, std::string>& h, std::string_view name) {
    return equalFoldASCII(h.first, name);
}

// The parts of a request that a redirect may change. send works on this copy, so the caller's
// ClientRequest stays as it was.
struct Hop {
    std::string method;
    std::string url;
    std::string body;
    HeaderList headers;
};

Result<Slist> headerList(const HeaderList& headers) {
    Slist list;
    auto append = [&](const std::string& line) {
        // On success this returns the head of the list, which is the same pointer as before unless
        // the list was empty. Ownership is released before reset, or the deleter would free the
        // list still in use. On failure the old list is untouched and still owned.
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next == nullptr) return false;
        (void)list.release();
        list.reset(next);
        return true;
    };
    for (const auto& [name, value] : headers) {
        // A line break in a name or value would begin a header line of its own, and a colon in the
        // name would move the point where the value starts.
        if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos)
            return fail("invalid header field " + quote(name));
        // libcurl sends "Name;" as a header with an empty value.
        if (!append(value.empty() ? name + ";" : name + ": " + value)) return fail("out of memory");
    }
    // A waiting "Expect: 100-continue" only delays small uploads, and a body
    // is not form data unless the caller says so ("Name:" removes libcurl's own).
    if (!append("Expect:")) return fail("out of memory");
    bool typed = std::ranges::any_of(headers, [](const auto& h) { return equalFoldName(h, "Content-Type"); });
    if (!typed && !append("Content-Type:")) return fail("out of memory");
    return list;
}

// Truncates to whole milliseconds, so 0.4 ms left counts as 0. Without a deadline it also gives 0,
// which is why perform asks only when there is one.
std::chrono::milliseconds remaining(std::optional<Clock::time_point> deadline) {
    if (!deadline) return std::chrono::milliseconds(0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
}

// One request/response exchange without following redirects.
Result<ClientResponse> perform(const ClientRequest& req, const Hop& hop, std::optional<Clock::time_point> deadline,
                               std::optional<int> fd) {
    Easy easy(curl_easy_init());
    if (!easy) return fail("curl_easy_init failed");
    CURL* h = easy.get();
    auto headers = TRY(headerList(hop.headers));

    Transfer t{.req = req, .fd = fd, .handle = h};
    char detail[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Switches off proxies, including those named in the environment, so openSocket sees the
    // server's address and not a proxy's.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are left to send, which puts each target to checkRedirect and removes credentials
    // where needed.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    // libcurl times resolving, connecting and the TLS handshake as one phase
    // and cannot tell when the connection stood. Held to the smaller limit,
    // the phase keeps each part within its own: the connection within
    // connectTimeout, and the handshake within tlsHandshakeTimeout of it.
    bool tls = hop.url.size() >= 8 && equalFoldASCII(std::string_view(hop.url).substr(0, 8), "https://");
    // With 30 s to connect and 10 s for the handshake, an https hop gets 10 s for both together
    // and a plain http hop 30 s.
    auto connect = tls ? std::min(req.connectTimeout, req.tlsHandshakeTimeout) : req.connectTimeout;
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
    if (deadline) {
        auto left = remaining(deadline);
        // Must fail here, since libcurl takes a timeout of 0 as no limit at all.
        if (left.count() <= 0) return fail(Error::withKind(ErrDeadlineExceeded, std::string(ErrDeadlineExceeded.text)));
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }

    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // Despite its name this turns the progress callback on; without it onProgress would not run
    // and a stop request would go unnoticed.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    // Refuses early when the announced length is already too large.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.maxResponseBytes));

    if (hop.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (hop.body.empty() && hop.method != "POST") {
        // HTTPGET selects a request without a body, and CUSTOMREQUEST then replaces just the
        // method word, as for a DELETE without content.
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        if (hop.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    } else {
        // libcurl keeps this pointer without copying, so hop.body must stay unchanged until the
        // transfer ends. An empty POST comes here too and is sent with a length of 0.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
        if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }

    CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) return fail(transferCause(t, code, detail));

    ClientResponse res;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    res.status = static_cast<int>(status);
    res.headers = std::move(t.headers);
    res.body = std::move(t.body);
    // When the body was streamed to a descriptor, res.body is empty and this is the only record of
    // its size.
    res.bodyBytes = t.received;
    res.url = hop.url;
    return res;
}

// Where a redirect answer points, resolved against the URL that answered.
std::optional<std::string> redirectTarget(const Hop& hop, const ClientResponse& res) {
    auto location = res.header("Location");
    if (!location || location->empty()) return std::nullopt;
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, hop.url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    std::string loc(*location);
    // Setting a URL on a handle that already holds one resolves it against that one: from path
    // /a/b, a Location of "c" leads to /a/c. Schemes libcurl does not support are let through here
    // so that checkRedirect sees them; perform still speaks only http and https.
    if (curl_url_set(u.get(), CURLUPART_URL, loc.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    char* full = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &full, 0) != CURLUE_OK) return std::nullopt;
    std::string out(full);
    curl_free(full);
    return out;
}

}  // namespace

std::string originOf(std::string_view url) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    std::string text(url);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    std::string out;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
        out = toLowerASCII(scheme) + "://" + toLowerASCII(host) + ":" + port;
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    return out;
}

// The view points into this response and is valid only as long as its headers are unchanged.
std::optional<std::string_view> ClientResponse::header(std::string_view name) const {
    for (const auto& h : headers)
        if (equalFoldName(h, name)) return h.second;
    return std::nullopt;
}

Result<ClientResponse> send(const ClientRequest& req) {
    initCurlOnce();
    if (req.stop.stop_requested()) return fail(requestError(req.method, req.url, Error(ErrCanceled)));

    std::optional<Clock::time_point> deadline;
    // A timeout of zero or less means no deadline. The time is fixed once for all hops: of 10 s, a
    // first hop taking 4 s leaves 6 s for the rest.
    if (req.timeout.count() > 0) deadline = Clock::now() + req.timeout;

    Hop hop{req.method.empty() ? "GET" : req.method, req.url, req.body, req.headers};
    const std::string firstOrigin = originOf(req.url);
    // The URLs that have already answered with a redirect, oldest first. The loop sets no limit on
    // hops itself; checkRedirect can set one from the length of this list.
    std::vector<std::string> via;
    for (;;) {
        auto res = perform(req, hop, deadline, req.bodyFd);
        if (!res) return fail(requestError(hop.method, hop.url, res.error()));
        // Without checkRedirect no redirect is followed, and the 3xx answer goes to the caller
        // with its body. One whose target cannot be worked out is returned as well.
        if (!req.checkRedirect || !isRedirectStatus(res->status)) return res;
        auto target = redirectTarget(hop, *res);
        if (!target) return res;

        via.push_back(hop.url);
        if (auto allowed = req.checkRedirect(*target, via); !allowed)
            return fail(requestError(hop.method, *target, allowed.error()));

        // 301, 302 and 303 turn a request with a body into a plain GET; 307 and
        // 308 repeat it as it was.
        if (res->status != 307 && res->status != 308 && hop.method != "GET" && hop.method != "HEAD") {
            hop.method = "GET";
            // perform chooses the kind of request by whether there is a body, so one left here
            // would go out with the GET.
            hop.body.clear();
            std::erase_if(hop.headers, [](const auto& h) {
                return equalFoldName(h, "Content-Type") || equalFoldName(h, "Content-Length");
            });
        }
        // Credentials stay with the origin they were meant for: not another
        // host or port, and not the same host without TLS.
        if (originOf(*target) != firstOrigin)
            std::erase_if(hop.headers, [](const auto& h) {
                // The comparison is with the first origin, and the fields are gone from the hop
                // for good: a chain that leads away and back does not get them again.
                return equalFoldName(h, "Authorization") || equalFoldName(h, "Cookie");
            });
        hop.url = std::move(*target);
        // Checked between hops so that a canceled request does not start another connection.
        if (req.stop.stop_requested()) return fail(requestError(hop.method, hop.url, Error(ErrCanceled)));
    }
}

}  // namespace tamsel::platform::http
