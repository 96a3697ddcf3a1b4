#pragma once
// The administrator's lesson pages: the "Manage lessons" table, the "New
// lesson" form and the lesson edit page with its five tabs; the lesson
// settings form, and the save status every autosaving form answers with
// (lesson_admin_autosave.cpp).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/time.hpp"
#include "services/records.hpp"
#include "web/html.hpp"
#include "web/layout.hpp"

namespace tamsel::auth {
struct User;
}

namespace tamsel::web {

// "/lessons/<id>/edit".
std::string lessonEditPath(std::int64_t lessonID);

void AdminLessonsPage(html::Writer& w, std::span<const services::Lesson> lessons, std::string_view csrfToken,
                      const std::optional<NavUser>& user);

void LessonNewPage(html::Writer& w, std::string_view csrfToken, const std::optional<NavUser>& user);

// `active` is the chapter the editor opens on: the first one, or none.
// `targets` are the lessons chapters may be moved or copied to.
void LessonEditPage(html::Writer& w, const services::Lesson& lesson, std::span<const services::Chapter> chapters,
                    const services::Chapter* active, std::string_view csrfToken,
                    std::span<const services::Lesson> targets, std::span<const services::Voucher> vouchers,
                    std::string_view origin, std::span<const services::Attachment> attachments,
                    std::int64_t maxAttachmentBytes, const std::optional<NavUser>& user);

// The autosaving settings form (id "lesson-settings"). Each flag is a checkbox
// with the value "true" followed by a hidden "false" of the same name, so an
// unticked box still sends the flag.
void LessonSettingsFragment(html::Writer& w, const services::Lesson& lesson);

// The status element of a page's only autosaving form.
inline constexpr std::string_view kFormSaveStatus = "form-save-status";
// The lesson edit page has two autosaving forms, each with its own status.
inline constexpr std::string_view kChapterSaveStatus = "chapter-save-status";
inline constexpr std::string_view kLessonSaveStatus = "lesson-save-status";

// The empty status element (id `statusID`) that an autosaving form targets
// and, when a save time is given, an info notice "Saved at HH:MM:SS" in the
// server's local time.
void SettingsStatus(html::Writer& w, std::optional<platform::Instant> savedAt,
                    std::string_view statusID = kFormSaveStatus);

// The answer of an autosave: 204 with no body when nothing changed (the page
// leaves it unswapped), else SettingsStatus with the current time.
void answerAutosave(platform::http::Response& res, bool changed, std::string_view statusID = kFormSaveStatus);

// A form that is saved against the version it was loaded with: the hidden
// field "version" (id `fieldID`), the answers to its saves, and the link
// between the form and the status beside it.
struct VersionedForm {
    std::string_view statusID;
    std::string_view fieldID;
    std::string_view conflictNotice;  // the warning of a refused save
};
inline constexpr VersionedForm kChapterForm{kChapterSaveStatus, "chapter-version",
                                            "This chapter was changed elsewhere, so this save was refused. "
                                            "Reload it to get the newest version."};
inline constexpr VersionedForm kLessonSettingsForm{kLessonSaveStatus, "lesson-settings-version",
                                                   "These lesson settings were changed elsewhere, so this save was "
                                                   "refused. Reload them to get the newest version."};

// The opening tag of an autosaving form of the lesson edit page: it saves
// with `verb` to `path` into its status, never submits natively, and tells
// editor-autosave.js how to read itself again from the server (a reload after
// a refused save, or a page brought back from the back-forward cache).
struct AutosaveFormOptions {
    std::string_view id;
    html::Literal verb;  // "hx-post" or "hx-patch"
    std::string path;
    const VersionedForm& form;
    std::string reloadGet;
    std::string_view reloadTarget;
    std::string_view reloadSwap;
    std::string_view reloadSelect;  // empty: the whole answer
};
void AutosaveForm(html::Writer& w, const AutosaveFormOptions& opts);

// The hidden version field; `oob` marks it for htmx to replace the form's
// field of the same id from a save answer.
void VersionField(html::Writer& w, const VersionedForm& form, std::string_view version, bool oob = false);

// A save that stored `version`: the status and its notice plus the new
// version for the form; 204 when nothing changed.
void answerVersionedSave(platform::http::Response& res, const VersionedForm& form, bool changed,
                         std::string_view version);

// A save refused because the stored version moved on: 409 that leaves the
// form as it is (the author's text stays), a warning notice, and the status
// saying so beside a "Reload" button.
void answerConflict(platform::http::Response& res, const VersionedForm& form);

// The first value of a form field the autosaving forms always send; none when
// the request lacks it, so that a partial request keeps the stored value
// instead of emptying it.
std::optional<std::string> sentFormValue(platform::http::Request& req, std::string_view name);

// The text of a textarea. A leading line break is doubled, since the HTML
// parser drops one right after the opening tag and the posted text would lose it.
void textareaText(html::Writer& w, std::string_view text);

// The administrator and the route's lesson id, and its chapter id for a
// chapter route (0 for a lesson route); none once the answer is written: the
// administrator gate's redirect, or 404 for an id that is not a decimal number.
struct AdminTarget {
    const auth::User* user = nullptr;
    std::int64_t lessonID = 0;
    std::int64_t chapterID = 0;
};
enum class TargetRoute { Lesson, Chapter };
std::optional<AdminTarget> adminTarget(const platform::http::Request& req, platform::http::Response& res,
                                       TargetRoute route);

// The tags field: split at commas, each part trimmed, empty parts dropped;
// order and duplicates kept.
std::vector<std::string> splitTags(std::string_view text);

// The chapter's id, 0 for none.
std::int64_t activeChapterID(const services::Chapter* chapter);

}  // namespace tamsel::web
