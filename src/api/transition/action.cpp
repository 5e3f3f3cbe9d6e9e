/*
 * Turns the type and JSON info of a transition action into a typed runner, and a runner back into
 * JSON. NewRunner picks the runner class by Type and calls its parse, which decodes and checks the
 * info, then sets the members and ends with markFilled. InfoToApi renders those members and gives
 * nothing while the runner is unfilled. ApiToObject starts from API input and
 * LoadTransitionActionByID from a database row, and both go through NewRunner.
 */
#include "api/transition/action.h"

#include <boost/json.hpp>

#include "api/acl/right_api.h"
#include "api/baseconfig/base_config.h"
#include "api/baseconfig/plugin.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "json/codec.h"

namespace vyro::transition {

namespace {

// Recipients stay raw JSON here, because turning them into acl::Who objects is a separate step in
// parse with its own error context.
struct TransitionActionEmailApi {
  loca::LocaValue Subject;
  loca::LocaValue Message;
  bool Batchable = false;
  std::vector<boost::json::value> Recipients;

  static constexpr auto Fields() {
    using record::Field;
    using A = TransitionActionEmailApi;
    return record::Describe(Field("Subject", &A::Subject).Json("subject"),
                            Field("Message", &A::Message).Json("message"),
                            Field("Batchable", &A::Batchable).Json("batchable"),
                            Field("Recipients", &A::Recipients).Json("recipients"));
  }
};

// Callback is plain text at this stage; parse fills in the default and checks the value.
struct TransitionActionWebhookApi {
  std::string Name;
  std::string Callback;

  static constexpr auto Fields() {
    using record::Field;
    using A = TransitionActionWebhookApi;
    return record::Describe(Field("Name", &A::Name).Json("name"),
                            Field("Callback", &A::Callback).Json("callback"));
  }
};

// Wraps the list in an object, so the info reads {"tags":[{"_id":5,"set":true}]} and is not a bare
// array.
struct TransitionActionSetTagsApi {
  std::vector<TagSet> Tags;

