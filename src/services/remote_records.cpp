/*
 * Turns parsed JSON into lesson, chapter and attachment records. Each recordInto overload builds a
 * table that pairs JSON keys with converters writing straight into the record's members, and
 * platform::decodeJSONFields runs that table over the value. Lists go through recordsInto and
 * listInto, which hand each non-null element to the matching recordInto. A converter reports a
 * misfit by returning false, and what was written before it is not undone.
 */
#include "services/remote_records.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "platform/json_fields.hpp"
#include "platform/time.hpp"

namespace tamsel::services {

namespace json = boost::json;

namespace {

using Field = platform::JSONField;

bool intInto(const json::value& v, std::int64_t& out) {
    // A number that does not fit int64 arrives as uint64 or double.
    if (!v.is_int64()) return false;
    // get_int64 does not check the kind itself, so the test above has to come first. Boost.JSON
    // parses 3.0 as a double, which is refused there although the number is whole.
    out = v.get_int64();
    return true;
}

bool textInto(const json::value& v, std::string& out) {
    if (!v.is_string()) return false;
    out = std::string(v.get_string());
    return true;
}

bool boolInto(const json::value& v, bool& out) {
    if (!v.is_bool()) return false;
    out = v.get_bool();
    return true;
}

bool timeInto(const json::value& v, Instant& out) {
    if (!v.is_string()) return false;
    auto t = platform::parseRFC3339(v.get_string());
    if (!t) return false;
    out = *t;
    return true;
}

// A null element is the element type's zero value.
template <class T, class Elem>
bool listInto(const json::value& v, std::vector<T>& out, Elem elem) {
    if (!v.is_array()) return false;
    out.clear();
    out.reserve(v.get_array().size());
    for (const auto& item : v.get_array()) {
        T value{};
        // `[4, null]` read as integers becomes {4, 0}, while `["a", 5]` read as texts fails with
        // "a" already in `out`.
        if (!item.is_null() && !elem(item, value)) return false;
        out.push_back(std::move(value));
    }
    return true;
}

Field intField(std::string_view key, std::int64_t& out) {
    // The lambda keeps a reference to `out`, so a Field may be used only while the record it
    // writes to is alive and in place. The tables below are locals that end with the call that
    // decodes the record. The other field makers bind in the same way.
    return {key, [&out](const json::value& v) { return intInto(v, out); }};
}
Field textField(std::string_view key, std::string& out) {
    return {key, [&out](const json::value& v) { return textInto(v, out); }};
}
Field boolField(std::string_view key, bool& out) {
    return {key, [&out](const json::value& v) { return boolInto(v, out); }};
}
Field timeField(std::string_view key, Instant& out) {
    return {key, [&out](const json::value& v) { return timeInto(v, out); }};
}
Field intListField(std::string_view key, std::vector<std::int64_t>& out) {
    return {key, [&out](const json::value& v) { return listInto(v, out, intInto); }};
}
Field textListField(std::string_view key, std::vector<std::string>& out) {
    return {key, [&out](const json::value& v) { return listInto(v, out, textInto); }};
}

bool recordInto(const json::value& v, Lesson& l) {
    // The converters themselves refuse null, so a null field can stay empty only because
    // decodeJSONFields deals with null before calling them.
    const Field fields[] = {
        intField("id", l.ID),
        textField("title", l.Title),
        textField("prolog", l.Prolog),
        boolField("isPublic", l.IsPublic),
        boolField("isPublished", l.IsPublished),
        intListField("chapterOrder", l.ChapterOrder),
        textListField("tags", l.Tags),
        textField("lastEditedBy", l.LastEditedBy),
        timeField("lastEditedAt", l.LastEditedAt),
        timeField("createdAt", l.CreatedAt),
    };
    return platform::decodeJSONFields(v, fields);
}

bool recordInto(const json::value& v, Chapter& c) {
    const Field fields[] = {
        intField("id", c.ID),
        intField("lessonId", c.LessonID),
        textField("title", c.Title),
        textField("body", c.Body),
        textField("lastEditedBy", c.LastEditedBy),
        timeField("lastEditedAt", c.LastEditedAt),
        timeField("createdAt", c.CreatedAt),
    };
    return platform::decodeJSONFields(v, fields);
}

bool recordInto(const json::value& v, Attachment& a) {
    const Field fields[] = {
        textField("id", a.ID),
        intField("lessonId", a.LessonID),
        textField("filename", a.Filename),
        intField("sizeBytes", a.SizeBytes),
        textField("uploadedBy", a.UploadedBy),
        timeField("uploadedAt", a.UploadedAt),
    };
    return platform::decodeJSONFields(v, fields);
}

template <class T>
bool recordsInto(const json::value& v, std::vector<T>& out) {
    // Cleared before the null test, so that a null answer empties a vector the caller had already
    // filled. listInto alone would refuse null as not being an array.
    out.clear();
    if (v.is_null()) return true;
    // recordInto is overloaded and cannot be passed by its bare name; the lambda lets T choose the
    // overload.
    return listInto(v, out, [](const json::value& item, T& record) { return recordInto(item, record); });
}

}  // namespace

bool decodeRemote(const json::value& v, Lesson& out) {
    // A key missing from the answer has no value to convert, so without this reset a reused Lesson
    // would keep its old content in that field.
    out = Lesson{};
    return recordInto(v, out);
}
bool decodeRemote(const json::value& v, std::vector<Lesson>& out) { return recordsInto(v, out); }
bool decodeRemote(const json::value& v, std::vector<Chapter>& out) { return recordsInto(v, out); }
bool decodeRemote(const json::value& v, std::vector<Attachment>& out) { return recordsInto(v, out); }

}  // namespace tamsel::services
