// Request routing (patterns as http.hpp describes them): a tree keyed by method,
// then by path segment; literals are tried before wildcards and wildcards before
// a trailing "rest" match, which is what makes the most specific pattern win.
// Registration refuses two patterns that could match the same request without
// one being more specific than the other.

#include <algorithm>
#include <map>
#include <set>

#include "platform/http.hpp"
#include "platform/strings.hpp"

namespace tamsel::platform::http {

namespace {

// Wild takes one non-empty segment, Multi takes whatever is left of the path, and SlashEnd ("{$}")
// takes only a final slash. Parsing puts Multi and SlashEnd nowhere but last, and both the
// comparison and the matching code lean on that.
enum class Kind { Literal, Wild, Multi, SlashEnd };

struct Segment {
    Kind kind;
    std::string s;  // literal text or wildcard name ("" for an anonymous subtree)
};

// "GET /static/" parses to method "GET" and the segments Literal "static" and Multi "". A
// successful parse yields at least one segment, since even "/" becomes a lone anonymous Multi.
struct Pattern {
    std::string str;
    std::string method;  // "" matches every method
    std::vector<Segment> segments;
    [[nodiscard]] bool endsInMulti() const { return !segments.empty() && segments.back().kind == Kind::Multi; }
};

// A step in the tree for one method. Pattern and handler are set only where a registered pattern
// ends, so a null pattern marks a node that is merely on the way to longer ones. The pattern is
// borrowed from Router::Impl::patterns; the child nodes are owned.
struct Node {
    const Pattern* pattern = nullptr;
    Handler handler;
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    std::unique_ptr<Node> slashEnd;  // "{$}"
    std::unique_ptr<Node> wild;
    std::unique_ptr<Node> multi;
};

Node* child(std::unique_ptr<Node>& slot) {
    if (!slot) slot = std::make_unique<Node>();
    return slot.get();
}

// A request path as routing compares it: rooted, cleaned as cleanPath does
// (no "." or ".." segments, no repeated slashes), a trailing slash kept.
std::string cleanRequestPath(std::string_view p) {
    if (p.empty()) return "/";
    std::string rooted = p.front() == '/' ? std::string(p) : "/" + std::string(p);
    std::string np = cleanPath(rooted);
    // The slash is put back only when the cleaned path is not already "/", which would otherwise
    // become "//". "a//b/../c/" comes out as "/a/c/".
    if (rooted.back() == '/' && np != "/") np += '/';
    return np;
}

bool validWildcardName(std::string_view s) {
    if (s.empty()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        bool digit = c >= '0' && c <= '9';
        // A digit is allowed anywhere but first: "id2" passes, "2id" does not.
        if (!letter && !(digit && i > 0)) return false;
    }
    return true;
}

// Splits off the optional method at the first space, then consumes the path one segment at a time.
// Errors come back as a failed Result that quotes the whole pattern, except for the empty one.
Result<Pattern> parsePattern(std::string_view s) {
    auto bad = [&](std::string_view why) { return fail("parsing " + quote(s) + ": " + std::string(why)); };
    if (s.empty()) return fail("empty pattern");
    Pattern p;
    p.str = std::string(s);
    std::string_view rest = s;
    if (auto sp = s.find(' '); sp != std::string_view::npos) {
        p.method = std::string(s.substr(0, sp));
        rest = s.substr(sp + 1);
        if (!isToken(p.method)) return bad("invalid method " + quote(p.method));
    }
    auto slash = rest.find('/');
    // "users" has no slash and fails here; "host/x" has its first slash after position 0 and is
    // refused as a host pattern.
    if (slash == std::string_view::npos) return bad("host/path missing /");
    if (slash != 0) return bad("host patterns are not supported");
    // serve() matches the cleaned path, so a pattern such as "GET /a//b" would never be reached.
    if (!p.method.empty() && p.method != "CONNECT" && rest != cleanRequestPath(rest))
        return bad("non-CONNECT pattern with unclean path can never match");

    std::set<std::string, std::less<>> seen;
    // At the top of each pass, rest starts with '/'. For "/a/" the first pass takes "a" and leaves
    // "/", and the second finds nothing after the slash and adds the anonymous Multi that makes
    // the pattern a subtree.
    while (!rest.empty()) {
        rest.remove_prefix(1);  // the '/'
        if (rest.empty()) {
            p.segments.push_back({Kind::Multi, ""});
            break;
        }
        auto end = rest.find('/');
        std::string_view seg = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        auto brace = seg.find('{');
        if (brace == std::string_view::npos) {
            p.segments.push_back({Kind::Literal, std::string(seg)});
            continue;
        }
        if (brace != 0) return bad("bad wildcard segment (must start with '{')");
        if (seg.back() != '}') return bad("bad wildcard segment (must end with '}')");
        // The segment starts with '{' and ends with '}', so it has at least two characters and the
        // subtraction cannot wrap; a lone "{" has already failed the check on its last character.
        std::string_view name = seg.substr(1, seg.size() - 2);
        if (name == "$") {
            if (!rest.empty()) return bad("{$} not at end");
            p.segments.push_back({Kind::SlashEnd, ""});
            break;
        }
        bool multi = name.ends_with("...");
        if (multi) {
            name.remove_suffix(3);
            if (!rest.empty()) return bad("{...} wildcard not at end");
        }
        // Tested after the dots are removed, so "{...}" is refused just like "{}".
        if (name.empty()) return bad("empty wildcard");
        if (!validWildcardName(name)) return bad("bad wildcard name " + quote(name));
        // serve() hands values to the request by name, so a repeated name would give two segments
        // the same key.
        if (seen.contains(name)) return bad("duplicate wildcard name " + quote(name));
        seen.emplace(name);
        p.segments.push_back({multi ? Kind::Multi : Kind::Wild, std::string(name)});
    }
    return p;
}

// ---- How two patterns relate (for conflict detection) ----

enum class Rel { Equivalent, MoreGeneral, MoreSpecific, Disjoint, Overlaps };

// Gives the relation seen from the other side; the symmetric ones stay as they are.
Rel inverse(Rel r) {
    if (r == Rel::MoreGeneral) return Rel::MoreSpecific;
    if (r == Rel::MoreSpecific) return Rel::MoreGeneral;
    return r;
}

// Merges the relations of two parts of a pattern into that of the whole. One disjoint part makes
// the whole disjoint, and opposite directions make an overlap: "/a/{x}" against "/{y}/b" is more
// specific in the first segment and more general in the second, yet both match "/a/b".
Rel combine(Rel a, Rel b) {
    switch (a) {
        case Rel::Equivalent: return b;
        case Rel::Disjoint: return Rel::Disjoint;
        case Rel::Overlaps: return b == Rel::Disjoint ? Rel::Disjoint : Rel::Overlaps;
        case Rel::MoreGeneral:
        case Rel::MoreSpecific:
            if (b == Rel::Equivalent) return a;
            if (b == inverse(a)) return Rel::Overlaps;
            return b;
    }
    return Rel::Disjoint;
}

Rel compareMethods(const Pattern& a, const Pattern& b) {
    if (a.method == b.method) return Rel::Equivalent;
    if (a.method.empty()) return Rel::MoreGeneral;
    if (b.method.empty()) return Rel::MoreSpecific;
    // GET counts as wider than HEAD because Router::Impl::match falls back to the GET tree for
    // HEAD requests.
    if (a.method == "GET" && b.method == "HEAD") return Rel::MoreGeneral;
    if (b.method == "GET" && a.method == "HEAD") return Rel::MoreSpecific;
    return Rel::Disjoint;
}

Rel compareSegments(const Segment& a, const Segment& b) {
    if (a.kind == Kind::Multi && b.kind == Kind::Multi) return Rel::Equivalent;
    if (a.kind == Kind::Multi) return Rel::MoreGeneral;
    if (b.kind == Kind::Multi) return Rel::MoreSpecific;
    if (a.kind == Kind::Wild && b.kind == Kind::Wild) return Rel::Equivalent;
    // A wildcard needs a non-empty segment while "{$}" matches only the empty end, so no path
    // suits both.
    if (a.kind == Kind::Wild) return b.kind == Kind::SlashEnd ? Rel::Disjoint : Rel::MoreGeneral;
    if (b.kind == Kind::Wild) return a.kind == Kind::SlashEnd ? Rel::Disjoint : Rel::MoreSpecific;
    return a.kind == b.kind && a.s == b.s ? Rel::Equivalent : Rel::Disjoint;
}

// Compares segment by segment, then settles a difference in length. "/a/" against "/a/b/c" runs
// out after two segments; its closing Multi covers the remaining "c", so it is more general.
Rel comparePaths(const Pattern& a, const Pattern& b) {
    if (a.segments.size() != b.segments.size() && !a.endsInMulti() && !b.endsInMulti()) return Rel::Disjoint;
    Rel rel = Rel::Equivalent;
    std::size_t i = 0;
    for (; i < a.segments.size() && i < b.segments.size(); ++i) {
        rel = combine(rel, compareSegments(a.segments[i], b.segments[i]));
        if (rel == Rel::Disjoint) return rel;
    }
    if (i == a.segments.size() && i == b.segments.size()) return rel;
    if (a.segments.size() < b.segments.size() && a.endsInMulti()) return combine(rel, Rel::MoreGeneral);
    if (b.segments.size() < a.segments.size() && b.endsInMulti()) return combine(rel, Rel::MoreSpecific);
    // The shorter pattern has no Multi to absorb the extra segments. That makes "/a" and "/a/"
    // disjoint, so both can be registered.
    return Rel::Disjoint;
}

// Method and path are weighed together: "GET /a/{x}" is narrower than "/a/b" by method but wider
// by path, which is an overlap and so a conflict. "GET /a" beside "/a" is fine, being plainly
// narrower.
bool conflicts(const Pattern& a, const Pattern& b) {
    Rel m = compareMethods(a, b);
    if (m == Rel::Disjoint) return false;
    Rel r = combine(m, comparePaths(a, b));
    return r == Rel::Equivalent || r == Rel::Overlaps;
}

// ---- Matching ----

// The first segment of an escaped path (unescaped when possible) and the rest.
std::pair<std::string, std::string_view> firstSegment(std::string_view path) {
    // The path must begin with '/'. The split comes before unescaping, so an escaped slash stays
    // inside its segment: "/a%2Fb/c" gives "a/b" and "/c". The returned rest is a view into the
    // caller's path.
    path.remove_prefix(1);
    auto end = path.find('/');
    std::string_view seg = path.substr(0, end);
    std::string_view rest = end == std::string_view::npos ? std::string_view() : path.substr(end);
    auto decoded = pathUnescape(seg);
    return {decoded ? std::move(*decoded) : std::string(seg), rest};
}

// Walks the tree depth first and backtracks when a more specific branch leads nowhere. Captured
// values are appended to matches in path order, and a failed call leaves matches as it found it.
const Node* matchPath(const Node* n, std::string_view path, std::vector<std::string>& matches) {
    if (n == nullptr) return nullptr;
    // An empty path means everything was consumed, which counts only if a pattern ends at this
    // node.
    if (path.empty()) return n->pattern != nullptr ? n : nullptr;
    if (path == "/") {
        if (const Node* r = matchPath(n->slashEnd.get(), "", matches)) return r;
    } else {
        auto [seg, rest] = firstSegment(path);
        if (auto it = n->literals.find(seg); it != n->literals.end())
            if (const Node* r = matchPath(it->second.get(), rest, matches)) return r;
        if (n->wild && !seg.empty()) {
            matches.push_back(seg);
            if (const Node* r = matchPath(n->wild.get(), rest, matches)) return r;
            // Drops the capture of the failed branch; otherwise later values would be bound to the
            // wrong names in serve().
            matches.pop_back();
        }
    }
    // Reached when nothing narrower matched, including for a bare "/", where a named Multi
    // captures "". The multi node's pattern can be dereferenced because Multi is always last, so
    // handle() ends its walk there and sets it. Anonymous subtrees capture nothing.
    if (n->multi) {
        if (!n->multi->pattern->segments.back().s.empty()) {
            auto decoded = pathUnescape(path.substr(1));
            matches.push_back(decoded ? *decoded : std::string(path.substr(1)));
        }
        return n->multi.get();
    }
    return nullptr;
}

// A match is exact unless a trailing subtree wildcard took in a non-empty rest.
bool exactMatch(const Node* n, std::string_view path) {
    if (n == nullptr) return false;
    if (!n->pattern->endsInMulti()) return true;
    if (!path.empty() && path.back() != '/') return false;
    // Each segment accounts for one slash, so equal counts mean the subtree's own root was asked
    // for: "/static/" has two of each, while "/static/css/" has three slashes against two
    // segments.
    return n->pattern->segments.size() == static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

struct Router::Impl {
    // Held by pointer so that the addresses kept in Node::pattern survive growth of the vector.
    std::vector<std::unique_ptr<Pattern>> patterns;
    std::map<std::string, Node, std::less<>> roots;  // by method; "" for any method

    const Node* root(std::string_view method) const {
        auto it = roots.find(method);
        return it == roots.end() ? nullptr : &it->second;
    }

    // Tries the method's own tree, then GET for HEAD, then the tree for any method. The first hit
    // can be taken without comparing trees, because conflicts() refuses pairs where the narrower
    // method has the wider path, such as "GET /" with "/a".
    const Node* match(std::string_view method, std::string_view path, std::vector<std::string>& matches) const {
        matches.clear();
        if (const Node* n = matchPath(root(method), path, matches)) return n;
        if (method == "HEAD") {
            matches.clear();
            if (const Node* n = matchPath(root("GET"), path, matches)) return n;
        }
        matches.clear();
        return matchPath(root(""), path, matches);
    }

    void matchingMethods(std::string_view path, std::set<std::string>& out) const {
        std::vector<std::string> scratch;
        for (const auto& [method, node] : roots) {
            // The tree for any method has no name to list in an Allow header.
            if (method.empty()) continue;
            scratch.clear();
            if (matchPath(&node, path, scratch) != nullptr) out.insert(method);
        }
    }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

// Every check runs before anything is stored, so a refused pattern leaves the router unchanged. An
// accepted one is moved to the heap first, and the walk then creates the nodes it lacks.
Result<void> Router::handle(std::string_view pattern, Handler handler) {
    if (!handler) return fail("http: nil handler");
    Pattern parsed = TRY(parsePattern(pattern));
    for (const auto& existing : impl_->patterns)
        if (conflicts(parsed, *existing))
            return fail("pattern " + quote(pattern) + " conflicts with pattern " + quote(existing->str) +
                        ": both match some paths and neither is more specific");
    auto& p = impl_->patterns.emplace_back(std::make_unique<Pattern>(std::move(parsed)));
    Node* n = &impl_->roots[p->method];
    for (const Segment& seg : p->segments) {
        switch (seg.kind) {
            case Kind::Literal: n = child(n->literals[seg.s]); break;
            case Kind::Wild: n = child(n->wild); break;
            case Kind::Multi: n = child(n->multi); break;
            case Kind::SlashEnd: n = child(n->slashEnd); break;
        }
    }
    // This cannot replace an earlier pattern: two that end at the same node, such as "/{x}" and
    // "/{y}", are equivalent and the second was refused above.
    n->pattern = p.get();
    n->handler = std::move(handler);
    return ok();
}

// Redirects are decided before a missing match is reported, and the handler runs only for a path
// already in clean form.
void Router::serve(Request& req, Response& res) const {
    // The escaped form is preferred so that an encoded slash is not mistaken for a separator while
    // the path is split.
    const std::string& escaped = req.rawPath.empty() ? req.path : req.rawPath;
    std::string path = cleanRequestPath(escaped);
    std::string query = req.rawQuery.empty() ? std::string() : "?" + req.rawQuery;
    std::vector<std::string> matches;
    const Node* n = impl_->match(req.method, path, matches);

    // "/static" names the subtree "/static/": send the client there.
    if (!exactMatch(n, path) && !path.ends_with('/')) {
        // A separate vector keeps this trial match from overwriting the captures that belong to n.
        std::vector<std::string> scratch;
        std::string withSlash = path + "/";
        if (exactMatch(impl_->match(req.method, withSlash, scratch), withSlash)) {
            res.redirect(301, withSlash + query);
            return;
        }
    }
    // Coming after the subtree check, this spares a second redirect: "/x/../static" goes straight
    // to "/static/" when that is the subtree's root.
    if (path != escaped) {
        res.redirect(301, path + query);
        return;
    }
    // Nothing matched for this method. If other methods would match the path, with or without a
    // trailing slash, the answer is 405 with those methods listed; otherwise it is 404.
    if (n == nullptr) {
        std::set<std::string> methods;
        impl_->matchingMethods(path, methods);
        if (!path.ends_with('/')) impl_->matchingMethods(path + "/", methods);
        // A GET pattern answers HEAD too, as match() falls back to it. The set keeps the list
        // sorted and free of duplicates.
        if (methods.contains("GET")) methods.insert("HEAD");
        if (methods.empty()) {
            res.error(404, "404 page not found");
            return;
        }
        std::string allow;
        for (const auto& m : methods) allow += (allow.empty() ? "" : ", ") + m;
        res.headers.set("Allow", allow);
        res.error(405, "Method Not Allowed");
        return;
    }
    std::size_t i = 0;
    // Pairs names with captures by position, skipping the anonymous segments that captured
    // nothing. "/u/{id}/f/{rest...}" on "/u/7/f/a/b" sets id to "7" and rest to "a/b".
    for (const Segment& seg : n->pattern->segments)
        if ((seg.kind == Kind::Wild || seg.kind == Kind::Multi) && !seg.s.empty() && i < matches.size())
            req.setPathValue(seg.s, matches[i++]);
    n->handler(req, res);
}

// Wraps a handler so that it sees the path without the prefix: with "/api", a request for "/api/x"
// reaches next as "/x". An empty prefix needs no wrapper.
Handler stripPrefix(std::string prefix, Handler next) {
    if (prefix.empty()) return next;
    return [prefix = std::move(prefix), next = std::move(next)](Request& req, Response& res) {
        // Both forms must carry the prefix literally, since the same number of characters is cut
        // from each. A raw path of "/%61pi/x" therefore gets a 404 under "/api", even though its
        // decoded form fits.
        bool rawOK = req.rawPath.empty() || req.rawPath.starts_with(prefix);
        if (!req.path.starts_with(prefix) || !rawOK) {
            res.error(404, "404 page not found");
            return;
        }
        std::string path = std::exchange(req.path, req.path.substr(prefix.size()));
        std::string rawPath = req.rawPath;
        if (!req.rawPath.empty()) req.rawPath.erase(0, prefix.size());
        next(req, res);
        // Puts both paths back once next returns, so the caller sees the request's paths as they
        // were before the call.
        req.path = std::move(path);
        req.rawPath = std::move(rawPath);
    };
}

}  // namespace tamsel::platform::http
