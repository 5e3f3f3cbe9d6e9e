// transition actions: what a workflow transition does when it applies (send
// e-mails, call a webhook, set or remove tags, call a plugin callback), as
// stored rows of table "transition_action" with their parsed parameters
// (the runner of the action's kind).
//
// Contract: an action and its runner belong to the transition list that
// loaded or converted them; the runner keeps a non-owning link back to its
// action. Building a runner reads the request's base configuration (the
// transition webhooks) and plugin list when the context carries them.
// Failures are thrown as base::Error with the texts given below.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "api/acl/right_list.h"
#include "core/global/context_fwd.h"
#include "loca/loca_value.h"
#include "record/record.h"

namespace vyro::database {
class Tx;
}
namespace vyro::transition {

struct TransitionAction;

// The parsed parameters of one action. A runner built from parameters that
// did not parse is empty: it holds nothing and renders no info.
class TransitionActionRunner {
 public:
  virtual ~TransitionActionRunner() = default;
  // The parameters in their API form; none for an empty runner.
  virtual std::optional<boost::json::value> InfoToApi() const = 0;
  // "email", "webhook", "set_tags" or "plugin".
  virtual std::string_view Kind() const = 0;
  bool Empty() const { return !filled_; }
  const TransitionAction* Action() const { return action_; }

 protected:
  explicit TransitionActionRunner(const TransitionAction* action) : action_(action) {}
  void markFilled() { filled_ = true; }

 private:
  const TransitionAction* action_;
  bool filled_ = false;
};

// Kind "email": a mail to the recipients when the transition resolves or
// rejects.
class TransitionActionEmail : public TransitionActionRunner {
 public:
  explicit TransitionActionEmail(const TransitionAction* a) : TransitionActionRunner(a) {}
  std::optional<boost::json::value> InfoToApi() const override;
  std::string_view Kind() const override { return "email"; }
  // Throws "NewTransitionActionEmail failed: ...", "TransitionActionEmail
  // failed: ...".
  void parse(const boost::json::value& info);

  loca::LocaValue Subject;
  loca::LocaValue Message;
  bool Batchable = false;
  acl::WhoList Recipients;
};

inline constexpr std::string_view kCallbackPreSave = "pre_save";
inline constexpr std::string_view kCallbackAfterCommitAsync = "after_commit_async";

// Kind "webhook": a configured transition webhook, called before the save
// or after its commit.
class TransitionActionWebhook : public TransitionActionRunner {
 public:
  explicit TransitionActionWebhook(const TransitionAction* a) : TransitionActionRunner(a) {}
  std::optional<boost::json::value> InfoToApi() const override;
  std::string_view Kind() const override { return "webhook"; }
  // An empty callback becomes "after_commit_async". Throws
  // "NewTransitionActionWebhook failed: ...", "Unknown webhook callback
  // %q. Supported are %q, %q", "Unknown Webhook in base config: %q" (only
  // with a base configuration in the context).
  void parse(const global::Context& ctx, const boost::json::value& info);

  std::string Name;
  std::string Callback;
};

// One tag change of a set_tags action: add (Set) or remove the tag.
struct TagSet {
  int64_t Id = 0;
  bool Set = false;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Id", &TagSet::Id).Json("_id"),
                            Field("Set", &TagSet::Set).Json("set"));
  }
};

// Kind "set_tags": tags added to or removed from the saved objects. The
// tag ids are not checked here.
class TransitionActionSetTags : public TransitionActionRunner {
 public:
  explicit TransitionActionSetTags(const TransitionAction* a) : TransitionActionRunner(a) {}
  std::optional<boost::json::value> InfoToApi() const override;
  std::string_view Kind() const override { return "set_tags"; }
  // Throws "NewTransitionActionSetTags failed: ...".
  void parse(const boost::json::value& info);

  std::vector<TagSet> Tags;
};

// Any other type, "<plugin>:<callback>": a pre-save callback that a loaded
// plugin declares; Info is added to what the callback is handed.
class TransitionActionPlugin : public TransitionActionRunner {
 public:
  explicit TransitionActionPlugin(const TransitionAction* a) : TransitionActionRunner(a) {}
  std::optional<boost::json::value> InfoToApi() const override;
  std::string_view Kind() const override { return "plugin"; }
  // Throws "NewTransitionActionPlugin failed: ...", "TransactionActionPlugin:
  // ...".
  void parse(const global::Context& ctx, std::string_view type, const boost::json::value& info);

  std::string PluginName;
  std::string CallbackName;
  std::map<std::string, boost::json::value> Info;
};

// One row of table "transition_action".
struct TransitionAction {
  // Given by the database on insert; a new one at every save of the
  // transition.
  int64_t Id = 0;
  int64_t TransitionId = 0;
  int64_t Position = 0;
  // "email", "webhook", "set_tags", or "<plugin>:<callback>".
  std::string Type;
  boost::json::value Info;
  std::shared_ptr<TransitionActionRunner> Runner;

  TransitionAction() = default;
  // Copies the row, not the runner (which links back to its own action).
  TransitionAction(const TransitionAction& other);
  TransitionAction& operator=(const TransitionAction& other);

  // Builds Runner from Type and Info. On a failure Runner is left as an
  // empty runner of the kind, the failure (wrapped "TransitionAction.
  // InitRunner") is logged as a warning and then thrown.
  void NewRunner(const global::Context& ctx);

  static constexpr auto Fields() {
    using record::Field;
    using A = TransitionAction;
    return record::Describe(Field("Id", &A::Id).Column("id,pk,omitempty"),
                            Field("TransitionId", &A::TransitionId).Column("transition_id"),
                            Field("Position", &A::Position).Column("position"),
                            Field("Type", &A::Type).Column("type"),
                            Field("Info", &A::Info).Column("info,json"));
  }
};

using TransitionActions = std::vector<std::shared_ptr<TransitionAction>>;

// The JSON form of an action. The id travels along but is no JSON key.
struct TransitionActionApi {
  std::string Type;
  boost::json::value Info;
  int64_t id = 0;

  // A new action (id, transition and position 0) with its runner. Throws
  // "Transition.ApiToObject failed: ...".
  std::shared_ptr<TransitionAction> ApiToObject(const global::Context& ctx) const;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Type", &TransitionActionApi::Type).Json("type"),
                            Field("Info", &TransitionActionApi::Info).Json("info"));
  }
};

// The type, the runner's rendering as info (null without a filled runner),
// and the id.
TransitionActionApi ObjectToApi(const TransitionAction& action);

// One stored action with its runner. Throws "transition %d action load:
// ...", "transition action runner load: ...".
std::shared_ptr<TransitionAction> LoadTransitionActionByID(database::Tx& tx, int64_t id);

}  // namespace vyro::transition
