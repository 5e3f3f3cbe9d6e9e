/*
 * Carries out the actions of transitions, picking the work for each one by the dynamic type of its
 * runner. Every hook walks the actions in order inside one write transaction, so the first
 * exception ends the walk, is logged by a shared wrapper and travels on to the transaction's
 * owner. Pre-save callbacks work on the action's own object list, so what they change is there for
 * the rest of the save. The last two functions wrap the hooks for callers that can't take a
 * failure: one defers the work to a background task after the commit, the other opens a short
 * transaction and only logs.
 */
#include "api/object/transition/transition_hooks.h"

#include <boost/json.hpp>

#include <optional>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/plugin.h"
#include "api/baseconfig/plugin_callback.h"
#include "api/object/transition/notifier.h"
#include "api/object/transition/pre_save_callback.h"
#include "api/transition/action.h"
#include "api/webhook/webhook.h"
#include "base/error.h"
#include "base/recover.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "core/tasks/tasks.h"
#include "core/verrors/api_error.h"

namespace vyro::object {

namespace {
namespace hooks_ {

// Runs the hook's walk; a failure is logged under the text and rethrown.
template <class Fn>
void logged(const global::Context& ctx, std::string_view text, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    global::Log(ctx).Info().Err(e).Msg(std::string(text));
    // A bare throw keeps the dynamic type of the exception, so an APIerror that pluginAction let
    // through is still one for the caller; throwing e would slice it to std::exception.
    throw;
  }
}

// Folds a missing action, a missing runner and an empty runner into null. The pointer is borrowed
// from the action and must not outlive it.
const transition::TransitionActionRunner* runnerOf(const TransitionAction& a) {
  if (a.Action == nullptr || a.Action->Runner == nullptr || a.Action->Runner->Empty()) {
    return nullptr;
  }
  return a.Action->Runner.get();
}

void preSaveWebhook(database::Tx& tx, const http::Request* req, TransitionAction& a,
                    const transition::TransitionActionWebhook& w) {
  const global::Context& ctx = tx.Ctx();
  // The lookup stands inside the wrapper too, so an unknown name is reported with the same prefix
  // as a failed exchange. The runner refers to tx and a.Objects and lives only for this call.
  base::WithContext("Error running Webhook", [&] {
    const baseconfig::Webhook& hook = webhook::Find(ctx, w.Name);
    global::Log(ctx).Debug().Str("Url", hook.URL).Msg("Webhook for db_pre_save");
    DbPreSave runner(tx, a.Objects,
                     webhook::CallbackInfo(hook, baseconfig::NewCallbackInfo(ctx, req, nullptr)));
    webhook::RunCallback(ctx, hook, runner);
  });
}

// The plugin's "callback_transition_pre_save" callback over the action's
// objects.
void pluginAction(database::Tx& tx, const http::Request* req, TransitionAction& a,
                  const transition::TransitionActionPlugin& p) {
  const global::Context& ctx = tx.Ctx();
  global::Log(ctx).Debug().Msgf("Running Callback %q for Plugin %q", p.CallbackName, p.PluginName);
  const baseconfig::PluginList* plugins = ctx.Find(baseconfig::kPluginListKey);
  const std::shared_ptr<baseconfig::Plugin> plugin =
      plugins != nullptr ? plugins->ByName(p.PluginName) : nullptr;
  // A context without a plugin list, an unknown plugin and one found under a name that is not
  // exactly the requested one all end in the same error.
  if (plugin == nullptr || plugin->Name != p.PluginName) {
    throw base::Error(base::Sprintf(
        "Unable to execute transition for plugin %q. Plugin not loaded.", p.PluginName));
  }
  boost::json::object info = baseconfig::NewCallbackInfo(ctx, req, plugin.get());
  // Written after the request's entries, so the action wins on equal keys: {"a":1} overlaid with
  // {"a":2,"b":3} gives {"a":2,"b":3}.
  for (const auto& [key, value] : p.Info) info[key] = value;
  DbPreSave runner(tx, a.Objects, std::move(info));
  // The plugin's own error record reaches the client unchanged; every other
  // failure names the plugin.
  std::optional<verrors::APIerror> record;
  const bool ran = base::WithContext(base::Sprintf("Error running plugin %q", p.PluginName), [&] {
    try {
      return baseconfig::RunCallbackByName(ctx, *plugin, baseconfig::kCallbackTransitionPreSave,
                                           p.CallbackName, runner);
    } catch (const verrors::APIerror& e) {
      // Caught inside the wrapped function, so WithContext never sees it and can't add its prefix.
      // Returning true only keeps the "Not found" branch below from being taken; the record is
      // thrown once the wrapper is left.
      record = e;
      return true;
    }
  });
  if (record) throw *record;
  if (!ran) {
    throw base::Error(base::Sprintf("Unable to execute callback %q for plugin %q. Not found.",
                                    p.CallbackName, p.PluginName));
  }
}

}  // namespace hooks_
}  // namespace

