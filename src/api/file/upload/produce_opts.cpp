// The produce options of a file produced on request, checked before they
// reach a program's arguments.
#include <algorithm>
#include <array>
#include <regex>
#include <string>
#include <string_view>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/file.h"
#include "api/baseconfig/produce_config.h"
#include "api/file/upload/upload.h"
#include "api/filesync/filesync.h"
#include "base/sprintf.h"
#include "core/global/context.h"
#include "core/verrors/catalogue.h"
#include "url/url.h"

namespace vyro::fileupload {
namespace {

// Compared with exact case: "Center" passes, "center" is refused.
constexpr std::array<std::string_view, 9> kGravities = {
    "NorthWest", "North", "NorthEast", "West", "Center", "East", "SouthWest", "South", "SouthEast"};
constexpr std::array<std::string_view, 6> kColorspaces = {"sRGB", "RGB", "Gray",
                                                          "CMYK", "Lab", "HSL"};

// Names the refused field in the message. It never returns, so callers need no return after it and
// checking stops at the first bad option.
[[noreturn]] void Refuse(std::string_view field) {
  throw verrors::UxoGeneric().Msg(base::Sprintf("invalid produce option %q", field));
}

// Accepts one or two numbers of up to five digits and at most one trailing flag, such as "200",
// "200x100" or "200x100!". The whole text must match, so "100x", "x100" and anything with a space
// or further arguments are refused. Empty means unset and passes.
void Geometry(std::string_view field, const std::string& value) {
  static const std::regex kGeometry(R"([0-9]{1,5}(x[0-9]{1,5})?[%!<>^]?)");
  if (!value.empty() && !std::regex_match(value, kGeometry)) Refuse(field);
}

// The table size is deduced, so one check serves both lists. An empty value passes as unset.
template <size_t N>
void OneOf(std::string_view field, const std::string& value,
           const std::array<std::string_view, N>& allowed) {
  if (!value.empty() && std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
    Refuse(field);
  }
}

}  // namespace

// Returns normally only when every check passes. NewProduced calls it before opening its write
// transaction, so refused options leave neither a file record nor a queue entry.
void CheckProduceOpts(const global::Context& ctx, const file::types::FileProduceOpts& o) {
  Geometry("Size", o.Size);
  Geometry("Extent", o.Extent);
  Geometry("Overlay.Size", o.Overlay.Size);
  OneOf("Gravity", o.Gravity, kGravities);
  OneOf("Overlay.Gravity", o.Overlay.Gravity, kGravities);
  OneOf("Colorspace", o.Colorspace, kColorspaces);
  for (const auto& [field, angle] :
       {std::pair<std::string_view, int64_t>{"transform.rotate-x", o.Transform.RotateX},
        {"transform.rotate-y", o.Transform.RotateY},
        {"transform.rotate-z", o.Transform.RotateZ}}) {
    // Both bounds are allowed: -360 and 360 pass, 361 is refused.
    if (angle < -360 || angle > 360) Refuse(field);
  }
  if (const auto& c = o.Transform.Crop) {
    // Zero passes for all four crop values; only negative ones are refused.
    if (c->Top < 0) Refuse("transform.crop.top");
    if (c->Left < 0) Refuse("transform.crop.left");
    if (c->Width < 0) Refuse("transform.crop.width");
    if (c->Height < 0) Refuse("transform.crop.height");
  }
  if (!o.Format.empty()) {
    // Stays false when the base config, its compiled produce config or the "image" class is
    // absent, so a named format is then refused rather than let through.
    bool known = false;
    if (const auto* bc = ctx.Find(baseconfig::kBaseConfigKey); bc && bc->ProduceConfigCompiled) {
      auto it = bc->ProduceConfigCompiled->Classes.find("image");
      if (it != bc->ProduceConfigCompiled->Classes.end()) {
        const auto& exts = it->second.UploadEnabledExtensions;
        known = std::find(exts.begin(), exts.end(), o.Format) != exts.end();
      }
    }
    if (!known) Refuse("format");
  }
  if (!o.Overlay.URL.empty()) {
    // A temporary record, never saved here, carries the URL so that the overlay goes through the
    // same remote check as a file registered by NewRemote.
    baseconfig::File overlay;
    try {
      const url::URL u = url::URL::Parse(o.Overlay.URL);
      if (u.Scheme() != "http" && u.Scheme() != "https") Refuse("Overlay.URL");
      overlay.RemoteUrl = u;
      overlay.LeaveOnRemote = true;
      overlay.Filename = "overlay";
      filesync::CheckRemoteFile(ctx, overlay);
    } catch (const verrors::UxoGenericError&) {
      throw;
    } catch (const std::exception&) {
      Refuse("Overlay.URL");
    }
  }
}

}  // namespace vyro::fileupload
