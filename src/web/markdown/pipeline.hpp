#pragma once
// The whole way from a chapter's text to its page's HTML, without the cache:
// the one entry point of the server (through RenderMarkdown), the fuzz
// targets and the benchmarks, so that what they try is what readers get.

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tamsel::web::markdown {

// What each stage of one render took, for the benchmarks; filled only when asked.
struct stageTimes {
    double inputMs = 0;     // normalising, tables, guards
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
