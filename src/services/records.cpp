#include "services/records.hpp"

#include <algorithm>

#include <boost/json.hpp>

#include "platform/links.hpp"

namespace tamsel::services {

namespace json = boost::json;

namespace {

json::value instant(Instant t) { return json::string(platform::formatRFC3339(t)); }

json::value optionalInstant(const std::optional<Instant>& t) {
    if (!t) return nullptr;
    return instant(*t);
}

json::array int64s(const std::vector<std::int64_t>& ids) {
    json::array a;
    a.reserve(ids.size());
    for (auto id : ids) a.emplace_back(id);
    return a;
}

}  // namespace

std::string Attachment::Path() const {
    return platform::linkPath("/lessons/", LessonID, "/attachments/", ID);
}

std::string Image::Path() const { return platform::linkPath("/img/", ID); }

bool Voucher::Active(Instant now) const {
    if (RevokedAt) return false;
    return !ExpiresAt || *ExpiresAt > now;
}

bool visible(std::int64_t lessonID, bool isPublic, bool isPublished, const Viewer& viewer) {
    if (viewer.admin) return true;
    if (!isPublished) return false;
    return viewer.authenticated || isPublic ||
           std::ranges::find(viewer.unlocked, lessonID) != viewer.unlocked.end();
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const Lesson& l) {
    json::array tags;
    for (const auto& t : l.Tags) tags.emplace_back(t);
    jv = json::object{
        {"id", l.ID},
        {"title", l.Title},
        {"prolog", l.Prolog},
        {"isPublic", l.IsPublic},
        {"isPublished", l.IsPublished},
        {"chapterOrder", int64s(l.ChapterOrder)},
        {"tags", std::move(tags)},
        {"lastEditedBy", l.LastEditedBy},
        {"lastEditedAt", instant(l.LastEditedAt)},
        {"createdAt", instant(l.CreatedAt)},
    };
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const Chapter& c) {
    jv = json::object{
        {"id", c.ID},
        {"lessonId", c.LessonID},
        {"title", c.Title},
        {"body", c.Body},
        {"lastEditedBy", c.LastEditedBy},
        {"lastEditedAt", instant(c.LastEditedAt)},
        {"createdAt", instant(c.CreatedAt)},
    };
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const Attachment& a) {
    jv = json::object{
        {"id", a.ID},
        {"lessonId", a.LessonID},
        {"filename", a.Filename},
        {"sizeBytes", a.SizeBytes},
        {"uploadedBy", a.UploadedBy},
        {"uploadedAt", instant(a.UploadedAt)},
    };
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const User& u) {
    jv = json::object{
        {"id", u.ID},
        {"email", u.Email},
        {"displayName", u.DisplayName},
        {"createdAt", instant(u.CreatedAt)},
        {"updatedAt", instant(u.UpdatedAt)},
    };
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const Token& t) {
    jv = json::object{
        {"id", t.ID},
        {"createdAt", instant(t.CreatedAt)},
        {"expiresAt", instant(t.ExpiresAt)},
        {"revokedAt", optionalInstant(t.RevokedAt)},
    };
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const Voucher& v) {
    json::value code = nullptr;
    if (v.Code) code = json::string(*v.Code);
    jv = json::object{
        {"id", v.ID},
        {"lessonId", v.LessonID},
        {"code", std::move(code)},
        {"createdBy", v.CreatedBy},
        {"createdAt", instant(v.CreatedAt)},
        {"expiresAt", optionalInstant(v.ExpiresAt)},
        {"revokedAt", optionalInstant(v.RevokedAt)},
    };
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const Subscription& s) {
    jv = json::object{
        {"status", s.Status},
        {"completedChapterIds", int64s(s.CompletedChapterIDs)},
    };
}

}  // namespace tamsel::services
