#include "web/markdown/convert.hpp"

#include <md4c.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/strings.hpp"
#include "web/highlight.hpp"
#include "web/html.hpp"
#include "web/markdown/autolinks.hpp"
#include "web/markdown/callout.hpp"
#include "web/markdown/entities.hpp"
#include "web/markdown/input.hpp"
#include "web/markdown/tables.hpp"

namespace tamsel::web::markdown {
namespace {

// Appends what the character reference `ref` ("&…;") stands for; a name HTML
// does not define stays as written.
void appendReference(std::string& out, std::string_view ref) {
    if (ref.size() > 3 && ref[1] == '#') {
        const bool hex = ref[2] == 'x' || ref[2] == 'X';
        std::uint32_t code = 0;
        for (char c : ref.substr(hex ? 3 : 2, ref.size() - (hex ? 4 : 3))) {
            const std::uint32_t d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
            code = std::min<std::uint32_t>(code * (hex ? 16 : 10) + d, 0x110000);
        }
        const bool valid =
            code != 0 && code < 0x110000 && !(code >= 0xD800 && code <= 0xDFFF) && !unwantedCharacter(code);
        platform::appendUTF8(out, valid ? code : 0xFFFD);
        return;
    }
    if (auto text = namedCharacterReference(ref.substr(1, ref.size() - 2)))
        out.append(*text);
    else
        out.append(ref);
}

// An attribute's text with its escapes already resolved by md4c and its
// character references resolved here.
std::string attributeText(const MD_ATTRIBUTE& a) {
    std::string out;
    if (!a.text) return out;
    for (int i = 0; a.substr_offsets[i] < a.size; ++i) {
        std::string_view part(a.text + a.substr_offsets[i], a.substr_offsets[i + 1] - a.substr_offsets[i]);
        switch (a.substr_types[i]) {
            case MD_TEXT_ENTITY: appendReference(out, part); break;
            case MD_TEXT_NULLCHAR: out.append("\uFFFD"); break;
            default: out.append(part);
        }
    }
    return out;
}

// A link destination as an attribute value: characters outside URLs
// percent-encoded as UTF-8 bytes. A '%' stays as written, one that starts no
// escape too, as GitHub's renderer (and md4c's) leave it: a browser reads it
// as itself.
void appendURL(std::string& out, std::string_view url) {
    static constexpr std::string_view kept = ";/?:@&=+$,-_.!~*'()#";
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (std::size_t i = 0; i < url.size(); ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (alnum || c == '%' || kept.find(static_cast<char>(c)) != std::string_view::npos) {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded.push_back('%');
            encoded.push_back(digits[c >> 4]);
            encoded.push_back(digits[c & 15]);
        }
    }
    html::escapeInto(out, encoded);
}

// Whether `uri`, written between '<' and '>', is a link there in GFM: a
// scheme of 2 to 32 characters, a letter and then letters, digits, '+', '.'
// or '-', a ':', and no space or control after. An address with '@' and no
// ':' is an e-mail address, which md4c reads as GFM does.
bool autolinkURI(std::string_view uri) {
    const std::size_t colon = uri.find(':');
    if (colon == std::string_view::npos) return uri.find('@') != std::string_view::npos;
    if (colon < 2 || colon > 32) return false;
    const auto letter = [](unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
    if (!letter(static_cast<unsigned char>(uri[0]))) return false;
    for (std::size_t i = 1; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(uri[i]);
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '.' && c != '-') return false;
    }
    for (std::size_t i = colon; i < uri.size(); ++i)
        if (static_cast<unsigned char>(uri[i]) <= ' ') return false;
    return true;
}

// The length of the character reference `text` starts with ("&amp;",
// "&#65;", "&#x41;"), 0 if it starts with none.
std::size_t referenceLength(std::string_view text) {
    std::size_t at = 1, most = 0;
    bool (*is)(char) = nullptr;
    if (text.size() > 2 && text[1] == '#' && (text[2] == 'x' || text[2] == 'X')) {
        at = 3, most = 6;
        is = [](char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); };
    } else if (text.size() > 1 && text[1] == '#') {
        at = 2, most = 7;
        is = [](char c) { return c >= '0' && c <= '9'; };
    } else {
        most = 32;
        is = [](char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); };
    }
    const std::size_t start = at;
    while (at < text.size() && at - start < most && is(text[at])) ++at;
    return at > start && at < text.size() && text[at] == ';' ? at + 1 : 0;
}

// Appends `text` with its character references resolved.
void appendWithReferences(std::string& out, std::string_view text) {
    for (std::size_t at = text.find('&'); at != std::string_view::npos; at = text.find('&')) {
        out.append(text.substr(0, at));
        text.remove_prefix(at);
        const std::size_t length = referenceLength(text);
        if (length > 0)
            appendReference(out, text.substr(0, length));
        else
            out.push_back('&');
        text.remove_prefix(std::max<std::size_t>(length, 1));
    }
    out.append(text);
}

