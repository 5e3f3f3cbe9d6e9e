/*
 * Matches request paths against routes in the order they were added and runs the first that fits.
 * Add turns a pattern into tokens for matching and an expression for MatchedRoute, and Mount hangs
 * another router below a prefix. Serve redirects unclean paths, then Dispatch walks the routes,
 * descending into mounted routers with the rest of the path and one shared MatchState. If no route
 * takes the request, Serve calls the not-found or not-allowed handler. Nothing here locks, so
 * finish adding routes and middleware before requests are served.
 */
#include "http/router.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/error.h"
#include "base/filepath.h"
#include "base/query.h"

namespace http {
namespace {

// The variables of one chain of patterns; more are refused when routes are
// added, so matching never allocates for them.
constexpr size_t kMaxVars = 16;

std::vector<std::string> SplitMethods(std::string_view methods) {
  std::vector<std::string> out;
  while (!methods.empty()) {
    size_t comma = methods.find(',');
    std::string_view m = methods.substr(0, comma);
    while (!m.empty() && m.front() == ' ') m.remove_prefix(1);
    while (!m.empty() && m.back() == ' ') m.remove_suffix(1);
    // Empty entries are dropped, so " GET,,PUT" gives GET and PUT; a list of nothing but commas
    // and spaces comes out empty, which Allows takes as every method.
    if (!m.empty()) out.emplace_back(m);
    if (comma == std::string_view::npos) break;
    methods.remove_prefix(comma + 1);
  }
  return out;
}

bool Allows(const std::vector<std::string>& methods, std::string_view method, bool headAsGet) {
  if (methods.empty()) return true;
  for (const auto& m : methods) {
    if (m == method || (headAsGet && method == "HEAD" && m == "GET")) return true;
  }
  return false;
}

bool IsCleanPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  size_t i = 1;
  // Runs up to i == p.size() so that the empty end segment of "/a/" is seen; in "/a//b" the empty
  // segment at index 3 lies before the end and makes the path unclean.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "." || seg == "..") return false;
    // An empty segment is only allowed as the end of "/" or of "/a/".
    if (seg.empty() && j != p.size()) return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

// What one Serve call has found so far, shared by the nested Dispatch calls so that the router
// itself stays unchanged. The names in vars point into the tokens, the values into the path; nvars
// is the number in use, and Dispatch sets it back when a route fails.
struct Router::MatchState {
  bool headAsGet = true;
  std::array<std::pair<std::string_view, std::string_view>, kMaxVars> vars;
  size_t nvars = 0;
  int mismatches = 0;
  // The method lists of the mismatched routes, merged only for an answer.
  std::array<const std::vector<std::string>*, 8> mismatched{};
  std::vector<const std::vector<std::string>*> moreMismatched;
};

std::string CleanRoutePath(std::string_view path) {
  if (IsCleanPath(path)) return std::string(path);
  std::string rooted = "/";
  rooted.append(path);
  std::string out = base::CleanPath(rooted);
  if (path.size() > 0 && path.back() == '/' && out != "/") out.push_back('/');
  return out;
}

void WritePlainError(http::ResponseWriter& w, std::string_view text, int status) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

Router::Router() {
  notFound_ = [](http::Request&, http::ResponseWriter& w) {
    WritePlainError(w, "404 page not found", 404);
  };
  notAllowed_ = [](http::Request&, http::ResponseWriter& w) {
    WritePlainError(w, "Method Not Allowed", 405);
  };
}

Router::~Router() = default;

Router::Route& Router::Add(std::string_view methods, std::string_view pattern, bool prefix) {
  const std::string pat(pattern);
  auto fail = [&pat](std::string_view why) {
    return base::Error("router: pattern \"" + pat + "\": " + std::string(why));
  };
  const bool noTemplate = pattern.empty() && prefix && parent_ != nullptr;
  if (!noTemplate && (pattern.empty() || pattern.front() != '/')) {
    throw fail("must begin with /");
  }
  // Built apart from routes_ and appended at the end, so a pattern that throws leaves the router
  // as it was.
  Route r;
  r.methods = SplitMethods(methods);
  r.prefix = prefix;
  std::string regex = "^" + base_;
  // Counting starts with the variables of the mounts above, so a whole chain fits the array in
  // MatchState: with 2 above, 14 more pass.
  size_t nvars = baseVars_;
  size_t i = 0;
  // For "/users/{id:[0-9]+}/log" the first round adds the literal "/users/" and the variable id,
  // the second adds the literal "/log", finds no further brace and ends the loop.
  while (i < pattern.size()) {
    size_t open = pattern.find('{', i);
    std::string_view lit = pattern.substr(i, open == std::string_view::npos ? open : open - i);
    if (lit.find('}') != std::string_view::npos) throw fail("unbalanced }");
    if (!lit.empty()) {
      if (!r.tokens.empty() && r.tokens.back().kind == Token::kRest) {
        throw fail("{name...} must be last");
      }
      r.tokens.push_back({Token::kLiteral, std::string(lit), nullptr});
      regex += RE2::QuoteMeta(re2::StringPiece(lit.data(), lit.size()));
    }
    if (open == std::string_view::npos) break;
    if (!r.tokens.empty() && r.tokens.back().kind == Token::kRest) {
      throw fail("{name...} must be last");
    }
    if (open == 0 || pattern[open - 1] != '/') throw fail("a variable must be a whole segment");
    // The closing brace at depth 0: expressions may hold braces ("{2}").
    size_t close = open + 1;
    for (int depth = 1; close < pattern.size(); ++close) {
      if (pattern[close] == '{') ++depth;
      if (pattern[close] == '}' && --depth == 0) break;
    }
    if (close >= pattern.size()) throw fail("unbalanced {");
    if (close + 1 < pattern.size() && pattern[close + 1] != '/') {
      throw fail("a variable must be a whole segment");
    }
    std::string_view inner = pattern.substr(open + 1, close - open - 1);
    Token t{Token::kVar, "", nullptr};
    size_t colon = inner.find(':');
    if (colon != std::string_view::npos) {
      std::string expr(inner.substr(colon + 1));
      auto re = std::make_shared<RE2>(expr, RE2::Quiet);
      if (!re->ok()) throw fail("invalid expression: " + re->error());
      t.text = std::string(inner.substr(0, colon));
      t.re = std::move(re);
      // The group keeps an alternation such as a|b inside its segment.
      regex += "(?:" + expr + ")";
    } else if (inner.size() > 3 && inner.substr(inner.size() - 3) == "...") {
      t.kind = Token::kRest;
      t.text = std::string(inner.substr(0, inner.size() - 3));
      regex += ".*";
    } else {
      t.text = std::string(inner);
      regex += "[^/]+";
    }
    if (t.text.empty()) throw fail("empty variable name");
    if (++nvars > kMaxVars) throw fail("too many variables");
    r.tokens.push_back(std::move(t));
    i = close + 1;
  }
  if (!prefix) regex += "$";
  if (!noTemplate) r.matched.PathRegexp = std::move(regex);
  routes_.push_back(std::move(r));
  return routes_.back();
}

Router& Router::Handle(std::string_view methods, std::string_view pattern, http::Handler handler) {
  Route& r = Add(methods, pattern, false);
  // The bare handler is kept so that Rewrap can start from it; wrapping the wrapped one again
  // would run the middleware twice.
  r.raw = std::move(handler);
  r.wrapped = Wrap(r.raw);
  return *this;
}

Router& Router::HandlePrefix(std::string_view methods, std::string_view prefix,
                             http::Handler handler) {
  Route& r = Add(methods, prefix, true);
  r.raw = std::move(handler);
  r.wrapped = Wrap(r.raw);
  return *this;
}

Router& Router::Get(std::string_view pattern, http::Handler h) {
  return Handle("GET", pattern, std::move(h));
}
Router& Router::Post(std::string_view pattern, http::Handler h) {
  return Handle("POST", pattern, std::move(h));
}
Router& Router::Put(std::string_view pattern, http::Handler h) {
  return Handle("PUT", pattern, std::move(h));
}
Router& Router::Delete(std::string_view pattern, http::Handler h) {
  return Handle("DELETE", pattern, std::move(h));
}

Router& Router::Mount(std::string_view prefix) {
  if (prefix.empty()) throw base::Error("router: a mount prefix must begin with /");
  Route& r = Add("", prefix, true);
  // {name...} would take the whole rest and leave the mounted router nothing to match; the route
  // Add has just stored is taken out again.
  if (r.tokens.size() > 0 && r.tokens.back().kind == Token::kRest) {
    routes_.pop_back();
    throw base::Error("router: mount prefix \"" + std::string(prefix) + "\" ends in {name...}");
  }
  r.sub = std::make_unique<Router>();
  // A plain pointer back: this router must stay at its address while the mounted one is used.
  r.sub->parent_ = this;
  // The route's expression without "^": the base of the mounted router.
  r.sub->base_ = r.matched.PathRegexp.substr(1);
  r.sub->baseVars_ = baseVars_;
  for (const Token& t : r.tokens) r.sub->baseVars_ += t.kind == Token::kLiteral ? 0 : 1;
  return *r.sub;
}

void Router::Use(http::Middleware middleware) {
  middleware_.push_back(std::move(middleware));
  Rewrap();
}

// Middleware added late thus reaches routes that already exist, in mounted routers too. A
// middleware function is called again for each of these routes, so it must bear repeated calls.
void Router::Rewrap() {
  for (auto& r : routes_) {
    if (r.sub) {
      r.sub->Rewrap();
    } else {
      r.wrapped = Wrap(r.raw);
    }
  }
}

void Router::NotFound(http::Handler handler) {
  notFound_ = std::move(handler);
  // Dispatch uses a mounted router's handler only when this is set; otherwise the search goes on
  // in the routers above.
  ownNotFound_ = true;
}

void Router::MethodNotAllowed(http::Handler handler) { notAllowed_ = std::move(handler); }

// Serve copies the flag into MatchState, so the router that serves decides for the mounted ones
// too.
void Router::HeadMatchesGet(bool on) { headMatchesGet_ = on; }

http::Handler Router::Wrap(http::Handler h) const {
  // Wrapping goes from the last added to the first, then on to the parent, so the outermost
  // router's first middleware runs first: A and B above and C here give A(B(C(h))).
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) h = (*it)(std::move(h));
  return parent_ != nullptr ? parent_->Wrap(std::move(h)) : h;
}

bool Router::Dispatch(http::Request& req, http::ResponseWriter& w, std::string_view path,
                      MatchState& st) const {
  for (const Route& r : routes_) {
    const size_t mark = st.nvars;
    std::string_view rest = path;
    bool ok = true;
    for (const Token& t : r.tokens) {
      if (t.kind == Token::kLiteral) {
        // Most literals of a router differ in their second byte (after the
        // "/"): test it before comparing the whole text.
        const std::string& lit = t.text;
        // The size test comes first, so rest[1] exists when it is read.
        if (lit.size() > rest.size() || (lit.size() > 1 && rest[1] != lit[1]) ||
            rest.compare(0, lit.size(), lit) != 0) {
          ok = false;
          break;
        }
        rest.remove_prefix(t.text.size());
      } else if (t.kind == Token::kRest) {
        st.vars[st.nvars++] = {t.text, rest};
        rest = {};
      } else {
        std::string_view seg = rest.substr(0, rest.find('/'));
        if (seg.empty() ||
            (t.re && !RE2::FullMatch(re2::StringPiece(seg.data(), seg.size()), *t.re))) {
          ok = false;
          break;
        }
        st.vars[st.nvars++] = {t.text, seg};
        rest.remove_prefix(seg.size());
      }
    }
    // An exact route must use up the path. A prefix is plain text and need not end at a slash:
    // "/ab" also takes "/abc".
    if (!ok || (!r.prefix && !rest.empty())) {
      st.nvars = mark;
      continue;
    }
    if (r.sub) {
      const int before = st.mismatches;
      if (r.sub->Dispatch(req, w, rest, st)) return true;
      // A wrong method inside the mount is not a missing page: the search goes on so that Serve
      // can answer 405, unless a later route takes the request.
      if (r.sub->ownNotFound_ && st.mismatches == before) {
        r.sub->notFound_(req, w);
        return true;
      }
      st.nvars = mark;
      continue;
    }
    if (!Allows(r.methods, req.Method, st.headAsGet)) {
      if (static_cast<size_t>(st.mismatches) < st.mismatched.size()) {
        st.mismatched[st.mismatches] = &r.methods;
      } else {
        st.moreMismatched.push_back(&r.methods);
      }
      ++st.mismatches;
      st.nvars = mark;
      continue;
    }
    req.Vars.clear();
    for (size_t k = 0; k < st.nvars; ++k) {
      // Copied before the handler runs; when a mount and its route share a variable name, the
      // inner value wins.
      req.Vars.insert_or_assign(std::string(st.vars[k].first), std::string(st.vars[k].second));
    }
    req.Route = &r.matched;
    r.wrapped(req, w);
    return true;
  }
  return false;
}

void Router::Serve(http::Request& req, http::ResponseWriter& w) const {
  if (!IsCleanPath(req.Path)) {
    std::string location;
    // Path is percent-decoded and has to be escaped again; the query was never decoded and goes
    // along as it is.
    base::AppendPathEscaped(location, CleanRoutePath(req.Path), true);
    if (!req.RawQuery.empty()) location += "?" + req.RawQuery;
    w.Header().Set("Location", std::move(location));
    w.WriteHeader(301);
    return;
  }
  MatchState st;
  st.headAsGet = headMatchesGet_;
  if (Dispatch(req, w, req.Path, st)) return;
  req.Route = nullptr;
  if (st.mismatches == 0) {
    notFound_(req, w);
    return;
  }
  std::vector<std::string_view> allowed;
  auto merge = [&allowed](const std::vector<std::string>* methods) {
    for (const auto& m : *methods) {
      // Routes with "GET,PUT" and "GET,DELETE" give "GET, PUT, DELETE": no method twice, in the
      // order found.
      if (std::find(allowed.begin(), allowed.end(), m) == allowed.end()) allowed.push_back(m);
    }
  };
  for (int i = 0; i < st.mismatches && i < static_cast<int>(st.mismatched.size()); ++i) {
    merge(st.mismatched[i]);
  }
  for (const auto* methods : st.moreMismatched) merge(methods);
  std::string allow;
  for (const auto& m : allowed) {
    if (!allow.empty()) allow.append(", ");
    allow.append(m);
  }
  w.Header().Set("Allow", std::move(allow));
  notAllowed_(req, w);
}

http::Handler Router::AsHandler() const {
  // The handler holds only a pointer to this router, which must outlive it and not move.
  return [this](http::Request& req, http::ResponseWriter& w) { Serve(req, w); };
}

}  // namespace http
