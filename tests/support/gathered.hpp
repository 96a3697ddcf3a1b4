#pragma once
// Serves a handler chain the way a connection does: a request with a body
// starts with the body not yet read; when the chain waits for it
// (Request::awaitBody, as the route table's body cap does), the body is
// gathered under that cap, the cap plus the byte that tells "more", and what
// waited runs on it. Handlers served so meet the route's cap exactly as in the
// server, where nothing but the cap bounds an upload.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/body_spool.hpp"
#include "platform/http.hpp"

namespace tamsel::testing {

inline void serveGathered(const platform::http::Handler& chain, platform::http::Request& req,
                          platform::http::Response& res) {
    namespace http = platform::http;
    std::string body;
    if (req.body != nullptr) {
        auto all = http::readAll(*req.body, SIZE_MAX);
        ASSERT_TRUE(all) << all.error().message();
        body = std::move(*all);
    }
    struct NotYet final : http::BodyReader {
        platform::Result<std::size_t> read(std::span<char>) override {
            ADD_FAILURE() << "the body was read before the route waited for it";
            return platform::fail("body read before it arrived");
        }
    } notYet;
    http::StringBody empty("");
    if (req.contentLength != 0)
        req.setBodyPending(&notYet);
    else
        req.body = &empty;
    chain(req, res);
    auto pending = req.takePendingBody();
    if (!pending) return;
    http::BodySpool spool(pending->max, 1 << 20);
    if (req.contentLength > pending->max) {
        spool.markTooLarge();  // refused before a byte is read, as the server does
    } else {
        auto kept = spool.append(body);
        ASSERT_TRUE(kept) << kept.error().message();
    }
    auto gathered = spool.reader();
    req.setBodyArrived(gathered.get());
    pending->next(req, res);
}

}  // namespace tamsel::testing