// One element the renderer has entered and not yet left.
struct frame {
    enum class kind : unsigned char { block, span, quote, callout, image };
    kind what = kind::block;
    bool drawn = true;              // its tags are written
    MD_SPANTYPE span = MD_SPAN_EM;  // of a span or an image
    std::string title;              // of a drawn image, written as it closes
    // Of a link: whether its text is still to come, its address if it is
    // written "<…>" in the text, and whether that is drawn as text (md4c
    // 0.4.8 takes "<1a:b>" for a link, as GFM does not).
    bool textToCome = false;
    std::string_view written;
    bool asText = false;
};

class renderer {
public:
    explicit renderer(std::string_view text) : text_(text) { out_.reserve(text.size() + text.size() / 2 + 64); }

    bool tooManyCells() const { return tooManyCells_; }

    platform::Result<std::string> run(unsigned flags) {
        MD_PARSER parser{};
        parser.flags = flags;
        parser.enter_block = [](MD_BLOCKTYPE t, void* d, void* u) { return self(u).enterBlock(t, d); };
        parser.leave_block = [](MD_BLOCKTYPE t, void* d, void* u) { return self(u).leaveBlock(t, d); };
        parser.enter_span = [](MD_SPANTYPE t, void* d, void* u) { return self(u).enterSpan(t, d); };
        parser.leave_span = [](MD_SPANTYPE t, void* d, void* u) { return self(u).leaveSpan(t, d); };
        parser.text = [](MD_TEXTTYPE t, const MD_CHAR* s, MD_SIZE n, void* u) { return self(u).onText(t, {s, n}); };
        if (md_parse(text_.data(), static_cast<MD_SIZE>(text_.size()), &parser, this) != 0 || tooManyCells_)
            return platform::fail("markdown: convert");
        return std::move(out_);
    }

private:
    static renderer& self(void* u) { return *static_cast<renderer*>(u); }

    // cmark's layout of block markup: every block tag starts a line.
    void cr() {
        if (!out_.empty() && out_.back() != '\n') out_.push_back('\n');
    }

    // Whether a new element is drawn: not inside an image's text, and not
    // nested deeper than maxDrawnDepth.
    [[nodiscard]] bool drawable() const { return images_ == 0 && drawnDepth_ < maxDrawnDepth; }

    void push(frame::kind what, bool drawn, MD_SPANTYPE span = MD_SPAN_EM) {
        stack_.push_back({what, drawn, span, {}, false, {}, false});
        if (drawn) ++drawnDepth_;
    }

    [[nodiscard]] static bool isSpan(const frame& f) {
        return f.what == frame::kind::span || f.what == frame::kind::image;
    }

    // md4c 0.4.8 may leave a block before a span it opened inside the block
    // (an autolink that runs into the next table cell) and report the span's
    // end later or never: spans still open when their block ends are closed
    // with it, and the end of a span that is not open is ignored, so the
    // markup is always well formed.
    void closeSpansOfBlock() {
        while (!stack_.empty() && isSpan(stack_.back())) closeSpan();
    }
    frame pop() {
        frame f = stack_.back();
        stack_.pop_back();
        if (f.drawn) --drawnDepth_;
        return f;
    }

    // ---- blocks ----

    int enterBlock(MD_BLOCKTYPE type, void* detail) {
        flushText();
        lineStart_ = true;
        openBrackets_ = 0;
        if (type == MD_BLOCK_DOC) return 0;
        oneLineBlock_ = type == MD_BLOCK_H || type == MD_BLOCK_TH || type == MD_BLOCK_TD;
        const bool opensQuote = std::exchange(quoteOpened_, false);
        firstInQuote_ = false;
        if (type == MD_BLOCK_HTML) {
            ++rawHTML_;
            return 0;
        }
        if (type == MD_BLOCK_TABLE) return enterTable(*static_cast<const MD_BLOCK_TABLE_DETAIL*>(detail));
        const bool drawn = drawable() && !(isTablePart(type) && undrawnTables_ > 0);
        if (type == MD_BLOCK_TH || type == MD_BLOCK_TD) ++openCells_;
        if (type == MD_BLOCK_QUOTE) {
            push(frame::kind::quote, drawn);
            if (drawn) {
                cr();
                quoteStart_ = out_.size();
                out_.append("<blockquote>\n");
                quoteOpened_ = callouts_ == 0;
            }
            return 0;
        }
        if (type == MD_BLOCK_CODE) {
            const auto* d = static_cast<const MD_BLOCK_CODE_DETAIL*>(detail);
            code_.emplace();
            language_ = attributeText(d->lang);
            push(frame::kind::block, drawn);
            return 0;
        }
        push(frame::kind::block, drawn);
        if (!drawn) return 0;
        switch (type) {
            case MD_BLOCK_UL: cr(), out_.append("<ul>\n"); break;
            case MD_BLOCK_OL: {
                const auto* d = static_cast<const MD_BLOCK_OL_DETAIL*>(detail);
                cr();
                if (d->start == 1)
                    out_.append("<ol>\n");
                else
                    out_.append("<ol start=\"").append(std::to_string(d->start)).append("\">\n");
                break;
            }
            case MD_BLOCK_LI: {
                const auto* d = static_cast<const MD_BLOCK_LI_DETAIL*>(detail);
                cr();
                out_.append("<li>");
                if (d->is_task)
                    out_.append(d->task_mark == ' ' ? "<input type=\"checkbox\" disabled=\"\" /> "
                                                    : "<input type=\"checkbox\" checked=\"\" disabled=\"\" /> ");
                break;
            }
            case MD_BLOCK_HR: cr(), out_.append("<hr />\n"); break;
            case MD_BLOCK_H:
                cr();
                out_.append("<h")
                    .append(std::to_string(static_cast<const MD_BLOCK_H_DETAIL*>(detail)->level))
                    .append(">");
                break;
            case MD_BLOCK_P:
                cr();
                out_.append("<p>");
                firstInQuote_ = opensQuote;
                break;
            case MD_BLOCK_THEAD: out_.append("<thead>\n"); break;
            case MD_BLOCK_TBODY: out_.append("<tbody>\n"); break;
            case MD_BLOCK_TR: out_.append("<tr>\n"); break;
            case MD_BLOCK_TH:
            case MD_BLOCK_TD: {
                out_.append(type == MD_BLOCK_TH ? "<th" : "<td");
                switch (static_cast<const MD_BLOCK_TD_DETAIL*>(detail)->align) {
                    case MD_ALIGN_LEFT: out_.append(" align=\"left\""); break;
                    case MD_ALIGN_CENTER: out_.append(" align=\"center\""); break;
                    case MD_ALIGN_RIGHT: out_.append(" align=\"right\""); break;
                    default: break;
                }
                out_.push_back('>');
                break;
            }
            default: break;
        }
        return 0;
    }

