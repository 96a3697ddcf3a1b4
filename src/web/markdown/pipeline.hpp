#pragma once
// The whole way from a chapter's text to its page's HTML, without the cache:
// the one entry point of the server (through RenderMarkdown), the fuzz
// targets and the benchmarks, so that what they try is what readers get.
//
// One text costs at most six md4c passes, each in time linear in the text:
// every one reads a text whose closing brackets the guard bounded for that
// pass's flags (guards.hpp), and the guard's own pass reads one without any.
// Before the tables stage, the guard's pass and the stage's (tables off); the
// guard's pass again for the stage's text (tables on) and the conversion; and
// where the tables pass their cell budget, the guard's pass and the
// conversion once more, tables off. Most texts cost the conversion alone.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tamsel::web::markdown {

// No page is larger than this: each stage's output is within a multiple of
// its input (its header says which) and its budgets are shares of this, and
// the fuzz target checks every page it makes against it.
constexpr std::size_t maxPageBytes(std::size_t textBytes) { return 64 * textBytes + 64 * 1024; }

// What each stage of one render took, for the benchmarks; filled only when asked.
struct stageTimes {
    double inputMs = 0;     // normalising, guards, tables
    double convertMs = 0;   // md4c with callouts and highlighting
    double sanitiseMs = 0;  // the sanitiser
    double regionsMs = 0;   // the scroll regions
};

// What one render made, stage by stage.
struct rendered {
    std::string converted;    // the converter's HTML, before sanitising
    std::string page;         // what a reader gets
    bool neededTree = false;  // the converter's HTML did not take the sanitiser's one pass
};

// Renders `source` through every stage. `times`, when given, gets each stage's share.
platform::Result<rendered> renderStages(std::string_view source, stageTimes* times = nullptr);

// The page of `source`: renderStages' page, with an error logged when the
// converter's HTML needed the sanitiser's tree.
platform::Result<std::string> renderPage(std::string_view source);

}  // namespace tamsel::web::markdown