  static constexpr auto Fields() {
    return record::Describe(record::Field("Tags", &TransitionActionSetTagsApi::Tags).Json("tags"));
  }
};

// The stored info decoded into the kind's form; unknown keys are ignored.
template <class T>
T DecodeInfo(const boost::json::value& info, std::string_view failure) {
  // Declared outside the lambda, because WithContext just runs the step and prefixes its errors;
  // the decoded value has to outlive that call.
  T out;
  base::WithContext(std::string(failure), [&] { json::Decode(info, out, json::kLenient); });
  return out;
}


}  // namespace

// Converts into locals first. If the second of three recipients fails, no member has been touched
// and the runner is still empty.
void TransitionActionEmail::parse(const boost::json::value& info) {
  auto api = DecodeInfo<TransitionActionEmailApi>(info, "NewTransitionActionEmail failed");
  acl::WhoList recipients;
  base::WithContext("TransitionActionEmail failed", [&] {
    for (const boost::json::value& v : api.Recipients) {
      std::shared_ptr<acl::Who> who = acl::WhoFromApi(v);
      // WhoFromApi can return null without throwing, so null is refused here to keep Recipients
      // free of null entries.
      if (who == nullptr) throw base::Error("Who.ApiToObject: who must not be null");
      recipients.push_back(std::move(who));
    }
  });
  Subject = std::move(api.Subject);
  Message = std::move(api.Message);
  Batchable = api.Batchable;
  Recipients = std::move(recipients);
  // Comes last, since from here on Empty() is false and InfoToApi renders the members.
  markFilled();
}

std::optional<boost::json::value> TransitionActionEmail::InfoToApi() const {
  if (Empty()) return std::nullopt;
  TransitionActionEmailApi api{Subject, Message, Batchable, {}};
  for (const auto& who : Recipients) api.Recipients.push_back(acl::WhoToApi(who.get()));
  return json::Encode(api);
}

void TransitionActionWebhook::parse(const global::Context& ctx, const boost::json::value& info) {
  auto api = DecodeInfo<TransitionActionWebhookApi>(info, "NewTransitionActionWebhook failed");
  // Set before the check below, so a missing callback passes it and later renderings name the
  // default explicitly.
  if (api.Callback.empty()) api.Callback = std::string(kCallbackAfterCommitAsync);
  if (api.Callback != kCallbackPreSave && api.Callback != kCallbackAfterCommitAsync) {
    throw base::Error(base::Sprintf("Unknown webhook callback %q. Supported are %q, %q",
                                    api.Callback, kCallbackPreSave, kCallbackAfterCommitAsync));
  }
  // The name can be checked only against a base configuration. Without one in the context, an
  // unknown webhook name is accepted here.
  if (const baseconfig::BaseConfig* bc = ctx.Find(baseconfig::kBaseConfigKey)) {
    if (!bc->TransitionWebhooks.contains(api.Name)) {
      throw base::Error(base::Sprintf("Unknown Webhook in base config: %q", api.Name));
    }
  }
  Name = std::move(api.Name);
  Callback = std::move(api.Callback);
  markFilled();
}

std::optional<boost::json::value> TransitionActionWebhook::InfoToApi() const {
  if (Empty()) return std::nullopt;
  return json::Encode(TransitionActionWebhookApi{Name, Callback});
}

void TransitionActionSetTags::parse(const boost::json::value& info) {
  // A decode failure throws before the assignment, so Tags and the empty state stay as they were.
  Tags = DecodeInfo<TransitionActionSetTagsApi>(info, "NewTransitionActionSetTags failed").Tags;
  markFilled();
}

std::optional<boost::json::value> TransitionActionSetTags::InfoToApi() const {
  if (Empty()) return std::nullopt;
  return json::Encode(TransitionActionSetTagsApi{Tags});
}

void TransitionActionPlugin::parse(const global::Context& ctx, std::string_view type,
                                   const boost::json::value& info) {
  // Plugin info has no fixed keys, but it must be an object to fit the map. The error is wrapped
  // by hand to carry the same prefix as a decode failure.
  if (!info.is_object()) {
    throw base::Wrap(base::Error("info must be a JSON object"), "NewTransitionActionPlugin failed");
  }
  auto parsed = DecodeInfo<std::map<std::string, boost::json::value>>(
      info, "NewTransitionActionPlugin failed");
  // The lookup takes the whole type text and yields the plugin name and the callback name. It
  // fills a local, so a failed lookup leaves the members alone.
  std::pair<std::string, std::string> found;
  base::WithContext("TransactionActionPlugin", [&] { found = baseconfig::FindCallback(ctx, "callback_transition_pre_save", type); });
  PluginName = std::move(found.first);
  CallbackName = std::move(found.second);
  Info = std::move(parsed);
  markFilled();
}

std::optional<boost::json::value> TransitionActionPlugin::InfoToApi() const {
  if (Empty()) return std::nullopt;
  return json::Encode(Info);
}

// Runner is left out, so a copy has none until NewRunner is called on the copy itself.
TransitionAction::TransitionAction(const TransitionAction& other)
    : Id(other.Id),
      TransitionId(other.TransitionId),
      Position(other.Position),
      Type(other.Type),
      Info(other.Info) {}

TransitionAction& TransitionAction::operator=(const TransitionAction& other) {
  // Without this test, assigning an action to itself would drop its own runner.
  if (this != &other) {
    Id = other.Id;
    TransitionId = other.TransitionId;
    Position = other.Position;
    Type = other.Type;
    Info = other.Info;
    // The old runner was parsed from the previous Type and Info and no longer fits.
    Runner.reset();
  }
  return *this;
}

// In each branch Runner is set before parse runs, which is what leaves an empty runner of the
// right kind after a failure. The local r keeps the concrete type, as parse is not part of the
// base class. A type other than the three built-in names is looked up as a plugin callback.
void TransitionAction::NewRunner(const global::Context& ctx) {
  try {
    if (Type == "email") {
      auto r = std::make_shared<TransitionActionEmail>(this);
      Runner = r;
      r->parse(Info);
    } else if (Type == "webhook") {
      auto r = std::make_shared<TransitionActionWebhook>(this);
      Runner = r;
      r->parse(ctx, Info);
    } else if (Type == "set_tags") {
      auto r = std::make_shared<TransitionActionSetTags>(this);
      Runner = r;
      r->parse(Info);
    } else {
      auto r = std::make_shared<TransitionActionPlugin>(this);
      Runner = r;
      r->parse(ctx, Type, Info);
    }
  } catch (const std::exception& e) {
    // Catching std::exception gives errors of any origin the same wrapping; the wrapped one is
    // both logged and thrown.
    base::WrapError err = base::Wrap(e, "TransitionAction.InitRunner");
    global::Log(ctx).Warn().Err(err).Msg("TransitionAction.InitRunner");
    throw err;
  }
}

std::shared_ptr<TransitionAction> TransitionActionApi::ApiToObject(
    const global::Context& ctx) const {
  auto action = std::make_shared<TransitionAction>();
  action->Type = Type;
  action->Info = Info;
  // On a failure the exception leaves the function and the action with its empty runner is
  // discarded, so callers get only actions with a filled runner.
  base::WithContext("Transition.ApiToObject failed", [&] { action->NewRunner(ctx); });
  return action;
}

// Info is taken from the runner and not from action.Info, so readers see the parsed form. A
// webhook stored without a callback shows "after_commit_async".
TransitionActionApi ObjectToApi(const TransitionAction& action) {
  TransitionActionApi api;
  api.Type = action.Type;
  api.id = action.Id;
  if (action.Runner != nullptr) {
    if (std::optional<boost::json::value> info = action.Runner->InfoToApi()) {
      api.Info = std::move(*info);
    }
  }
  return api;
}

std::shared_ptr<TransitionAction> LoadTransitionActionByID(database::Tx& tx, int64_t id) {
  const global::Context& ctx = tx.Ctx();
  std::optional<TransitionAction> row;
  base::WithContext(base::Sprintf("transition %d action load", id), [&] {
    row = tx.Get<TransitionAction>("SELECT * FROM transition_action WHERE id = ?", {id});
    // Thrown inside the wrapped step, so a missing id 7 is reported under "transition 7 action
    // load".
    if (!row) throw base::Error("no such action");
  });
  // Moved to its final place on the heap before the runner is built, because the runner stores the
  // address of its action and row is a local.
  auto action = std::make_shared<TransitionAction>(*row);
  base::WithContext("transition action runner load", [&] { action->NewRunner(ctx); });
  return action;
}

}  // namespace vyro::transition
