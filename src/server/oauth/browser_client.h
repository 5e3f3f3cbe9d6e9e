// oauth browser client: the value that identifies a browser across
// requests, with its user-interface language, kept in the cookie
// "vyro-browser-id".
//
// A plain value; the browser-id middleware makes one per request and puts
// it into the request's context (kBrowserClientKey).
#pragma once

#include <string>
#include <string_view>

#include "core/global/context_fwd.h"
#include "core/global/key.h"
#include "http/cookie.h"
#include "loca/language.h"

namespace vyro::oauth {

inline constexpr std::string_view kBrowserClientCookie = "vyro-browser-id";

struct BrowserClient {
  std::string UUID;
  // The undetermined language when none was chosen yet.
  loca::LanguageTag Language;

  // Standard base64 of {"UUID": ..., "Language": <tag text>}.
  std::string Serialize() const;
  // "UUID: %q Lang: %q".
  std::string String() const;
  // The cookie "vyro-browser-id" with the serialized value, path "/" and
  // an expiry 360 days from now. The caller adds the transport attributes.
  http::Cookie Cookie() const;
};

// Reads a serialized browser client; throws "Unable to unmarshal
// browserClient: ..." when the text is not standard base64 of such an
// object.
BrowserClient NewBrowserClientFromValue(std::string_view value);

inline const global::Key<BrowserClient> kBrowserClientKey{"BrowserClient"};

}  // namespace vyro::oauth
