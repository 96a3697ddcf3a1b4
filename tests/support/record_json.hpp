/*
 * Converts service records to Boost.JSON values through tag_invoke overloads, which
 * boost::json::value_from finds by argument-dependent lookup because they stand in the records'
 * own namespace. A caller passes a record to value_from, as lessonJSON does, and the matching
 * overload assigns a complete object to the value it is handed. The shared helpers in record_json
 * turn instants and id lists into JSON, so these look alike in every record. Nothing here keeps
 * state, and the conversion goes one way, from record to JSON.
 */
#pragma once
// The JSON form of the services' records that tests write expectations and a
// fake instance's answers in (the mirror reads the keys in any order): every
// key written, optional values null when absent, instants as RFC 3339
// UTC text with whole seconds. The program itself answers with the REST API's
// own records (src/api/records.hpp).

#include <boost/json.hpp>

#include "platform/time.hpp"
#include "services/records.hpp"

namespace tamsel::services {

namespace json = boost::json;

namespace record_json {

inline json::value instant(Instant t) { return json::string(platform::formatRFC3339(t)); }

// An empty optional becomes JSON null rather than a missing key, so an object has the same keys
// whether or not the instant is set.
inline json::value optionalInstant(const std::optional<Instant>& t) {
    if (!t) return nullptr;
    return instant(*t);
}

// Keeps order and duplicates: {3, 1} gives [3,1], and an empty list gives [] rather than null.
inline json::array int64s(const std::vector<std::int64_t>& ids) {
    json::array a;
    a.reserve(ids.size());
    for (auto id : ids) a.emplace_back(id);
    return a;
}

}  // namespace record_json

// The chapter order is written as the record holds it, since the sequence of ids is itself the
// data; sorting it here would lose that.
inline void tag_invoke(const json::value_from_tag&, json::value& jv, const Lesson& l) {
    json::array tags;
    for (const auto& t : l.Tags) tags.emplace_back(t);
    jv = json::object{
        {"id", l.ID},
        {"title", l.Title},
        {"prolog", l.Prolog},
        {"isPublic", l.IsPublic},
        {"isPublished", l.IsPublished},
        {"chapterOrder", record_json::int64s(l.ChapterOrder)},
        {"tags", std::move(tags)},
        {"lastEditedBy", l.LastEditedBy},
        {"lastEditedAt", record_json::instant(l.LastEditedAt)},
        {"createdAt", record_json::instant(l.CreatedAt)},
    };
}

inline void tag_invoke(const json::value_from_tag&, json::value& jv, const Chapter& c) {
    jv = json::object{
        {"id", c.ID},
        {"lessonId", c.LessonID},
        {"title", c.Title},
        {"body", c.Body},
        {"lastEditedBy", c.LastEditedBy},
        {"lastEditedAt", record_json::instant(c.LastEditedAt)},
        {"createdAt", record_json::instant(c.CreatedAt)},
    };
}

// The object has no "path" key; attachmentJSON adds it afterwards from the record's Path().
inline void tag_invoke(const json::value_from_tag&, json::value& jv, const Attachment& a) {
    jv = json::object{
        {"id", a.ID},
        {"lessonId", a.LessonID},
        {"filename", a.Filename},
        {"sizeBytes", a.SizeBytes},
        {"uploadedBy", a.UploadedBy},
        {"uploadedAt", record_json::instant(a.UploadedAt)},
    };
}

inline void tag_invoke(const json::value_from_tag&, json::value& jv, const User& u) {
    jv = json::object{
        {"id", u.ID},
        {"email", u.Email},
        {"displayName", u.DisplayName},
        {"createdAt", record_json::instant(u.CreatedAt)},
        {"updatedAt", record_json::instant(u.UpdatedAt)},
    };
}

// A token that was not revoked has "revokedAt": null, while its expiry is a plain instant and so
// is never null, unlike a voucher's.
inline void tag_invoke(const json::value_from_tag&, json::value& jv, const Token& t) {
    jv = json::object{
        {"id", t.ID},
        {"createdAt", record_json::instant(t.CreatedAt)},
        {"expiresAt", record_json::instant(t.ExpiresAt)},
        {"revokedAt", record_json::optionalInstant(t.RevokedAt)},
    };
}

inline void tag_invoke(const json::value_from_tag&, json::value& jv, const Voucher& v) {
    // Starts as null and becomes a string only when the record holds a code, so the key is written
    // either way.
    json::value code = nullptr;
    if (v.Code) code = json::string(*v.Code);
    jv = json::object{
        {"id", v.ID},
        {"lessonId", v.LessonID},
        {"code", std::move(code)},
        {"createdBy", v.CreatedBy},
        {"createdAt", record_json::instant(v.CreatedAt)},
        {"expiresAt", record_json::optionalInstant(v.ExpiresAt)},
        {"revokedAt", record_json::optionalInstant(v.RevokedAt)},
    };
}

// The status goes out as what statusText makes of it, not as the stored value.
inline void tag_invoke(const json::value_from_tag&, json::value& jv, const Subscription& s) {
    jv = json::object{
        {"status", statusText(s.Status)},
        {"completedChapterIds", record_json::int64s(s.CompletedChapterIDs)},
    };
}

}  // namespace tamsel::services
