/*
 * Converts user records between their JSON form and User, and gives out the OpenID Connect claims.
 * Input runs in stages: UserApiFromJson decodes a record and notes which keys were sent,
 * ApiToObject builds a User from it and registers reference lookups, and ApiToObjectList resolves
 * the lookups, loads the stored users, merges and checks them, and compiles the rights. The noted
 * keys link the stages, because they decide at the merge whether a posted or a stored value wins.
 * Output goes through ObjectToApi, which the API and the index forms share.
 */
#include "api/user/user_api.h"

#include <algorithm>
#include <array>
#include <map>

#include <boost/json.hpp>

#include "api/acl/errors.h"
#include "api/acl/system_rights.h"
#include "api/baseconfig/base_config.h"
#include "api/schedule/schedule.h"
#include "api/user/password.h"
#include "api/user/pin_code.h"
#include "api/user/session.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/times.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/verrors/verrors.h"
#include "json/codec.h"
#include "json/json.h"
#include "loca/language.h"

namespace vyro::user {

namespace {

// The keys whose JSON null is a value, not an absence.
constexpr std::array<std::string_view, 3> kNullIsValue = {"login_valid_from", "login_valid_to",
                                                          "picture"};

}  // namespace

std::string TrimSpace(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  // A blank or empty text ends here. Going on with npos as the start would make substr throw.
  if (first == std::string_view::npos) return "";
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  // Both positions are inclusive, hence the + 1: for " a b\n" first is 1 and last is 3, so three
  // characters, "a b", remain. Inner blanks are kept.
  return std::string(s.substr(first, last - first + 1));
}

namespace {

// An absent time becomes a valid null, not an invalid value, so the output can state that there is
// no limit. A present time is cut to whole seconds and fills both ends of the range with the same
// instant.
iso8601::NullTime nullTimeOf(const std::optional<Time>& t) {
  iso8601::NullTime nt;
  nt.Valid = true;
  if (!t) {
    nt.Null = true;
    return nt;
  }
  nt.From.Unix = std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
  nt.To = nt.From;
  nt.Width = iso8601::Width::SecondOffset;
  return nt;
}

// Rounds down to the whole second before formatting, so the text carries no fraction. An absent
// time stays absent.
std::optional<std::string> secondsText(const std::optional<Time>& t) {
  if (!t) return std::nullopt;
  return base::FormatRfc3339(std::chrono::floor<std::chrono::seconds>(*t));
}

// The 14 name and address texts, with their keys.
struct textField {
  std::string_view key;
  std::string UserRow::*row;
  // The API member is optional where the row member is plain: the option tells a text that was not
  // given from an empty one, and ApiToObject copies it only when set.
  std::optional<std::string> UserDataApi::*api;
};
// One table drives output, input, merge and claims through the member pointers, so a text added
// here takes part in all of them. The array size must match the entries: a larger size would leave
// entries with null member pointers, which the loops would then dereference.
constexpr std::array<textField, 14> kTexts = {{
    {"first_name", &UserRow::FirstName, &UserDataApi::FirstName},
    {"last_name", &UserRow::LastName, &UserDataApi::LastName},
    {"displayname", &UserRow::Displayname, &UserDataApi::Displayname},
    {"company", &UserRow::Company, &UserDataApi::Company},
    {"department", &UserRow::Department, &UserDataApi::Department},
    {"phone", &UserRow::Phone, &UserDataApi::Phone},
    {"remarks", &UserRow::Remarks, &UserDataApi::Remarks},
    {"address_supplement", &UserRow::AddressSupplement, &UserDataApi::AddressSupplement},
    {"street", &UserRow::Street, &UserDataApi::Street},
    {"house_number", &UserRow::HouseNumber, &UserDataApi::HouseNumber},
    {"postal_code", &UserRow::PostalCode, &UserDataApi::PostalCode},
    {"town", &UserRow::Town, &UserDataApi::Town},
    {"state", &UserRow::State, &UserDataApi::State},
    {"country", &UserRow::Country, &UserDataApi::Country},
}};

// Null both without a session and for a session without a user. The pointer is borrowed from the
// context's session and must not outlive it.
const User* sessionUser(const global::Context& ctx) {
  const Session* s = SessionFromContext(ctx);
  return s != nullptr ? s->User.get() : nullptr;
}

// Decides whether a posted schedule counts as one at all: {"hours": [8]} does, while {} and
// {"hours": []} do not and leave the user without a schedule.
bool anyList(const boost::json::object& schedule) {
  for (std::string_view k : {"days_of_month", "weekdays", "hours", "minutes"}) {
    const boost::json::value* v = schedule.if_contains(k);
    if (v != nullptr && v->is_array() && !v->get_array().empty()) return true;
  }
  return false;
}

}  // namespace

// ---- decoding

UserApi UserApiFromJson(const boost::json::value& v) {
  if (!v.is_object()) {
    throw base::Error("json: cannot unmarshal " + std::string(v.is_array() ? "array" : "value") +
                      " into a user record");
  }
  UserApi api;
  json::Decode(v, api);
  const boost::json::object& top = v.get_object();
  // Outer keys and the keys inside "user" go into one set, so WasSent takes the bare key for both.
  // A null is not noted, and the merge then keeps the stored value: "email": null changes nothing,
  // while "email": "" is noted and clears the email.
  for (const auto& kv : top) {
    if (!kv.value().is_null()) api.Sent.emplace(kv.key());
  }
  if (const boost::json::value* u = top.if_contains("user"); u != nullptr && u->is_object()) {
    for (const auto& kv : u->get_object()) {
      const std::string_view key = kv.key();
      const bool nullIsValue =
          std::find(kNullIsValue.begin(), kNullIsValue.end(), key) != kNullIsValue.end();
      // For the keys in kNullIsValue a null is noted as sent. "login_valid_to": null therefore
      // reaches the merge as a sent key without a time, and the stored limit is dropped instead of
      // kept.
      if (!kv.value().is_null() || nullIsValue) api.Sent.emplace(key);
    }
    // Both times are reset and read again from the raw JSON, null included, so that an absent key
    // and an explicit null stay distinguishable.
    api.User.LoginValidFrom = {};
    api.User.LoginValidTo = {};
    if (const auto* f = u->get_object().if_contains("login_valid_from")) {
      api.User.LoginValidFrom.UnmarshalJSON(*f);
    }
    if (const auto* t = u->get_object().if_contains("login_valid_to")) {
      api.User.LoginValidTo.UnmarshalJSON(*t);
    }
  }
  return api;
}

std::vector<UserApi> UserApiListFromJson(const boost::json::value& v) {
  if (!v.is_array()) throw base::Error("json: cannot unmarshal object into a list of users");
  std::vector<UserApi> out;
  out.reserve(v.get_array().size());
  for (const boost::json::value& e : v.get_array()) out.push_back(UserApiFromJson(e));
  return out;
}

// ---- output

UserApi ObjectToApi(const User& u, const UserOutput& options) {
  UserApi a;
  UserDataApi& d = a.User;
  a.CreatedAt = u.CreatedAt;
  a.UpdatedAt = u.UpdatedAt;
  a.ArchivedAt = u.ArchivedAt;
  a.LastSeenAt = u.LastSeenAt;
  d.Id = u.Id;
  d.Version = u.Version;
  d.Login = u.Login;
  d.Reference = u.Reference;
  d.Type = u.Type;
  d.FrontendLanguage = u.FrontendLanguage;
  d.DatabaseLanguages = u.DatabaseLanguages;
  d.SearchLanguages = u.SearchLanguages;
  if (u.PictureFileID) d.Picture = boost::json::object{{"_id", *u.PictureFileID}};
  if (!u.PinCodes.empty()) a.CollectionPinCodes = u.PinCodes;
  if (!u.FrontendPrefs.empty()) d.FrontendPrefs = u.FrontendPrefs;
  if (!u.CustomData.empty()) d.CustomData = u.CustomData;
  // Each text is set even when empty, so the API record holds a value for every entry of the
  // table.
  for (const textField& f : kTexts) d.*f.api = u.*f.row;
  d.LoginDisabled = u.LoginDisabled;
  d.RequirePasswordChange = u.RequirePasswordChange;
  d.LoginValidFrom = nullTimeOf(u.LoginValidFrom);
  d.LoginValidTo = nullTimeOf(u.LoginValidTo);
  d.MailSchedule = u.NotificationSchedule;
  d.GeneratedDisplayname = u.CompileDisplayname();
  // An absent email goes out as an empty text. ApiToObject turns an empty text back into an absent
  // email, so a record that is read and posted again keeps its meaning.
  d.Email = u.Email.value_or("");
  d.EmailConfirmedAt = secondsText(u.EmailConfirmedAt);
  d.ConfirmEmailSentAt = secondsText(u.ConfirmEmailSentAt);
  d.WelcomeEmailSentAt = secondsText(u.WelcomeEmailSentAt);
  d.ConfirmEmail = u.ConfirmEmail;
  d.WelcomeEmail = u.WelcomeEmail;
  a.SystemRights = u.SystemRights.ObjectToApi();
  // In this mode the record must be findable by its reference, so a user without one is an error
  // and not a record that nobody could resolve later.
  if (options.LookupByReference) {
    if (!u.Reference) {
      throw base::Error(base::Sprintf("user %d needs a reference for LookupById", u.Id));
    }
    d.LookupId = boost::json::object{{"reference", *u.Reference}};
  }
  if (u.Owner != nullptr) a.Owner = acl::WhoToApi(u.Owner.get());
  a.Groups.emplace();
  for (const UserGroup& ug : u.Groups) {
    // A membership whose group record was not loaded is left out, because GroupApiShort reads the
    // group.
    if (ug.Group != nullptr) a.Groups->push_back(ug.GroupApiShort(options.LookupByReference));
  }
  a.Acl = acl::ObjectToApi(u.RightList);
  // Generated rights describe what the current session user may do, so they have no place in an
  // index record that serves all readers.
  if (!options.ForIndexTopLevel && u.GeneratedRights && !u.GeneratedRights->empty()) {
    boost::json::object gr;
    for (const auto& [name, item] : *u.GeneratedRights) {
      // A right without an item keeps its name and gets an empty object, so the key is not lost.
      gr[name] = item != nullptr ? json::Encode(*item) : boost::json::value(boost::json::object{});
    }
    a.GeneratedRights = std::move(gr);
  }
  return a;
}

boost::json::value ObjectToApiJson(const User& u, const UserOutput& options) {
  boost::json::value v = json::Encode(ObjectToApi(u, options));
  // An empty membership list is written, not left out.
  if (!v.as_object().contains("_groups")) v.as_object()["_groups"] = boost::json::array{};
  return v;
}

boost::json::value ObjectToApiJson(const UserList& users, const UserOutput& options) {
  boost::json::array out;
  out.reserve(users.size());
  for (const auto& u : users) out.push_back(ObjectToApiJson(*u, options));
  return out;
}

boost::json::value ObjectToApiIndex(const User& u) {
  UserOutput o;
  o.ForIndexTopLevel = true;
  UserApi a = ObjectToApi(u, o);
  right::Check check;
  // The index record states who may read the user, taken from the right filter for "read".
  check.RightName = "read";
  const group::RightFilter f = group::CompileRightFilter(u, check);
  a.WhoRead = f.Right;
  a.WhoPreset = f.Preset;
  return json::Encode(a);
}

// ---- input

std::string CompileFrontendLanguage(const global::Context& ctx, std::string_view lang) {
  const baseconfig::BaseConfig* bc = ctx.Find(baseconfig::kBaseConfigKey);
  const baseconfig::Languages configured =
      bc != nullptr ? bc->FrontendLanguages : baseconfig::Languages{};
  // An empty language selects the first configured one, or stays empty when nothing is configured.
  // A non-empty language has to match a configured one, so without a configuration it is refused.
  if (lang.empty()) return configured.empty() ? std::string() : configured.front().String();
  loca::LanguageTag tag;
  try {
    tag = loca::LanguageTag::Parse(lang);
  } catch (const base::Error&) {
    throw base::Error(base::Sprintf("Language %q not configured", std::string(lang)));
  }
  for (const loca::LanguageTag& l : configured) {
    // Compares parsed tags and returns the text of the tag, so the stored spelling is the tag's
    // own and not necessarily the one that was posted.
    if (l == tag) return tag.String();
  }
  throw base::Error(base::Sprintf("Language %q not configured", tag.String()));
}

// Fills a new User with the posted values only; whatever was not given stays at its default until
// mergeStored replaces it for an existing user. Ids named by reference are not known yet on
// return: the callbacks registered in lc set them when the lookups are run, so the caller must
// keep the user alive until then.
std::shared_ptr<User> ApiToObject(const global::Context& ctx, const UserApi& api, LoadContext& lc) {
  auto u = std::make_shared<User>();
  const UserDataApi& d = api.User;
  u->Id = d.Id;
  u->Version = d.Version;
  // The posted record travels with the user, because ApiToObjectList needs its sent keys again
  // after the lookups and the loading.
  u->UserApi = std::make_shared<const UserApi>(api);
  // An empty login is stored as absent. Since its key still counts as sent, posting "" removes a
  // stored login.
  if (d.Login && !d.Login->empty()) u->Login = d.Login;
  if (api.CollectionPinCodes) u->PinCodes = *api.CollectionPinCodes;
  if (d.Type) u->Type = *d.Type;
  if (api.WasSent("frontend_language")) {
    u->FrontendLanguage = CompileFrontendLanguage(ctx, d.FrontendLanguage.value_or(""));
  }
  if (d.DatabaseLanguages) u->DatabaseLanguages = *d.DatabaseLanguages;
  if (d.SearchLanguages) u->SearchLanguages = *d.SearchLanguages;
  if (d.FrontendPrefs) u->FrontendPrefs = *d.FrontendPrefs;
  if (d.CustomData) u->CustomData = *d.CustomData;
  // A sent null passes both checks below and leaves the file id absent, which removes the picture
  // at the merge. An object must carry an integer "_id".
  if (api.WasSent("picture")) {
    if (d.Picture.is_object()) {
      const boost::json::value* id = d.Picture.get_object().if_contains("_id");
      if (id == nullptr || !id->is_int64()) throw base::Error("picture: file record without _id");
      u->PictureFileID = id->get_int64();
    } else if (!d.Picture.is_null()) {
      throw base::Error("picture: file record expected");
    }
  }
  for (const textField& f : kTexts) {
    if (d.*f.api) (*u).*f.row = *(d.*f.api);
  }
  if (d.LoginDisabled) u->LoginDisabled = *d.LoginDisabled;
  if (d.RequirePasswordChange) u->RequirePasswordChange = *d.RequirePasswordChange;
  if (d.WelcomeEmail) u->WelcomeEmail = *d.WelcomeEmail;
  // The start of the posted range opens the login period and, below, the end of the range closes
  // it. A value that spans a range is thus covered in full on both sides.
  if (d.LoginValidFrom.Valid && !d.LoginValidFrom.Null)
    u->LoginValidFrom = d.LoginValidFrom.From.Sys();
  if (d.LoginValidTo.Valid && !d.LoginValidTo.Null) u->LoginValidTo = d.LoginValidTo.To.Sys();
  if (d.MailSchedule && anyList(*d.MailSchedule)) {
    schedule::Schedule checked;
    base::WithContext("user mail_schedule", [&] {
      json::Decode(boost::json::value(*d.MailSchedule), checked);
      checked.Check();
    });
    // The decoded and checked schedule is encoded again, so the row holds the normalised form and
    // not the posted object.
    u->NotificationSchedule = json::Encode(checked).as_object();
  }
  if (d.Email) {
    std::string e = TrimSpace(*d.Email);
    if (!e.empty()) u->Email = std::move(e);
  }
  if (d.Reference) {
    std::string r = TrimSpace(*d.Reference);
    if (!r.empty()) u->Reference = std::move(r);
  }
  if (d.ConfirmEmail) u->ConfirmEmail = *d.ConfirmEmail;
  if (api.SystemRights) {
    acl::SystemRightsParse parsed = acl::ApiToObject(ctx, *api.SystemRights);
    if (parsed.Err != nullptr) {
      // By default a parsing problem ends the conversion. With SkipSystemRightErrors it is only
      // logged, and the rights returned beside the error are used.
      if (!lc.SkipSystemRightErrors) parsed.Err->Rethrow();
      global::Log(ctx).Warn().Err(*parsed.Err).Msg("Ignoring problems loading SystemRights");
    }
    u->SystemRights = std::move(parsed.Rights);
  }
  if (api.Acl) u->RightList = acl::ApiToObject(*api.Acl);
  if (api.Owner) u->Owner = acl::WhoFromApi(*api.Owner);
  if (d.LookupId) {
    if (lc.Lookups == nullptr) throw base::Error("Unable to lookup user with userLookups == nil");
    const boost::json::value* ref = d.LookupId->if_contains("reference");
    auto l = std::make_shared<UserLookup>();
    l->Reference = ref != nullptr && ref->is_string() ? std::string(ref->get_string()) : "";
    // The callback holds the user weakly, so a lookup list that lives longer neither keeps the
    // user alive nor writes to a released one.
    std::weak_ptr<User> weak = u;
    l->AfterLoad.push_back([weak](int64_t id, int64_t version) {
      auto target = weak.lock();
      if (target == nullptr) return;
      target->Id = id;
      // A version of 0 means none was posted, so the next one is assumed: a stored version 4 gives
      // 5, which passes the version check later. A posted version is kept and still has to match.
      if (target->Version == 0) target->Version = version + 1;
      // Runs after the conversion, so it also reaches memberships that were added after this
      // callback was registered. They were given the user id before it was known.
      for (UserGroup& ug : target->Groups) ug.UserId = id;
    });
    lc.Lookups->push_back(std::move(l));
  }
  if (api.Groups) {
    u->Groups.clear();
    for (const boost::json::value& rec : *api.Groups) {
      try {
        if (!rec.is_object()) throw base::Error("group record expected");
        const boost::json::object& o = rec.get_object();
        if (const auto* auto_ = o.if_contains("_automatic_auth"); auto_ && auto_->is_object()) {
          const auto* t = auto_->get_object().if_contains("type");
          // Memberships that come from automatic authentication are not taken from the request.
          // For an existing user mergeStored adds the stored ones again, so a client can post back
          // the list it read.
          if (t != nullptr && t->is_string() && !t->get_string().empty()) continue;
        }
        const auto* g = o.if_contains("group");
        if (g == nullptr || !g->is_object()) throw base::Error("group record without \"group\"");
        auto grp = std::make_shared<group::Group>();
        if (const auto* id = g->get_object().if_contains("_id"); id != nullptr && id->is_int64()) {
          grp->Id = id->get_int64();
        }
        UserGroup ug;
        ug.UserId = u->Id;
        ug.GroupId = grp->Id;
        ug.Group = grp;
        if (const auto* lk = g->get_object().if_contains("lookup:_id"); lk && lk->is_object()) {
          if (lc.GroupLookups == nullptr) {
            throw base::Error("Unable to lookup group with groupLookups == nil");
          }
          const auto* ref = lk->get_object().if_contains("reference");
          auto gl = std::make_shared<group::GroupLookup>(
              ref != nullptr && ref->is_string() ? std::string(ref->get_string()) : "");
          // The position is captured, not a pointer to the membership, because later push_back
          // calls may move the elements. It equals the index that the membership gets below.
          const size_t index = u->Groups.size();
          std::weak_ptr<User> weak = u;
          gl->AfterLoad([weak, index, grp](const group::Group& found) {
            grp->Id = found.Id;
            if (auto target = weak.lock(); target && index < target->Groups.size()) {
              target->Groups[index].GroupId = found.Id;
            }
          });
          lc.GroupLookups->push_back(std::move(gl));
        }
        u->Groups.push_back(std::move(ug));
      } catch (const base::Panic&) {
        // A base::Panic passes on unwrapped; other exceptions get the context of the group being
        // read.
        throw;
      } catch (const std::exception& e) {
        throw base::Wrap(e, "Reading group failed");
      }
    }
  }
  if (api.Password) {
    u->Password = HashPassword(ctx, *api.Password);
  } else if (api.PasswordHash && !api.PasswordHash->empty()) {
    // A ready-made hash is accepted only when the load context permits it, which ApiToObjectList
    // does for a system root session. A plain password in the same record takes precedence, and
    // the hash is then ignored.
    if (!lc.ReadPasswordHash) throw acl::ErrPasswordHashNeedsSystemRoot();
    passwordMethod(*api.PasswordHash);
    u->Password = StoredPasswordHash(ctx, *api.PasswordHash);
  }
  return u;
}

namespace {

// Takes the stored value of every key the update did not send.
void mergeStored(User& u, const User& cur, const UserApi& api) {
  auto keep = [&](std::string_view key, auto member) {
    if (!api.WasSent(key)) u.*member = cur.*member;
  };
  // The UUID always comes from the stored user, whatever was posted: OpenIDSubject is built on it
  // and must stay the same across edits.
  u.UUID = cur.UUID;
  if (!api.WasSent("_acl")) u.RightList = cur.RightList;
  if (!api.WasSent("_system_rights")) u.SystemRights = cur.SystemRights;
  if (!api.WasSent("_owner")) u.Owner = cur.Owner;
  keep("reference", &UserRow::Reference);
  keep("login", &UserRow::Login);
  keep("type", &UserRow::Type);
  keep("frontend_language", &UserRow::FrontendLanguage);
  keep("database_languages", &UserRow::DatabaseLanguages);
  keep("search_languages", &UserRow::SearchLanguages);
  keep("frontend_prefs", &UserRow::FrontendPrefs);
  keep("custom_data", &UserRow::CustomData);
  for (const textField& f : kTexts) {
    if (!api.WasSent(f.key)) u.*f.row = cur.*f.row;
  }
  if (!api.WasSent("_collection_pin_codes")) u.PinCodes = cur.PinCodes;
  keep("login_disabled", &UserRow::LoginDisabled);
  keep("login_valid_from", &UserRow::LoginValidFrom);
  keep("login_valid_to", &UserRow::LoginValidTo);
  keep("require_password_change", &UserRow::RequirePasswordChange);
  keep("email", &UserRow::Email);
  keep("mail_schedule", &UserRow::NotificationSchedule);
  keep("confirm_email", &UserRow::ConfirmEmail);
  keep("welcome_email", &UserRow::WelcomeEmail);
  // The two password keys form one choice: the stored password stays only if neither was sent.
  if (!api.WasSent("_password") && !api.WasSent("_password_hash")) u.Password = cur.Password;
  keep("picture", &UserRow::PictureFileID);
  u.EmailConfirmedAt = cur.EmailConfirmedAt;
  u.ConfirmEmailSentAt = cur.ConfirmEmailSentAt;
  u.WelcomeEmailSentAt = cur.WelcomeEmailSentAt;
  u.CreatedAt = cur.CreatedAt;
  u.UpdatedAt = cur.UpdatedAt;
  u.ArchivedAt = cur.ArchivedAt;
  u.LastSeenAt = cur.LastSeenAt;

  if (api.WasSent("_groups")) {
    for (UserGroup& ug : u.Groups) {
      // A membership that already existed keeps its creation time; only new ones go without.
      if (const UserGroup* stored = cur.Groups.Find(ug)) ug.CreatedAt = stored->CreatedAt;
    }
    for (const UserGroup& stored : cur.Groups) {
      // Stored memberships of a type other than "api" survive an update that leaves them out,
      // since the request cannot carry them. "api" memberships missing from the posted list are
      // dropped: with stored groups 1 ("api") and 2 ("ldap") and a posted list of 3, the result is
      // 3 and 2.
      if (!stored.Type.empty() && stored.Type != "api" && u.Groups.Find(stored) == nullptr) {
        u.Groups.push_back(stored);
      }
    }
  } else {
    u.Groups = cur.Groups;
  }
}

void checkLockOut(const User& u, const UserApi& api, const User* session) {
  const UserDataApi& d = api.User;
  // Looks at what the request sets, not at the merged user, so an edit of other fields passes even
  // when limits are stored. Setting login_disabled to false or a time to null lifts a limit and is
  // not counted.
  const bool limits = (d.LoginDisabled && *d.LoginDisabled) ||
                      (d.LoginValidFrom.Valid && !d.LoginValidFrom.Null) ||
                      (d.LoginValidTo.Valid && !d.LoginValidTo.Null);
  if (!limits) return;
  // A new user has id 0 and so is never taken for the session user.
  const bool self = session != nullptr && session->Id == u.Id && u.Id != 0;
  const bool root = u.Reference && *u.Reference == "system:root";
  if (self || root) throw acl::ErrUserLimitNotAllowed();
}

// A user of type "system" passes every login limit and cannot be deleted:
// only root makes one, and root can turn one back, except the users that
// the system made for itself ("system:" references).
void checkType(const User& u, const User* cur, const User* session) {
  // Runs before the comparison with the stored type, so an "ldap" or "sso" user cannot lose its
  // reference in an update that keeps the type.
  if ((u.Type == kTypeLdap || u.Type == kTypeSso) &&
      (!u.Reference || TrimSpace(*u.Reference).empty())) {
    throw acl::ErrUserTypeRequiresReference().Type(u.Type);
  }
  if (cur != nullptr) {
    if (u.Type == cur->Type) return;
    const bool root = session != nullptr && session->IsSystemRoot();
    // Judged by the stored reference, not the posted one, so changing the reference in the same
    // request does not open the way to a new type.
    const bool builtIn = cur->Reference && cur->Reference->starts_with("system:");
    const bool demote = cur->Type == kTypeSystem && root && !builtIn;
    if ((!demote && (cur->Type == kTypeSystem || cur->Type == kTypeAnonymous)) ||
        u.Type == kTypeAnonymous || (u.Type == kTypeSystem && !root)) {
      throw acl::ErrUserTypeNotAllowed().Type(u.Type);
    }
    return;
  }
  // "system" and "anonymous" are not in the list, so no new user gets them here, not even from
  // root.
  static constexpr std::array<std::string_view, 6> kCreatable = {
      kTypeSso, kTypeLdap, kTypeEmail, kTypeAmbrel, kTypeCollection, kTypeAmbrelSelfRegister};
  if (std::find(kCreatable.begin(), kCreatable.end(), u.Type) == kCreatable.end()) {
    throw acl::ErrUserTypeNotAllowed().Type(u.Type);
  }
}

// The name the duplicate errors give: the display name of a stored row.
std::string displayOf(const UserRow& row) {
  // CompileDisplayname belongs to User, so the row is copied into a temporary one.
  User u;
  static_cast<UserRow&>(u) = row;
  return u.CompileDisplayname();
}

}  // namespace

// Works on the whole list in passes, because lookups and rows are fetched for all users at once.
// The first failing check throws, so the caller gets either the complete list or none of it.
UserList ApiToObjectList(database::Tx& tx, const std::vector<UserApi>& list) {
  const global::Context& ctx = tx.Ctx();
  const User* session = sessionUser(ctx);
  UserLookups userLookups;
  group::GroupLookups groupLookups;
  LoadContext lc;
  lc.Lookups = &userLookups;
  lc.GroupLookups = &groupLookups;
  lc.ReadPasswordHash = session != nullptr && session->IsSystemRoot();

  UserList users;
  users.reserve(list.size());
  for (const UserApi& api : list) {
    try {
      users.push_back(ApiToObject(tx.Ctx(), api, lc));
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      throw base::Wrap(e, "UserApiList.ApiToObject");
    }
  }
  // Must come before the loop below, which copies the user and group ids that the callbacks fill
  // in.
  userLookups.Find(tx);
  groupLookups.Find(tx);

  std::map<std::string, bool> emails, logins;
  base::IntArr updateIds;
  group::GroupList groups;
  bool pinCodes = false;
  for (const auto& u : users) {
    if (u->Email && !u->Email->empty()) {
      if (emails.contains(*u->Email)) {
        throw acl::ErrUserDuplicateEmail().Email(*u->Email).Name(u->CompileDisplayname());
      }
      emails[*u->Email] = true;
    }
    if (u->Login && !u->Login->empty()) {
      if (logins.contains(*u->Login)) {
        throw acl::ErrUserDuplicateLogin().Login(*u->Login).Name(u->CompileDisplayname());
      }
      logins[*u->Login] = true;
    }
    for (UserGroup& ug : u->Groups) {
      auto g = std::make_shared<group::Group>();
      g->Id = ug.GroupId;
      groups.push_back(g);
      // Replaces the placeholder with a fresh record shared with the groups list, so loading that
      // list also fills the group of each membership.
      ug.Group = g;
    }
    pinCodes = pinCodes || !u->PinCodes.empty();
    // Version 1 marks a new user. Any other needs an id and a version above 1, namely the stored
    // version plus one; 0 or a missing id counts as not found.
    if (u->Version != 1) {
      if (u->Version < 1 || u->Id == 0) throw acl::ErrUserNotFound();
      updateIds.push_back(u->Id);
    }
  }

  UserList stored;
  try {
    stored = LoadUsersByIds(tx, updateIds);
    group::LoadContext glc;
    glc.RightList = true;
    groups.Load(tx, glc);
  } catch (const base::Panic&) {
    throw;
  } catch (const acl::ErrUserNotFoundError&) {
    // Passes on unwrapped, so the caller still sees the specific error type.
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "UserApiList.ApiToObject: Error loading");
  }

