#include "server/oauth/browser_client.h"

#include <algorithm>

#include <boost/json.hpp>

#include "base/error.h"
#include "base/sprintf.h"
#include "crypto/base64.h"
#include "json/json.h"

namespace vyro::oauth {

namespace {

// Whether the JSON writer writes the text as it is, in quotes.
bool Plain(std::string_view s) {
  // ASCII ranges rather than std::isalnum, which asks the locale per byte.
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

}  // namespace

std::string BrowserClient::Serialize() const {
  const std::string& lang = Language.String();
  // Every answer carries one: the usual UUID and tag go without the
  // writer's document.
  if (Plain(UUID) && Plain(lang)) {
    std::string text;
    text.reserve(UUID.size() + lang.size() + 26);
    text += R"({"UUID":")";
    text += UUID;
    text += R"(","Language":")";
    text += lang;
    text += R"("})";
    return crypto::Base64Std(text);
  }
  boost::json::object o;
  o["UUID"] = UUID;
  o["Language"] = lang;
  return crypto::Base64Std(json::Write(o));
}

std::string BrowserClient::String() const {
  return base::Sprintf("UUID: %q Lang: %q", UUID, Language.String());
}

http::Cookie BrowserClient::Cookie() const {
  http::Cookie c;
  c.Name = std::string(kBrowserClientCookie);
  c.Value = Serialize();
  // Built, not assigned from a literal: GCC 12 warns falsely (-Wrestrict)
  // on assigning a one-character literal here.
  c.Path = std::string(1, '/');
  c.Expires = std::chrono::system_clock::now() + std::chrono::seconds(31104000);
  return c;
}

BrowserClient NewBrowserClientFromValue(std::string_view value) {
  try {
    boost::json::value v = json::ParseStrict(crypto::Base64StdDecode(value));
    const boost::json::object& o = v.as_object();
    BrowserClient bc;
    if (const auto* u = o.if_contains("UUID"); u != nullptr && !u->is_null()) {
      bc.UUID = std::string(u->as_string());
    }
    if (const auto* l = o.if_contains("Language"); l != nullptr && !l->is_null()) {
      std::string_view tag = l->as_string();
      if (!tag.empty()) bc.Language = loca::LanguageTag::Parse(tag);
    }
    return bc;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Unable to unmarshal browserClient");
  }
}

}  // namespace vyro::oauth
