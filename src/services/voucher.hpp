#pragma once
// Voucher codes: each unlocks one lesson for anonymous browsers until it is
// revoked, its optional expiry passes or its lesson goes. A code is 20
// characters of Crockford's Base32 in four hyphen-joined groups of five; it is
// looked up by the SHA-256 of its normal form, so case and separators do not
// matter. Nothing is recorded about who redeems a code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/time.hpp"
#include "services/dbgen/queries.hpp"
#include "services/records.hpp"

namespace tamsel::services {

// The 32 code characters: digits and upper-case letters without I, L, O and U.
inline constexpr std::string_view voucherAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// A freshly minted voucher and its code.
struct MintedVoucher {
    Voucher voucher;
    std::string code;
};

class VoucherService {
public:
    explicit VoucherService(dbgen::Queries q, platform::Clock clock = {});

    // No expiry: the voucher never expires. Neither the lesson's flags nor the
    // expiry's lying in the future are checked.
    [[nodiscard]] platform::Result<MintedVoucher> Create(std::int64_t lessonID, std::string_view actor,
                                                         std::optional<platform::Instant> expiresAt) const;

    // Newest first, revoked and expired ones included; empty for a lesson
    // without vouchers or without a row.
    [[nodiscard]] platform::Result<std::vector<Voucher>> ListByLesson(std::int64_t lessonID) const;

    // Stamps the lesson's voucher as revoked now (again when it already was). An
    // id that names no voucher of this lesson changes nothing and is no error.
    [[nodiscard]] platform::Result<void> Revoke(std::int64_t voucherID, std::int64_t lessonID) const;

    // The active voucher of the code as typed. Unknown, revoked and expired
    // codes are all the same ErrNotFound.
    [[nodiscard]] platform::Result<Voucher> Redeem(std::string_view code) const;

    // The voucher of an unlock cookie while it is active; ErrNotFound otherwise.
    [[nodiscard]] platform::Result<Voucher> ValidateActive(std::int64_t voucherID) const;

    // Revoked vouchers of every lesson; expired but unrevoked ones are not counted.
    [[nodiscard]] platform::Result<std::int64_t> CountRevoked() const;
    [[nodiscard]] platform::Result<std::int64_t> DeleteRevoked(std::string_view actor) const;

private:
    dbgen::Queries q_;
    platform::Clock clock_;
};

// Made once at start.
[[nodiscard]] VoucherService NewVoucherService(dbgen::Queries q, platform::Clock clock = {});

// "XXXXX-XXXXX-XXXXX-XXXXX" from 20 random bytes, one character per byte's low
// five bits (100 bits of randomness).
[[nodiscard]] std::string generateVoucherCode();

// Upper-cased, with every character outside the alphabet dropped. Look-alikes
// are not mapped: an O is dropped, not read as 0.
[[nodiscard]] std::string normalizeCode(std::string_view text);

// SHA-256 of the normal form, lower-case hex: the stored lookup key.
[[nodiscard]] std::string hashVoucherCode(std::string_view text);

[[nodiscard]] Voucher toVoucher(const dbgen::VoucherCode& row);

}  // namespace tamsel::services