  base::IntArr notIds = updateIds;
  // Keeps the list from being empty when only new users are posted. The updated users are excluded
  // so that one that keeps its own email or login does not clash with its own row.
  notIds.push_back(-1);
  if (!emails.empty()) {
    std::vector<std::string> list;
    for (const auto& [e, _] : emails) list.push_back(e);
    if (auto row = tx.Get<UserRow>(R"(SELECT * FROM "user" WHERE id NOT IN ? AND email IN ?)",
                                   {notIds, list})) {
      throw acl::ErrUserDuplicateEmail().Email(row->Email.value_or("")).Name(displayOf(*row));
    }
  }
  if (!logins.empty()) {
    std::vector<std::string> list;
    for (const auto& [l, _] : logins) list.push_back(l);
    if (auto row = tx.Get<UserRow>(R"(SELECT * FROM "user" WHERE id NOT IN ? AND login IN ?)",
                                   {notIds, list})) {
      throw acl::ErrUserDuplicateLogin().Login(row->Login.value_or("")).Name(displayOf(*row));
    }
  }

  for (const auto& u : users) {
    const UserApi& api = *u->UserApi;
    std::shared_ptr<User> cur = u->Version != 1 ? stored.ById(u->Id) : nullptr;
    if (pinCodes && api.CollectionPinCodes) CheckPinCodes(tx, *u, cur.get());
    // Comes before the checks below, so that owner, picture and type are judged on the values the
    // user will really have.
    if (cur != nullptr) mergeStored(*u, *cur, api);
    checkLockOut(*u, api, session);
    if (cur != nullptr) {
      if (cur->ArchivedAt) throw acl::ErrUserArchived();
      // Guards against overwriting a change made in between: with 5 stored, only 6 passes. A
      // client that still posts 5 had read version 4.
      if (u->Version != cur->Version + 1) {
        throw verrors::VersionMismatch().Got(u->Version).Expected(cur->Version + 1);
      }
      u->CurrentUser = cur;
    }
    // Files are not stored here, so no picture other than the stored one
    // can have been uploaded by the caller.
    if (u->PictureFileID && (cur == nullptr || cur->PictureFileID != u->PictureFileID)) {
      throw acl::ErrUserPictureNoRights();
    }
    // After the merge, so a stored owner wins; only a user still without one is given to the
    // session user.
    if (u->Owner == nullptr && session != nullptr) {
      u->Owner = acl::Who::NewWhoFromId(session->Id, std::nullopt);
    }
    checkType(*u, cur.get(), session);
  }
  // Last, because the rights build on the merged memberships, owner and ACL rows and on the groups
  // loaded above.
  users.CompileRights(ctx);
  return users;
}

