// User operations: any caller may read and change every user's profile, since
// every accepted token acts with administrator authority.
#include <utility>

#include "api/auth.hpp"
#include "api/json.hpp"
#include "api/problem.hpp"
#include "api/records.hpp"
#include "api/server.hpp"
#include "services/user.hpp"

namespace tamsel::api {

void Server::ListUsers(Req& req, Res& res) {
    // The caller is only required to exist; who it is plays no role in the result.
    if (!requireUser(req, res)) return;
    // The list writer supplies take and the service calls back through it, so the handler itself
    // never holds a list of users.
    auto written = writeJSONListOf(
        res, [&](const auto& take) { return Users->Each(take); }, toAPIUser);
    if (!written) return writeInternalError(res, written.error());
}

void Server::GetUser(Req& req, Res& res, const std::string& userId) {
    if (!requireUser(req, res)) return;
    auto user = Users->Get(userId);
    if (!user) return writeError(res, user.error());
    writeJSON(res, 200, toJSON(toAPIUser(*user)));
}

void Server::UpdateUser(Req& req, Res& res, const std::string& userId) {
    if (!requireUser(req, res)) return;
    UserUpdate body;
    if (!readBody(req, res, body)) return;
    // The user changed is the one named in the path, not the caller. The body must have been read
    // successfully first.
    auto updated = Users->UpdateProfile(userId, body.email, body.displayName);
    if (!updated) return writeError(res, updated.error());
    writeJSON(res, 200, toJSON(toAPIUser(updated->value)));
}

}  // namespace tamsel::api
