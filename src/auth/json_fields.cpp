/*
 * Converts JSON values into strings and string lists and words the error when the type is wrong.
 * The field makers wrap decodeString and decodeStringList in callbacks that answer only true or
 * false and park the error in a shared err; decodeFields runs them and turns a false into that
 * error. The same err object must therefore be given to the fields and to decodeFields.
 */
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
        // Covers int64, uint64 and double, which the error texts do not tell apart.
        default: return "number";
    }
}

namespace {

bool keep(Result<void> r, platform::Error& err) {
    if (!r) err = std::move(r.error());
    return r.has_value();
}

}  // namespace

platform::JSONField stringField(std::string_view key, std::string& out, platform::Error& err) {
    // The callback holds references to out and err and a view of key, so all three must outlive
    // the returned field.
    return {key, [key, &out, &err](const boost::json::value& v) { return keep(decodeString(v, key, out), err); }};
}

platform::JSONField stringListField(std::string_view key, std::vector<std::string>& out, platform::Error& err) {
    return {key, [key, &out, &err](const boost::json::value& v) { return keep(decodeStringList(v, key, out), err); },
            [&out] { out.clear(); }};
}

Result<void> decodeFields(const boost::json::object& o, std::span<const platform::JSONField> fields,
                          platform::Error& err) {
    if (!platform::decodeJSONFields(o, fields)) return fail(std::move(err));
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
    // Clearing first means a failure leaves only the elements before the bad one: ["a", null, 3]
    // leaves "a" and "" in out and fails on the number.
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
