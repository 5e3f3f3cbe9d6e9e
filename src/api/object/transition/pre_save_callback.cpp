#include "api/object/transition/pre_save_callback.h"

#include <boost/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/baseconfig/base_config.h"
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

// The answer as an API error record: an object that decodes strictly and
// names a code.
std::optional<verrors::APIerror> apiError(const boost::json::value& v) {
  if (!v.is_object() || !v.as_object().contains("code")) return std::nullopt;
  verrors::APIerror e;
  try {
    json::Decode(v, e, json::kStrict);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (e.Code.empty()) return std::nullopt;
  return e;
}

}  // namespace presave_
}  // namespace

boost::json::array PreSaveObjectsJson(const global::Context& ctx, const ObjectList& list) {
  return base::WithContext("Preparing db_pre_save update failed", [&] {
    vcontext::Output out = vcontext::OutputLong(ctx);
    out.ForPlugin = true;
    out.ZeroValues = true;
    out.StandardLangs = ctx.Get(baseconfig::kBaseConfigKey).DatabaseLanguages;
    auto cache = NewRenderCache();
    boost::json::array items;
    items.reserve(list.size());
    for (const auto& o : list) {
      if (o == nullptr) continue;
      o->CallbackHash = crypto::NewUUID();
      // Rendered through every field of the table; the object keeps its own
      // mask for the save.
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
  });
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

std::string DbPreSave::Start(const global::Context& ctx) {
  boost::json::object in;
  in["info"] = info_;
  in["objects"] = PreSaveObjectsJson(ctx, list_);
  return base::WithContext("db_pre_save streaming", [&] { return json::Write(in); });
}

void DbPreSave::Done(const global::Context& ctx, const baseconfig::CallbackResult& result) {
  global::Log(ctx).Trace().Msgf("db pre save %d bytes received\n%s",
                                static_cast<int64_t>(result.Body.size()), result.Body);
  std::optional<boost::json::value> answer;
  try {
    answer = json::ParseStrict(result.Body);
  } catch (const std::exception&) {
  }
  if (!result.Ok) {
    if (answer) {
      if (auto e = presave_::apiError(*answer)) throw *e;
    }
    global::Log(ctx).Error().Msg("Unable to parse received data from plugin");
    throw base::Error(result.Error.empty() ? "plugin callback failed" : result.Error);
  }
  if (!answer || !answer->is_object()) throw base::Error("Error unmarshal db_pre_save");
  if (auto e = presave_::apiError(*answer)) throw *e;
  const boost::json::value* objects = answer->as_object().if_contains("objects");
  if (objects == nullptr || objects->is_null()) return;
  if (!objects->is_array()) throw base::Error("Error unmarshal db_pre_save");
  ApplyPreSaveObjects(tx_, list_, objects->as_array());
}

}  // namespace vyro::object
