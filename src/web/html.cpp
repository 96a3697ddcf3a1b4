#include "web/html.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>

#include "platform/strings.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tamsel::web::html {

Attr flag(AttrName name, bool on) { return Attr(name, on ? Attr::Kind::Flag : Attr::Kind::Omitted); }

Attr when(bool on, Attr a) {
    if (!on) a.kind = Attr::Kind::Omitted;
    return a;
}

namespace {

// The character reference of each byte that needs one; empty for the rest.
constexpr std::array<std::string_view, 256> kReferences = [] {
    std::array<std::string_view, 256> refs{};
    refs['&'] = "&amp;";
    refs['\''] = "&#39;";
    refs['<'] = "&lt;";
    refs['>'] = "&gt;";
    refs['"'] = "&#34;";
    return refs;
}();

// Which of the eight bytes in `v` may need a reference, as a mask of high
// bits. Most text has long runs without any, so they are skipped a word at
// a time: a byte is special when (b|1) == '\'' ('&' or '\''), (b|2) == '>'
// ('<' or '>') or b == '"', each tested by the "some byte is zero" word
// test. That test is exact for the word as a whole and for its lowest
// flagged byte; a byte above a flagged one may be flagged falsely.
constexpr std::uint64_t specialBytes(std::uint64_t v) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    auto zeroBytes = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    return zeroBytes((v | ones) ^ (ones * '\'')) | zeroBytes((v | (ones * 2)) ^ (ones * '>')) |
           zeroBytes(v ^ (ones * '"'));
}

bool isSpecial(char c) { return !kReferences[static_cast<unsigned char>(c)].empty(); }

// The first special byte of the word loaded from `p`, given its mask.
const char* firstSpecial(const char* p, std::uint64_t mask) {
    if constexpr (std::endian::native == std::endian::little) {
        return p + std::countr_zero(mask) / 8;
    } else {
        while (!isSpecial(*p)) ++p;
        return p;
    }
}

std::uint64_t load(const char* p) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

#if defined(__SSE2__)
// Bit i set when byte i of the sixteen at `p` is special (the same three
// tests, exact for every byte).
unsigned specialMask16(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i ampApos = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(1)), _mm_set1_epi8('\''));
    const __m128i angle = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(2)), _mm_set1_epi8('>'));
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(ampApos, angle), quote)));
}
#endif

// The first byte in [p, end) that needs a reference, or end; `begin` (at or
// before p) is where the text starts. Reads never leave the text: the last
// partial block is read as the last full block of the text, with the bytes
// already scanned dropped.
const char* nextSpecial(const char* begin, const char* p, const char* end) {
#if defined(__SSE2__)
    if (end - begin >= 16) {
        for (; end - p >= 16; p += 16)
            if (unsigned mask = specialMask16(p)) return p + std::countr_zero(mask);
        if (p == end) return end;
        unsigned mask = specialMask16(end - 16) >> (16 - (end - p));
        return mask ? p + std::countr_zero(mask) : end;
    }
#endif
    for (; end - p >= 8; p += 8)
        if (auto mask = specialBytes(load(p))) return firstSpecial(p, mask);
    if (p == end) return end;
    if (end - begin < 8) {
        for (; p != end; ++p)
            if (isSpecial(*p)) return p;
        return end;
    }
    // Zeros (never special) come in for the bytes already scanned.
    auto word = load(end - 8);
    auto scanned = 8 * (8 - (end - p));
    if constexpr (std::endian::native == std::endian::little) {
        word >>= scanned;
    } else {
        word <<= scanned;
    }
    auto mask = specialBytes(word);
    return mask ? firstSpecial(p, mask) : end;
}

// Calls append(bytes) for each run of bytes that are kept and each reference
// that replaces a byte, in order.
template <class Append>
void escapeRuns(std::string_view s, Append&& append) {
    const char* begin = s.data();
    const char* end = begin + s.size();
    const char* p = begin;
    for (;;) {
        const char* run = p;
        p = nextSpecial(begin, p, end);
        append(std::string_view(run, static_cast<std::size_t>(p - run)));
        if (p == end) return;
        append(kReferences[static_cast<unsigned char>(*p)]);
        ++p;
    }
}

}  // namespace

void escapeInto(std::string& out, std::string_view s) {
    escapeRuns(s, [&](std::string_view piece) { out.append(piece); });
}

std::string escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    escapeInto(out, s);
    return out;
}

std::string_view safeURL(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos) return url;
    auto scheme = url.substr(0, colon);
    if (scheme.find('/') != std::string_view::npos) return url;
    static constexpr std::array<std::string_view, 6> allowed{"http", "https", "mailto", "tel", "ftp", "ftps"};
    for (auto a : allowed)
        if (platform::equalFoldASCII(scheme, a)) return url;
    return kInvalidURL;
}

void Writer::reserveMore(std::size_t n) {
    // The unwritten tail need not be copied or filled: it is overwritten
    // before it is ever read.
    out_.resize(used_);
    out_.resize_and_overwrite(std::max(used_ + n, 2 * out_.capacity()), [](char*, std::size_t size) { return size; });
}

void Writer::escaped(std::string_view s) {
    escapeRuns(s, [this](std::string_view piece) { put(piece); });
}

Writer& Writer::text(std::string_view s) {
    escaped(s);
    return *this;
}

Writer& Writer::text(std::int64_t n) {
    std::array<char, 24> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), n);
    (void)ec;  // 24 bytes always hold an int64
    put(std::string_view(buf.data(), static_cast<std::size_t>(end - buf.data())));
    return *this;
}

void Writer::attr(const Attr& a) {
    if (a.kind == Attr::Kind::Omitted) return;
    put(' ');
    put(a.name.text);
    if (a.kind == Attr::Kind::Flag) return;
    put("=\"");
    if (a.verbatim) {
        put(a.value);
    } else {
        escaped(a.name.url ? safeURL(a.value) : a.value);
    }
    put('"');
}

Writer& Writer::open(Literal tag, Attrs attrs) {
    put('<');
    put(tag.text);
    for (const auto& a : attrs) attr(a);
    put('>');
    return *this;
}

Writer& Writer::el(Literal tag, Attrs attrs, std::string_view content) {
    open(tag, attrs);
    text(content);
    return close(tag);
}

}  // namespace tamsel::web::html
