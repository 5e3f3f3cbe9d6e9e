/*
 * Writes cookies as "Set-Cookie" text and looks one cookie up by name in "Cookie" headers.
 * SetCookie adds what String builds as one header field; FindCookie goes through the fields in
 * order and stops at the first match. Both directions share the quoting rule: String may wrap a
 * value in double quotes, and FindCookie takes one such pair off. The only state kept between
 * calls is the small per-thread store of date texts, which therefore needs no lock.
 */
#include "http/cookie.h"

#include <ctime>
#include <iterator>

#include "base/text.h"

namespace http {

namespace {

// The IMF-fixdate text of the second; each thread keeps the last few it
// made, since the answers of one second set the same few expiries.
void AppendHttpDate(std::string& out, std::chrono::system_clock::time_point t) {
  struct Made {
    std::time_t at = -1;
    char text[32];
    size_t size = 0;
  };
  thread_local Made made[4];
  thread_local size_t next = 0;
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  for (const Made& m : made) {
    if (m.at == tt) {
      out.append(m.text, m.size);
      return;
    }
  }
  // The slots are overwritten in turn, 0, 1, 2, 3, 0, whether or not they were used since, so a
  // fifth distinct second replaces the first.
  Made& m = made[next];
  next = (next + 1) % std::size(made);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // A date with a four-digit year takes 29 characters and the terminator, which fits the 32 bytes;
  // the returned size leaves the terminator out.
  m.size = std::strftime(m.text, sizeof m.text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  m.at = tt;
  out.append(m.text, m.size);
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string Cookie::String() const {
  std::string out;
  out.reserve(Name.size() + Value.size() + Path.size() + Domain.size() + SameSite.size() + 80);
  out += Name;
  out += '=';
  if (Value.find_first_of(" ,") != std::string::npos) {
    out += '"';
    out += Value;
    out += '"';
  } else {
    out += Value;
  }
  if (!Path.empty()) {
    out += "; Path=";
    out += Path;
  }
  if (!Domain.empty()) {
    out += "; Domain=";
    out += Domain;
  }
  if (Expires) {
    out += "; Expires=";
    AppendHttpDate(out, *Expires);
  }
  if (Secure) out += "; Secure";
  if (HttpOnly) out += "; HttpOnly";
  if (!SameSite.empty()) {
    out += "; SameSite=";
    out += SameSite;
  }
  return out;
}

void SetCookie(Headers& header, const Cookie& cookie) { header.Add("Set-Cookie", cookie.String()); }

std::optional<std::string> FindCookie(const Headers& header, std::string_view name) {
  for (const HeaderField& field : header.All()) {
    if (!base::EqualFoldAscii(field.Name, "Cookie")) continue;
    std::string_view line = field.Value;
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = TrimOws(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      size_t eq = part.find('=');
      // The name must match whole and in case. Only the first '=' splits, so "t=a=b" gives the
      // value "a=b".
      if (eq == std::string_view::npos || TrimOws(part.substr(0, eq)) != name) continue;
      std::string_view value = TrimOws(part.substr(eq + 1));
      // A lone quote is both front and back; the length check leaves it as the value.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace http
