#pragma once
// The records of the REST API: what operations answer (keys in alphabetical
// order, every key always present, lists never null) and the request bodies
// they read. Each answer record is made from the domain services' record by a
// conversion that cannot fail.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "api/decode.hpp"
#include "api/json.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/time.hpp"
#include "services/records.hpp"

namespace tamsel::api {

using platform::Instant;

struct Lesson {
    std::vector<std::int64_t> chapterOrder;
    Instant createdAt{};
    std::int64_t id = 0;
    bool isPublic = false;
    bool isPublished = false;
    Instant lastEditedAt{};
    std::string lastEditedBy;
    std::string prolog;
    std::vector<std::string> tags;
    std::string title;
};

struct Chapter {
    std::string body;
    Instant createdAt{};
    std::int64_t id = 0;
    Instant lastEditedAt{};
    std::string lastEditedBy;
    std::int64_t lessonId = 0;
    std::string title;
};

struct Attachment {
    std::string filename;
    std::string id;
    std::int64_t lessonId = 0;
    std::string path;  // the browser's download route
    std::int64_t sizeBytes = 0;
    Instant uploadedAt{};
    std::string uploadedBy;
};

struct Voucher {
    std::optional<std::string> code;
    Instant createdAt{};
    std::string createdBy;
    std::optional<Instant> expiresAt;
    std::int64_t id = 0;
    std::int64_t lessonId = 0;
    std::optional<std::string> redeemUrl;  // null exactly when code is
    std::optional<Instant> revokedAt;
};

struct User {
    Instant createdAt{};
    std::string displayName;
    std::string email;  // as stored; written as the bare address when it parses as one
    std::string id;
    Instant updatedAt{};
};

struct PersonalAccessToken {
    Instant createdAt{};
    Instant expiresAt{};
    std::int64_t id = 0;
    std::optional<Instant> revokedAt;
};

struct PersonalAccessTokenCreated {
    PersonalAccessToken token;
    std::string raw;  // written as "token"; the only answer that carries it
};

struct LessonSubscription {
    std::vector<std::int64_t> completedChapterIds;
    std::string status;  // "untracked", "inProgress" or "completed"
};

struct ImageUploadResult {
    std::string id;
    std::string path;
};

[[nodiscard]] Lesson toAPILesson(const services::Lesson& l);
[[nodiscard]] Chapter toAPIChapter(const services::Chapter& c);
[[nodiscard]] Attachment toAPIAttachment(const services::Attachment& a);
[[nodiscard]] Voucher toAPIVoucher(const platform::http::Request& req, const services::Voucher& v);
[[nodiscard]] User toAPIUser(const services::User& u);
[[nodiscard]] PersonalAccessToken toAPIToken(const services::Token& t);
[[nodiscard]] LessonSubscription toAPISubscription(services::SubscriptionStatus status,
                                                   const std::vector<std::int64_t>& completed);

[[nodiscard]] boost::json::value toJSON(const Lesson& l);
[[nodiscard]] boost::json::value toJSON(const Chapter& c);
[[nodiscard]] boost::json::value toJSON(const Attachment& a);
[[nodiscard]] boost::json::value toJSON(const Voucher& v);
[[nodiscard]] boost::json::value toJSON(const User& u);
[[nodiscard]] boost::json::value toJSON(const PersonalAccessToken& t);
[[nodiscard]] boost::json::value toJSON(const PersonalAccessTokenCreated& t);
[[nodiscard]] boost::json::value toJSON(const LessonSubscription& s);
[[nodiscard]] boost::json::value toJSON(const ImageUploadResult& r);

// Answers 200 with the JSON array of the service records converted to API
// records, [] when there are none. Each record is released once written, so
// that the records and the answer are never both held whole.
template <class Item, class Convert>
void writeJSONList(platform::http::Response& res, std::vector<Item> items, Convert convert) {
    JSONListBody out;
    for (auto& item : items) {
        out.add(toJSON(convert(item)));
        [[maybe_unused]] Item gone = std::move(item);  // a move assignment might keep the texts' buffers
    }
    out.finish(res);
}

// The same for records handed over one at a time by `each` (a service's
// Each, taking a callback), so that no list of them exists at all. When `each`
// fails, nothing is answered and its error is returned for the caller to answer.
template <class Each, class Convert>
[[nodiscard]] platform::Result<void> writeJSONListOf(platform::http::Response& res, Each each, Convert convert) {
    JSONListBody out;
    TRY(each([&](const auto& item) { out.add(toJSON(convert(item))); }));
    out.finish(res);
    return platform::ok();
}

// Request bodies. Optional keys may be left out or sent as null.
struct LessonCreate {
    std::optional<std::string> prolog;
    std::string title;
};
struct LessonUpdate {
    std::optional<std::vector<std::int64_t>> chapterOrder;
    std::optional<bool> isPublic;
    std::optional<bool> isPublished;
    std::optional<std::string> prolog;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> title;
};
struct ChapterCreate {
    std::optional<std::string> body;
    std::string title;
};
struct ChapterUpdate {
    std::optional<std::string> body;
    std::optional<std::string> title;
};
struct ChapterMove {
    std::int64_t targetLessonId = 0;  // not given: 0, which names no lesson
};
struct VoucherCreate {
    std::optional<Instant> expiresAt;  // not given: never expires
};
struct PersonalAccessTokenCreate {
    Instant expiresAt = platform::zeroInstant();
};
struct UserUpdate {
    std::optional<std::string> displayName;
    std::optional<std::string> email;  // the bare address of the mailbox sent
};

// The fields of each body, for readBody (they refer into the record).
std::vector<BodyField> fieldsOf(LessonCreate& b);
std::vector<BodyField> fieldsOf(LessonUpdate& b);
std::vector<BodyField> fieldsOf(ChapterCreate& b);
std::vector<BodyField> fieldsOf(ChapterUpdate& b);
std::vector<BodyField> fieldsOf(ChapterMove& b);
std::vector<BodyField> fieldsOf(VoucherCreate& b);
std::vector<BodyField> fieldsOf(PersonalAccessTokenCreate& b);
std::vector<BodyField> fieldsOf(UserUpdate& b);

// Reads the request body into `record`; on failure answers 400 "invalid JSON
// body" (or 413 for an oversized body) and returns false.
template <class Body>
bool readBody(platform::http::Request& req, platform::http::Response& res, Body& record) {
    auto fields = fieldsOf(record);
    return readBodyFields(req, res, fields);
}

}  // namespace tamsel::api
