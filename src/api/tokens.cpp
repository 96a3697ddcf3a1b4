// Personal access token operations: always the caller's own tokens.
#include <chrono>
#include <utility>

#include "api/auth.hpp"
#include "api/json.hpp"
#include "api/problem.hpp"
#include "api/records.hpp"
#include "api/server.hpp"
#include "services/token.hpp"

namespace tamsel::api {

void Server::ListTokens(Req& req, Res& res) {
    auto caller = requireUser(req, res);
    if (!caller) return;
    auto tokens = Tokens->List(*caller);
    // Every failure here answers as an internal error, unlike the subscription operations, which
    // pass theirs to writeError.
    if (!tokens) return writeInternalError(res, tokens.error());
    writeJSONList(res, std::move(*tokens), toAPIToken);
}

void Server::CreateToken(Req& req, Res& res) {
    auto caller = requireUser(req, res);
    if (!caller) return;
    PersonalAccessTokenCreate body;
    if (!readBody(req, res, body)) return;
    // An expiry equal to the current time is refused too. The check runs before Create, so a
    // refused request mints nothing.
    if (body.expiresAt <= platform::Clock{}.now()) return writeBadRequest(res, "expiresAt must be in the future");
    auto minted = Tokens->Create(*caller, body.expiresAt);
    if (!minted) return writeInternalError(res, minted.error());
    // The raw token is sent beside its record here; the list converts records with toAPIToken
    // alone.
    writeSecretJSON(res, 201, toJSON(PersonalAccessTokenCreated{toAPIToken(minted->token), minted->raw}));
}

void Server::RevokeToken(Req& req, Res& res, std::int64_t tokenId) {
    auto caller = requireUser(req, res);
    if (!caller) return;
    // The service gets the caller along with the id, token id first.
    auto revoked = Tokens->Revoke(tokenId, *caller);
    if (!revoked) return writeInternalError(res, revoked.error());
    res.status = 204;
}

}  // namespace tamsel::api
