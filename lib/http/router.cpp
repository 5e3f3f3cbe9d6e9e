#include "http/router.h"

#include <algorithm>

#include "base/error.h"

namespace http {
namespace {

std::vector<std::string> SplitMethods(std::string_view methods) {
  std::vector<std::string> out;
  while (!methods.empty()) {
    size_t comma = methods.find(',');
    std::string_view m = methods.substr(0, comma);
    while (!m.empty() && m.front() == ' ') m.remove_prefix(1);
    while (!m.empty() && m.back() == ' ') m.remove_suffix(1);
    if (!m.empty()) out.emplace_back(m);
    if (comma == std::string_view::npos) break;
    methods.remove_prefix(comma + 1);
  }
  return out;
}

// The segments of a path after its leading "/": "/a/b/" is "a", "b", "".
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool Allows(const std::vector<std::string>& methods, std::string_view method) {
  if (methods.empty()) return true;
  for (const auto& m : methods) {
    if (m == method || (method == "HEAD" && m == "GET")) return true;
  }
  return false;
}

}  // namespace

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
  notFoundWrapped_ = notFound_;
  notAllowed_ = [](http::Request&, http::ResponseWriter& w) {
    WritePlainError(w, "Method Not Allowed", 405);
  };
}

Router& Router::Handle(std::string_view methods, std::string_view pattern, http::Handler handler) {
  if (pattern.empty() || pattern.front() != '/') {
    throw base::Error("router: pattern " + std::string(pattern) + " must begin with /");
  }
  Route r;
  r.methods = SplitMethods(methods);
  auto parts = SplitPath(pattern);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      std::string_view name = p.substr(1, p.size() - 2);
      Segment::Kind kind = Segment::kVar;
      if (name.size() > 3 && name.substr(name.size() - 3) == "...") {
        if (i + 1 != parts.size()) {
          throw base::Error("router: " + std::string(pattern) + ": {name...} must be last");
        }
        name.remove_suffix(3);
        kind = Segment::kRest;
      }
      if (name.empty()) throw base::Error("router: " + std::string(pattern) + ": empty name");
      r.segments.push_back({kind, std::string(name)});
    } else {
      if (p.find('{') != std::string_view::npos || p.find('}') != std::string_view::npos) {
        throw base::Error("router: " + std::string(pattern) + ": malformed segment");
      }
      r.segments.push_back({Segment::kLiteral, std::string(p)});
    }
  }
  r.raw = std::move(handler);
  r.wrapped = Wrap(r.raw);
  routes_.push_back(std::move(r));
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

void Router::Use(http::Middleware middleware) {
  middleware_.push_back(std::move(middleware));
  for (auto& r : routes_) r.wrapped = Wrap(r.raw);
  notFoundWrapped_ = Wrap(notFound_);
}

void Router::NotFound(http::Handler handler) {
  notFound_ = std::move(handler);
  notFoundWrapped_ = Wrap(notFound_);
}

void Router::MethodNotAllowed(http::Handler handler) { notAllowed_ = std::move(handler); }

http::Handler Router::Wrap(const http::Handler& h) const {
  http::Handler out = h;
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) out = (*it)(std::move(out));
  return out;
}

bool Router::Match(const Route& route, const std::vector<std::string_view>& parts,
                   http::Request* req) {
  const auto& segs = route.segments;
  size_t i = 0;
  for (; i < segs.size(); ++i) {
    const Segment& s = segs[i];
    if (s.kind == Segment::kRest) {
      if (req != nullptr) {
        std::string rest;
        for (size_t j = i; j < parts.size(); ++j) {
          if (j > i) rest.push_back('/');
          rest.append(parts[j]);
        }
        req->Vars[s.text] = std::move(rest);
      }
      return true;
    }
    if (i >= parts.size()) return false;
    if (s.kind == Segment::kLiteral) {
      if (parts[i] != s.text) return false;
    } else {
      if (parts[i].empty()) return false;
      if (req != nullptr) req->Vars[s.text] = std::string(parts[i]);
    }
  }
  return i == parts.size();
}

void Router::Serve(http::Request& req, http::ResponseWriter& w) const {
  std::vector<std::string> allowed;
  const auto parts = SplitPath(req.Path);
  for (const auto& r : routes_) {
    if (!Match(r, parts, nullptr)) continue;
    if (Allows(r.methods, req.Method)) {
      req.Vars.clear();
      Match(r, parts, &req);
      r.wrapped(req, w);
      return;
    }
    for (const auto& m : r.methods) {
      if (std::find(allowed.begin(), allowed.end(), m) == allowed.end()) allowed.push_back(m);
    }
  }
  if (allowed.empty()) {
    notFoundWrapped_(req, w);
    return;
  }
  std::string allow;
  for (const auto& m : allowed) {
    if (!allow.empty()) allow.append(", ");
    allow.append(m);
  }
  http::Handler h = Wrap([this, allow](http::Request& r, http::ResponseWriter& rw) {
    rw.Header().Set("Allow", allow);
    notAllowed_(r, rw);
  });
  h(req, w);
}

http::Handler Router::AsHandler() const {
  return [this](http::Request& req, http::ResponseWriter& w) { Serve(req, w); };
}

}  // namespace http
