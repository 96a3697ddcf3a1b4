// The text rules under the JSON readers and writers: JSON string literals we
// write (any bytes in, valid JSON out), RFC 3339 times and e-mail mailboxes
// read from API bodies and mirrored records.

#include <string>

#include <boost/json.hpp>

#include "api/email.hpp"
#include "fuzz_support.hpp"
#include "platform/json_text.hpp"
#include "platform/strings.hpp"
#include "platform/time.hpp"

namespace platform = tamsel::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto in = tamsel::fuzz::text(data, size);

    std::string literal;
    platform::appendJSONString(literal, in);
    boost::system::error_code ec;
    auto value = boost::json::parse(literal, ec);
    FUZZ_CHECK(!ec && value.is_string());
    std::string_view back = value.get_string();
    FUZZ_CHECK(platform::validUTF8(back));
    if (platform::validUTF8(in)) FUZZ_CHECK(back == in);

    if (auto t = platform::parseRFC3339(in)) {
        auto again = platform::parseRFC3339(platform::formatRFC3339(*t));
        FUZZ_CHECK(again && *again == *t);
    }

    if (auto address = tamsel::api::parseMailbox(in)) {
        auto again = tamsel::api::parseMailbox(*address);
        FUZZ_CHECK(again && *again == *address);
    }
    return 0;
}
