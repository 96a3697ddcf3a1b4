// Voucher operations.
#include <chrono>
#include <utility>

#include "api/auth.hpp"
#include "api/json.hpp"
#include "api/problem.hpp"
#include "api/records.hpp"
#include "api/server.hpp"
#include "services/voucher.hpp"

namespace tamsel::api {

void Server::ListVouchers(Req& req, Res& res, std::int64_t lessonId) {
    if (!requireUser(req, res)) return;
    // The lookup goes by lesson id alone; the caller's identity is not passed on.
    auto vouchers = Vouchers->ListByLesson(lessonId);
    if (!vouchers) return writeInternalError(res, vouchers.error());
    // Codes in clear: no cache keeps the list.
    res.headers.set("Cache-Control", "no-store");
    // The conversion needs the request as well as the voucher, hence the capture by reference.
    writeJSONList(res, std::move(*vouchers), [&req](const services::Voucher& v) { return toAPIVoucher(req, v); });
}

void Server::CreateVoucher(Req& req, Res& res, std::int64_t lessonId) {
    auto actor = requireUser(req, res);
    if (!actor) return;
    VoucherCreate body;
    if (!readBody(req, res, body)) return;
    // A voucher may omit its expiry, and then the check is skipped. A given one must lie strictly
    // after now.
    if (body.expiresAt && *body.expiresAt <= platform::Clock{}.now())
        return writeBadRequest(res, "expiresAt must be in the future");
    auto minted = Vouchers->Create(lessonId, *actor, body.expiresAt);
    if (!minted) return writeInternalError(res, minted.error());
    // The new voucher goes out through the secret writer, as a new token does.
    writeSecretJSON(res, 201, toJSON(toAPIVoucher(req, minted->voucher)));
}

void Server::RevokeVoucher(Req& req, Res& res, std::int64_t lessonId, std::int64_t voucherId) {
    if (!requireUser(req, res)) return;
    // Both ids from the path go to the service, voucher first; both are 64-bit integers, so the
    // compiler would not notice a swap.
    auto revoked = Vouchers->Revoke(voucherId, lessonId);
    if (!revoked) return writeInternalError(res, revoked.error());
    res.status = 204;
}

}  // namespace tamsel::api
