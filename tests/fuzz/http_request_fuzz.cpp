// The request head and body reader as the server drives it: bytes in pieces of
// the sizes a socket hands over, the head checked and turned into a Request,
// the body gathered into a spool with a cap and read back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "platform/body_spool.hpp"
#include "platform/http.hpp"
#include "platform/http_parser.hpp"

using namespace tamsel::platform::http;

namespace {

// Feeds `data` in pieces; answers false when the parser refused it.
bool feed(RequestParser& parser, std::string_view& data, std::size_t piece, bool header) {
    while (!data.empty() && !(header ? parser.is_header_done() : parser.is_done())) {
        std::string_view chunk = data.substr(0, std::max<std::size_t>(piece, 1));
        boost::beast::error_code ec;
        std::size_t used = parser.put(boost::asio::buffer(chunk.data(), chunk.size()), ec);
        if (ec == boost::beast::http::error::need_more) {
            if (chunk.size() == data.size()) return false;
            piece *= 2;  // as a reader does: more bytes in the buffer
            continue;
        }
        if (ec) return false;
        data.remove_prefix(used);
        if (used == 0) piece *= 2;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size < 1) return 0;
    std::size_t piece = 1 + bytes[0] % 64;
    std::string_view data(reinterpret_cast<const char*>(bytes + 1), size - 1);
    while (!data.empty()) {  // pipelined requests, one after another
        RequestParser parser(8192);
        if (!feed(parser, data, piece, true) || !parser.is_header_done()) return 0;
        Request req;
        req.method = parser.method();
        req.headers = parser.headers();
        (void)validHostField(parser.version(), parser.hostFields(), req.headers.value("Host"));
        if (!req.setTarget(parser.target())) return 0;
        (void)req.cookies();
        (void)req.queryAll("q");
        BodySpool spool(1000, 100);
        parser.setSink([&spool](std::string_view d) { return static_cast<bool>(spool.append(d)); });
        if (!feed(parser, data, piece, false)) return 0;
        parser.setSink(nullptr);
        auto body = spool.reader();
        req.setBodyArrived(body.get());
        req.contentLength = static_cast<std::int64_t>(spool.size());
        req.headers.set("Content-Type", "application/x-www-form-urlencoded");
        req.method = "POST";
        (void)req.parseForm();
        (void)req.formValue("a");
        if (!parser.is_done()) return 0;
    }
    return 0;
}
