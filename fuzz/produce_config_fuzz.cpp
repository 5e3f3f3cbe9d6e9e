// The administrator's produce configuration and a recipe as posted or
// brought by a plugin: the first line is a file name, the rest a JSON
// document read as a produce configuration (checked, merged into a copy of
// itself, asked for the class of the name and the versions to produce) and
// as a recipe whose parameters type the document's "Params" values.
// Nothing may crash; failures are base::Error.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "api/baseconfig/cookbook.h"
#include "api/baseconfig/produce_config.h"
#include "api/baseconfig/version_replacer.h"
#include "base/error.h"
#include "core/global/context.h"
#include "json/codec.h"
#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vyro::baseconfig;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t cut = text.find('\n');
  const std::string name(text.substr(0, cut));
  const std::string_view doc = cut == std::string_view::npos ? "" : text.substr(cut + 1);
  boost::json::value v;
  try {
    v = json::ParseStrict(doc);
  } catch (const base::Error&) {
    return 0;
  }
  const vyro::global::Context ctx;
  try {
    ProduceConfig pc;
    json::Decode(v, pc);
    pc.Check();
    ProduceConfig merged = pc;
    merged.Merge(ctx, false, pc);
    const FileClass fc = merged.ClassExtension(name);
    auto it = pc.Classes.find(fc.Class);
    (void)ClassProduceConfig::ProduceVersions(ctx, it == pc.Classes.end() ? nullptr : &it->second,
                                              fc.Extension);
    (void)pc.ClsVersions();
    (void)RecipeName(name).Cookbook();
  } catch (const base::Error&) {
  }
  try {
    Recipe r;
    json::Decode(v, r);
    std::map<std::string, boost::json::value> params;
    if (const auto* o = v.if_object()) {
      if (const auto* p = o->if_contains("Values"); p && p->is_object()) {
        for (const auto& kv : p->get_object()) params[std::string(kv.key())] = kv.value();
      }
    }
    VersionReplacer repl;
    repl.Set("%name%", name);
    r.Replace(repl, params);
  } catch (const base::Error&) {
  }
  return 0;
}