// ---- OpenID Connect

namespace {

// Fixes which claims can be given out and their order. "remarks" is the one key of kTexts missing
// here, so it is not given out even if the configuration names it.
constexpr std::array<std::string_view, 15> kClaims = {
    "displayname", "email",        "email_verified",
    "first_name",  "last_name",    "company",
    "department",  "phone",        "address_supplement",
    "street",      "house_number", "postal_code",
    "town",        "state",        "country"};

std::vector<std::string> configuredClaims(const global::Context& ctx) {
  const baseconfig::BaseConfig* bc = ctx.Find(baseconfig::kBaseConfigKey);
  return bc != nullptr ? bc->OpenIdUserInfo : std::vector<std::string>{};
}

bool listed(const std::vector<std::string>& l, std::string_view name) {
  return std::find(l.begin(), l.end(), name) != l.end();
}

}  // namespace

boost::json::object OAuth2UserInfo(const global::Context& ctx, const User& u) {
  boost::json::object info;
  info["sub"] = u.OpenIDSubject();
  info["name"] = u.CompileDisplayname();
  const std::vector<std::string> conf = configuredClaims(ctx);
  for (std::string_view claim : kClaims) {
    // Not configurable by itself: it is written together with "email" below, and only for a user
    // who has one.
    if (claim == "email_verified") continue;
    if (!listed(conf, claim)) continue;
    if (claim == "displayname") {
      info["displayname"] = u.CompileDisplayname();
    } else if (claim == "email") {
      info["email"] = u.Email.value_or("");
      if (u.Email && !u.Email->empty()) info["email_verified"] = u.EmailConfirmedAt.has_value();
    } else {
      for (const textField& f : kTexts) {
        if (f.key == claim) info[claim] = u.*f.row;
      }
    }
  }
  return info;
}

