#pragma once
// Pages of every lesson or user, written into the answer's body a piece at a
// time, so that such a page is never one buffer that grows by copies of itself.

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "web/html.hpp"

namespace tamsel::web {

// Takes the page a piece at a time, in order: what the writer holds before the
// rows, then the rows in pieces of a few hundred KiB; what follows them stays
// in the writer. Empty: everything goes into the writer.
using PageSink = std::function<void(std::string piece)>;

// The size of the pieces a sink takes: below glibc's mapping threshold
// (platform::tuneAllocator), so that a page reuses what its thread's last one
// left.
inline constexpr std::size_t kPagePiece = 256 << 10;

// `row(out, item)` for every item, into `w`, or through `sink` as above.
template <class Item, class Row>
void writeRows(html::Writer& w, std::span<const Item> items, Row row, const PageSink& sink) {
    if (!sink) {
        for (const auto& item : items) row(w, item);
        return;
    }
    sink(w.take());
    html::Writer piece(kPagePiece + kPagePiece / 4);
    for (const auto& item : items) {
        row(piece, item);
        if (piece.str().size() < kPagePiece) continue;
        sink(piece.take());
        piece = html::Writer(kPagePiece + kPagePiece / 4);
    }
    sink(piece.take());
}

}  // namespace tamsel::web
