// http router: picks the handler of a request by its method and path, with
// path variables, prefix routes, mounted sub-routers and middleware.
//
// Patterns. A pattern begins with "/" and is made of literal text and
// variables, each variable one whole segment:
//   "{name}"        one non-empty segment;
//   "{name:regex}"  one non-empty segment that the RE2 expression matches
//                   whole (as in "{id:[1-9][0-9]*}");
//   "{name...}"     the rest of the path, possibly empty; last only.
// An exact route (Handle, Get, ...) matches the whole path; a prefix route
// (HandlePrefix, Mount) matches every path that begins with its pattern,
// with no segment boundary: the prefix "/db" also matches "/db_info/create".
// In a mounted router patterns are relative to the mount prefix, and an
// empty prefix pattern (HandlePrefix(m, "", h)) matches everything below
// it; such a route has no path template.
//
// Matching a request (Serve):
//  1. A path that is not clean (repeated "/", "." or ".." segments, no
//     leading "/") is answered 301 with "Location" = the cleaned path (a
//     trailing "/" kept), percent-encoded, with the query kept.
//  2. Routes are tried in the order they were added; inside a mounted
//     router, its routes in their order. The first route whose pattern and
//     methods both match takes the request.
//  3. A route whose pattern matches but whose methods do not is a method
//     mismatch: it is remembered and matching goes on, so a later route
//     without method restriction still takes the request. When a mounted
//     router's prefix matches and none of its routes takes the request, a
//     not-found handler of its own (NotFound) answers, unless a method
//     mismatch was seen inside it; otherwise matching goes on after it.
//  4. When no route takes the request: after a method mismatch the
//     method-not-allowed handler answers (default: 405 "Method Not
//     Allowed"), with "Allow" listing the methods seen; else the not-found
//     handler (default: 404 "404 page not found"). Both run without any
//     middleware; only the root router's handlers count here.
//  5. By default a GET route also answers HEAD; HeadMatchesGet(false) on
//     the root router makes HEAD a method of its own (every mounted router
//     follows its root).
// For a request taken by a route, the handler sees the path variables of
// all the patterns that matched (Request::Vars) and the route's path
// template (Request::Route); the root router's middlewares wrap those of a
// mounted router, which wrap the handler; within one router the first added
// runs outermost.
//
// Set the router up on one thread (routes, mounts and middlewares may be
// added in any order), then serve from any number of threads without
// locks. Literal text is compared directly; only "{name:regex}" segments
// run an expression. A mounted router is owned by its parent.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"
#include "http/matched_route.h"

namespace re2 {
class RE2;
}

namespace http {

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // methods: one method or several separated by commas ("GET,POST"); empty
  // for every method. Throws base::Error on a malformed pattern.
  Router& Handle(std::string_view methods, std::string_view pattern, http::Handler handler);
  Router& HandlePrefix(std::string_view methods, std::string_view prefix, http::Handler handler);
  Router& Get(std::string_view pattern, http::Handler handler);
  Router& Post(std::string_view pattern, http::Handler handler);
  Router& Put(std::string_view pattern, http::Handler handler);
  Router& Delete(std::string_view pattern, http::Handler handler);
  // A router mounted under the prefix route (for every method), tried at
  // this point of the order; it lives as long as this router.
  Router& Mount(std::string_view prefix);

  void Use(http::Middleware middleware);
  void NotFound(http::Handler handler);
  void MethodNotAllowed(http::Handler handler);
  void HeadMatchesGet(bool on);

  void Serve(http::Request& req, http::ResponseWriter& w) const;
  // The router as a handler; the router must outlive it.
  http::Handler AsHandler() const;

 private:
  struct Token {
    enum Kind { kLiteral, kVar, kRest } kind;
    std::string text;                    // the literal, or the variable's name
    std::shared_ptr<const re2::RE2> re;  // kVar with an expression
  };
  struct Route {
    std::vector<std::string> methods;  // empty: all
    std::vector<Token> tokens;
    bool prefix = false;
    http::Handler raw;
    http::Handler wrapped;
    std::unique_ptr<Router> sub;
    http::MatchedRoute matched;
  };
  struct MatchState;

  Route& Add(std::string_view methods, std::string_view pattern, bool prefix);
  // The handler wrapped in this router's middlewares, then its parents'.
  http::Handler Wrap(http::Handler h) const;
  void Rewrap();
  bool Dispatch(http::Request& req, http::ResponseWriter& w, std::string_view path,
                MatchState& st) const;

  Router* parent_ = nullptr;
  std::string base_;  // the mount prefix as a regular expression
  size_t baseVars_ = 0;
  std::vector<Route> routes_;
  std::vector<http::Middleware> middleware_;
  http::Handler notFound_;
  bool ownNotFound_ = false;
  http::Handler notAllowed_;
  bool headMatchesGet_ = true;
};

// The path cleaned for routing: repeated "/" merged, "." and ".." segments
// resolved, a leading "/" added; a trailing "/" stays. The path itself when
// it is clean.
std::string CleanRoutePath(std::string_view path);

// Writes a plain-text error answer: the text and a line break, with
// "Content-Type: text/plain; charset=utf-8" and "X-Content-Type-Options:
// nosniff".
void WritePlainError(http::ResponseWriter& w, std::string_view text, int status);

}  // namespace http
