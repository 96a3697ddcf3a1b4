/*
 * Puts one nesting limit on JSON from outside and turns a parse failure into text, naming the
 * limit when it was the cause.
 */
#include "platform/json_read.hpp"

#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>

namespace tamsel::platform {

boost::json::parse_options outsideJSONOptions() {
    boost::json::parse_options options;
    options.max_depth = maxJSONDepth;
    return options;
}

boost::json::value parseOutsideJSON(std::string_view text, boost::system::error_code& ec) {
    // The empty braces stand for the default storage, so the value does not depend on a caller's
    // memory resource.
    return boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, {}, outsideJSONOptions());
}

std::string jsonErrorText(const boost::system::error_code& ec) {
    if (ec == boost::json::error::too_deep) return "nested deeper than " + std::to_string(maxJSONDepth) + " levels";
    return ec.message();
}

}  // namespace tamsel::platform
