/*
 * Turns the journal of a mirror run into JSON text and back. encodeJournal writes each field under
 * a fixed key and decodeJournal looks the fields up under the same keys, so the two must change
 * together. A later start of the program may read what a killed one wrote, so the keys and the
 * kinds of their values outlast a process.
 */
#include "services/mirror_journal.hpp"

#include <boost/json.hpp>

namespace tamsel::services {

namespace json = boost::json;

std::string encodeJournal(const MirrorJournal& j) {
    json::array tags(j.tags.begin(), j.tags.end());
    json::array chapters(j.chapters.begin(), j.chapters.end());
    json::array attachments(j.attachments.begin(), j.attachments.end());
    return json::serialize(json::object{{"lesson", j.lesson},
                                        {"created", j.created},
                                        {"written", j.written},
                                        {"actor", j.actor},
                                        {"base", j.base},
                                        {"source", j.source},
                                        {"mirroredAt", j.mirroredAt},
                                        {"title", j.title},
                                        {"prolog", j.prolog},
                                        {"tags", std::move(tags)},
                                        {"chapters", std::move(chapters)},
                                        {"attachments", std::move(attachments)}});
}

std::optional<MirrorJournal> decodeJournal(std::string_view text) {
    // Written by this program, whole or not at all: a value of another shape
    // is no journal of it.
    boost::system::error_code ec;
    // With ec given, malformed text is reported there and not thrown, so an empty or cut-off
    // string ends as nullopt like any other text that is no journal.
    auto v = json::parse(text, ec);
    if (ec || !v.is_object()) return std::nullopt;
    try {
        const auto& o = v.as_object();
        MirrorJournal j;
        // at throws for a missing key and the as_ accessors for a value of another kind, so a
        // lesson given as "7" and not 7 leaves through the catch, and no half-filled journal gets
        // out. A field added here makes journals written without it unreadable.
        j.lesson = o.at("lesson").as_int64();
        j.created = o.at("created").as_bool();
        j.written = o.at("written").as_bool();
        j.actor = std::string(o.at("actor").as_string());
        j.base = std::string(o.at("base").as_string());
        j.source = o.at("source").as_int64();
        j.mirroredAt = std::string(o.at("mirroredAt").as_string());
        j.title = std::string(o.at("title").as_string());
        j.prolog = std::string(o.at("prolog").as_string());
        for (const auto& t : o.at("tags").as_array()) j.tags.emplace_back(t.as_string());
        for (const auto& c : o.at("chapters").as_array()) j.chapters.push_back(c.as_int64());
        for (const auto& a : o.at("attachments").as_array()) j.attachments.emplace_back(a.as_string());
        return j;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace tamsel::services
