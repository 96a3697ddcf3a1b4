#pragma once
// What a mirror run keeps in its spool while it writes, so that the next start
// after a kill can make the run whole or take it back: a run that had not
// written all of the source's content is undone (the lesson it created goes,
// or what it added goes and the lesson gets back its title, prolog and tags);
// one that had is finished (what the lesson held before goes, the pairing is
// recorded).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::services {

struct MirrorJournal {
    std::int64_t lesson = 0;  // local
    bool created = false;     // made by this run
    bool written = false;     // all of the source's content is in
    std::string actor;
    std::string base;         // the source's base URL
    std::int64_t source = 0;  // the source lesson
    std::string mirroredAt;   // of the pairing the run records
    // The lesson as it was before the run, for a lesson it did not create.
    std::string title, prolog;
    std::vector<std::string> tags;
    std::vector<std::int64_t> chapters;
    std::vector<std::string> attachments;
};

[[nodiscard]] std::string encodeJournal(const MirrorJournal& j);
// nullopt for text that is no journal.
[[nodiscard]] std::optional<MirrorJournal> decodeJournal(std::string_view text);

}  // namespace tamsel::services
