#include "web/highlight.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <KSyntaxHighlighting/AbstractHighlighter>
#include <KSyntaxHighlighting/Definition>
#include <KSyntaxHighlighting/Format>
#include <KSyntaxHighlighting/Repository>
#include <KSyntaxHighlighting/State>
#include <KSyntaxHighlighting/Theme>
#include <QString>

#include "platform/strings.hpp"
#include "web/html.hpp"

namespace tamsel::web {
namespace {

namespace ksh = KSyntaxHighlighting;

// One class per text style, in the order of ksh::Theme::TextStyle; Normal text
// gets no span. highlight.css must name every one of these.
constexpr std::array<std::string_view, 31> styleClasses{
    "",
    "hl-keyword",
    "hl-function",
    "hl-variable",
    "hl-control-flow",
    "hl-operator",
    "hl-builtin",
    "hl-extension",
    "hl-preprocessor",
    "hl-attribute",
    "hl-char",
    "hl-special-char",
    "hl-string",
    "hl-verbatim-string",
    "hl-special-string",
    "hl-import",
    "hl-data-type",
    "hl-dec-val",
    "hl-base-n",
    "hl-float",
    "hl-constant",
    "hl-comment",
    "hl-documentation",
    "hl-annotation",
    "hl-comment-var",
    "hl-region-marker",
    "hl-information",
    "hl-warning",
    "hl-alert",
    "hl-error",
    "hl-others",
};
static_assert(styleClasses.size() == ksh::Theme::Others + 1);

// Fence words that are neither a syntax name nor a file extension.
struct alias {
    std::string_view word;
    const char* definition;
};
constexpr std::array<alias, 6> aliases{{
    {"shell", "Bash"},
    {"golang", "Go"},
    {"csharp", "C#"},
    {"objc", "Objective-C"},
    {"make", "Makefile"},
    {"patch", "Diff"},
}};

// Longer fence words name no language; the cap also keeps the file-name
// lookup (a wildcard match against every known extension) cheap.
constexpr std::size_t maxLanguageLength = 32;

// KSyntaxHighlighting's cost for one line grows with the square of its
// length. Timed per character of a line (highlightLine, KF5 5.103; JavaScript,
// Python, CSS, JSON and C++ in minified and repeated shapes), it stays within
// 1.35 times that of a 256-character line up to 4 Ki characters, is 1.3 to 2.1
// times at 8 Ki and 1.6 to 3.8 times at 16 Ki, and from there about doubles
// with each doubling (one line of "(a)" repeated to 256 KiB in JavaScript:
// 10 s). Longer lines are written as plain text: such code is minified or
// data, not read.
constexpr qsizetype maxHighlightedLine = 4096;  // UTF-16 units, as the library counts

// Appends UTF-16 `text` as UTF-8 (an unpaired surrogate as U+FFFD, as Qt
// converts it) to `out`. Highlighted code is written a token at a time, so
// this reuses the caller's buffer where QString::toUtf8 allocates for each.
void appendUTF8(std::string& out, QStringView text) {
    const char16_t* p = text.utf16();
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        char32_t c = p[i];
        if (c >= 0xD800 && c <= 0xDFFF) {
            const bool paired = c <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF;
            c = paired ? 0x10000 + ((c - 0xD800) << 10) + (p[++i] - 0xDC00) : 0xFFFD;
        }
        platform::appendUTF8(out, c);
    }
}

// Writes one block line by line; applyFormat is called for the formatted runs of
// each line, the gaps between them and the line's tail are written plain.
// Adjacent runs of the same class share one span. A line longer than
// maxHighlightedLine is written plain, and the next line goes on from the
// state before it, as though it were not there: such a line is most often a
// whole minified script or a literal of data that closes what it opens, and
// a guess at what it left open would colour the rest of the block wrongly.
class htmlHighlighter final : public ksh::AbstractHighlighter {
public:
    void write(std::string& out, const QString& code) {
        out_ = &out;
        ksh::State state;
        qsizetype start = 0;
        while (start < code.size()) {
            auto end = code.indexOf(QLatin1Char('\n'), start);
            if (end < 0) end = code.size();
            line_ = QStringView(code).mid(start, end - start);
            pos_ = 0;
            if (line_.size() <= maxHighlightedLine) state = highlightLine(line_, state);
            flush(line_.size(), "");
            closeSpan();
            if (end < code.size()) out.push_back('\n');
            start = end + 1;
        }
        out_ = nullptr;
    }

protected:
    void applyFormat(int offset, int length, const ksh::Format& format) override {
        flush(offset, "");
        auto style = static_cast<std::size_t>(format.textStyle());
        flush(offset + length, style < styleClasses.size() ? styleClasses[style] : "");
    }

private:
    // Writes the line up to column `to` in class `cls` ("" for plain text).
    void flush(qsizetype to, std::string_view cls) {
        if (to <= pos_) return;
        if (cls != open_) {
            closeSpan();
            if (!cls.empty()) {
                out_->append("<span class=\"").append(cls).append("\">");
                open_ = cls;
            }
        }
        utf8_.clear();
        appendUTF8(utf8_, line_.mid(pos_, to - pos_));
        html::escapeInto(*out_, utf8_);
        pos_ = to;
    }

