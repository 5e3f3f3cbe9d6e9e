#include "api/usermail/usermail.h"

#include <mutex>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "api/baseconfig/base_config.h"
#include "api/collection/sharing.h"
#include "api/email/email.h"
#include "api/object/transition/notifier.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/user/user_api.h"
#include "api/user/user_store.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "crypto/crypto.h"
#include "db/event/event.h"

namespace vyro::usermail {

namespace {

boost::json::object ObjectOf(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_object() ? v->as_object() : boost::json::object();
}

std::string TextOf(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : "";
}

// The queued action code with its secret and code decrypted, for the
// template data.
void DecryptCode(boost::json::object& data, std::string_view tmpl, const logging::Logger& log) {
  auto* code = data.if_contains("UserActionCode");
  if (code == nullptr || !code->is_object()) return;
  boost::json::object& c = code->as_object();
  const std::string& key = global::G().Config.Vyro.EncryptionKey;
  std::string secret, digits;
  if (const std::string s = TextOf(c, "SecretEncrypted"); !s.empty()) {
    secret = crypto::DecryptAES(s, key);
    c["Secret"] = secret;
  }
  if (const std::string s = TextOf(c, "CodeEncrypted"); !s.empty()) {
    digits = crypto::DecryptAES(s, key);
    c["Code"] = digits;
  }
  c.erase("SecretEncrypted");
  c.erase("CodeEncrypted");
  if (tmpl == "confirm_email") {
    const std::string link = ConfirmEmailURL(secret, digits);
    // The secret and the code never reach the log.
    log.Debug().Msgf("Confirm Email action %q", link.substr(0, link.find('?')));
    data["ConfirmEmailURL"] = link;
  }
}

// The notifier of kind "collection": the share's data filled for the user,
// then sent as an e-mail.
class NotifierCollectionMail : public notification::Notifier {
 public:
  void Load(database::Tx& tx) override { n_.Load(tx.Ctx()); }
  void Merge(notification::Notifier&) override { throw notification::ErrNotMergable(); }
  void Notify(database::Tx& tx, int64_t userId) override {
    n_.Notify(tx, userId);
    NotifierEmail mail;
    mail.Template = n_.Template;
    mail.Data = n_.Data;
    mail.EventInfo = n_.EventInfo;
    mail.Notify(tx, userId);
  }
  std::string String() const override { return n_.String(); }
  boost::json::value ToJson() const override { return n_.ToJson(); }
  void FromJson(const boost::json::value& v) override { n_ = collection::NotifierCollection::FromJson(v); }

 private:
  collection::NotifierCollection n_;
};

// The notifier of kind "email_objectlist": a transition's mail about
// objects, merged with the user's other batchable mails of the action.
class NotifierObjectListMail : public notification::Notifier {
 public:
  void Load(database::Tx& tx) override { n_.Load(tx); }
  void Merge(notification::Notifier& other) override {
    auto* o = dynamic_cast<NotifierObjectListMail*>(&other);
    if (o == nullptr) {
      throw base::Error("NotifierObjectList: target not of expected *NotifierObjectList");
    }
    if (!n_.Merge(o->n_)) throw notification::ErrNotMergable();
  }
  void Notify(database::Tx& tx, int64_t userId) override { n_.Notify(tx, userId); }
  std::string String() const override { return n_.String(); }
  boost::json::value ToJson() const override { return n_.ToJson(); }
  void FromJson(const boost::json::value& v) override { n_ = object::NotifierObjectList::FromJson(v); }

 private:
  object::NotifierObjectList n_;
};

}  // namespace

std::string ConfirmEmailURL(const std::string& secret, const std::string& code) {
  auto parsed = boost::urls::parse_uri(global::G().Config.Vyro.ExternalURL);
  if (!parsed) throw base::Error("Confirm Email: vyro.externalURL is not a URL");
  boost::urls::url u = *parsed;
  std::string path(u.path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  u.set_path(path + "/api/page/confirmEmail");
  u.remove_query();
  u.params().set("secret", secret);
  u.params().set("action_code", code);
  return std::string(u.buffer());
}

void NotifierEmail::Load(database::Tx&) {}

void NotifierEmail::Merge(notification::Notifier&) { throw notification::ErrNotMergable(); }

std::string NotifierEmail::String() const { return "NotificationEmail: " + Template; }

boost::json::value NotifierEmail::ToJson() const {
  return boost::json::object{{"Template", Template}, {"Data", Data}, {"EventInfo", EventInfo}};
}

void NotifierEmail::FromJson(const boost::json::value& v) {
  if (!v.is_object()) throw base::Error("NotifierEmail: notifier must be a JSON object");
  const boost::json::object& o = v.as_object();
  Template = TextOf(o, "Template");
  Data = ObjectOf(o, "Data");
  EventInfo = ObjectOf(o, "EventInfo");
}

void NotifierEmail::Notify(database::Tx& tx, int64_t userId) {
  const global::Context& ctx = tx.Ctx();
  const logging::Logger& log = global::Log(ctx);
  user::UserList users;
  try {
    users = user::FindUsers(tx, "id = ?", {userId});
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "notifier load");
  }
  if (users.empty()) {
    throw notification::ErrGone().Wrap(base::Error(base::Sprintf("notifier load: no user %d", userId)));
  }
  const user::User& u = *users[0];
  if (!u.Email || u.Email->empty()) {
    throw notification::ErrGone().Wrap(
        base::Error(base::Sprintf("user %d has no e-mail address, %s not sent", userId, String())));
  }
  email::SendOpts opts;
  opts.From = ctx.Get(baseconfig::kBaseConfigKey).Email.From;
  opts.To = {*u.Email};
  opts.Tmpl = Template;
  opts.Data = Data;
  DecryptCode(opts.Data, Template, log);
  opts.Data["User"] = user::ObjectToApiJson(u);
  opts.Data["UserID"] = userId;
  opts.PrefLang = user::UserPrefLang(ctx, u);
  opts.EventInfo = std::make_shared<event::Info>();
  for (const auto& kv : EventInfo) opts.EventInfo->Set(std::string(kv.key()), kv.value());
  opts.EventInfo->Set("User", boost::json::value(std::string_view(u.CompileDisplayname())));
  opts.EventInfo->Set("UserID", userId);
  try {
    email::SendMail(tx, std::move(opts));
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    log.Warn().Err(e).Msg("email sending failed, rescheduling");
    throw notification::ErrReschedule().Wrap(e);
  }
}

void Install() {
  static std::once_flag once;
  std::call_once(once, [] {
    notification::Register("email", [] { return std::make_unique<NotifierEmail>(); });
    notification::Register(std::string(collection::kNotifierKind),
                           [] { return std::make_unique<NotifierCollectionMail>(); });
    notification::Register(std::string(object::kNotifierObjectList),
                           [] { return std::make_unique<NotifierObjectListMail>(); });
  });
}

}  // namespace vyro::usermail
