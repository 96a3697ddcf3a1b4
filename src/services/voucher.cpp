/*
 * Mints, lists, revokes, redeems and deletes voucher codes kept as database rows. Create stores a
 * random code together with the hash of its normal form; Redeem puts the typed text through the
 * same hashVoucherCode and looks the row up by the result, so both depend on one normalization.
 * Redeem and ValidateActive share activeVoucher, which judges a row at the time the service's
 * clock gives. The log lines carry ids, titles and names, but not the code itself.
 */
#include "services/voucher.hpp"

#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "services/audit.hpp"
#include "services/conventions.hpp"
#include "services/errors.hpp"

namespace tamsel::services {

using platform::Result;

VoucherService::VoucherService(dbgen::Queries q, platform::Clock clock) : q_(q), clock_(std::move(clock)) {}

VoucherService NewVoucherService(dbgen::Queries q, platform::Clock clock) {
    return VoucherService(q, std::move(clock));
}

std::string generateVoucherCode() {
    std::string bytes = platform::randomBytes(20);
    std::string code;
    // 20 characters and 3 hyphens make 23.
    code.reserve(23);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // A hyphen goes in before characters 5, 10 and 15, counted from 0; the test for i > 0
        // keeps one from leading the code.
        if (i > 0 && i % 5 == 0) code += '-';
        // 256 is a multiple of 32, so every character is equally likely.
        code += voucherAlphabet[static_cast<unsigned char>(bytes[i]) & 31];
    }
    return code;
}

// Walks the text byte by byte, raises each to upper case and keeps it only if it is in
// voucherAlphabet. "ab1-2o" becomes "AB12": the hyphen and the O drop out. Text without any code
// character gives an empty string, not an error.
std::string normalizeCode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        char upper = 0;
        if (c < 0x80) {
            // Plain arithmetic, so the locale plays no part: 'k' is 107, and 107 - 97 + 65 = 75 is
            // 'K'.
            upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
        } else if (c == 0xC5 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF) {
            // Under Unicode's simple upper-case mapping only two characters
            // outside ASCII become ASCII letters: dotless i (to I, which is not
            // in the alphabet) and long s, U+017F, which becomes S.
            upper = 'S';
            // Steps over the second byte of the long s; the loop's own increment passes only the
            // first.
            ++i;
        } else {
            continue;  // any other non-ASCII byte cannot upper-case into the alphabet
        }
        // The alphabet's view leaves out the literal's terminating zero, so a zero byte in the
        // text is not found and is dropped like a separator.
        if (voucherAlphabet.find(upper) != std::string_view::npos) out += upper;
    }
    return out;
}

// Stored hashes depend on normalizeCode and the alphabet. A change to either that alters a code's
// normal form leaves its existing row unreachable by Redeem.
std::string hashVoucherCode(std::string_view text) { return platform::sha256Hex(normalizeCode(text)); }

Voucher toVoucher(const dbgen::VoucherCode& row) {
    Voucher v{
        .ID = row.ID,
        .LessonID = row.LessonID,
        .Code = row.Code,
        .CreatedBy = row.CreatedBy,
        .CreatedAt = mustParseTime(row.CreatedAt),
        .ExpiresAt = std::nullopt,
        .RevokedAt = std::nullopt,
    };
    // Both times stay empty unless the row has them; only a present value is parsed.
    if (row.ExpiresAt) v.ExpiresAt = mustParseTime(*row.ExpiresAt);
    if (row.RevokedAt) v.RevokedAt = mustParseTime(*row.RevokedAt);
    return v;
}

