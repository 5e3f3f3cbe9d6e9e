// object transition hooks: the actions of the applying transitions carried
// out at the three moments of a save: after a rejection (e-mails of the
// rejection), before the objects are stored (set-tags, "pre_save"
// webhooks, plugin actions) and after the commit ("transition_resolve"
// e-mails and "after_commit_async" webhooks, in a transaction of their
// own).
//
// Contract: called by the object save and delete handlers on the request's
// thread (the after-commit hook on a background task with a fresh
// context). The first failing action stops a hook; it is logged at info
// level and thrown. Webhook bodies are {"info": ..., "objects": [...]}:
// the objects come from Seams.ObjectsToJson when given, else rendered in
// the long form for plugins (ObjectToApi), which needs each object's mask.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>

#include "api/object/transition/transitions.h"
#include "core/global/context_fwd.h"

namespace vyro::database {
class Tx;
}

namespace vyro::object {

// What the caller adds to a webhook call.
struct HookSeams {
  // The API form of the objects sent; without it they are rendered.
  std::function<boost::json::array(const global::Context&, const ObjectList&)> ObjectsToJson;
  // Takes the objects of a "pre_save" answer back into the action's
  // objects. Without it an answer that carries objects fails, so that no
  // change is dropped unnoticed.
  std::function<void(const global::Context&, ObjectList&, const boost::json::array&)> ApplyAnswer;
  // The request's access token, sent only to receivers on the system's own
  // origin.
  std::string AccessToken;
};

// Queues each e-mail action with "transition_reject" in the transaction;
// other actions are passed over.
void transitionReject(database::Tx& tx, TransitionActions& actions);

// In the save's write transaction: set-tags on the action's objects,
// "pre_save" webhooks (an answer status outside 2xx or a transport failure
// fails "Error running Webhook: ..."), plugin actions ("Unable to execute
// transition for plugin %q. Plugin not loaded." while no plugin is loaded);
// an action without runner is skipped with a warning.
void transitionPreAction(const global::Context& ctx, TransitionActions& actions,
                         const HookSeams& seams);

// In a write transaction of its own: e-mails with "transition_resolve",
// "after_commit_async" webhooks whose answer is not read ("Unable to
// execute webhook %q.: ..." on a transport failure, rolling back the
// e-mails queued before).
void transitionAfterCommit(const global::Context& ctx, TransitionActions& actions,
                           const HookSeams& seams);

// Registers on the transaction the after-commit work of the transitions:
// once it committed, a background context of the log name (a failure logs
// "Unable to get environment" and ends it) and a task (tasks::Go) that runs
// transitionAfterCommit; that task's faults are caught and logged ("Caught
// panic in transitionAfterCommit"). No actions: nothing is registered.
// reqCtx is the request's context without the transaction, which the
// hook outlives.
void AfterCommitTransitions(database::Tx& tx, const global::Context& reqCtx,
                            std::string_view logName, TransitionActions actions);

// Runs the reject actions of a refused request after its rollback, in a
// short write transaction of their own, so that their queued work (the
// rejection mails) is not lost with the rollback; a failure is only
// logged: the refusal is the answer.
void QueueRejected(const global::Context& ctx, TransitionActions& actions);

}  // namespace vyro::object
