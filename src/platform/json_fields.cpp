/*
 * Walks a JSON object's members in document order and hands each value to the table entry its key
 * selects. Both overloads end in the same loop; the one for any value first settles null and
 * non-objects.
 */
#include "platform/json_fields.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/strings.hpp"

namespace tamsel::platform {
namespace {

// Two passes, so that with entries "id" and "ID" in that order the key "ID" takes the second, not
// the first one that folds to it.
const JSONField* fieldFor(std::string_view key, std::span<const JSONField> fields) {
    for (const auto& f : fields)
        if (f.key == key) return &f;
    for (const auto& f : fields)
        if (equalFoldASCII(f.key, key)) return &f;
    return nullptr;
}

}  // namespace

bool decodeJSONFields(const boost::json::object& o, std::span<const JSONField> fields) {
    for (const auto& [key, value] : o) {
        const JSONField* field = fieldFor({key.data(), key.size()}, fields);
        if (field == nullptr) continue;
        if (!value.is_null()) {
            if (!field->assign(value)) return false;
        } else if (field->clear) {
            field->clear();
        }
    }
    return true;
}

bool decodeJSONFields(const boost::json::value& v, std::span<const JSONField> fields) {
    if (v.is_null()) return true;
    if (!v.is_object()) return false;
    return decodeJSONFields(v.get_object(), fields);
}

}  // namespace tamsel::platform
