#pragma once
// How each statement kind runs over a DBTX; the statement sources are thin
// bindings over these.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "services/dbgen/dbtx.hpp"

namespace tamsel::services::dbgen::detail {

inline std::span<const Value> values(std::initializer_list<Value> args) { return {args.begin(), args.size()}; }

// :one — the row read by `read`, or ErrNoRows.
template <class Read>
auto one(DBTX& db, std::string_view sql, std::initializer_list<Value> args, Read read)
    -> platform::Result<decltype(read(std::declval<const Rows&>()))> {
    auto row = db.QueryRow(sql, values(args));
    if (!row) return platform::fail(std::move(row.error()));
    auto value = read(*row);
    if (auto c = row->close(); !c) return platform::fail(std::move(c.error()));
    return value;
}

// :many — every row, in order, or an error and no list.
template <class Read>
auto many(DBTX& db, std::string_view sql, std::initializer_list<Value> args, Read read)
    -> platform::Result<std::vector<decltype(read(std::declval<const Rows&>()))>> {
    auto rows = db.Query(sql, values(args));
    if (!rows) return platform::fail(std::move(rows.error()));
    std::vector<decltype(read(std::declval<const Rows&>()))> out;
    for (;;) {
        auto has = rows->next();
        if (!has) return platform::fail(std::move(has.error()));
        if (!*has) break;
        out.push_back(read(*rows));
    }
    if (auto c = rows->close(); !c) return platform::fail(std::move(c.error()));
    return out;
}

// :each — every row, in order, handed to `take` as it is read, so that no
// list of them is ever held; stops at the first error `take` returns.
template <class Read, class Take>
platform::Result<void> each(DBTX& db, std::string_view sql, std::initializer_list<Value> args, Read read, Take take) {
    auto rows = db.Query(sql, values(args));
    if (!rows) return platform::fail(std::move(rows.error()));
    for (;;) {
        auto has = rows->next();
        if (!has) return platform::fail(std::move(has.error()));
        if (!*has) break;
        if (auto taken = take(read(*rows)); !taken) return taken;
    }
    return rows->close();
}

// :exec
inline platform::Result<void> exec(DBTX& db, std::string_view sql, std::initializer_list<Value> args) {
    auto r = db.Exec(sql, values(args));
    if (!r) return platform::fail(std::move(r.error()));
    return platform::ok();
}

// :execrows
inline platform::Result<std::int64_t> execRows(DBTX& db, std::string_view sql, std::initializer_list<Value> args) {
    auto r = db.Exec(sql, values(args));
    if (!r) return platform::fail(std::move(r.error()));
    return r->rowsAffected;
}

// A one-column integer result (COUNT(*), ids).
inline std::int64_t readInt64(const Rows& r) { return r.int64(0); }

}  // namespace tamsel::services::dbgen::detail