    int leaveBlock(MD_BLOCKTYPE type, void* detail) {
        flushText();
        lineStart_ = true;
        openBrackets_ = 0;
        if (type == MD_BLOCK_DOC) return 0;
        quoteOpened_ = firstInQuote_ = false;
        if (type == MD_BLOCK_HTML) {
            --rawHTML_;
            return 0;
        }
        closeSpansOfBlock();
        const frame f = pop();
        if (type == MD_BLOCK_TH || type == MD_BLOCK_TD) --openCells_;
        if (type == MD_BLOCK_TABLE && !f.drawn) --undrawnTables_;
        if (type == MD_BLOCK_CODE) {
            writeCode(f.drawn);
            return 0;
        }
        if (!f.drawn) {
            // Content drawn as text of the block around it still ends its line.
            if (type != MD_BLOCK_HR) cr();
            return 0;
        }
        switch (type) {
            case MD_BLOCK_QUOTE:
                cr();
                if (f.what == frame::kind::callout) {
                    --callouts_;
                    out_.append(calloutClose);
                } else {
                    out_.append("</blockquote>\n");
                }
                break;
            case MD_BLOCK_UL: out_.append("</ul>\n"); break;
            case MD_BLOCK_OL: out_.append("</ol>\n"); break;
            case MD_BLOCK_LI: out_.append("</li>\n"); break;
            case MD_BLOCK_H:
                out_.append("</h")
                    .append(std::to_string(static_cast<const MD_BLOCK_H_DETAIL*>(detail)->level))
                    .append(">\n");
                break;
            case MD_BLOCK_P:
                if (std::exchange(markerLine_, false) || std::exchange(paragraphPending_, false)) {
                    // A callout's marker paragraph with nothing after the marker is no paragraph.
                    break;
                }
                out_.append("</p>\n");
                break;
            case MD_BLOCK_TABLE: out_.append("</table>\n"); break;
            case MD_BLOCK_THEAD: out_.append("</thead>\n"); break;
            case MD_BLOCK_TBODY: out_.append("</tbody>\n"); break;
            case MD_BLOCK_TR: out_.append("</tr>\n"); break;
            case MD_BLOCK_TH: out_.append("</th>\n"); break;
            case MD_BLOCK_TD: out_.append("</td>\n"); break;
            default: break;
        }
        return 0;
    }

    // ---- tables ----

    static bool isTablePart(MD_BLOCKTYPE type) {
        return type == MD_BLOCK_THEAD || type == MD_BLOCK_TBODY || type == MD_BLOCK_TR || type == MD_BLOCK_TH ||
               type == MD_BLOCK_TD;
    }

    // A table is drawn whole or not at all: it takes its levels (table, row
    // group, row, cell) when it opens. Past the cell budget (which the tables
    // stage keeps to, and which md4c would pass by writing every cell a row
    // lacks) the conversion stops, to be done again without tables.
    int enterTable(const MD_BLOCK_TABLE_DETAIL& d) {
        cells_ += std::size_t{d.col_count} * (std::size_t{d.head_row_count} + d.body_row_count);
        if (cells_ > tableCellBudget(text_.size())) {
            tooManyCells_ = true;
            return 1;
        }
        const bool drawn = drawable() && drawnDepth_ + tableLevels <= maxDrawnDepth;
        push(frame::kind::block, drawn);
        if (drawn)
            cr(), out_.append("<table>\n");
        else
            ++undrawnTables_;
        return 0;
    }
    static constexpr int tableLevels = 4;

