// engine router: matches a request's method and path to a handler, with
// path variables, and wraps the handlers in middleware.
//
// Patterns are paths whose segments are literal text, "{name}" (one segment,
// not empty) or, as the last segment, "{name...}" (the rest of the path, may
// be empty). Routes are tried in the order they were added; the first whose
// pattern matches the path and whose methods include the request's wins. A
// GET route also answers HEAD. A path that some route matches with other
// methods is answered 405 with an "Allow" header, any other path 404.
// Middleware wrap every handler (also the 404 and 405 answers), the first
// added outermost; they see the matched path variables. Set up the router
// on one thread, then serve from any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"

namespace http {

class Router {
 public:
  Router();

  // methods: one method or several separated by commas ("GET,POST"); empty
  // for every method. Throws base::Error on a malformed pattern.
  Router& Handle(std::string_view methods, std::string_view pattern, http::Handler handler);
  Router& Get(std::string_view pattern, http::Handler handler);
  Router& Post(std::string_view pattern, http::Handler handler);
  Router& Put(std::string_view pattern, http::Handler handler);
  Router& Delete(std::string_view pattern, http::Handler handler);

  void Use(http::Middleware middleware);
  void NotFound(http::Handler handler);
  void MethodNotAllowed(http::Handler handler);

  void Serve(http::Request& req, http::ResponseWriter& w) const;
  // The router as a handler; the router must outlive it.
  http::Handler AsHandler() const;

 private:
  struct Segment {
    enum Kind { kLiteral, kVar, kRest } kind;
    std::string text;  // the literal, or the variable's name
  };
  struct Route {
    std::vector<std::string> methods;  // empty: all
    std::vector<Segment> segments;
    http::Handler raw;
    http::Handler wrapped;
  };

  http::Handler Wrap(const http::Handler& h) const;
  // parts: the request path split at "/" (after its leading "/").
  static bool Match(const Route& route, const std::vector<std::string_view>& parts,
                    http::Request* req);

  std::vector<Route> routes_;
  std::vector<http::Middleware> middleware_;
  http::Handler notFound_, notFoundWrapped_;
  http::Handler notAllowed_;
};

// Writes a plain-text error answer: the text and a line break, with
// "Content-Type: text/plain; charset=utf-8" and "X-Content-Type-Options:
// nosniff".
void WritePlainError(http::ResponseWriter& w, std::string_view text, int status);

}  // namespace http
