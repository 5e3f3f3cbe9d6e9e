#include "api/object/transition/pre_save_callback.h"

#include <boost/json.hpp>

#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/plugin_callback.h"
#include "api/datamodel/datamodel.h"
#include "api/object/codec/object_to_api.h"
#include "api/object/model/object_api.h"
#include "api/object/store/object_api_list.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "core/verrors/api_error.h"
#include "crypto/uuid.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::object {

namespace {
namespace presave_ {

constexpr std::string_view kAllFields = "_all_fields";

// The most of an answer read back.
constexpr size_t kMaxAnswer = size_t{1} << 30;

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The objects in the long form for plugins with empty fields, each through
// its table's all-fields mask (the object keeps its own mask for the save),
// standard texts in the database languages; with newHashes each gets a new
// random callback hash first.
boost::json::array rendered(const global::Context& ctx, const ObjectList& list, bool newHashes) {
  vcontext::Output out = vcontext::OutputLong(ctx);
  out.ForPlugin = true;
  out.ZeroValues = true;
  out.StandardLangs = ctx.Get(baseconfig::kBaseConfigKey).DatabaseLanguages;
  auto cache = NewRenderCache();
  boost::json::array items;
  items.reserve(list.size());
  for (const auto& o : list) {
    if (o == nullptr) continue;
    if (newHashes) o->CallbackHash = crypto::NewUUID();
    const datamodel::Mask* own = o->Mask();
    if (own != nullptr && own->Table != nullptr) o->SetMask(&own->Table->AllFieldsMask());
    try {
      items.push_back(ObjectToApi(ctx, *o, out, cache)->MarshalJSONValue());
    } catch (...) {
      o->SetMask(own);
      throw;
    }
    o->SetMask(own);
  }
  return items;
}

}  // namespace presave_
}  // namespace

boost::json::array PreSaveObjectsJson(const global::Context& ctx, const ObjectList& list) {
  return base::WithContext("Preparing db_pre_save update failed",
                           [&] { return presave_::rendered(ctx, list, true); });
}

void ApplyPreSaveObjects(database::Tx& tx, ObjectList& list, const boost::json::array& returned) {
  if (returned.empty()) return;
  ObjectApiList posted;
  posted.reserve(returned.size());
  std::set<std::string, std::less<>> hashes;
  for (const boost::json::value& item : returned) {
    ObjectApi api;
    base::WithContext("Error readback data from plugin", [&] { api.UnmarshalJSON(item); });
    if (api.Mask != presave_::kAllFields) {
      throw base::Error(
          base::Sprintf("Unable to process object data with mask %q. Mask needs to be %q", api.Mask,
                        std::string(presave_::kAllFields)));
    }
    if (api.CallbackHash.empty()) {
      throw base::Error("Unable to process empty callback hash in plugin returned data");
    }
    if (!hashes.insert(api.CallbackHash).second) {
      throw base::Error(base::Sprintf(
          "Unable to process repeated callback hash %q in plugin returned data", api.CallbackHash));
    }
    posted.push_back(std::move(api));
  }
  // The masks the objects were posted with, by callback hash.
  std::vector<std::pair<std::shared_ptr<Object>, const datamodel::Mask*>> masks;
  masks.reserve(list.size());
  for (const auto& o : list) {
    if (o != nullptr) masks.emplace_back(o, o->Mask());
  }
  LoadContext lc;
  lc.UpdateObjectsPlugin = std::make_shared<ObjectList>(list);
  lc.ForPlugin = true;
  lc.AllowDoubleUnderscore = true;
  lc.KeepCustomUUID = true;
  try {
    posted.ApiToObject(tx, lc);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    for (auto& [o, m] : masks) o->SetMask(m);
    throw base::Wrap(e, "Error readback data from plugin");
  }
  for (auto& [o, m] : masks) o->SetMask(m);
}

DbPreSave::DbPreSave(database::Tx& tx, ObjectList& list, boost::json::object info)
    : tx_(tx), list_(list), info_(std::move(info)) {}

DbPreSave::~DbPreSave() = default;

baseconfig::callback::CallbackInfo DbPreSave::Info(const global::Context& ctx) {
  boost::json::object info = info_;
  baseconfig::SetCallbackToken(ctx, info);
  return info;
}

std::shared_ptr<baseconfig::callback::BodyReader> DbPreSave::Init(const global::Context&) {
  pipe_ = std::make_shared<baseconfig::callback::Pipe>();
  return pipe_;
}

void DbPreSave::Start(const global::Context& ctx) {
  try {
    base::WithContext("db_pre_save streaming", [&] {
      std::string head = R"({"info":)";
      json::WriteTo(head, boost::json::value(Info(ctx)));
      head += R"(,"objects":[)";
      pipe_->Write(head);
      // Each object goes into the pipe as soon as it is rendered.
      boost::json::array items = PreSaveObjectsJson(ctx, list_);
      std::string item;
      for (size_t i = 0; i < items.size(); ++i) {
        item.clear();
        if (i > 0) item += ',';
        json::WriteTo(item, items[i]);
        pipe_->Write(item);
      }
      pipe_->Write("]}\n");
    });
  } catch (const base::Error& e) {
    std::lock_guard lock(mu_);
    if (!answered_) startErr_ = e.Clone();
  } catch (const std::exception& e) {
    std::lock_guard lock(mu_);
    if (!answered_) startErr_ = std::make_shared<base::Error>(e.what());
  }
  // The job's standard input ends here, also after a failure, so that the
  // job fails at once instead of waiting for its time-outs.
  pipe_->CloseWrite();
  std::lock_guard lock(mu_);
  startDone_ = true;
  startEnded_.notify_all();
}