    // GFM takes the backslash out of "\|" in a cell before reading its
    // inlines, so a code span there reads "|".
    void writeCellCode(std::string_view code) {
        for (auto at = code.find("\\|"); at != std::string_view::npos; at = code.find("\\|")) {
            html::escapeInto(out_, code.substr(0, at));
            code.remove_prefix(at + 1);
        }
        html::escapeInto(out_, code);
    }

    void writeCode(bool drawn) {
        std::string code = std::move(*code_);
        code_.reset();
        cr();
        if (!drawn) {
            html::escapeInto(out_, code);
            return;
        }
        const std::string_view language = std::string_view(language_).substr(0, language_.find_first_of(" \t\n"));
        if (auto highlighted = HighlightCode(code, language, highlightBudget_)) {
            out_.append(*highlighted);
            return;
        }
        out_.append("<pre><code");
        if (!language.empty()) {
            out_.append(" class=\"language-");
            html::escapeInto(out_, language);
            out_.append("\"");
        }
        out_.append(">");
        html::escapeInto(out_, code);
        out_.append("</code></pre>\n");
    }

    // ---- callouts ----

    // Called at the first inline content of a paragraph that opens a quote:
    // turns the quote into a callout when the paragraph's first source line is
    // a marker. `at` points into the text at that content.
    void recognizeCallout(const char* at) {
        firstInQuote_ = false;
        if (at < text_.data() || at >= text_.data() + text_.size()) return;
        const auto pos = static_cast<std::size_t>(at - text_.data());
        // The content must be what follows the quote's '>' on its line; it is
        // not when an escape or a span came first.
        auto before = text_.find_last_not_of(" \t", pos == 0 ? std::string_view::npos : pos - 1);
        if (pos == 0 || before == std::string_view::npos || text_[before] != '>') return;
        const auto end = std::min(text_.find_first_of("\r\n", pos), text_.size());
        const calloutInfo* info = calloutMarker(text_.substr(pos, end - pos));
        if (!info) return;
        out_.resize(quoteStart_);
        openCallout(out_, *info);
        for (auto it = stack_.rbegin(); it != stack_.rend(); ++it)
            if (it->what == frame::kind::quote) {
                it->what = frame::kind::callout;
                break;
            }
        ++callouts_;
        markerLine_ = true;
    }

    // Text after the marker line opens the paragraph the marker line was cut from.
    void openPendingParagraph() {
        if (std::exchange(paragraphPending_, false)) out_.append("<p>");
    }

    // ---- spans ----

    int enterSpan(MD_SPANTYPE type, void* detail) {
        flushText();
        lineStart_ = false;
        firstInQuote_ = false;
        if (markerLine_) {
            ++skippedSpans_;
            return 0;
        }
        openPendingParagraph();
        // A link in a link is drawn as its text: md4c 0.4.8 finds autolinks
        // inside a link's text, and HTML would close the outer link there.
        const bool drawn = drawable() && !(type == MD_SPAN_A && links_ > 0) && allowed(type);
        push(type == MD_SPAN_IMG ? frame::kind::image : frame::kind::span, drawn, type);
        if (type == MD_SPAN_A || type == MD_SPAN_IMG) ++linksOrImages_;
        if (type == MD_SPAN_A) stack_.back().textToCome = true;
        if (type == MD_SPAN_IMG && !drawn) ++hiddenImages_;
        if (!drawn) return 0;
        switch (type) {
            case MD_SPAN_EM: out_.append("<em>"); break;
            case MD_SPAN_STRONG: out_.append("<strong>"); break;
            case MD_SPAN_CODE: out_.append("<code>"); break;
            case MD_SPAN_DEL: out_.append("<del>"); break;
            case MD_SPAN_A: {
                const auto* d = static_cast<const MD_SPAN_A_DETAIL*>(detail);
                ++links_;
                const std::size_t from = out_.size();
                linkStart_ = from;
                out_.append("<a href=\"");
                appendURL(out_, attributeText(d->href));
                if (auto title = attributeText(d->title); !title.empty()) {
                    out_.append("\" title=\"");
                    html::escapeInto(out_, title);
                }
                out_.append("\">");
                copied(from);
                break;
            }
            case MD_SPAN_IMG: {
                const auto* d = static_cast<const MD_SPAN_IMG_DETAIL*>(detail);
                const std::size_t from = out_.size();
                out_.append("<img src=\"");
                appendURL(out_, attributeText(d->src));
                copied(from);
                out_.append("\" alt=\"");
                stack_.back().title = attributeText(d->title);
                ++images_;
                break;
            }
            default: break;
        }
        return 0;
    }

