#pragma once
// The one HTML writer every component writes through. Components are plain
// functions `void X(html::Writer& w, ...)`; child content is a Children callback.
//
// What gets escaped is decided by the writer, not by the caller:
//  - markup can only come from string literals (Literal has a consteval
//    constructor), so no runtime text ever becomes markup by accident;
//  - text and attribute values are always escaped (& ' < > ");
//  - URL-bearing attributes (href, src, action, formaction and the htmx
//    request/push attributes) additionally pass safeURL;
//  - the only way to emit runtime markup is SafeHTML, which the sanitiser makes.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tamsel::web::html {

// A piece of markup fixed at compile time.
struct Literal {
    std::string_view text;
    template <std::size_t N>
    consteval Literal(const char (&s)[N]) : text(s, N - 1) {}  // NOLINT: implicit by design
};

// HTML that has already been rendered and sanitised; written unescaped.
class SafeHTML {
public:
    SafeHTML() = default;
    explicit SafeHTML(std::string html) : html_(std::move(html)) {}
    [[nodiscard]] const std::string& str() const noexcept { return html_; }

private:
    std::string html_;
};

// One attribute of an opening tag. A value attribute is written as
// name="escaped value"; a flag is written bare (hidden, required, defer) or,
// when off, not at all.
struct Attr {
    enum class Kind : unsigned char { Value, Flag, Omitted };
    Literal name;
    std::string_view value;
    Kind kind = Kind::Value;

    Attr(Literal n, std::string_view v) : name(n), value(v) {}
    Attr(Literal n, const std::string& v) : name(n), value(v) {}
    Attr(Literal n, const char* v) : name(n), value(v) {}

private:
    friend Attr flag(Literal, bool);
    friend Attr when(bool, Attr);
    Attr(Literal n, Kind k) : name(n), kind(k) {}
};
// A boolean attribute, present only when `on`.
Attr flag(Literal name, bool on = true);
// `a` when `on`, else nothing.
Attr when(bool on, Attr a);

using Attrs = std::initializer_list<Attr>;

class Writer;
using Children = std::function<void(Writer&)>;

class Writer {
public:
    // `capacity`: the bytes reserved at once for the output.
    explicit Writer(std::size_t capacity = 8192) { out_.reserve(capacity); }

    // Markup fixed at compile time: "<!doctype html>", "</div>", " ".
    Writer& raw(Literal markup) {
        out_.append(markup.text);
        return *this;
    }
    // Escaped element text.
    Writer& text(std::string_view s);
    Writer& text(std::int64_t n);
    // Escaped text that is a secret in clear (a new token, a voucher code):
    // the page that holds it is answered so that no cache keeps it.
    Writer& secretText(std::string_view s) {
        holdsSecret_ = true;
        return text(s);
    }
    [[nodiscard]] bool holdsSecret() const noexcept { return holdsSecret_; }
    // Sanitised HTML, unescaped.
    Writer& html(const SafeHTML& h) {
        out_.append(h.str());
        return *this;
    }

    // <tag attrs...>
    Writer& open(Literal tag, Attrs attrs = {});
    // </tag>
    Writer& close(Literal tag);
    // <tag attrs...>escaped text</tag>
    Writer& el(Literal tag, Attrs attrs, std::string_view content);
    // <tag attrs...>children</tag>
    Writer& el(Literal tag, Attrs attrs, const Children& children);
    // <tag attrs...> for void elements (meta, link, input, br).
    Writer& empty(Literal tag, Attrs attrs = {}) { return open(tag, attrs); }

    [[nodiscard]] const std::string& str() const noexcept { return out_; }
    [[nodiscard]] std::string take() noexcept { return std::move(out_); }

private:
    void attr(const Attr& a);
    std::string out_;
    bool holdsSecret_ = false;
};

// Appends `s` with & ' < > " replaced by character references.
void escapeInto(std::string& out, std::string_view s);
std::string escape(std::string_view s);

// The URL rule for URL-bearing attributes: a value whose first ':' comes before
// any '/' names a scheme, which must be http, https, mailto, tel, ftp or ftps
// (any letter case); otherwise the whole value becomes kInvalidURL. Relative
// paths pass unchanged.
inline constexpr std::string_view kInvalidURL = "about:invalid#TamselUnsafeURL";
std::string_view safeURL(std::string_view url);
// Whether an attribute of this name carries a URL.
bool isURLAttribute(std::string_view name);

}  // namespace tamsel::web::html
