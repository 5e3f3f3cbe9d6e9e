#include "api/object/transition/transition_hooks.h"

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/callback/callback.h"
#include "api/object/codec/object_to_api.h"
#include "api/object/transition/notifier.h"
#include "api/objecttype/objecttype.h"
#include "api/transition/action.h"
#include "api/vcontext/output.h"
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
#include "json/json.h"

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
    throw;
  }
}

// The objects in the long form for plugins (with their callback hashes,
// by which an answer's objects are taken back), one render cache for all;
// standard texts in the database languages, as no reader's are known.
boost::json::array rendered(const global::Context& ctx, const ObjectList& list) {
  vcontext::Output out = vcontext::OutputLong(ctx);
  out.ForPlugin = true;
  out.StandardLangs = ctx.Get(baseconfig::kBaseConfigKey).DatabaseLanguages;
  auto cache = NewRenderCache();
  boost::json::array items;
  items.reserve(list.size());
  for (const auto& o : list) {
    if (o != nullptr) items.push_back(ObjectToApi(ctx, *o, out, cache)->MarshalJSONValue());
  }
  return items;
}

std::string body(const global::Context& ctx, const baseconfig::Webhook& hook,
                 const TransitionAction& a, const HookSeams& seams) {
  boost::json::object b;
  b["info"] = webhook::CallbackInfo(ctx, hook, seams.AccessToken);
  b["objects"] =
      seams.ObjectsToJson ? seams.ObjectsToJson(ctx, a.Objects) : rendered(ctx, a.Objects);
  return json::Write(b);
}

const transition::TransitionActionRunner* runnerOf(const TransitionAction& a) {
  if (a.Action == nullptr || a.Action->Runner == nullptr || a.Action->Runner->Empty()) {
    return nullptr;
  }
  return a.Action->Runner.get();
}

void preSaveWebhook(const global::Context& ctx, TransitionAction& a,
                    const transition::TransitionActionWebhook& w, const HookSeams& seams) {
  base::WithContext("Error running Webhook", [&] {
    const baseconfig::Webhook& hook = webhook::Find(ctx, w.Name);
    global::Log(ctx).Debug().Str("Url", hook.URL).Msg("Webhook for db_pre_save");
    baseconfig::callback::TextReader in(body(ctx, hook, a, seams));
    const std::unique_ptr<baseconfig::callback::Answer> r = webhook::Run(ctx, hook, "POST", in);
    if (r->Status() < 200 || r->Status() > 299) {
      throw base::Error(base::Sprintf("webhook %q answered with status %d", w.Name, r->Status()));
    }
    const std::string text = r->ReadAll(webhook::kMaxAnswer);
    if (text.empty()) return;
    const boost::json::value answer = json::ParseStrict(text);
    const boost::json::value* objects =
        answer.is_object() ? answer.as_object().if_contains("objects") : nullptr;
    if (objects == nullptr || objects->is_null()) return;
    if (!objects->is_array()) throw base::Error("\"objects\" of the answer is no array");
    if (objects->as_array().empty()) return;
    if (!seams.ApplyAnswer) {
      throw base::Error("the changed objects of the answer cannot be taken back here");
    }
    seams.ApplyAnswer(ctx, a.Objects, objects->as_array());
  });
}

}  // namespace hooks_
}  // namespace

void transitionReject(database::Tx& tx, TransitionActions& actions) {
  hooks_::logged(tx.Ctx(), "reject transition failed", [&] {
    actions.ForEach([&](TransitionAction& a) {
      const auto* email =
          dynamic_cast<const transition::TransitionActionEmail*>(hooks_::runnerOf(a));
      if (email != nullptr) TransactionSendEmail(tx, a, *email, "transition_reject");
    });
  });
}

void transitionPreAction(const global::Context& ctx, TransitionActions& actions,
                         const HookSeams& seams) {
  hooks_::logged(ctx, "pre action transition failed", [&] {
    actions.ForEach([&](TransitionAction& a) {
      const transition::TransitionActionRunner* r = hooks_::runnerOf(a);
      if (r == nullptr) {
        global::Log(ctx).Warn().Msg(
            "Skipping <nil> transition. This can happen if a plugin was not loaded correctly.");
        return;
      }
      if (const auto* p = dynamic_cast<const transition::TransitionActionPlugin*>(r)) {
        global::Log(ctx).Debug().Msgf("Running Callback %q for Plugin %q", p->CallbackName,
                                      p->PluginName);
        throw base::Error(base::Sprintf(
            "Unable to execute transition for plugin %q. Plugin not loaded.", p->PluginName));
      }
      if (const auto* t = dynamic_cast<const transition::TransitionActionSetTags*>(r)) {
        SetTags(ctx, a.Objects, t->Tags);
        return;
      }
      if (const auto* w = dynamic_cast<const transition::TransitionActionWebhook*>(r)) {
        if (w->Callback == transition::kCallbackPreSave) hooks_::preSaveWebhook(ctx, a, *w, seams);
      }
    });
  });
}

void transitionAfterCommit(const global::Context& ctx, TransitionActions& actions,
                           const HookSeams& seams) {
  hooks_::logged(ctx, "after commit transition failed", [&] {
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
          baseconfig::callback::TextReader in(hooks_::body(work, hook, a, seams));
          webhook::Run(work, hook, "POST", in)->Close();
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
  tx.AfterCommit([reqCtx, name = std::string(logName), actions = std::move(actions)]() mutable {
    global::Context bg;
    try {
      bg = tasks::Background(reqCtx, name);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception&) {
      global::G().Log(reqCtx).Error().Msg("Unable to get environment");
      return;
    }
    tasks::Go(
        bg, "transitionAfterCommit", [bg, actions = std::move(actions)](std::stop_token) mutable {
          base::Recover(
              [&] { transitionAfterCommit(bg, actions, HookSeams{}); },
              [&bg](const base::Error& err) {
                global::G().Log(bg).Error().Err(err).Msg("Caught panic in transitionAfterCommit");
              });
        });
  });
}

void QueueRejected(const global::Context& ctx, TransitionActions& actions) {
  // The refusal is the answer; a failing mail queue is only logged.
  try {
    database::ExecWriteTX(ctx, [&](database::Tx& tx) { transitionReject(tx, actions); });
  } catch (const std::exception& e) {
    global::G().Log(ctx).Error().Msgf("Unable to queue the rejection actions: %s", e.what());
  }
}

}  // namespace vyro::object
