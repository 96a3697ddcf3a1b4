#pragma once
// What the tests over CommonMark's and GFM's own examples share: reading the
// examples out of their text, which ones pass raw HTML through, and the
// comparison with its list of known differences, in the canonical form of
// support/canonical_html.hpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <istream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/strings.hpp"
#include "support/canonical_html.hpp"
#include "web/markdown.hpp"

namespace tamsel::web::markdown_examples {

// ---- the examples ----

struct example {
    int number = 0;
    std::string section, markdown, html;
};

inline void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
}

// The examples come inside one long text only, read out with the one rule that
// CommonMark's index.js follows, here line by line: an example is a line of
// 32 backticks and " example" (GFM's name an extension after it), its
// Markdown, a line ".", its HTML, and a line of 32 backticks; its section is
// the last heading before it; nothing after the "<!-- END TESTS -->" line
// counts. The text shows tabs as "→", which the test runners turn back into
// tabs.
inline std::vector<example> readExamples(std::istream& in) {
    const std::string fence(32, '`');
    std::vector<example> out;
    std::string section, line;
    enum { prose, markdown, html } state = prose;
    example current;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (state == prose) {
            if (line.starts_with("<!-- END TESTS -->")) break;
            if (line == fence + " example" || line.starts_with(fence + " example ")) {
                current = example{static_cast<int>(out.size()) + 1, section, "", ""};
                state = markdown;
            } else if (auto hashes = line.find_first_not_of('#'); hashes >= 1 && hashes <= 6 && hashes != line.npos) {
                auto title = line.find_first_not_of(' ', hashes);
                if (title != line.npos) section = line.substr(title);
            }
        } else if (state == markdown) {
            if (line == ".")
                state = html;
            else
                current.markdown += line + "\n";
        } else if (line == fence) {
            replaceAll(current.markdown, "→", "\t");
            replaceAll(current.html, "→", "\t");
            out.push_back(std::move(current));
            state = prose;
        } else {
            current.html += line + "\n";
        }
    }
    return out;
}

// Raw HTML never reaches a Tamsel page, so an example that passes some through
// has nothing to tell us. Those are the examples of the sections on HTML blocks
// and raw HTML, and any example in which a tag, comment, processing
// instruction, declaration or CDATA section written in the Markdown turns up
// verbatim in the expected HTML: one in code or left as text would be escaped
// there, and an autolink has no tag's shape. The shapes are looser than
// CommonMark's; the verbatim match is what decides.
inline bool passesRawHTML(const example& e) {
    if (e.section == "HTML blocks" || e.section == "Raw HTML" || e.section == "Disallowed Raw HTML (extension)")
        return true;
    auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto isNameChar = [&](char c) { return isAlpha(c) || (c >= '0' && c <= '9') || c == '-'; };
    const std::string_view md = e.markdown;
    for (auto lt = md.find('<'); lt != md.npos; lt = md.find('<', lt + 1)) {
        auto rest = md.substr(lt);
        std::size_t end = md.npos;
        if (rest.starts_with("<!--")) {
            end = rest.find("-->", 2);
            if (end != md.npos) end += 3;
        } else if (rest.starts_with("<?")) {
            end = rest.find("?>", 2);
            if (end != md.npos) end += 2;
        } else if (rest.starts_with("<![CDATA[")) {
            end = rest.find("]]>");
            if (end != md.npos) end += 3;
        } else if (rest.starts_with("<!") || rest.starts_with("</") || (rest.size() > 1 && isAlpha(rest[1]))) {
            std::size_t name = rest[1] == '!' || rest[1] == '/' ? 2 : 1;
            std::size_t i = name;
            while (i < rest.size() && isNameChar(rest[i])) ++i;
            const bool shaped =
                i > name && isAlpha(rest[name]) && i < rest.size() &&
                (rest[i] == '>' || rest[i] == '/' || rest[i] == ' ' || rest[i] == '\t' || rest[i] == '\n');
            auto close = rest.find('>', i);
            if (shaped && close != md.npos && rest.substr(0, close).find('<', 1) == md.npos) end = close + 1;
        }
        if (end != md.npos && e.html.find(rest.substr(0, end)) != std::string::npos) return true;
    }
    return false;
}

using tamsel::testing::canonical;

// ---- the comparison ----

struct knownDifference {
    int number;
    std::string_view reason;
};

// Renders every example that passes no raw HTML and compares it with the HTML
// expected, failing for each example that differs and is not in `known`, and
// for each one in `known` that matches. With the environment variable
// `listVariable` set to 1, prints the numbers of all differing examples on one
// line, to rebuild the list after a change of converter.
inline void expectMatchOrKnown(const std::vector<example>& examples, std::span<const knownDifference> knownList,
                               std::string_view name, const char* listVariable) {
    std::map<int, std::string_view> known;
    for (const auto& k : knownList) {
        EXPECT_TRUE(
            std::any_of(examples.begin(), examples.end(), [&](const example& e) { return e.number == k.number; }))
            << "no example " << k.number;
        EXPECT_TRUE(known.emplace(k.number, k.reason).second) << "example " << k.number << " is listed twice";
    }

    int compared = 0, matched = 0;
    std::vector<int> differing;
    for (const auto& e : examples) {
        if (passesRawHTML(e)) {
            EXPECT_FALSE(known.contains(e.number)) << "example " << e.number << " is not compared: unlist it";
            continue;
        }
        ++compared;
        auto rendered = RenderMarkdown(e.markdown);
        ASSERT_TRUE(rendered.has_value()) << "example " << e.number << ": " << rendered.error().message();
        const std::string expected = canonical(e.html), actual = canonical(rendered->str());
        if (expected == actual) {
            ++matched;
            if (auto it = known.find(e.number); it != known.end())
                ADD_FAILURE() << "example " << e.number << " (" << e.section << ") matches now; take it off the list ("
                              << it->second << ")";
            continue;
        }
        differing.push_back(e.number);
        if (!known.contains(e.number))
            ADD_FAILURE() << "example " << e.number << " (" << e.section << ") differs\n--- markdown\n"
                          << e.markdown << "--- expected\n"
                          << expected << "--- actual\n"
                          << actual;
    }
    std::cout << matched << " of " << compared << " " << name << " examples match\n";
    if (const char* list = std::getenv(listVariable); list && std::string_view(list) == "1") {
        std::cout << "differing:";
        for (int n : differing) std::cout << " " << n;
        std::cout << "\n";
    }
}

}  // namespace tamsel::web::markdown_examples