std::vector<std::string> ClaimsSupported(const global::Context& ctx) {
  const std::vector<std::string> conf = configuredClaims(ctx);
  std::vector<std::string> out{"sub", "name"};
  for (std::string_view claim : kClaims) {
    if (claim == "email_verified") {
      // Announced whenever "email" is configured, matching OAuth2UserInfo, where it depends on
      // that claim.
      if (listed(conf, "email")) out.emplace_back(claim);
    } else if (listed(conf, claim)) {
      out.emplace_back(claim);
    }
  }
  return out;
}

// Returns null for everything but a user record written out in place, that is, one without an id
// and with a type. Callers can therefore pass any principal and treat null as "not inline". A
// record that qualifies but cannot be converted throws.
std::shared_ptr<User> InlineUserOf(const global::Context& ctx, const boost::json::value& who) {
  const boost::json::object* o = who.if_object();
  if (o == nullptr) return nullptr;
  const boost::json::value* bt = o->if_contains("_basetype");
  if (bt == nullptr || !bt->is_string() || bt->as_string() != "user") return nullptr;
  const boost::json::value* u = o->if_contains("user");
  if (u == nullptr || !u->is_object()) return nullptr;
  // An id refers to an existing user; a null id counts as none.
  if (const auto* id = u->as_object().if_contains("_id"); id != nullptr && !id->is_null()) {
    return nullptr;
  }
  const UserApi api = UserApiFromJson(who);
  if (!api.User.Type || api.User.Type->empty()) return nullptr;
  LoadContext lc;
  std::shared_ptr<User> out = ApiToObject(ctx, api, lc);
  // Marks the user as new, in the same sense as in ApiToObjectList, whatever version was posted.
  out->Version = 1;
  return out;
}

}  // namespace vyro::user