    int leaveSpan(MD_SPANTYPE type, void* detail) {
        // A "<…>" drawn as text goes on with the text after it, '>' included.
        if (type == MD_SPAN_A && !stack_.empty() && stack_.back().asText) {
            const std::string_view written = stack_.back().written;
            pop();
            gather(MD_TEXT_NORMAL, std::string_view(written.data() + written.size(), 1));
            return 0;
        }
        flushText();
        lineStart_ = false;
        if (skippedSpans_ > 0) {
            --skippedSpans_;
            return 0;
        }
        (void)detail;
        // The span is the innermost of its type open in the current block.
        auto open = stack_.rbegin();
        while (open != stack_.rend() && isSpan(*open) && open->span != type) ++open;
        if (open == stack_.rend() || !isSpan(*open)) return 0;
        const auto depth = static_cast<std::size_t>(open - stack_.rbegin());
        for (std::size_t i = 0; i <= depth; ++i) closeSpan();
        return 0;
    }

    void closeSpan() {
        frame f = pop();
        if ((f.span == MD_SPAN_A || f.span == MD_SPAN_IMG) && !f.asText) --linksOrImages_;
        if (!f.drawn) {
            if (f.what == frame::kind::image) --hiddenImages_;
            return;
        }
        switch (f.span) {
            case MD_SPAN_EM: out_.append("</em>"); break;
            case MD_SPAN_STRONG: out_.append("</strong>"); break;
            case MD_SPAN_CODE: out_.append("</code>"); break;
            case MD_SPAN_DEL: out_.append("</del>"); break;
            case MD_SPAN_A:
                --links_;
                out_.append("</a>");
                break;
            case MD_SPAN_IMG:
                --images_;
                if (!f.title.empty()) {
                    out_.append("\" title=\"");
                    const std::size_t from = out_.size();
                    html::escapeInto(out_, f.title);
                    copied(from);
                }
                out_.append("\" />");
                break;
            default: break;
        }
    }

    // Links and images copy their destination and title into the output at
    // every use, so one long reference definition used many times would make
    // the page the product of the two. Past a budget of a few times the
    // text's size (and a floor for short texts) they are drawn as their text
    // alone. What is charged is what was written: escaping may make an
    // address or a title several times longer than md4c's text of it, and a
    // bare address gets its scheme and its tag, so a text of bare addresses
    // alone writes a few times its size.
    bool allowed(MD_SPANTYPE type) const {
        if (type != MD_SPAN_A && type != MD_SPAN_IMG) return true;
        return copied_ <= copyBudget();
    }
    std::size_t copyBudget() const { return copiesPerByte * text_.size() + minCopyBudget; }
    // Charges the attribute bytes written since `from`.
    void copied(std::size_t from) { copied_ += out_.size() - from; }
    // Both are small shares of the page bound's (pipeline.hpp).
    static constexpr std::size_t copiesPerByte = 4;
    static constexpr std::size_t minCopyBudget = 16 << 10;

    // ---- text ----

    // md4c's text comes in pieces: it cuts at every entity and escape. The
    // pieces of one stretch of text between markup are gathered and searched
    // together, as GitHub's renderer searches a paragraph's text. Its "www."
    // names and URLs are found and drawn as written, the backslash of an
    // escape and every entity included, so that "\_" ends a domain, an
    // "&hl;" at the end is left out of a link and "&amp;" in one is shown as
    // typed, as there. Its e-mail addresses are found in the text as md4c
    // reads it, escapes and entities resolved, as that renderer looks for
    // them once it has read the text. Markup ends the search: in
    // "_www.example.org_" the '_' is emphasis, not part of the name.
    static bool gathered(MD_TEXTTYPE type) {
        return type == MD_TEXT_NORMAL || type == MD_TEXT_ENTITY || type == MD_TEXT_NULLCHAR;
    }

    int onText(MD_TEXTTYPE type, std::string_view s) {
        if ((type == MD_TEXT_NORMAL || type == MD_TEXT_CODE) && s.find(unreadMark) != std::string_view::npos) {
            for (std::size_t at = 0; at <= s.size();) {
                const std::size_t mark = std::min(s.find(unreadMark, at), s.size());
                if (mark > at) onText(type, s.substr(at, mark - at));
                at = mark + 1;
            }
            return 0;
        }
        if (!stack_.empty() && std::exchange(stack_.back().textToCome, false) && type == MD_TEXT_NORMAL &&
            writtenInBrackets(s))
            return autolinkText(s);
        if (!gathered(type)) flushText();
        if (rawHTML_ > 0 || type == MD_TEXT_HTML) {  // raw HTML is left out
            lineStart_ = false;
            return 0;
        }
        if (code_) {
            code_->append(s);
            return 0;
        }
        if (firstInQuote_) {
            if (type == MD_TEXT_NORMAL) recognizeCallout(s.data());
            firstInQuote_ = false;
        }
        if (markerLine_) {
            if (type == MD_TEXT_SOFTBR || type == MD_TEXT_BR) {
                markerLine_ = false;
                paragraphPending_ = true;
            }
            return 0;
        }
        openPendingParagraph();
        const bool inImage = images_ > 0 || hiddenImages_ > 0;
        switch (type) {
            case MD_TEXT_BR: out_.append(inImage ? " " : "<br />\n"); break;
            case MD_TEXT_SOFTBR: out_.append(inImage ? " " : "\n"); break;
            case MD_TEXT_NORMAL:
            case MD_TEXT_ENTITY:
            case MD_TEXT_NULLCHAR: gather(type, s); return 0;
            case MD_TEXT_CODE:
                if (openCells_ > 0) {
                    writeCellCode(s);
                    break;
                }
                [[fallthrough]];
            default: html::escapeInto(out_, s);
        }
        lineStart_ = type == MD_TEXT_BR || type == MD_TEXT_SOFTBR;
        return 0;
    }