    void closeSpan() {
        if (open_.empty()) return;
        out_->append("</span>");
        open_ = {};
    }

    std::string* out_ = nullptr;
    std::string utf8_;  // the run being written, before escaping
    QStringView line_;
    qsizetype pos_ = 0;
    std::string_view open_;
};

// The syntax repository loads definitions lazily and crashes when threads
// trigger that loading together, so each highlighter owns one and is used by
// one thread at a time.
class poolHighlighter {
public:
    // The repository's own look-up by file name matches the name against every
    // definition's wildcard patterns, tens of microseconds for each code block;
    // a text of many small blocks would pay that for every one. The plain
    // "*.ext" patterns go into a table instead, the one of higher priority
    // where two definitions claim an extension, as the repository chooses.
    poolHighlighter() {
        for (const auto& def : repository_.definitions()) {
            byName_.emplace(def.name().toLower().toStdString(), def);
            for (const auto& pattern : def.extensions()) {
                if (!pattern.startsWith(QLatin1String("*.")) || pattern.size() < 3) continue;
                const QString ext = pattern.mid(2);
                if (ext.contains(QLatin1Char('*')) || ext.contains(QLatin1Char('?')) || ext.contains(QLatin1Char('[')))
                    continue;
                auto [it, added] = byExtension_.emplace(ext.toLower().toStdString(), def);
                if (!added && def.priority() > it->second.priority()) it->second = def;
            }
        }
    }

    ksh::Definition definitionFor(std::string_view language) const {
        auto word = platform::toLowerASCII(language);
        if (auto it = byName_.find(word); it != byName_.end()) return it->second;
        for (const auto& a : aliases)
            if (a.word == word) return repository_.definitionForName(QString::fromLatin1(a.definition));
        if (auto it = byExtension_.find(word); it != byExtension_.end()) return it->second;
        return {};
    }

    void write(std::string& out, const ksh::Definition& def, const QString& code) {
        highlighter_.setDefinition(def);
        highlighter_.write(out, code);
    }

private:
    ksh::Repository repository_;
    std::unordered_map<std::string, ksh::Definition> byName_;
    std::unordered_map<std::string, ksh::Definition> byExtension_;
    htmlHighlighter highlighter_;
};

// Building a repository costs tens of milliseconds (every definition is
// inflated from the library's resources) and the server's threads come and go,
// so highlighters outlive the threads that use them: a thread takes a free one
// and gives it back, and a new one is built only when all are in use.
class highlighterPool {
public:
    class Lease {
    public:
        Lease(highlighterPool& pool, std::unique_ptr<poolHighlighter> h) : pool_(pool), h_(std::move(h)) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { pool_.give(std::move(h_)); }
        poolHighlighter& operator*() const { return *h_; }

    private:
        highlighterPool& pool_;
        std::unique_ptr<poolHighlighter> h_;
    };

    Lease take() {
        {
            std::lock_guard lock(mu_);
            if (!free_.empty()) {
                auto h = std::move(free_.back());
                free_.pop_back();
                return Lease(*this, std::move(h));
            }
        }
        return Lease(*this, std::make_unique<poolHighlighter>());
    }

private:
    void give(std::unique_ptr<poolHighlighter> h) {
        std::lock_guard lock(mu_);
        free_.push_back(std::move(h));
    }

    std::mutex mu_;
    std::vector<std::unique_ptr<poolHighlighter>> free_;
};

highlighterPool& highlighters() {
    static highlighterPool pool;
    return pool;
}

}  // namespace

std::optional<std::string> HighlightCode(std::string_view code, std::string_view language) {
    if (language.empty() || language.size() > maxLanguageLength) return std::nullopt;
    auto lease = highlighters().take();
    auto& h = *lease;
    auto def = h.definitionFor(language);
    if (!def.isValid()) return std::nullopt;

    std::string out;
    out.reserve(code.size() * 3 + 64);
    out.append("<pre class=\"highlight\"><code class=\"language-");
    html::escapeInto(out, language);
    out.append("\">");
    h.write(out, def, QString::fromUtf8(code.data(), static_cast<qsizetype>(code.size())));
    out.append("</code></pre>\n");
    return out;
}

}  // namespace tamsel::web
