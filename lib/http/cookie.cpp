#include "http/cookie.h"

#include <ctime>

namespace http {

namespace {

std::string HttpDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string Cookie::String() const {
  std::string out = Name;
  out += '=';
  if (Value.find_first_of(" ,") != std::string::npos) {
    out += '"';
    out += Value;
    out += '"';
  } else {
    out += Value;
  }
  if (!Path.empty()) out += "; Path=" + Path;
  if (!Domain.empty()) out += "; Domain=" + Domain;
  if (Expires) out += "; Expires=" + HttpDate(*Expires);
  if (Secure) out += "; Secure";
  if (HttpOnly) out += "; HttpOnly";
  if (!SameSite.empty()) out += "; SameSite=" + SameSite;
  return out;
}

void SetCookie(Headers& header, const Cookie& cookie) { header.Add("Set-Cookie", cookie.String()); }

std::optional<std::string> FindCookie(const Headers& header, std::string_view name) {
  for (std::string_view line : header.Values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = TrimOws(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || TrimOws(part.substr(0, eq)) != name) continue;
      std::string_view value = TrimOws(part.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace http