    void gather(MD_TEXTTYPE type, std::string_view s) {
        if (pieces_.empty()) {
            // What the first character follows: a "www." name must start a
            // line or follow a space or one of "*_~(".
            const char* base = text_.data();
            runBefore_ = lineStart_ || s.data() <= base || s.data() > base + text_.size() ? '\n' : s.data()[-1];
            lineStart_ = false;
        }
        // md4c gives an escaped character alone, right after its backslash.
        // In a cell "\|" is written "|": GFM takes the backslash out before
        // it reads the cell. So are the backslashes the tables stage puts
        // before a '`', '<', ']' or '(' that opens or closes nothing in its
        // cell (tables.cpp): they are not the author's.
        if (!pieces_.empty() && sourceEnd_ && s.data() == sourceEnd_ + 1 && *sourceEnd_ == '\\' &&
            !(openCells_ > 0 && !s.empty() && std::string_view("|`<](").find(s[0]) != std::string_view::npos)) {
            pieces_.push_back({MD_TEXT_NORMAL, "\\", 0, 0, true});
        }
        // md4c's text stays where it is (the text itself, or constants) until
        // the parse ends: the pieces are copied only when there are several.
        pieces_.push_back({type, type == MD_TEXT_NULLCHAR ? std::string_view("\uFFFD") : s});
        const bool inSource = s.data() >= text_.data() && s.data() + s.size() <= text_.data() + text_.size();
        sourceEnd_ = inSource && type != MD_TEXT_NULLCHAR ? s.data() + s.size() : nullptr;
    }

    // Draws the gathered text with its autolinks. Not in a link's text, nor
    // in an image's description.
    void flushText() {
        if (pieces_.empty()) return;
        if (pieces_.size() == 1) {
            run_ = pieces_[0].text;
            pieces_[0].end = run_.size();
        } else {
            joined_.clear();
            for (auto& p : pieces_) {
                p.begin = joined_.size();
                joined_.append(p.text);
                p.end = joined_.size();
            }
            run_ = joined_;
        }
        // No address is shorter than "www." or "a@b.c".
        const bool linking = run_.size() >= 4 && linksOrImages_ == 0 && images_ == 0 && hiddenImages_ == 0;
        std::vector<autolink> links;
        const bool webLinks = run_.find("://") != std::string_view::npos || run_.find("www.") != std::string_view::npos;
        if (linking && webLinks) links = findWebLinks(run_, runBefore_, readOnAfterRun());
        // An e-mail address needs an '@', as written or as an entity.
        const bool emails =
            linking && (run_.find('@') != std::string_view::npos ||
                        std::ranges::any_of(pieces_, [](const piece& p) { return p.type == MD_TEXT_ENTITY; }));
        // Without a bracket open, nor one opening here, nothing changes.
        if (openBrackets_ > 0 || run_.find('[') != std::string_view::npos) {
            bracketReader brackets{pieces_, run_, text_, openBrackets_};
            std::erase_if(links, [&](const autolink& link) { return brackets.openAt(link) > 0; });
            brackets.readTo(run_.size());
        }
        if (links.empty() && pieces_.size() == 1 && pieces_[0].type != MD_TEXT_ENTITY && !emails) {
            html::escapeInto(out_, run_);
            pieces_.clear();
            return;
        }
        std::size_t written = 0, piece = 0;
        for (const autolink& link : links) {
            piece = writeWithEmails(written, link.begin, piece, emails);
            // As written: GitHub's renderer links the text itself, its
            // escapes' backslashes and its entities unread.
            const std::string_view text = run_.substr(link.begin, link.end - link.begin);
            href_.assign(link.scheme()).append(text);
            writeLink(text);
            written = link.end;
        }
        writeWithEmails(written, run_.size(), piece, emails);
        pieces_.clear();
    }

