#pragma once
// The one HTML writer every component writes through. Components are plain
// functions `void X(html::Writer& w, ...)`; child content is a callback
// (ChildrenRef as a parameter, Children when kept in a variable).
//
// What gets escaped is decided by the writer, not by the caller:
//  - markup can only come from string literals (Literal has a consteval
//    constructor), so no runtime text ever becomes markup by accident;
//  - text and attribute values are always escaped (& ' < > ");
//  - URL-bearing attributes (href, src, action, formaction and the htmx
//    request/push attributes) additionally pass safeURL;
//  - the only way to emit runtime markup is SafeHTML, which the sanitiser makes.

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tamsel::web::html {

// A piece of markup fixed at compile time. Used as an attribute value, what
// escaping it would need is known at compile time too.
struct Literal {
    std::string_view text;
    bool escapeFree = false;  // holds none of & ' < > "
    bool hasColon = false;    // so a URL attribute must still check its scheme
    template <std::size_t N>
    consteval Literal(const char (&s)[N])  // NOLINT: implicit by design
        : text(s, N - 1),
          escapeFree(text.find_first_of("&'<>\"") == std::string_view::npos),
          hasColon(text.find(':') != std::string_view::npos) {}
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

// Whether an attribute of this name carries a URL.
inline constexpr std::array<std::string_view, 11> kURLAttributes{
    "href",   "src",      "action",    "formaction",  "hx-get",        "hx-post",
    "hx-put", "hx-patch", "hx-delete", "hx-push-url", "hx-replace-url"};
constexpr bool isURLAttribute(std::string_view name) {
    for (auto n : kURLAttributes)
        if (name == n) return true;
    return false;
}

// The name of an attribute. A name written as a literal is classified (URL
// or not) when the page is compiled; a Literal held in a variable is
// classified when it becomes a name.
struct AttrName {
    std::string_view text;
    bool url = false;
    template <std::size_t N>
    consteval AttrName(const char (&s)[N]) : text(s, N - 1), url(isURLAttribute(text)) {}  // NOLINT: implicit by design
    constexpr AttrName(Literal l) : text(l.text), url(isURLAttribute(text)) {}             // NOLINT: implicit by design
};

// One attribute of an opening tag. A value attribute is written as
// name="escaped value"; a flag is written bare (hidden, required, defer) or,
// when off, not at all.
struct Attr {
    enum class Kind : unsigned char { Value, Flag, Omitted };
    AttrName name;
    std::string_view value;
    Kind kind = Kind::Value;
    bool verbatim = false;  // the value is written as it is: nothing in it to escape or check

    // A value fixed at compile time ({"class", "tag"}, a Literal constant).
    Attr(AttrName n, Literal v) : name(n), value(v.text), verbatim(v.escapeFree && !(n.url && v.hasColon)) {}
    // Any other text: a string, a view, a pointer to characters.
    template <class S>
    requires(!std::is_array_v<std::remove_cvref_t<S>> && std::is_convertible_v<const S&, std::string_view>)
        Attr(AttrName n, const S& v)
        : name(n), value(v) {}

private:
    friend Attr flag(AttrName, bool);
    friend Attr when(bool, Attr);
    Attr(AttrName n, Kind k) : name(n), kind(k) {}
};
// A boolean attribute, present only when `on`.
Attr flag(AttrName name, bool on = true);
// `a` when `on`, else nothing.
Attr when(bool on, Attr a);

using Attrs = std::initializer_list<Attr>;

class Writer;
// Child content kept in a variable.
using Children = std::function<void(Writer&)>;

// Child content as a parameter: borrows the callable (a lambda, a Children)
// for the duration of the call instead of copying it into a std::function,
// so writing an element with children allocates nothing. An empty Children
// writes nothing.
class ChildrenRef {
public:
    template <class F>
    requires(std::is_invocable_v<F&, Writer&> && !std::is_same_v<std::remove_cvref_t<F>, ChildrenRef>)
        ChildrenRef(F&& f)
    noexcept  // NOLINT: implicit by design
        : callable_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_(&invoke<std::remove_reference_t<F>>) {
        if constexpr (std::is_same_v<std::remove_cvref_t<F>, Children>)
            if (!f) call_ = nullptr;
    }
    void operator()(Writer& w) const {
        if (call_) call_(callable_, w);
    }

private:
    template <class F>
    static void invoke(void* callable, Writer& w) {
        (*static_cast<F*>(callable))(w);
    }
    void* callable_;
    void (*call_)(void*, Writer&);
};

// Writes into one buffer that grows geometrically: every append is a bounds
// check and a copy, and the finished page is handed over without a copy.
class Writer {
public:
    // `capacity`: the bytes reserved at once for the output.
    explicit Writer(std::size_t capacity = 8192) { reserveMore(capacity); }

    // Markup fixed at compile time: "<!doctype html>", "</div>", " ".
    Writer& raw(Literal markup) {
        put(markup.text);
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
        put(h.str());
        return *this;
    }

    // <tag attrs...>
    Writer& open(Literal tag, Attrs attrs = {});
    // </tag>
    Writer& close(Literal tag) {
        put("</");
        put(tag.text);
        put('>');
        return *this;
    }
    // <tag attrs...>escaped text</tag>
    Writer& el(Literal tag, Attrs attrs, std::string_view content);
    // <tag attrs...>children</tag>
    Writer& el(Literal tag, Attrs attrs, ChildrenRef children) {
        open(tag, attrs);
        children(*this);
        return close(tag);
    }
    // <tag attrs...> for void elements (meta, link, input, br).
    Writer& empty(Literal tag, Attrs attrs = {}) { return open(tag, attrs); }

    // What has been written so far.
    [[nodiscard]] std::string_view str() const noexcept { return {out_.data(), used_}; }
    [[nodiscard]] std::string take() noexcept {
        out_.resize(used_);
        used_ = 0;
        return std::move(out_);
    }

private:
    // out_ is sized to its capacity; used_ bytes of it are written.
    void put(std::string_view s) {
        if (s.empty()) return;
        if (out_.size() - used_ < s.size()) reserveMore(s.size());
        std::memcpy(out_.data() + used_, s.data(), s.size());
        used_ += s.size();
    }
    void put(char c) {
        if (out_.size() == used_) reserveMore(1);
        out_[used_++] = c;
    }
    void reserveMore(std::size_t n);
    void attr(const Attr& a);
    void escaped(std::string_view s);

    std::string out_;
    std::size_t used_ = 0;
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

}  // namespace tamsel::web::html