void transitionReject(database::Tx& tx, TransitionActions& actions) {
  hooks_::logged(tx.Ctx(), "reject transition failed", [&] {
    actions.ForEach([&](TransitionAction& a) {
      // A dynamic_cast of a null pointer gives null, so actions without a runner drop out in the
      // same test as runners of other types.
      const auto* email =
          dynamic_cast<const transition::TransitionActionEmail*>(hooks_::runnerOf(a));
      if (email != nullptr) TransactionSendEmail(tx, a, *email, "transition_reject");
    });
  });
}

void transitionPreAction(database::Tx& tx, const http::Request* req, TransitionActions& actions) {
  const global::Context& ctx = tx.Ctx();
  hooks_::logged(ctx, "pre action transition failed", [&] {
    actions.ForEach([&](TransitionAction& a) {
      const transition::TransitionActionRunner* r = hooks_::runnerOf(a);
      if (r == nullptr) {
        global::Log(ctx).Warn().Msg(
            "Skipping <nil> transition. This can happen if a plugin was not loaded correctly.");
        // Leaves only the lambda, so the walk goes on with the next action.
        return;
      }
      if (const auto* p = dynamic_cast<const transition::TransitionActionPlugin*>(r)) {
        hooks_::pluginAction(tx, req, a, *p);
        return;
      }
      if (const auto* t = dynamic_cast<const transition::TransitionActionSetTags*>(r)) {
        SetTags(ctx, a.Objects, t->Tags);
        return;
      }
      // A webhook with another callback, such as the after-commit one, is logged and otherwise
      // left alone here. An e-mail runner matches none of the casts and passes without a trace.
      if (const auto* w = dynamic_cast<const transition::TransitionActionWebhook*>(r)) {
        global::Log(ctx).Debug().Msgf("ActionType: %s", w->Callback);
        if (w->Callback == transition::kCallbackPreSave) hooks_::preSaveWebhook(tx, req, a, *w);
      }
    });
  });
}

void transitionAfterCommit(const global::Context& ctx, TransitionActions& actions) {
  hooks_::logged(ctx, "after commit transition failed", [&] {
    // All actions share this transaction. A later failure takes back the queued mails, but a
    // webhook request that has already gone out stays sent.
    database::ExecWriteTX(ctx, [&](database::Tx& tx) {
      const global::Context& work = tx.Ctx();
      actions.ForEach([&](TransitionAction& a) {
        const transition::TransitionActionRunner* r = hooks_::runnerOf(a);
        if (const auto* email = dynamic_cast<const transition::TransitionActionEmail*>(r)) {
          TransactionSendEmail(tx, a, *email, "transition_resolve");
          return;
        }
        const auto* w = dynamic_cast<const transition::TransitionActionWebhook*>(r);
        if (w == nullptr || w->Callback != transition::kCallbackAfterCommitAsync) return;
        base::WithContext(base::Sprintf("Unable to execute webhook %q.", w->Name), [&] {
          const baseconfig::Webhook& hook = webhook::Find(work, w->Name);
          global::Log(work).Debug().Msgf("Webhook for Commit Async: %q", hook.URL);
          // No request belongs to this work, hence the two nulls. The runner reads a.Objects by
          // reference, so the actions must stay alive until RunCallback returns.
          WebhookAsync runner(a.Objects, webhook::CallbackInfo(hook, baseconfig::NewCallbackInfo(
                                                                         work, nullptr, nullptr)));
          webhook::RunCallback(work, hook, runner);
        });
      });
    });
  });
}

void AfterCommitTransitions(database::Tx& tx, const global::Context& reqCtx,
                            std::string_view logName, TransitionActions actions) {
  // Without actions the task would only open and commit an empty
  // transaction, after every save.
  if (actions.empty()) return;
  // The callback owns all it needs: the string view is copied into a string because its text may
  // be gone by the commit, and the lambda is mutable so that the actions can be moved on into the
  // task.
  tx.AfterCommit([reqCtx, name = std::string(logName), actions = std::move(actions)]() mutable {
    global::Context bg;
    try {
      bg = tasks::Background(reqCtx, name);
    } catch (const base::Panic&) {
      // Handlers are tried in order, so this one must stay first: a Panic passes on instead of
      // being logged as a missing environment.
      throw;
    } catch (const std::exception&) {
      global::G().Log(reqCtx).Error().Msg("Unable to get environment");
      return;
    }
    tasks::Go(
        bg, "transitionAfterCommit", [bg, actions = std::move(actions)](std::stop_token) mutable {
          // transitionAfterCommit rethrows what it logged, and the save has already committed, so
          // the failure can only be recorded here.
          base::Recover(
              [&] { transitionAfterCommit(bg, actions); },
              [&bg](const base::Error& err) {
                global::G().Log(bg).Error().Err(err).Msg("Caught panic in transitionAfterCommit");
              });
        });
  });
}

void QueueRejected(const global::Context& ctx, TransitionActions& actions) {
  // The refusal is the answer; a failing mail queue is only logged.
  try {
    // A failing action is logged twice, at info level by the hook and as an error below; a failure
    // to open or commit the transaction shows up only below.
    database::ExecWriteTX(ctx, [&](database::Tx& tx) { transitionReject(tx, actions); });
  } catch (const std::exception& e) {
    global::G().Log(ctx).Error().Msgf("Unable to queue the rejection actions: %s", e.what());
  }
}

}  // namespace vyro::object
