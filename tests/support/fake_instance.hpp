#pragma once
// Another instance as the mirror meets it, served on loopback: fixed answers
// by request target, a bodyless 404 for every other target, and the records
// in the JSON form of the REST API.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "platform/loopback_server.hpp"
#include "platform/time.hpp"
#include "services/records.hpp"
#include "support/record_json.hpp"

namespace tamsel::testing {

class FakeInstance {
public:
    FakeInstance() : server_([this](const RawRequest& r) { return answer(r); }) {}

    void set(const std::string& target, std::string response) {
        std::lock_guard lock(mu_);
        answers_[target] = std::move(response);
    }
    // Answers every target that begins with `prefix` and has no fixed answer
    // (large or many bodies that should not all be held at once, or answers
    // that wait); the latest prefix that matches answers.
    void setPrefix(std::string prefix, std::function<std::string(const RawRequest&)> answer) {
        std::lock_guard lock(mu_);
        prefixes_.emplace_back(std::move(prefix), std::move(answer));
    }
    void drop(const std::string& target) {
        std::lock_guard lock(mu_);
        answers_.erase(target);
    }
    [[nodiscard]] std::string url(std::string_view path = "") const { return server_.url(path); }
    [[nodiscard]] std::uint16_t port() const { return server_.port(); }
    [[nodiscard]] std::vector<RawRequest> requests() const { return server_.requests(); }
    [[nodiscard]] int count(std::string_view target) const {
        int n = 0;
        for (const auto& r : requests()) n += r.target == target ? 1 : 0;
        return n;
    }

private:
    std::string answer(const RawRequest& r) {
        std::function<std::string(const RawRequest&)> make;
        {
            std::lock_guard lock(mu_);
            auto it = answers_.find(r.target);
            if (it != answers_.end()) return it->second;
            for (const auto& [prefix, answer] : prefixes_)
                if (r.target.starts_with(prefix)) make = answer;
        }
        // Outside the lock: an answer may wait (for a test's go-ahead, or to
        // be slow) while other requests are answered.
        if (make) return make(r);
        // Bodyless: a body counts against the mirror's size bound before the
        // status is looked at, and tests use tiny attachment bounds.
        return httpResponse(404, "");
    }

    std::mutex mu_;
    std::map<std::string, std::string> answers_;
    std::vector<std::pair<std::string, std::function<std::string(const RawRequest&)>>> prefixes_;
    LoopbackServer server_;  // last: it stops before the answers go
};

inline std::string ok(std::string_view body) { return httpResponse(200, body); }
inline std::string okJSON(const boost::json::value& v) {
    return httpResponse(200, boost::json::serialize(v), {{"Content-Type", "application/json"}});
}

inline platform::Instant remoteTime(std::string_view rfc3339) { return *platform::parseRFC3339(rfc3339); }

inline boost::json::value lessonJSON(std::int64_t id, std::string_view title, std::string_view prolog,
                                     std::vector<std::string> tags, std::vector<std::int64_t> order,
                                     bool published = false) {
    services::Lesson l{.ID = id,
                       .Title = std::string(title),
                       .Prolog = std::string(prolog),
                       .IsPublic = published,
                       .IsPublished = published,
                       .ChapterOrder = std::move(order),
                       .Tags = std::move(tags),
                       .LastEditedBy = "remote-admin",
                       .LastEditedAt = remoteTime("2024-01-02T03:04:05Z"),
                       .CreatedAt = remoteTime("2024-01-01T00:00:00Z")};
    return boost::json::value_from(l);
}

inline boost::json::value chapterJSON(std::int64_t id, std::int64_t lessonID, std::string_view title,
                                      std::string_view body) {
    services::Chapter c{.ID = id,
                        .LessonID = lessonID,
                        .Title = std::string(title),
                        .Body = std::string(body),
                        .LastEditedBy = "remote-admin",
                        .LastEditedAt = remoteTime("2024-01-02T03:04:05Z"),
                        .CreatedAt = remoteTime("2024-01-01T00:00:00Z")};
    return boost::json::value_from(c);
}

// As the REST API answers it, "path" included.
inline boost::json::value attachmentJSON(std::string_view id, std::int64_t lessonID, std::string_view filename,
                                         std::int64_t size) {
    services::Attachment a{.ID = std::string(id),
                           .LessonID = lessonID,
                           .Filename = std::string(filename),
                           .SizeBytes = size,
                           .UploadedBy = "remote-admin",
                           .UploadedAt = remoteTime("2024-01-02T03:04:05Z")};
    auto v = boost::json::value_from(a);
    v.as_object()["path"] = a.Path();
    return v;
}

}  // namespace tamsel::testing
