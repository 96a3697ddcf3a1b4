#include "auth/json_fields.hpp"

#include <boost/json/value.hpp>

#include "platform/strings.hpp"

namespace tamsel::auth {

using platform::fail;
using platform::Result;

std::string_view jsonKind(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::object: return "object";
        case boost::json::kind::array: return "array";
        case boost::json::kind::string: return "string";
        case boost::json::kind::bool_: return "bool";
        case boost::json::kind::null: return "null";
        default: return "number";
    }
}

Result<void> forEachField(const boost::json::object& o, std::span<const std::string_view> fields,
                          const std::function<Result<void>(std::size_t, const boost::json::value&)>& set) {
    for (const auto& entry : o) {
        std::string_view key = entry.key();
        std::size_t match = fields.size();
        for (std::size_t i = 0; i < fields.size() && match == fields.size(); ++i)
            if (fields[i] == key) match = i;
        for (std::size_t i = 0; i < fields.size() && match == fields.size(); ++i)
            if (platform::equalFoldASCII(fields[i], key)) match = i;
        if (match == fields.size()) continue;
        if (auto r = set(match, entry.value()); !r) return r;
    }
    return platform::ok();
}

Result<void> decodeString(const boost::json::value& v, std::string_view field, std::string& out) {
    if (v.is_null()) return platform::ok();
    if (!v.is_string())
        return fail("cannot decode " + platform::quote(field) + ": want a string, got " + std::string(jsonKind(v)));
    out = std::string(v.as_string());
    return platform::ok();
}

Result<void> decodeStringList(const boost::json::value& v, std::string_view field, std::vector<std::string>& out) {
    out.clear();
    if (v.is_null()) return platform::ok();
    if (!v.is_array())
        return fail("cannot decode " + platform::quote(field) + ": want an array of strings, got " +
                    std::string(jsonKind(v)));
    for (const auto& item : v.as_array()) {
        if (item.is_null()) {
            out.emplace_back();
            continue;
        }
        if (!item.is_string())
            return fail("cannot decode " + platform::quote(field) + ": want an array of strings, got an element of " +
                        std::string(jsonKind(item)));
        out.emplace_back(item.as_string());
    }
    return platform::ok();
}

}  // namespace tamsel::auth
