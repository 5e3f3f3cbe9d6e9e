#include "core/config/secrets.h"

#include <re2/re2.h>
#include <boost/json.hpp>

#include "base/query.h"
#include "base/text.h"

namespace vyro::config {

namespace {

constexpr std::string_view kMask = "***";

// Masks the values of the URL form's password parameters, whose names the
// driver reads percent-decoded ("pass%77ord" is "password"); whether any
// was masked.
bool MaskURLParams(std::string& dsn) {
  size_t q = dsn.find('?');
  if (q == std::string::npos) return false;
  std::string out = dsn.substr(0, q + 1);
  bool changed = false;
  std::string_view rest = std::string_view(dsn).substr(q + 1);
  for (;;) {
    size_t amp = rest.find('&');
    std::string_view param = rest.substr(0, amp);
    size_t eq = param.find('=');
    std::string name;
    if (base::PercentDecode(param.substr(0, eq), false, name) != std::string::npos) {
      name = std::string(param.substr(0, eq));
    }
    name = base::AsciiLower(name);
    if (eq != std::string_view::npos && (name == "password" || name == "sslpassword")) {
      out.append(param.substr(0, eq + 1)).append(kMask);
      changed = true;
    } else {
      out.append(param);
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    rest.remove_prefix(amp + 1);
  }
  if (changed) dsn = std::move(out);
  return changed;
}

}  // namespace

std::string MaskURLPassword(std::string_view url) {
  size_t at = url.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t scheme = url.find("://");
  size_t start = scheme != std::string_view::npos && scheme < at ? scheme + 3 : 0;
  size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, colon + 1));
  out += kMask;
  out += url.substr(at);
  return out;
}

std::string MaskDSN(std::string dsn) {
  // URL form: password parameters, then the password of the user information.
  const bool changed = MaskURLParams(dsn);
  if (!changed) {
    // key=value form; a quoted value may hold blanks and escaped quotes, and
    // blanks may stand around the equals sign.
    static const RE2 quoted(R"((^|\s)(password|sslpassword)\s*=\s*'(?:[^'\\]|\\.)*'?)");
    static const RE2 plain(R"((^|\s)(password|sslpassword)\s*=\s*[^\s']\S*)");
    static const RE2 empty(R"((^|\s)(password|sslpassword)\s*=\s*($|\s))");
    RE2::GlobalReplace(&dsn, quoted, R"(\1\2=***)");
    RE2::GlobalReplace(&dsn, plain, R"(\1\2=***)");
    RE2::GlobalReplace(&dsn, empty, R"(\1\2=***\3)");
  }
  static const RE2 url(R"(^[A-Za-z][A-Za-z0-9+.\-]*://)");
  if (RE2::PartialMatch(dsn, url)) return MaskURLPassword(dsn);
  return dsn;
}

bool IsSecretKey(std::string_view key) {
  const std::string lower = base::AsciiLower(key);
  for (std::string_view word : {"password", "secret", "token", "key"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

void MaskSecretMembers(boost::json::value& v) {
  if (auto* a = v.if_array()) {
    for (auto& e : *a) MaskSecretMembers(e);
    return;
  }
  auto* o = v.if_object();
  if (o == nullptr) return;
  for (auto& kv : *o) {
    if (IsSecretKey(kv.key())) {
      if (!kv.value().is_null()) kv.value() = kMask;
    } else {
      MaskSecretMembers(kv.value());
    }
  }
}

void MaskURLSetting(std::string& text) { text = MaskURLPassword(text); }

void MaskURLSetting(std::string& text, std::optional<URL>& parsed) {
  MaskURLSetting(text);
  if (parsed) parsed = URL::Parse(MaskURLPassword(parsed->String()));
}

}  // namespace vyro::config
