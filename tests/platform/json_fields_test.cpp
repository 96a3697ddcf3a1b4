/*
 * Checks how decodeJSONFields hands the members of a JSON object to setters picked by key. The
 * helper decode runs it over a table of two fields whose setters write into a Decoded, so a field
 * that was not reached still shows its old text. The second test uses two field names that differ
 * in case alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "platform/json_fields.hpp"

namespace tamsel::platform {
namespace {

namespace json = boost::json;

// Two text fields, one with a null rule; the outcome and what they hold after.
struct Decoded {
    bool ok = false;
    std::string title = "old title";
    std::string body = "old body";
};

Decoded decode(std::string_view text) {
    Decoded d;
    auto textInto = [](std::string& out) {
        // Holds a reference to a member of d, which is valid because the fields are used before
        // decode returns. Returning false makes the whole decode fail.
        return [&out](const json::value& v) {
            if (!v.is_string()) return false;
            out = std::string(v.get_string());
            return true;
        };
    };
    // Body has a rule for null, which clears it. Title has none, so null leaves the old text and
    // still counts as success.
    const JSONField fields[] = {
        {"title", textInto(d.title)},
        {"Body", textInto(d.body), [&d] { d.body.clear(); }},
    };
    d.ok = decodeJSONFields(json::parse(text), fields);
    return d;
}

TEST(DecodeJSONFields, MatchesKeysExactlyThenWithoutCaseAndAppliesNullRules) {
    struct Case {
        std::string_view json;
        bool ok;
        std::string title, body;
    };
    // Members are applied in document order up to the first failure, with no rollback: when Body
    // is 5, title keeps "T" and "later" is not reached. A top-level null succeeds and changes
    // nothing, while an array or a string fails.
    const Case cases[] = {
        {R"({"title":"T","Body":"B"})", true, "T", "B"},
        {R"({"TITLE":"T","body":"B"})", true, "T", "B"},
        // The exact key and a folded one both name the field: the later one wins.
        {R"({"title":"exact","Title":"folded"})", true, "folded", "old body"},
        {R"({"title":null,"Body":null})", true, "old title", ""},
        {R"({"other":1,"titles":"x"})", true, "old title", "old body"},
        {"null", true, "old title", "old body"},
        {R"({"title":"T","Body":5,"Title":"later"})", false, "T", "old body"},
        {R"(["title"])", false, "old title", "old body"},
        {R"("text")", false, "old title", "old body"},
    };
    for (const auto& c : cases) {
        auto d = decode(c.json);
        EXPECT_EQ(d.ok, c.ok) << c.json;
        EXPECT_EQ(d.title, c.title) << c.json;
        EXPECT_EQ(d.body, c.body) << c.json;
    }
}

TEST(DecodeJSONFields, PrefersTheFieldNamedExactlyOverOneThatFoldsToTheKey) {
    std::string lower, upper;
    auto into = [](std::string& out) {
        return [&out](const json::value& v) {
            out = std::string(v.as_string());
            return true;
        };
    };
    // "Name" stands first on purpose: the key "name" folds to it but must still reach the second
    // entry, its exact match.
    const JSONField fields[] = {{"Name", into(upper)}, {"name", into(lower)}};
    ASSERT_TRUE(decodeJSONFields(json::parse(R"({"name":"a","NAME":"b"})"), fields));
    EXPECT_EQ(lower, "a");
    EXPECT_EQ(upper, "b");  // no exact field: the first that folds
}

}  // namespace
}  // namespace tamsel::platform
