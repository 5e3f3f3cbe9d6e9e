#include "api/baseconfig/version_replacer.h"

#include <algorithm>
#include <chrono>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "api/baseconfig/file.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/config/config.h"
#include "core/config/sections.h"
#include "core/global/global.h"
#include "json/json.h"
#include "storage/location.h"

namespace vyro::baseconfig {

void VersionReplacer::SetSource(const global::Context& ctx, const File* source) {
  if (source == nullptr) return;
  Set("%_source.url%", base::WithContext(base::Sprintf("Unable to get URL for file %d", source->Id),
                                         [&] { return source->GETUrl(ctx); }));
  for (const auto& [group, values] : source->Metadata.Groups()) {
    for (const auto& kv : values.Values()) {
      const boost::json::value& v = kv.value();
      std::string text = v.is_string() ? std::string(v.get_string())
                                       : json::Write(v, {.Indent = "    "});
      Set("%_source.metadata." + group + "." + std::string(kv.key()) + "%", std::move(text));
    }
  }
  Set("%_source.generatedname%", source->GeneratedName());
  AddEmptyKeyReplacer(R"(%_source\..*?%)");
}

void VersionReplacer::SetTarget(const global::Context& ctx, const File& target) {
  Set("%_target.url%",
      base::WithContext(base::Sprintf("Unable to get S3 PUT URL for file %d", target.Id),
                        [&] { return target.PUTUrl(ctx, std::chrono::hours(24)); }));
  const std::string& backend =
      global::G().Config.Section(config::kExecserverClientSection).CallbackBackendInternalURL;
  auto parsed = boost::urls::parse_uri_reference(backend);
  if (!parsed) {
    throw base::Error(base::Sprintf("Unable to parse callbackBackendInternalURL %q", backend));
  }
  const std::string path = "/file/" + std::to_string(target.Id) + "/progress";
  if (global::G().Config.Section(config::kExecserverClientSection).CallbackBackendInternalURLParsed) {
    // The backend takes progress only through URLs signed for the file.
    Set("%_progress.url%",
        storage::SignedBackendURL(path, "file/" + std::to_string(target.Id) + "/progress", "POST",
                                  std::chrono::hours(24)));
    return;
  }
  boost::urls::url u = *parsed;
  u.set_path(path);
  Set("%_progress.url%", std::string(u.buffer()));
}

VersionReplacer& AddToVersionReplacer(const File& file, VersionReplacer& repl) {
  const File* base = &file;
  if (!file.VersionName.empty() && (file.Parent || file.IdParent)) {
    if (file.Parent) base = file.Parent.get();
    repl.Set("%_asset.append_version%", "-" + file.VersionName);
    repl.Set("%_asset.append_extension%", "." + file.Extension);
  } else {
    repl.Set("%_asset.append_version%", "");
    repl.Set("%_asset.append_extension%", "." + file.BaseFilenameExt());
  }
  const auto& tech = base->TechnicalMetadata.Parsed;
  auto positive = [](int64_t n) { return n > 0 ? std::to_string(n) : std::string(); };
  repl.Set("%_asset.technical_metadata.width%", positive(tech.Width));
  repl.Set("%_asset.technical_metadata.height%", positive(tech.Height));
  repl.Set("%_asset.technical_metadata.size%", positive(std::max(tech.Width, tech.Height)));
  repl.Set("%_asset.original_filename%", base->BaseFilename());
  repl.Set("%_asset.original_filename_base%", base->BaseFilenameWithoutExt());
  repl.Set("%_asset.extension%", file.Extension);
  repl.Set("%_asset.version%", file.GetVersionName());
  repl.SetInt64("%_asset.id%", base->Id);
  return repl;
}

}  // namespace vyro::baseconfig
