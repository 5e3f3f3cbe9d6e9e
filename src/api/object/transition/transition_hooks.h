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
// level and thrown. Plugin actions and "pre_save" webhooks get the action's
// objects through a DbPreSave runner, whose answer changes them in place;
// "after_commit_async" webhooks get them through a WebhookAsync runner.
#pragma once

#include <string>
#include <string_view>

#include "api/object/transition/transitions.h"
#include "core/global/context_fwd.h"

namespace http {
struct Request;
}

namespace vyro::database {
class Tx;
}

namespace vyro::object {

// Queues each e-mail action with "transition_reject" in the transaction;
// other actions are passed over.
void transitionReject(database::Tx& tx, TransitionActions& actions);

// In the save's write transaction (tx, whose context carries the plugin
// list and the session): set-tags on the action's objects, "pre_save"
// webhooks (any failure wrapped "Error running Webhook"), plugin actions
// (the plugin's "callback_transition_pre_save" callback with the callback
// information of the request and the action's info entries over it;
// "Unable to execute transition for plugin %q. Plugin not loaded.",
// "Unable to execute callback %q for plugin %q. Not found.", the plugin's
// API error record unchanged, else "Error running plugin %q"); an action
// without runner is skipped with a warning. req may be null.
void transitionPreAction(database::Tx& tx, const http::Request* req, TransitionActions& actions);

// In a write transaction of its own: e-mails with "transition_resolve",
// "after_commit_async" webhooks whose answer is not read ("Unable to
// execute webhook %q.: ..." on a transport failure, rolling back the
// e-mails queued before).
void transitionAfterCommit(const global::Context& ctx, TransitionActions& actions);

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
