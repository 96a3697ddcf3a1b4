/*
 * Builds the authorization URL and trades an authorization code for tokens. Exchange chooses how
 * the client authenticates, exchangeWith makes one POST in that style, and tokenFields turns a
 * JSON or form-encoded answer into one kind of object, so the code after it reads fields in a
 * single way. An answer outside 2xx goes to refusal, which uses the same reader to find the
 * provider's error code. The remembered style is the one member the const methods change; it is
 * atomic because they may run at once.
 */
#include "auth/oauth2_client.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <cmath>

#include "auth/oidc_http.hpp"
#include "platform/json_read.hpp"
#include "platform/crypto.hpp"
#include "platform/strings.hpp"

namespace tamsel::auth {

using platform::fail;
using platform::Result;
namespace json = boost::json;

std::string encodeForm(std::vector<std::pair<std::string, std::string>> values) {
    // Stable, so values under a repeated key keep their given order: b=2, a=1, b=1 comes out as
    // a=1&b=2&b=1.
    std::ranges::stable_sort(values, {}, &std::pair<std::string, std::string>::first);
    std::string out;
    for (const auto& [k, v] : values) {
        if (!out.empty()) out += '&';
        out += platform::queryEscape(k) + "=" + platform::queryEscape(v);
    }
    return out;
}

std::string OAuth2Client::AuthCodeURL(std::string_view state,
                                      std::vector<std::pair<std::string, std::string>> extra) const {
    // These two are always sent; redirect_uri, scope and state are left out when empty rather than
    // sent blank.
    std::vector<std::pair<std::string, std::string>> v{{"response_type", "code"}, {"client_id", config_.clientID}};
    if (!config_.redirectURL.empty()) v.emplace_back("redirect_uri", config_.redirectURL);
    if (!config_.scopes.empty()) {
        std::string scope;
        // The scopes become one value with single spaces between them, "openid email" for two, and
        // encodeForm escapes those spaces later.
        for (const auto& s : config_.scopes) scope += (scope.empty() ? "" : " ") + s;
        v.emplace_back("scope", scope);
    }
    if (!state.empty()) v.emplace_back("state", std::string(state));
    // An extra parameter is added, not substituted: a key already in the list would be sent twice.
    for (auto& e : extra) v.push_back(std::move(e));
    // The endpoint may carry a query of its own: "/auth" is continued with '?', "/auth?p=1" with
    // '&'.
    const char sep = config_.authURL.find('?') == std::string::npos ? '?' : '&';
    return config_.authURL + sep + encodeForm(std::move(v));
}

namespace {

// Seconds from "expires_in", given as a number or as numeric text.
std::optional<std::int64_t> expiresIn(const json::value& v) {
    if (v.is_int64()) return v.as_int64();
    // Capped before the cast, so 10000000000000000000 becomes 2147483647 instead of turning
    // negative.
    if (v.is_uint64()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v.as_uint64(), INT32_MAX));
    if (v.is_double() && std::isfinite(v.as_double())) return static_cast<std::int64_t>(v.as_double());
    // A form-encoded answer stores each value as text, so its expires_in is read here.
    if (v.is_string()) return platform::parseInt64(v.as_string());
    return std::nullopt;
}

// Token answers come as JSON or, from some providers, form-encoded.
Result<json::object> tokenFields(const platform::http::ClientResponse& res) {
    // Lower case, since media types ignore case, and compared by prefix below so that a trailing
    // "; charset=utf-8" does no harm. A missing header becomes empty text and is treated as JSON.
    std::string type = platform::toLowerASCII(res.header("Content-Type").value_or(""));
    if (type.starts_with("application/x-www-form-urlencoded") || type.starts_with("text/plain")) {
        json::object o;
        for (const auto& pair : platform::splitString(res.body, '&')) {
            if (pair.empty()) continue;
            // Without '=', eq is npos, so substr takes the whole pair as the key and the value is
            // empty.
            auto eq = pair.find('=');
            auto key = platform::queryUnescape(pair.substr(0, eq));
            auto value = platform::queryUnescape(eq == std::string::npos ? "" : pair.substr(eq + 1));
            if (!key || !value) return fail("oauth2: cannot parse response: malformed form encoding");
            // The first of a repeated key wins: a=1&a=2 keeps 1.
            if (!o.contains(*key)) o[*key] = *value;
        }
        return o;
    }
    boost::system::error_code ec;
    json::value v = platform::parseOutsideJSON(res.body, ec);
    if (ec || !v.is_object()) return fail("oauth2: cannot parse json: not a JSON object");
    return std::move(v.as_object());
}

std::string textField(const json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The provider's refusal, by its error code when it sent one.
std::string refusal(const platform::http::ClientResponse& res) {
    auto fields = tokenFields(res);
    std::string code = fields ? textField(*fields, "error") : "";
    // Covers an unreadable body as well as one without an error code. Past this point code is not
    // empty, which means fields holds an object and may be dereferenced below.
    if (code.empty()) return "oauth2: cannot fetch token: status " + std::to_string(res.status);
    std::string out = "oauth2: " + platform::quote(code);
    if (auto desc = textField(*fields, "error_description"); !desc.empty()) out += " " + platform::quote(desc);
    return out;
}

}  // namespace

Result<TokenResponse> OAuth2Client::exchangeWith(AuthStyle style, const ProviderCall& call, std::string_view code,
                                                 std::string_view verifier) const {
    std::vector<std::pair<std::string, std::string>> form{
        {"grant_type", "authorization_code"}, {"code", std::string(code)}, {"code_verifier", std::string(verifier)}};
    if (!config_.redirectURL.empty()) form.emplace_back("redirect_uri", config_.redirectURL);
    auto req = providerRequest(call, "POST", config_.tokenURL);
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    if (style == AuthStyle::InHeader) {
        // RFC 6749 2.3.1: both parts are form-encoded before Base64.
        req.headers.emplace_back("Authorization",
                                 "Basic " + platform::base64Encode(platform::queryEscape(config_.clientID) + ":" +
                                                                   platform::queryEscape(config_.clientSecret)));
    } else {
        // Empty credentials are left out, so a client without a secret sends no blank
        // client_secret.
        if (!config_.clientID.empty()) form.emplace_back("client_id", config_.clientID);
        if (!config_.clientSecret.empty()) form.emplace_back("client_secret", config_.clientSecret);
    }
    req.body = encodeForm(std::move(form));

    auto res = TRY(platform::http::send(req));
    if (res.status < 200 || res.status > 299) return fail(refusal(res));
    auto fields = TRY(tokenFields(res));

    TokenResponse token;
    token.accessToken = textField(fields, "access_token");
    token.tokenType = textField(fields, "token_type");
    if (auto* id = fields.if_contains("id_token"); id != nullptr && id->is_string())
        token.idToken = std::string(id->as_string());
    // A missing, unreadable, zero or negative lifetime leaves expiry at the zero instant, which
    // callers must take as "not given". With 3600 it becomes an hour from now.
    if (auto* exp = fields.if_contains("expires_in"))
        if (auto secs = expiresIn(*exp); secs && *secs > 0) token.expiry = clock_.now() + std::chrono::seconds(*secs);
    // A 2xx answer that holds an error instead of a token also ends here, as a failure, so
    // Exchange still goes on to its second style.
    if (token.accessToken.empty()) return fail("oauth2: server response missing access_token");
    return token;
}

Result<TokenResponse> OAuth2Client::Exchange(const ProviderCall& call, std::string_view code,
                                             std::string_view verifier) const {
    AuthStyle known = style_.load();
    // Once a style is known there is a single attempt, and its failure goes straight back to the
    // caller.
    if (known != AuthStyle::Unknown) return exchangeWith(known, call, code, verifier);
    auto token = exchangeWith(AuthStyle::InHeader, call, code, verifier);
    AuthStyle used = AuthStyle::InHeader;
    if (!token) {
        // The same call is passed again, so both attempts share one deadline. If this one fails
        // too, its error replaces the first.
        token = exchangeWith(AuthStyle::InParams, call, code, verifier);
        used = AuthStyle::InParams;
    }
    // Stored only after a success: when both styles fail it stays Unknown and the next exchange
    // tries both again.
    if (token) style_.store(used);
    return token;
}

}  // namespace tamsel::auth
