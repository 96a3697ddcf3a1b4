/*
 * Holds the API description against the route table, in both directions, and then requests the
 * pages that serve it. The two are joined by path and lower-cased method, and compared on
 * operation names, parameters, token rules and responses. SchemaChecker resolves references for
 * the parameter comparison and has its own test with broken documents, since a checker that
 * accepts everything would prove nothing.
 */
#include <set>

#include "api_fixture.hpp"

namespace tamsel::testing {
namespace {

namespace json = boost::json;

// The description keys its operations by lower-case method, while the route table's methods have
// to be converted before a lookup.
std::string lower(std::string_view s) { return platform::toLowerASCII(s); }

// The parameters of one operation as the description states them: the path
// item's, then the operation's own, with references resolved.
std::vector<api::OperationParam> describedParams(const json::object& pathItem, const json::object& op) {
    SchemaChecker checker(apiDescription());
    std::vector<api::OperationParam> out;
    // The path item's list comes first because the caller compares parameters by position. Either
    // list may be absent, in which case if_contains yields null and it is skipped.
    for (const auto* list : {pathItem.if_contains("parameters"), op.if_contains("parameters")}) {
        if (list == nullptr) continue;
        for (const auto& p : list->as_array()) {
            const auto& param = checker.deref(p).as_object();
            const auto& schema = param.at("schema").as_object();
            // The at() lookups throw on a missing key, so a parameter must state its schema type
            // and its required flag explicitly, even when it is optional.
            out.push_back({param.at("name").as_string(), param.at("in").as_string(), schema.at("type").as_string(),
                           param.at("required").as_bool()});
        }
    }
    return out;
}

// The loop over the routes finds operations the description lacks; comparing the two sets at the
// end finds described operations that have no route.
TEST(APIDescription, NamesExactlyTheRegisteredOperationsWithTheirParameters) {
    const auto& doc = apiDescription();
    std::set<std::string> described;
    for (const auto& [path, item] : doc.at("paths").as_object()) {
        for (const auto& [method, op] : item.as_object()) {
            // A path item keeps its shared parameters beside its methods, and that entry has no
            // operationId.
            if (method == "parameters") continue;
            described.insert(std::string(op.at("operationId").as_string()));
        }
    }
    std::set<std::string> registered;
    for (const auto& r : api::operationRoutes()) {
        registered.insert(std::string(r.operation));
        const auto* item = doc.at("paths").as_object().if_contains(r.path);
        // Has to stop the test, as the pointer is dereferenced next.
        ASSERT_NE(item, nullptr) << r.path;
        const auto* op = item->as_object().if_contains(lower(r.method));
        ASSERT_NE(op, nullptr) << r.method << " " << r.path;
        EXPECT_EQ(op->at("operationId").as_string(), r.operation);
        auto params = describedParams(item->as_object(), op->as_object());
        // Equal sizes are needed before both lists are indexed with the same i.
        ASSERT_EQ(params.size(), r.params.size()) << r.operation;
        for (std::size_t i = 0; i < params.size(); ++i) {
            EXPECT_EQ(params[i].name, r.params[i].name) << r.operation;
            EXPECT_EQ(params[i].in, r.params[i].in) << r.operation;
            EXPECT_EQ(params[i].type, r.params[i].type) << r.operation;
            EXPECT_EQ(params[i].required, r.params[i].required) << r.operation;
        }
    }
    EXPECT_EQ(described, registered);
    // The set drops duplicates, so a name registered twice would also make this count fall short.
    // It has to change whenever an operation is added or removed.
    EXPECT_EQ(registered.size(), 31u);
}

// The document-wide rule requires a bearer token, and an operation's own security entry replaces
// it. An added empty object makes the token optional, an empty list asks for none, and no entry at
// all inherits the rule.
TEST(APIDescription, StatesTheTokenRuleOfEveryOperation) {
    const auto& doc = apiDescription();
    EXPECT_EQ(json::serialize(doc.at("security")), R"([{"bearerAuth":[]}])");
    // A new operation that anonymous callers may use has to be added here, or the last branch
    // below will demand that it inherit the token.
    const std::set<std::string> optional = {"ListLessons", "GetLesson",       "ListChapters",
                                            "GetChapter",  "ListAttachments", "DownloadAttachment"};
    for (const auto& r : api::operationRoutes()) {
        const auto& op = doc.at("paths").at(r.path).at(lower(r.method)).as_object();
        const auto* security = op.if_contains("security");
        std::string op_name(r.operation);
        // Where an entry is expected, a missing one is compared as an empty string, so the test
        // fails with a message instead of dereferencing null.
        if (optional.contains(op_name))
            EXPECT_EQ(security ? json::serialize(*security) : "", R"([{"bearerAuth":[]},{}])") << op_name;
        else if (op_name == "ListTags")
            EXPECT_EQ(security ? json::serialize(*security) : "", "[]");
        else
            EXPECT_EQ(security, nullptr) << op_name << " should inherit the required token";
    }
}

TEST(APIDescription, ListsTwoResponsesPerOperationAndEighteenSchemas) {
    const auto& doc = apiDescription();
    EXPECT_EQ(doc.at("openapi"), "3.1.0");
    EXPECT_EQ(doc.at("components").at("schemas").as_object().size(), 18u);
    for (const auto& r : api::operationRoutes()) {
        const auto& responses = doc.at("paths").at(r.path).at(lower(r.method)).at("responses").as_object();
        // One specific response plus "default", which stands for every status not listed.
        EXPECT_EQ(responses.size(), 2u) << r.operation;
        EXPECT_TRUE(responses.contains("default")) << r.operation;
    }
}

// The check returns the problems it found, so an empty result means the value fits the schema.
TEST(SchemaChecker, CatchesMissingExtraAndMistypedKeys) {
    const auto& doc = apiDescription();
    SchemaChecker checker(doc);
    const auto& token = doc.at("components").at("schemas").at("PersonalAccessTokenCreated");
    auto good = json::parse(R"({"createdAt":"2030-01-01T00:00:00Z","expiresAt":"2030-01-02T00:00:00Z",)"
                            R"("id":1,"revokedAt":null,"token":"t"})");
    EXPECT_TRUE(checker.check(good, token).empty());
    // Each text is the good document with one change: token missing, an extra hash key, a
    // createdAt that is no date-time, and an id given as a string.
    for (
        const std::string bad : {
            R"({"createdAt":"2030-01-01T00:00:00Z","expiresAt":"2030-01-02T00:00:00Z","id":1,"revokedAt":null})",
            R"({"createdAt":"2030-01-01T00:00:00Z","expiresAt":"2030-01-02T00:00:00Z","id":1,"revokedAt":null,"token":"t","hash":"h"})",
            R"({"createdAt":"yesterday","expiresAt":"2030-01-02T00:00:00Z","id":1,"revokedAt":null,"token":"t"})",
            R"({"createdAt":"2030-01-01T00:00:00Z","expiresAt":"2030-01-02T00:00:00Z","id":"1","revokedAt":null,"token":"t"})",
        }) {
        EXPECT_FALSE(checker.check(json::parse(bad), token).empty()) << bad;
    }
}

// Adds nothing to APITest; it gives these tests a suite name of their own.
class ExplorerTest : public APITest {};

TEST_F(ExplorerTest, ServesTheDescriptionAsOneJSONDocument) {
    auto a = call("GET", "/api/openapi.json");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    EXPECT_TRUE(a.body.ends_with("}\n"));
    // Compared as parsed values, so key order and spacing do not matter. The description is
    // wrapped in a json::value to give both sides one type.
    EXPECT_EQ(a.json(), json::value(apiDescription()));
    EXPECT_EQ(call("POST", "/api/openapi.json").status, 405);
}

TEST_F(ExplorerTest, ServesTheExplorerPagePointedAtTheDescription) {
    auto redirect = call("GET", "/api/docs");
    EXPECT_EQ(redirect.status, 301);
    EXPECT_EQ(redirect.header("Location"), "/api/docs/");

    auto page = call("GET", "/api/docs/");
    ASSERT_EQ(page.status, 200);
    // Only the start is compared, which leaves room for a charset after the type.
    EXPECT_TRUE(page.header("Content-Type").starts_with("text/html")) << page.header("Content-Type");
    EXPECT_NE(page.body.find("<title>Tamsel API docs</title>"), std::string::npos);
    EXPECT_NE(page.body.find(R"(<script src="/api/docs/swagger-ui-bundle.js">)"), std::string::npos);

    auto init = call("GET", "/api/docs/swagger-initializer.js");
    ASSERT_EQ(init.status, 200);
    // The page loads its document from this address, so it has to stay the route tested above.
    EXPECT_NE(init.body.find(R"(url: "/api/openapi.json")"), std::string::npos);

    auto css = call("GET", "/api/docs/swagger-ui.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_TRUE(css.header("Content-Type").starts_with("text/css"));
    EXPECT_EQ(call("GET", "/api/docs/swagger-ui-bundle.js").status, 200);
}

}  // namespace
}  // namespace tamsel::testing