Result<MintedVoucher> VoucherService::Create(std::int64_t lessonID, std::string_view actor,
                                             std::optional<platform::Instant> expiresAt) const {
    std::string code = generateVoucherCode();
    // Without an expiry this stays empty in the stored row; the word "never" is for the log line
    // alone.
    std::optional<std::string> expiry;
    if (expiresAt) expiry = platform::formatRFC3339(*expiresAt);
    auto row = TRY_WRAP("create voucher", q_.CreateVoucher({
                                              .LessonID = lessonID,
                                              .Code = code,
                                              .CodeHash = hashVoucherCode(code),
                                              .CreatedBy = std::string(actor),
                                              .CreatedAt = nowString(clock_),
                                              .ExpiresAt = expiry,
                                          }));
    platform::log::info("voucher created", {
                                               {"voucher_id", row.ID},
                                               {"lesson_id", lessonID},
                                               {"lesson_title", lessonTitleOrEmpty(q_, lessonID)},
                                               {"actor", actor},
                                               {"actor_name", userNameOrEmpty(q_, actor)},
                                               {"expires_at", expiry.value_or("never")},
                                           });
    // The code can be moved out here because the insert, the hash and the log line are done with
    // it.
    return MintedVoucher{.voucher = toVoucher(row), .code = std::move(code)};
}

Result<std::vector<Voucher>> VoucherService::ListByLesson(std::int64_t lessonID) const {
    auto rows = TRY_WRAP("list vouchers", q_.ListVouchersByLesson(lessonID));
    std::vector<Voucher> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(toVoucher(row));
    return out;
}

Result<void> VoucherService::Revoke(std::int64_t voucherID, std::int64_t lessonID) const {
    // The lesson id goes into the query with the voucher id, so a voucher cannot be revoked
    // through another lesson. The log line below follows any query that ran without error, whether
    // or not a row matched.
    TRY_WRAP("revoke voucher",
             q_.RevokeVoucher({.RevokedAt = nowString(clock_), .ID = voucherID, .LessonID = lessonID}));
    platform::log::info("voucher revoked", {
                                               {"voucher_id", voucherID},
                                               {"lesson_id", lessonID},
                                               {"lesson_title", lessonTitleOrEmpty(q_, lessonID)},
                                           });
    return platform::ok();
}

namespace {

// The voucher of a looked-up row while it is active; a missing row and an
// inactive voucher are the same ErrNotFound.
Result<Voucher> activeVoucher(Result<dbgen::VoucherCode> row, std::string_view step, platform::Instant now) {
    // A failed lookup or missing row ends here, before there is anything to convert; step names
    // the lookup for the error.
    auto found = TRY(subjectRow(std::move(row), step));
    Voucher v = toVoucher(found);
    if (!v.Active(now)) return platform::fail(ErrNotFound);
    return v;
}

}  // namespace

Result<Voucher> VoucherService::Redeem(std::string_view code) const {
    // The typed text is hashed exactly as Create hashed the minted code, so "abcde-" and "ABCDE"
    // lead to the same key.
    auto v = TRY(activeVoucher(q_.GetVoucherByCodeHash(hashVoucherCode(code)), "get voucher by code", clock_.now()));
    platform::log::info("voucher redeemed", {
                                                {"voucher_id", v.ID},
                                                {"lesson_id", v.LessonID},
                                                {"lesson_title", lessonTitleOrEmpty(q_, v.LessonID)},
                                            });
    return v;
}

Result<Voucher> VoucherService::ValidateActive(std::int64_t voucherID) const {
    // Nothing is remembered from the redemption: the row is read and judged afresh at each call,
    // so a revocation or a passed expiry counts from the next call on.
    return activeVoucher(q_.GetVoucherByID(voucherID), "get voucher", clock_.now());
}

Result<std::int64_t> VoucherService::CountRevoked() const {
    auto n = TRY_WRAP("count revoked vouchers", q_.CountRevokedVouchers());
    return n;
}

Result<std::int64_t> VoucherService::DeleteRevoked(std::string_view actor) const {
    // This is the deletion's own count, which can differ from an earlier CountRevoked when
    // vouchers were revoked in between.
    auto n = TRY_WRAP("delete revoked vouchers", q_.DeleteRevokedVouchers());
    platform::log::info("revoked vouchers deleted", {
                                                        {"count", n},
                                                        {"actor", actor},
                                                        {"actor_name", userNameOrEmpty(q_, actor)},
                                                    });
    return n;
}

}  // namespace tamsel::services
