/*
 * Runs a value and a schema down together. The caller builds a checker over the root description
 * and calls check(), which empties the shared error list and starts the recursive walk(). At each
 * level walk() resolves references through deref() and find(), applies the keywords it knows, and
 * records mismatches with fail() instead of stopping, so one run can report several problems. A
 * reference that names nothing in the root throws, since that is a broken description rather than
 * a bad answer.
 */
#pragma once
// Checks answers against the embedded API description, so the document and the
// code cannot drift apart: the schema subset the description uses ($ref,
// allOf, type lists, required, properties, items, enum, date-time), with no
// key allowed that the schema does not name.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "api/gen.hpp"
#include "api/swagger.hpp"
#include "platform/strings.hpp"
#include "platform/time.hpp"

namespace tamsel::testing {

namespace json = boost::json;

// Parsed on the first call and kept for the life of the program, so references into it stay valid
// between tests.
inline const json::object& apiDescription() {
    static const json::value doc = json::parse(*api::rawSpec());
    return doc.as_object();
}

class SchemaChecker {
public:
    // Keeps a reference, not a copy: the root object must outlive the checker.
    explicit SchemaChecker(const json::object& root) : root_(root) {}

    // Problems found, each naming the place in the value; empty when it conforms.
    std::vector<std::string> check(const json::value& value, const json::value& schema) {
        // The list is a member, so without this a second check() would also return the problems of
        // the first.
        errors_.clear();
        walk(value, schema, "$");
        return errors_;
    }

    // Follows a chain of references until a schema without $ref is reached. Keys standing beside a
    // $ref are ignored, because only the target is returned.
    [[nodiscard]] const json::value& deref(const json::value& schema) const {
        const json::value* s = &schema;
        while (s->is_object() && s->as_object().contains("$ref")) s = find(s->as_object().at("$ref").as_string());
        return *s;
    }

private:
    const json::value* find(std::string_view ref) const {
        // "#/components/schemas/Name"
        auto parts = platform::splitString(ref.substr(2), '/');
        const json::value* node = nullptr;
        const json::object* obj = &root_;
        for (const auto& p : parts) {
            node = obj->if_contains(p);
            if (node == nullptr) throw std::runtime_error("unresolved reference " + std::string(ref));
            obj = node->if_object();
        }
        return node;
    }

    void fail(const std::string& where, const std::string& what) { errors_.push_back(where + ": " + what); }

    static bool hasType(const json::value& v, std::string_view type) {
        if (type == "null") return v.is_null();
        if (type == "string") return v.is_string();
        if (type == "boolean") return v.is_bool();
        // Looks at how the number is stored, so 3 is an integer but 3.0, which the parser holds as
        // a double, is not.
        if (type == "integer") return v.is_int64() || v.is_uint64();
        if (type == "number") return v.is_number();
        if (type == "array") return v.is_array();
        if (type == "object") return v.is_object();
        // An unknown type name matches no value, so a misspelt type in the description surfaces as
        // a wrong-type problem.
        return false;
    }

    void walk(const json::value& v, const json::value& rawSchema, const std::string& where) {
        const auto& schema = deref(rawSchema).as_object();
        // The parts are merged before walking. Walking the value against each part alone would
        // report the keys of the other parts as unknown. Only required and properties are taken
        // from the parts.
        if (const auto* all = schema.if_contains("allOf")) {
            // Composition: every part applies, and together they name the allowed keys.
            json::object merged;
            json::array required;
            json::object props;
            for (const auto& part : all->as_array()) {
                const auto& p = deref(part).as_object();
                if (const auto* r = p.if_contains("required"))
                    for (const auto& k : r->as_array()) required.push_back(k);
                // When two parts define the same property, the later one replaces the earlier.
                if (const auto* pr = p.if_contains("properties"))
                    for (const auto& [k, s] : pr->as_object()) props[k] = s;
            }
            merged["type"] = "object";
            merged["required"] = required;
            merged["properties"] = props;
            // The merged schema has no allOf, so this call takes the plain path below and does not
            // come back here.
            return walk(v, merged, where);
        }
        if (const auto* type = schema.if_contains("type")) {
            bool ok = false;
            if (type->is_string())
                ok = hasType(v, type->as_string());
            else
                for (const auto& t : type->as_array()) ok = ok || hasType(v, t.as_string());
            // Returns at once, since the remaining keywords mean little for a value of the wrong
            // type.
            if (!ok) return fail(where, "wrong type, want " + json::serialize(*type) + ", got " + json::serialize(v));
        }
        // A null that got past the type test is done, so a nullable enum need not list null among
        // its options.
        if (v.is_null()) return;
        if (const auto* e = schema.if_contains("enum")) {
            bool found = false;
            for (const auto& option : e->as_array()) found = found || option == v;
            if (!found) fail(where, "not one of " + json::serialize(*e));
        }
        if (const auto* format = schema.if_contains("format"); format && v.is_string()) {
            std::string_view s = v.as_string();
            if (format->as_string() == "date-time" && !platform::parseRFC3339(s)) fail(where, "not a date-time");
            if (format->as_string() == "uri" && s.find("://") == std::string_view::npos) fail(where, "not a URI");
        }
        if (v.is_array()) {
            if (const auto* items = schema.if_contains("items")) {
                std::size_t i = 0;
                // Builds places such as "$[2].id": the index is added here, the key name in the
                // object branch.
                for (const auto& e : v.as_array()) walk(e, *items, where + "[" + std::to_string(i++) + "]");
            }
        }
        if (v.is_object()) {
            const auto* props = schema.if_contains("properties");
            if (const auto* req = schema.if_contains("required"))
                for (const auto& k : req->as_array())
                    if (!v.as_object().contains(k.as_string()))
                        fail(where, "missing required key " + std::string(k.as_string()));
            for (const auto& [k, e] : v.as_object()) {
                // Without properties in the schema, ps stays null and each key of the object is
                // reported.
                const json::value* ps = props ? props->as_object().if_contains(k) : nullptr;
                if (ps == nullptr) {
                    fail(where, "key " + std::string(k) + " is not in the schema");
                    continue;
                }
                walk(e, *ps, where + "." + std::string(k));
            }
        }
    }

    const json::object& root_;
    std::vector<std::string> errors_;
};

}  // namespace tamsel::testing
