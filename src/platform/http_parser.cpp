/*
 * Collects a request's method, target, version and fields as Beast's parser reports them, and
 * streams the body to a sink instead of storing it. The head callbacks fill the members until
 * on_header_impl sets headDone_; fields that come later are dropped. Plain and chunked bodies both
 * pass through take, which counts their bytes. validHostField works apart from the parser, on the
 * Host count and value its caller hands it.
 */
#include "platform/http_parser.hpp"

#include <algorithm>

#include <boost/beast/http/error.hpp>

#include "platform/strings.hpp"

namespace tamsel::platform::http {

namespace bhttp = boost::beast::http;

RequestParser::RequestParser(std::uint32_t headerLimit) {
    header_limit(headerLimit);
    body_limit(boost::none);  // the caps belong to the routes, not to the grammar
}

void RequestParser::on_request_impl(bhttp::verb, sv method, sv target, int version, error_code&) {
    method_.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = version;
}

void RequestParser::on_response_impl(int, sv, int, error_code& ec) { ec = bhttp::error::bad_version; }

void RequestParser::on_field_impl(bhttp::field, sv nameView, sv valueView, error_code&) {
    std::string_view name(nameView.data(), nameView.size()), value(valueView.data(), valueView.size());
    // Trailer fields of a chunked body carry nothing the handlers read.
    if (headDone_) return;
    // Repeats are counted, not refused here, so that validHostField can tell none, one and several
    // apart.
    if (equalFoldASCII(name, "Host")) ++hostFields_;
    headers_.add(name, value);
}

void RequestParser::on_header_impl(error_code&) { headDone_ = true; }

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) {}

std::size_t RequestParser::take(std::string_view body, error_code& ec) {
    bodyBytes_ += body.size();
    // The bytes are counted before the sink is asked, so bodyBytes_ includes a piece it refuses.
    // Any refusal surfaces as body_limit.
    if (sink_ && !sink_(body)) ec = bhttp::error::body_limit;
    return body.size();
}

std::size_t RequestParser::on_body_impl(sv body, error_code& ec) { return take({body.data(), body.size()}, ec); }

void RequestParser::on_chunk_header_impl(std::uint64_t, sv, error_code&) {}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, sv body, error_code& ec) {
    return take({body.data(), body.size()}, ec);
}

void RequestParser::on_finish_impl(error_code&) {}

}  // namespace tamsel::platform::http

namespace tamsel::platform::http {

namespace {

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool regNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool validRegName(std::string_view s) {
    if (s.empty()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            // An escape needs both digits inside the string: in "a%4", i is 1 and i + 2 equals the
            // size 3, so it fails.
            if (i + 2 >= s.size() || !hexDigit(s[i + 1]) || !hexDigit(s[i + 2])) return false;
            i += 2;
        } else if (!regNameChar(s[i])) {
            return false;
        }
    }
    return true;
}

bool validPort(std::string_view s) {
    // An empty port passes, since all_of holds for no characters: "example.com:" is accepted.
    return s.size() <= 5 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool validHostField(int version, int hostFields, std::string_view value) {
    if (hostFields > 1) return false;
    if (hostFields == 0) return version < 11;
    std::string_view host = value, port;
    if (host.starts_with('[')) {
        auto end = host.find(']');
        // "[]" puts the bracket at 1 and is refused; "[::1]:80" puts it at 4, leaving "::1" and
        // ":80".
        if (end == std::string_view::npos || end < 2) return false;
        std::string_view inside = host.substr(1, end - 1);
        if (!std::all_of(inside.begin(), inside.end(), [](char c) { return hexDigit(c) || c == ':' || c == '.'; }))
            return false;
        std::string_view rest = host.substr(end + 1);
        if (rest.empty()) return true;
        if (rest.front() != ':') return false;
        return validPort(rest.substr(1));
    }
    // A bare "::1" splits into host ":" and port "1", and validRegName then refuses the colon.
    if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
        if (!validPort(port)) return false;
    }
    return validRegName(host);
}

}  // namespace tamsel::platform::http
