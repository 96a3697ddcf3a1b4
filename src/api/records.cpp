/*
 * Carries data between the domain services and JSON in both directions. On the way out, a service
 * record is converted to an API record, which toJSON turns into a Boost.JSON object with its keys
 * inserted in the order they are to appear. On the way in, fieldsOf pairs each key of a request
 * body with the member it fills, and readBody uses that list to decode the request.
 */
#include "api/records.hpp"

#include <boost/json.hpp>

#include "api/email.hpp"
#include "requrl/requrl.hpp"

namespace tamsel::api {
namespace json = boost::json;
namespace {

json::value time(Instant t) { return json::string(platform::formatRFC3339(t)); }

// An unset time becomes an explicit null, so the key stays in the answer; optText does the same
// for strings.
json::value optTime(const std::optional<Instant>& t) { return t ? time(*t) : json::value(nullptr); }

json::value optText(const std::optional<std::string>& s) { return s ? json::value(*s) : json::value(nullptr); }

// Starts as an array, so an empty list is written as [] and not as null.
json::array ids(const std::vector<std::int64_t>& list) {
    json::array a;
    a.reserve(list.size());
    for (auto id : list) a.emplace_back(id);
    return a;
}

json::array texts(const std::vector<std::string>& list) {
    json::array a;
    a.reserve(list.size());
    for (const auto& s : list) a.emplace_back(s);
    return a;
}

// Shared by the plain token answer and the answer to a newly created token, so the two cannot
// drift apart in their common keys.
json::object tokenObject(const PersonalAccessToken& t) {
    return {
        {"createdAt", time(t.createdAt)},
        {"expiresAt", time(t.expiresAt)},
        {"id", t.id},
        {"revokedAt", optTime(t.revokedAt)},
    };
}

}  // namespace

// The conversions here fill their records by position, so the values must follow the member order
// of the struct. Neighbours of one type, such as IsPublic and IsPublished, would swap without a
// compile error; adding a member to the struct means adding it at the same place here.
Lesson toAPILesson(const services::Lesson& l) {
    return {l.ChapterOrder, l.CreatedAt,    l.ID,     l.IsPublic, l.IsPublished,
            l.LastEditedAt, l.LastEditedBy, l.Prolog, l.Tags,     l.Title};
}

Chapter toAPIChapter(const services::Chapter& c) {
    return {c.Body, c.CreatedAt, c.ID, c.LastEditedAt, c.LastEditedBy, c.LessonID, c.Title};
}

Attachment toAPIAttachment(const services::Attachment& a) {
    return {a.Filename, a.ID, a.LessonID, a.Path(), a.SizeBytes, a.UploadedAt, a.UploadedBy};
}

// The request is needed only for building the redeem link. A voucher without a code gets no link,
// so `code` and `redeemUrl` are null together.
Voucher toAPIVoucher(const platform::http::Request& req, const services::Voucher& v) {
    std::optional<std::string> redeemUrl;
    if (v.Code) redeemUrl = requrl::VoucherRedeemURL(req, *v.Code);
    return {v.Code, v.CreatedAt, v.CreatedBy, v.ExpiresAt, v.ID, v.LessonID, std::move(redeemUrl), v.RevokedAt};
}

User toAPIUser(const services::User& u) { return {u.CreatedAt, u.DisplayName, u.Email, u.ID, u.UpdatedAt}; }

PersonalAccessToken toAPIToken(const services::Token& t) { return {t.CreatedAt, t.ExpiresAt, t.ID, t.RevokedAt}; }

// The status is stored as text; the completed ids are copied in the order given.
LessonSubscription toAPISubscription(services::SubscriptionStatus status, const std::vector<std::int64_t>& completed) {
    return {completed, std::string(services::statusText(status))};
}

// The encoder does not sort keys, so the order of this list is the order in the answer. A new key
// belongs at its alphabetical place, here and in the other overloads.
json::value toJSON(const Lesson& l) {
    return json::object{
        {"chapterOrder", ids(l.chapterOrder)},
        {"createdAt", time(l.createdAt)},
        {"id", l.id},
        {"isPublic", l.isPublic},
        {"isPublished", l.isPublished},
        {"lastEditedAt", time(l.lastEditedAt)},
        {"lastEditedBy", l.lastEditedBy},
        {"prolog", l.prolog},
        {"tags", texts(l.tags)},
        {"title", l.title},
    };
}

json::value toJSON(const Chapter& c) {
    return json::object{
        {"body", c.body},
        {"createdAt", time(c.createdAt)},
        {"id", c.id},
        {"lastEditedAt", time(c.lastEditedAt)},
        {"lastEditedBy", c.lastEditedBy},
        {"lessonId", c.lessonId},
        {"title", c.title},
    };
}

json::value toJSON(const Attachment& a) {
    return json::object{
        {"filename", a.filename},     {"id", a.id},
        {"lessonId", a.lessonId},     {"path", a.path},
        {"sizeBytes", a.sizeBytes},   {"uploadedAt", time(a.uploadedAt)},
        {"uploadedBy", a.uploadedBy},
    };
}

json::value toJSON(const Voucher& v) {
    return json::object{
        {"code", optText(v.code)},
        {"createdAt", time(v.createdAt)},
        {"createdBy", v.createdBy},
        {"expiresAt", optTime(v.expiresAt)},
        {"id", v.id},
        {"lessonId", v.lessonId},
        {"redeemUrl", optText(v.redeemUrl)},
        {"revokedAt", optTime(v.revokedAt)},
    };
}

// The address is reduced to its bare form only in the answer; the record keeps the stored text.
json::value toJSON(const User& u) {
    // Profile edits in the browser store e-mail text unchecked; such a text is
    // written as stored rather than failing the whole answer.
    auto bare = parseMailbox(u.email);
    return json::object{
        {"createdAt", time(u.createdAt)},  {"displayName", u.displayName},
        {"email", bare ? *bare : u.email}, {"id", u.id},
        {"updatedAt", time(u.updatedAt)},
    };
}

json::value toJSON(const PersonalAccessToken& t) { return tokenObject(t); }

json::value toJSON(const PersonalAccessTokenCreated& t) {
    json::object o = tokenObject(t.token);
    // Appended last, which is also its alphabetical place after "revokedAt". The raw token enters
    // JSON only through this overload, so answers built from PersonalAccessToken cannot contain
    // it.
    o["token"] = t.raw;
    return o;
}

json::value toJSON(const LessonSubscription& s) {
    return json::object{
        {"completedChapterIds", ids(s.completedChapterIds)},
        {"status", s.status},
    };
}

json::value toJSON(const ImageUploadResult& r) {
    return json::object{
        {"id", r.id},
        {"path", r.path},
    };
}

// The fieldsOf lists refer into the record passed in, so that record must outlive the list;
// readBody meets this by using both within one call.
std::vector<BodyField> fieldsOf(LessonCreate& b) {
    return {optTextField("prolog", b.prolog), textField("title", b.title)};
}
// All six fields are optional, so a key left out leaves its member unset and UpdateLesson passes
// it on unset in the patch.
std::vector<BodyField> fieldsOf(LessonUpdate& b) {
    return {optIntListField("chapterOrder", b.chapterOrder),
            optBoolField("isPublic", b.isPublic),
            optBoolField("isPublished", b.isPublished),
            optTextField("prolog", b.prolog),
            optTextListField("tags", b.tags),
            optTextField("title", b.title)};
}
std::vector<BodyField> fieldsOf(ChapterCreate& b) {
    return {optTextField("body", b.body), textField("title", b.title)};
}
std::vector<BodyField> fieldsOf(ChapterUpdate& b) {
    return {optTextField("body", b.body), optTextField("title", b.title)};
}
// A plain integer field has no unset state: a body without the key leaves the 0 from the struct.
std::vector<BodyField> fieldsOf(ChapterMove& b) { return {intField("targetLessonId", b.targetLessonId)}; }
std::vector<BodyField> fieldsOf(VoucherCreate& b) { return {optTimeField("expiresAt", b.expiresAt)}; }
// Unlike a voucher's expiry this one is not optional, so a missing value can be told only by the
// zero instant the struct starts with.
std::vector<BodyField> fieldsOf(PersonalAccessTokenCreate& b) { return {timeField("expiresAt", b.expiresAt)}; }
std::vector<BodyField> fieldsOf(UserUpdate& b) {
    return {optTextField("displayName", b.displayName), optEmailField("email", b.email)};
}

}  // namespace tamsel::api
