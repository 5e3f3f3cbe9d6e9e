// user sessions: what is built on the caller of one request (Session, in
// user.h: the user or none, the access token, the OAuth client, the
// caller's front-end language): the language preferences that every
// localized output derives from it, the filter that decides which base
// configuration groups a caller sees, and the session answer that the
// front end loads after login.
//
// Contract: sessions are never stored; the token lookup, the OAuth client
// code and work done on behalf of a user (SessionWithUser) build one per
// request, and it belongs to that request. SessionWithUser compiles the
// user's groups and rights into the record it is given, which must not be
// in use by another request at the same time. The access token never
// appears in a session's text form.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/baseconfig/language.h"
#include "api/user/pref_lang.h"
#include "api/user/user.h"
#include "core/global/context_fwd.h"
#include "loca/language.h"
#include "record/record.h"

namespace vyro::database {
class Tx;
}
namespace vyro::baseconfig {
struct Config;
}

namespace vyro::user {

// A context whose session calls as the user: the token of the context's
// session (if any), the user's groups and rights compiled for this request.
global::Context SessionWithUser(const global::Context& ctx, std::shared_ptr<User> user);

// The languages of a user's request: its front-end language (as a
// canonical BCP 47 tag; malformed text gives "und") before the configured
// ones, its database and search languages before the configured database
// languages. The context must carry the base configuration.
user::PrefLang UserPrefLang(const global::Context& ctx, const User& u);
// The languages of a request with the session (or none): the user's when
// it has one; else the session's own language and the configured ones, or
// without a base configuration the built-in default languages.
user::PrefLang PrefLangOf(const global::Context& ctx, const Session* session);

// Whether the context's caller may see the configuration group: a group
// that requires a system right is shown to holders of "system.root",
// "system.config" or the right; any other group to every user, and to
// callers without a user only when it is "unauthenticated_visible".
bool RightsFilterBaseConfig(const global::Context& ctx, const baseconfig::Config& entry);
// The same for every entry of bc.ConfigList, in list order, with the
// caller's rights compiled once.
std::vector<bool> VisibleEntries(const global::Context& ctx, const baseconfig::BaseConfig& bc);

// Passes for the context's session user at the first expression it holds;
// without a session or user, or when none holds, throws
// SystemRightRequired naming the expressions.
void HasSystemRight(const global::Context& ctx, std::span<const std::string> expressions);

// One login method with its time.
struct SessionAuthenticationMethod {
  std::string Method;
  std::chrono::system_clock::time_point Timestamp{};

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("Method", &SessionAuthenticationMethod::Method).Json("method"),
        Field("Timestamp", &SessionAuthenticationMethod::Timestamp).Json("timestamp"));
  }
};

// The session answer. "config" is built by the caller's configuration
// part (SessionConfig); "user", "groups" and "instance" are JSON records
// of their owners.
struct SessionApi {
  std::string AccessToken;
  boost::json::value User;
  boost::json::value Groups;
  boost::json::value Config;
  std::string FrontendLanguage;
  boost::json::object SystemRights;
  std::vector<SessionAuthenticationMethod> AuthenticationMethods;
  std::optional<SessionAuthenticationMethod> Authenticated;
  boost::json::object FrontendLocale;
  uint64_t CurrentMaxEventId = 0;
  boost::json::value Instance;

  static constexpr auto Fields() {
    using record::Field;
    using A = SessionApi;
    return record::Describe(
        Field("AccessToken", &A::AccessToken).Json("access_token"),
        Field("User", &A::User).Json("user"), Field("Groups", &A::Groups).Json("groups"),
        Field("Config", &A::Config).Json("config"),
        Field("FrontendLanguage", &A::FrontendLanguage).Json("frontend_language"),
        Field("SystemRights", &A::SystemRights).Json("system_rights"),
        Field("AuthenticationMethods", &A::AuthenticationMethods).Json("authentication_methods"),
        Field("Authenticated", &A::Authenticated).Json("authenticated,omitempty"),
        Field("FrontendLocale", &A::FrontendLocale).Json("frontend_locale"),
        Field("CurrentMaxEventId", &A::CurrentMaxEventId).Json("current_max_event_id"),
        Field("Instance", &A::Instance).Json("instance"));
  }
};

// The session configuration: the plugins' custom data types, fixed client
// defaults, the base configuration as the caller may see it (secret
// parameters always left out) and the produce table.
boost::json::value newSessionConfig(const global::Context& ctx);
// The same, built once for each base configuration and set of entries the
// caller may see, and shared read-only.
std::shared_ptr<const boost::json::value> SharedSessionConfig(const global::Context& ctx);

// The session answer of the context's session (or none) with the given
// highest event id. The user record and the instance settings are given by
// the caller (null when it has none). Reads
// "acl/frontend_locale/de-DE.json" of the resource directory (throws
// "Unable to open frontend locale: ..." / "Unable to parse frontend
// locale: ..."). Throws "Session.ObjectToApi failed: ..." when the
// configuration fails.
SessionApi ObjectToApi(const global::Context& ctx, const Session* session,
                       boost::json::value userRecord, boost::json::value instance,
                       uint64_t maxEventId);
// The same with the highest event id read through the transaction (0 when
// the table is empty or the query fails).
SessionApi ObjectToApi(database::Tx& tx, const Session* session, boost::json::value userRecord,
                       boost::json::value instance);

// The event types and the user types that the event search offers, each
// ascending, as the session answer lists them.
struct EventTerms {
  boost::json::array Types;
  boost::json::array UserTypes;
};
// Reads the event terms in the transaction (the search package reads them
// from the base index); a failure is logged and lists none.
using EventTermsReader = std::function<EventTerms(database::Tx&)>;

// The answer of GET /user/session as JSON, built for the context's
// transaction: ObjectToApi with the session user's record and no
// instance, and the event terms as the configuration's
// defaults.server.events.searchable_events and
// searchable_event_user_types. The terms are kept for up to two seconds
// while no event is added or purged; one request reads them when several
// miss at once. The shared configuration and locale are copied once, into
// the answer.
boost::json::value SessionAnswer(database::Tx& tx, const Session* session,
                                 const EventTermsReader& terms);
// The same answer as its compact JSON text (json::Write without HTML
// escapes), with the texts of the shared parts written once, not copied.
std::string SessionAnswerText(database::Tx& tx, const Session* session,
                              const EventTermsReader& terms);

}  // namespace vyro::user
