/*
 * Stores the voucher codes of lessons and finds them by hash, by id or by lesson. Revoking sets
 * revoked_at and keeps the row until DeleteRevokedVouchers clears the revoked ones of every lesson
 * at once. Reads share one column order, fixed by readVoucher.
 */
#include "services/dbgen/queries.hpp"
#include "services/dbgen/run.hpp"

namespace tamsel::services::dbgen {

using platform::Result;

namespace {

// The insert names code second; the returned columns keep the table's order.
constexpr std::string_view createVoucher = R"(-- name: CreateVoucher :one
INSERT INTO voucher_codes (lesson_id, code, code_hash, created_by, created_at, expires_at)
VALUES (?, ?, ?, ?, ?, ?)
RETURNING id, lesson_id, code_hash, created_by, created_at, expires_at, revoked_at, code
)";

// Revoked and expired vouchers are returned as well, so the caller decides from expires_at and
// revoked_at whether one still counts.
constexpr std::string_view getVoucherByCodeHash = R"(-- name: GetVoucherByCodeHash :one
SELECT id, lesson_id, code_hash, created_by, created_at, expires_at, revoked_at, code
FROM voucher_codes WHERE code_hash = ?
)";

constexpr std::string_view getVoucherByID = R"(-- name: GetVoucherByID :one
SELECT id, lesson_id, code_hash, created_by, created_at, expires_at, revoked_at, code
FROM voucher_codes WHERE id = ?
)";

constexpr std::string_view listVouchersByLesson = R"(-- name: ListVouchersByLesson :many
SELECT id, lesson_id, code_hash, created_by, created_at, expires_at, revoked_at, code
FROM voucher_codes WHERE lesson_id = ? ORDER BY created_at DESC, id DESC
)";

constexpr std::string_view revokeVoucher = R"(-- name: RevokeVoucher :exec
UPDATE voucher_codes SET revoked_at = ? WHERE id = ? AND lesson_id = ?
)";

constexpr std::string_view countRevokedVouchers = R"(-- name: CountRevokedVouchers :one
SELECT COUNT(*) FROM voucher_codes WHERE revoked_at IS NOT NULL
)";

constexpr std::string_view deleteRevokedVouchers = R"(-- name: DeleteRevokedVouchers :execrows
DELETE FROM voucher_codes WHERE revoked_at IS NOT NULL
)";

// Follows the order of the SELECT and RETURNING lists, in which code comes last, at index 7.
// expires_at, revoked_at and code may be NULL and are read as such.
VoucherCode readVoucher(const Rows& r) {
    return VoucherCode{r.int64(0), r.int64(1),        r.text(2),         r.text(3),
                       r.text(4),  r.nullableText(5), r.nullableText(6), r.nullableText(7)};
}

}  // namespace

// The arguments follow the insert's own column list: code is bound second here, though it is the
// eighth column of the row that comes back.
Result<VoucherCode> Queries::CreateVoucher(const CreateVoucherParams& a) const {
    return detail::one(*db_, createVoucher,
                       {a.LessonID, nullable(a.Code), a.CodeHash, a.CreatedBy, a.CreatedAt, nullable(a.ExpiresAt)},
                       readVoucher);
}

Result<VoucherCode> Queries::GetVoucherByCodeHash(std::string_view codeHash) const {
    return detail::one(*db_, getVoucherByCodeHash, {codeHash}, readVoucher);
}

Result<VoucherCode> Queries::GetVoucherByID(std::int64_t id) const {
    return detail::one(*db_, getVoucherByID, {id}, readVoucher);
}

Result<std::vector<VoucherCode>> Queries::ListVouchersByLesson(std::int64_t lessonID) const {
    return detail::many(*db_, listVouchersByLesson, {lessonID}, readVoucher);
}

// A voucher that belongs to another lesson matches no row, and the call still returns success.
Result<void> Queries::RevokeVoucher(const RevokeVoucherParams& a) const {
    return detail::exec(*db_, revokeVoucher, {nullable(a.RevokedAt), a.ID, a.LessonID});
}

Result<std::int64_t> Queries::CountRevokedVouchers() const {
    return detail::one(*db_, countRevokedVouchers, {}, detail::readInt64);
}

// Uses the same condition as countRevokedVouchers, so both speak of the same rows.
Result<std::int64_t> Queries::DeleteRevokedVouchers() const {
    return detail::execRows(*db_, deleteRevokedVouchers, {});
}

}  // namespace tamsel::services::dbgen