    // What GitHub's renderer reads after the gathered text when a domain runs
    // to its end (findWebLinks): the domain's characters that follow in the
    // text as written, markup's included ("_" closing emphasis), and one
    // character more where the block goes on after them, which it reads to
    // its last character but one. A guess from the text where md4c does not
    // tell: a paragraph ends at a blank line, a heading or a cell at its
    // line's end or its '|'.
    std::string_view readOnAfterRun() {
        const auto domainByte = [](unsigned char c) {
            return c == '_' || c == '-' || c == '.' || c >= 0x80 || (c >= '0' && c <= '9') ||
                   ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
        };
        if (!sourceEnd_ || run_.empty() || !domainByte(static_cast<unsigned char>(run_.back()))) return {};
        const char* const end = text_.data() + text_.size();
        const char* p = sourceEnd_;
        // Bounded: a longer domain is no matter of the one character unread.
        while (p < end && p - sourceEnd_ < 64 && domainByte(static_cast<unsigned char>(*p))) ++p;
        readOn_.assign(sourceEnd_, p);
        const char* q = p;
        while (q < end && (*q == ' ' || *q == '\t')) ++q;
        bool blockEnds = q == end || (oneLineBlock_ && (*q == '\n' || *q == '\r' || (openCells_ > 0 && *q == '|')));
        if (!blockEnds && *q == '\n' && !oneLineBlock_) {
            ++q;
            while (q < end && (*q == ' ' || *q == '\t' || *q == '>')) ++q;
            blockEnds = q == end || *q == '\n';
        }
        if (!blockEnds) readOn_.push_back(' ');
        return readOn_;
    }

    // Whether `s` is written between '<' and '>' in the text.
    bool writtenInBrackets(std::string_view s) const {
        const char* const base = text_.data();
        if (s.empty() || s.data() <= base || s.data() + s.size() >= base + text_.size()) return false;
        return s.data()[-1] == '<' && s.data()[s.size()] == '>';
    }

    // The text of a link whose text is its address as written, "<…>": GFM's
    // autolink, its references resolved; or, where GFM reads no link there,
    // its text from the '<' on, as GFM reads it (its bare addresses too).
    int autolinkText(std::string_view s) {
        frame& f = stack_.back();
        if (autolinkURI(s)) {
            scratch_.clear();
            appendWithReferences(scratch_, s);
            html::escapeInto(out_, scratch_);
            return 0;
        }
        if (f.drawn) {
            out_.resize(linkStart_);
            --links_;
            --drawnDepth_;
            f.drawn = false;
        }
        --linksOrImages_;
        f.asText = true;
        f.written = s;
        gather(MD_TEXT_NORMAL, std::string_view(s.data() - 1, 1));
        gather(MD_TEXT_NORMAL, s);
        return 0;
    }

    // Writes the gathered text in [from, to) as it reads, its e-mail
    // addresses linked (GitHub's renderer finds them in the text once read,
    // "a&#64;example.org" included). Answers as eachPart.
    std::size_t writeWithEmails(std::size_t from, std::size_t to, std::size_t piece, bool emails) {
        if (!emails) return writeText(from, to, piece);
        linkText_.clear();
        piece = decodeText(from, to, piece, linkText_);
        emails_.clear();
        if (linkText_.find('@') != std::string::npos) findEmailLinks(linkText_, emails_);
        std::size_t at = 0;
        for (const autolink& email : emails_) {
            html::escapeInto(out_, std::string_view(linkText_).substr(at, email.begin - at));
            const std::string_view text = std::string_view(linkText_).substr(email.begin, email.end - email.begin);
            href_.assign(email.scheme()).append(text);
            writeLink(text);
            at = email.end;
        }
        html::escapeInto(out_, std::string_view(linkText_).substr(at));
        return piece;
    }

    // A bare address's link to href_, or its text alone where no link may be drawn.
    void writeLink(std::string_view text) {
        if (!drawable() || !allowed(MD_SPAN_A)) {
            html::escapeInto(out_, text);
            return;
        }
        const std::size_t from = out_.size();
        out_.append("<a href=\"");
        appendURL(out_, href_);
        out_.append("\">");
        copied(from);
        html::escapeInto(out_, text);
        out_.append("</a>");
    }

    // Calls `sink` with the gathered text in [from, to) a part at a time, its
    // entities resolved and the backslashes of its escapes left out, as md4c
    // reads them; what is left of an entity a link has cut (the link took its
    // start as written) is its characters. `piece` is the first piece that may hold text at `from` (the
    // calls go forward); answers the first that may hold text at `to`.
    template <class Sink>
    std::size_t eachPart(std::size_t from, std::size_t to, std::size_t piece, Sink&& sink) {
        while (piece < pieces_.size() && pieces_[piece].end <= from) ++piece;
        for (; piece < pieces_.size() && pieces_[piece].begin < to; ++piece) {
            const auto& p = pieces_[piece];
            if (p.escape) {
                // read by md4c already
            } else if (p.type == MD_TEXT_ENTITY && p.begin >= from && p.end <= to) {
                scratch_.clear();
                appendReference(scratch_, run_.substr(p.begin, p.end - p.begin));
                sink(std::string_view(scratch_));
            } else {
                const std::size_t b = std::max(from, p.begin), e = std::min(to, p.end);
                sink(run_.substr(b, e - b));
            }
            if (p.end > to) break;
        }
        return piece;
    }
    // Appends the gathered text in [from, to) to `out` as it reads.
    std::size_t decodeText(std::size_t from, std::size_t to, std::size_t piece, std::string& out) {
        return eachPart(from, to, piece, [&](std::string_view part) { out.append(part); });
    }
    // Writes the gathered text in [from, to) escaped.
    std::size_t writeText(std::size_t from, std::size_t to, std::size_t piece) {
        return eachPart(from, to, piece, [&](std::string_view part) { html::escapeInto(out_, part); });
    }

