#pragma once
// Pages of every lesson, user or token, written into the answer's body a
// piece at a time, so that such a page is never one buffer that grows by
// copies of itself.
//
// What a page of S bytes costs while it is answered: S (its pieces, held in
// the body until they are sent) and the piece being filled (kPagePiece and at
// most one row more), beyond the records it is written from. The users page
// holds none of those (RowPieces takes each user as it is read); the token
// panel holds a few dozen bytes a token. Their rows come from an index in the
// page's order, one at a time, so that the database does not sort the whole
// list first.

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "platform/http.hpp"
#include "web/html.hpp"

namespace tamsel::web {

// Takes the page a piece at a time, in order: what the writer holds before the
// rows, then the rows in pieces of a few hundred KiB; what follows them stays
// in the writer. Empty: everything goes into the writer.
using PageSink = std::function<void(std::string piece)>;

// The sink of a page answer: each piece joins the answer's body.
inline PageSink intoBody(platform::http::Response& res) {
    return [&res](std::string piece) { res.body.emplace_back(std::move(piece)); };
}

// The size of the pieces a sink takes: below glibc's mapping threshold
// (platform::tuneAllocator), so that a page reuses what its thread's last one
// left.
inline constexpr std::size_t kPagePiece = 256 << 10;

// Rows handed over one at a time, as they are read: each goes into `out()`,
// `next()` after each, `finish()` after the last. With a sink, what the
// writer holds before the rows goes to it at once, and the rows in pieces of
// kPagePiece; without one, everything goes into the writer.
class RowPieces {
public:
    RowPieces(html::Writer& w, const PageSink& sink) : w_(w), sink_(sink) {
        if (!sink_) return;
        sink_(w_.take());
        piece_ = html::Writer(kPieceReserve);
    }
    html::Writer& out() { return sink_ ? piece_ : w_; }
    void next() {
        if (!sink_ || piece_.str().size() < kPagePiece) return;
        sink_(piece_.take());
        piece_ = html::Writer(kPieceReserve);
    }
    void finish() {
        if (sink_) sink_(piece_.take());
    }

private:
    // A piece passes kPagePiece by at most one row.
    static constexpr std::size_t kPieceReserve = kPagePiece + kPagePiece / 4;
    html::Writer& w_;
    const PageSink& sink_;
    html::Writer piece_{0};
};

// `row(out, item)` for every item, into `w`, or through `sink` as above.
template <class Item, class Row>
void writeRows(html::Writer& w, std::span<const Item> items, Row row, const PageSink& sink) {
    RowPieces rows(w, sink);
    for (const auto& item : items) {
        row(rows.out(), item);
        rows.next();
    }
    rows.finish();
}

}  // namespace tamsel::web