void DbPreSave::finishStart() {
  if (pipe_ == nullptr) return;
  pipe_->Close();
  std::unique_lock lock(mu_);
  startEnded_.wait(lock, [&] { return startDone_; });
}

void DbPreSave::Done(const global::Context& ctx, baseconfig::callback::Answer* answer,
                     const std::exception* err) {
  struct Closer {
    baseconfig::callback::Answer* a;
    ~Closer() {
      if (a != nullptr) a->Close();
    }
  } closer{answer};
  if (answer == nullptr) {
    finishStart();
    if (err == nullptr) return;
    if (const auto* e = dynamic_cast<const base::Error*>(err)) e->Rethrow();
    throw base::Error(err->what());
  }
  const std::string body = answer->ReadAll(presave_::kMaxAnswer);
  // The objects are written back only once Start no longer renders them;
  // a Start that failed before the answer came is the failure, whether or
  // not it has ended yet. What fails later is the closing of the pipe that
  // the job did not read to its end.
  {
    std::lock_guard lock(mu_);
    answered_ = true;
    if (startErr_) startErr_->Rethrow();
  }
  finishStart();
  global::Log(ctx).Trace().Msgf("db pre save %d bytes received\n%s",
                                static_cast<int64_t>(body.size()), body);
  // A webhook's answer comes with any status; one outside 2xx is a failed
  // exchange like an exec server's non-200 answer.
  std::optional<base::Error> statusErr;
  if (err == nullptr && (answer->Status() < 200 || answer->Status() > 299)) {
    statusErr = base::Error(
        base::Sprintf("webhook answered with status %d", static_cast<int64_t>(answer->Status())));
    err = &*statusErr;
  }
  if (err != nullptr) {
    try {
      verrors::APIerror e;
      json::Decode(json::ParseStrict(body), e, json::kStrict);
      // An empty record says nothing; the failure itself is the answer.
      if (e.Code.empty()) throw base::Error("the error record has no code");
      throw e;
    } catch (const verrors::APIerror&) {
      throw;
    } catch (const std::exception& parse) {
      global::Log(ctx)
          .Error()
          .Str("error", parse.what())
          .Msg("Unable to parse received data from plugin");
    }
    if (const auto* e = dynamic_cast<const base::Error*>(err)) e->Rethrow();
    throw base::Error(err->what());
  }
  boost::json::array returned;
  std::optional<verrors::APIerror> refusal;
  base::WithContext("Error unmarshal db_pre_save", [&] {
    const boost::json::value answerDoc = json::ParseStrict(body);
    if (!answerDoc.is_object()) throw base::Error("json: cannot unmarshal into listReceiver");
    for (const auto& kv : answerDoc.as_object()) {
      if (presave_::sameName(kv.key(), "error") && !kv.value().is_null()) {
        verrors::APIerror e;
        json::Decode(kv.value(), e);
        refusal = std::move(e);
        return;
      }
    }
    if (const auto* objects = answerDoc.as_object().if_contains("objects");
        objects != nullptr && !objects->is_null()) {
      if (!objects->is_array()) throw base::Error("json: cannot unmarshal objects into array");
      returned = objects->as_array();
    }
  });
  if (refusal) throw *refusal;
  ApplyPreSaveObjects(tx_, list_, returned);
}

WebhookAsync::WebhookAsync(const ObjectList& list, boost::json::object info)
    : list_(list), info_(std::move(info)) {}

WebhookAsync::~WebhookAsync() = default;

baseconfig::callback::CallbackInfo WebhookAsync::Info(const global::Context&) { return {}; }

std::shared_ptr<baseconfig::callback::BodyReader> WebhookAsync::Init(const global::Context&) {
  pipe_ = std::make_shared<baseconfig::callback::Pipe>();
  return pipe_;
}

void WebhookAsync::Start(const global::Context& ctx) {
  // The pipe's writing end closes on every way out: a failure ends the
  // webhook's body at once.
  struct Closer {
    baseconfig::callback::Pipe& p;
    ~Closer() { p.CloseWrite(); }
  } closer{*pipe_};
  boost::json::object doc;
  doc["info"] = info_;
  baseconfig::SetCallbackToken(ctx, doc["info"].as_object());
  doc["objects"] = base::WithContext("Preparing webhook async update failed",
                                     [&] { return presave_::rendered(ctx, list_, false); });
  const std::string text = json::Write(boost::json::value(std::move(doc)));
  pipe_->Write(text);
  global::Log(ctx).Debug().Msgf("Written %d bytes. %d", static_cast<int64_t>(text.size()),
                                static_cast<int64_t>(text.size()));
}

void WebhookAsync::Done(const global::Context&, baseconfig::callback::Answer* answer,
                        const std::exception* err) {
  if (answer != nullptr) answer->Close();
  if (err == nullptr) return;
  if (const auto* e = dynamic_cast<const base::Error*>(err)) e->Rethrow();
  throw base::Error(err->what());
}

}  // namespace vyro::object