    std::string_view text_;
    std::string out_;
    std::vector<frame> stack_;
    int drawnDepth_ = 0;
    int images_ = 0;         // drawn images open: their content is alt text
    int links_ = 0;          // drawn links open
    int hiddenImages_ = 0;   // images drawn as their text alone
    int linksOrImages_ = 0;  // links and images open, drawn or not
    int rawHTML_ = 0;
    int callouts_ = 0;
    std::size_t copied_ = 0;
    std::size_t cells_ = 0;  // of the tables so far, padded cells included
    int undrawnTables_ = 0;
    int openCells_ = 0;

    std::optional<std::string> code_;  // the fenced or indented code block being read
    std::string language_;

    bool quoteOpened_ = false;   // the last thing entered is a quote that may become a callout
    bool firstInQuote_ = false;  // in that quote's first paragraph, before its content
    std::size_t quoteStart_ = 0;
    bool markerLine_ = false;        // skipping the marker line of a callout
    bool paragraphPending_ = false;  // the marker's paragraph goes on; its <p> is not written yet
    bool tooManyCells_ = false;
    int skippedSpans_ = 0;
    std::string scratch_;
    HighlightBudget highlightBudget_;  // one for all the text's code blocks

    // The text gathered since the last markup: its pieces as md4c gave them.
    struct piece {
        MD_TEXTTYPE type;
        std::string_view text;
        std::size_t begin = 0, end = 0;  // in run_, once gathered
        bool escape = false;             // the backslash of an escape: searched, not drawn
    };
    std::vector<piece> pieces_;

    // cmark-gfm links no "www." name or URL (an e-mail address it finds
    // apart) after a '[' of the block's text that no ']' has closed yet, a
    // link's text or not: its bracket is open still. Reads the gathered text's
    // brackets as far as each link, and the rest as the run is drawn.
    struct bracketReader {
        const std::vector<piece>& pieces;
        std::string_view run, source;
        std::size_t& open;
        std::size_t at = 0, k = 0;

        void readTo(std::size_t to) {
            for (; at < to && at < run.size(); ++at) {
                while (pieces[k].end <= at) ++k;
                const auto& p = pieces[k];
                // No text of the source's own, or escaped: md4c gives an
                // escaped character alone after its backslash (which is a
                // piece of its own unless the character opens the run).
                const bool escaped =
                    at == p.begin && ((k > 0 && pieces[k - 1].escape) ||
                                      (k == 0 && p.text.size() == 1 && p.text.data() > source.data() &&
                                       p.text.data() <= source.data() + source.size() && p.text.data()[-1] == '\\'));
                if (p.type != MD_TEXT_NORMAL || p.escape || escaped) continue;
                if (run[at] == '[') ++open;
                if (run[at] == ']' && open > 0) --open;
            }
        }
        // The brackets open where `link` starts, if it is one they stop; its
        // own text, once linked, is read as no brackets.
        std::size_t openAt(const autolink& link) {
            const std::string_view text = run.substr(link.begin, link.end - link.begin);
            if (link.what == autolink::kind::email || text.starts_with("mailto:") || text.starts_with("xmpp:"))
                return 0;
            readTo(link.begin);
            if (open == 0) at = link.end;
            return open;
        }
    };

    std::string_view run_;  // their text, joined when they are flushed
    std::string joined_;
    char runBefore_ = '\n';
    std::size_t openBrackets_ = 0;     // the '['s of the block's text no ']' has closed
    const char* sourceEnd_ = nullptr;  // where the last piece ends in the text, if it is there
    bool lineStart_ = true;            // the next text starts a block or a line
    std::string linkText_, href_;
    std::vector<autolink> emails_;
    std::string readOn_;
    std::size_t linkStart_ = 0;  // where the last link drawn starts in out_
    bool oneLineBlock_ = false;  // the block being read is a heading or a cell: it ends with its line
};

}  // namespace

unsigned defaultParseFlags() {
    // Not md4c's own bare-address autolinks: their search grows with the
    // square of a paragraph. The renderer finds them (autolinks.hpp).
    return MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS;
}

unsigned withoutTables(unsigned parseFlags) { return parseFlags & ~static_cast<unsigned>(MD_FLAG_TABLES); }

platform::Result<std::optional<std::string>> convert(std::string_view text, unsigned parseFlags) {
    renderer r(text);
    auto html = r.run(parseFlags);
    if (!html) {
        if (r.tooManyCells()) return std::nullopt;
        return platform::fail(std::move(html).error());
    }
    // Line tabulation and form feed are whitespace to Markdown; HTML shows them as spaces.
    if (text.find('\v') != std::string_view::npos || text.find('\f') != std::string_view::npos)
        std::ranges::replace_if(
            *html, [](char c) { return c == '\v' || c == '\f'; }, ' ');
    return std::optional<std::string>(std::move(*html));
}

}  // namespace tamsel::web::markdown
