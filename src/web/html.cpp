#include "web/html.hpp"

#include <array>
#include <charconv>

#include "platform/strings.hpp"

namespace tamsel::web::html {

Attr flag(Literal name, bool on) { return Attr(name, on ? Attr::Kind::Flag : Attr::Kind::Omitted); }

Attr when(bool on, Attr a) {
    if (!on) a.kind = Attr::Kind::Omitted;
    return a;
}

void escapeInto(std::string& out, std::string_view s) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        std::string_view ref;
        switch (s[i]) {
            case '&': ref = "&amp;"; break;
            case '\'': ref = "&#39;"; break;
            case '<': ref = "&lt;"; break;
            case '>': ref = "&gt;"; break;
            case '"': ref = "&#34;"; break;
            default: continue;
        }
        out.append(s.substr(start, i - start));
        out.append(ref);
        start = i + 1;
    }
    out.append(s.substr(start));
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

bool isURLAttribute(std::string_view name) {
    static constexpr std::array<std::string_view, 11> names{
        "href",   "src",       "action",    "formaction",  "hx-get",        "hx-post",
        "hx-put", "hx-patch",  "hx-delete", "hx-push-url", "hx-replace-url"};
    for (auto n : names)
        if (name == n) return true;
    return false;
}

Writer& Writer::text(std::string_view s) {
    escapeInto(out_, s);
    return *this;
}

Writer& Writer::text(std::int64_t n) {
    std::array<char, 24> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), n);
    (void)ec;  // 24 bytes always hold an int64
    out_.append(buf.data(), end);
    return *this;
}

void Writer::attr(const Attr& a) {
    if (a.kind == Attr::Kind::Omitted) return;
    out_.push_back(' ');
    out_.append(a.name.text);
    if (a.kind == Attr::Kind::Flag) return;
    out_.append("=\"");
    escapeInto(out_, isURLAttribute(a.name.text) ? safeURL(a.value) : a.value);
    out_.push_back('"');
}

Writer& Writer::open(Literal tag, Attrs attrs) {
    out_.push_back('<');
    out_.append(tag.text);
    for (const auto& a : attrs) attr(a);
    out_.push_back('>');
    return *this;
}

Writer& Writer::close(Literal tag) {
    out_.append("</");
    out_.append(tag.text);
    out_.push_back('>');
    return *this;
}

Writer& Writer::el(Literal tag, Attrs attrs, std::string_view content) {
    open(tag, attrs);
    text(content);
    return close(tag);
}

Writer& Writer::el(Literal tag, Attrs attrs, const Children& children) {
    open(tag, attrs);
    if (children) children(*this);
    return close(tag);
}

}  // namespace tamsel::web::html
