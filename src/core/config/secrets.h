// The masking rules for secrets in configuration values: what a display or
// a log shows in place of a password, key or token.
//
// Pure functions on texts and documents, safe from any thread. Each returns
// "***" in place of the secret and keeps the rest, so that a display still
// shows which host or user is meant. They may mask more than the secret of
// an unusual text, never less.
#pragma once

#include <cstddef>
#include <string>
#include <optional>
#include <string_view>

#include "core/config/url.h"

#include <boost/json/fwd.hpp>

namespace vyro::config {

// The shortest vyro.urlSigningKey accepted: a key for HMAC-SHA256 signed
// URLs shorter than the hash would make them guessable.
inline constexpr size_t kMinURLSigningKey = 32;

// A URL (or a text meant as one, well-formed or not) with the password of
// its user information replaced: "https://u:***@host/x". The user
// information ends at the last "@"; a text without one is returned as is.
std::string MaskURLPassword(std::string_view url);
// The same on a URL setting in place, and on its parsed form when given.
void MaskURLSetting(std::string& text);
void MaskURLSetting(std::string& text, std::optional<URL>& parsed);

// A PostgreSQL data source, in key=value or URL form, with the values of
// password and sslpassword and the user information password replaced.
std::string MaskDSN(std::string dsn);

// Whether a key names a secret: it contains "password", "secret", "token"
// or "key" in any letter case.
bool IsSecretKey(std::string_view key);

// Replaces, anywhere in the document, each non-null value of a member with
// a secret key by "***".
void MaskSecretMembers(boost::json::value& v);

}  // namespace vyro::config
