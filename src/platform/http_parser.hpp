#pragma once
// The request head and body reader of the server, over Beast's HTTP/1.1
// grammar. Fields go straight into our own Headers, so no field length short
// of the whole header limit is refused, and nothing here throws: every fault
// in the bytes is an error code.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "platform/http.hpp"

namespace tamsel::platform::http {

class RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    using error_code = boost::beast::error_code;
    // Where body bytes go as they are parsed; a sink may take fewer than given
    // only by failing.
    using Sink = std::function<bool(std::string_view)>;

    explicit RequestParser(std::uint32_t headerLimit);

    [[nodiscard]] const std::string& method() const { return method_; }
    [[nodiscard]] const std::string& target() const { return target_; }
    [[nodiscard]] int version() const { return version_; }
    [[nodiscard]] Headers& headers() { return headers_; }
    [[nodiscard]] const Headers& headers() const { return headers_; }
    // Number of Host fields in the head.
    [[nodiscard]] int hostFields() const { return hostFields_; }

    // Body bytes parsed from here on go to `sink`; without one they are dropped.
    void setSink(Sink sink) { sink_ = std::move(sink); }
    // Body bytes seen so far (those a sink took and those dropped).
    [[nodiscard]] std::uint64_t bodyBytes() const { return bodyBytes_; }

private:
    using sv = boost::beast::string_view;
    void on_request_impl(boost::beast::http::verb, sv method, sv target, int version, error_code& ec) override;
    void on_response_impl(int, sv, int, error_code& ec) override;
    void on_field_impl(boost::beast::http::field, sv name, sv value, error_code& ec) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
    std::size_t on_body_impl(sv body, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t size, sv extensions, error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t remain, sv body, error_code& ec) override;
    void on_finish_impl(error_code& ec) override;

    std::size_t take(std::string_view body, error_code& ec);

    std::string method_;
    std::string target_;
    int version_ = 11;
    Headers headers_;
    int hostFields_ = 0;
    bool headDone_ = false;
    Sink sink_;
    std::uint64_t bodyBytes_ = 0;
};

}  // namespace tamsel::platform::http

namespace tamsel::platform::http {

// Whether a request head's Host fields may be served: exactly one field for
// HTTP/1.1 (at most one before it), holding host[:port] where host is a
// registered name, an IPv4 address or a bracketed IPv6 address.
bool validHostField(int version, int hostFields, std::string_view value);

}  // namespace tamsel::platform::http
