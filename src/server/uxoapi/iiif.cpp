/*
 * Serves image information and rendered tiles of one stored file version. The handlers resolve the
 * file from the route variables, turn the request into a Tile and hand both to deliverTile; the
 * zoom routes first compute a square region from the viewer's width and the tile's position.
 * deliverTile fills the recipe's placeholders, checks the parameters, compares the entity tag and
 * only then runs a job, whose answer it copies to the client in pieces. Failures leave as
 * exceptions, so the checks come before the first body byte is written.
 */
#include "server/uxoapi/iiif.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/callback/callback.h"
#include "api/baseconfig/file.h"
#include "api/baseconfig/produce_config.h"
#include "api/baseconfig/version_replacer.h"
#include "api/filesync/filesync.h"
#include "api/objectexport/iiif_export.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/verrors/catalogue.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/status.h"
#include "json/codec.h"
#include "server/answer/answer.h"
#include "server/uxoapi/download.h"
#include "vyro_iiif/tile.h"

namespace vyro::uxoapi {
namespace {

// The side in pixels of a zoom viewer's tile.
constexpr int64_t kZoomTileWidth = 320;

// Takes the file's address from the route variables "fileId", "hash" and "version", so a route
// that leads here has to supply them. The two flags go through to loadFileById unchanged, and a
// failure there gains the "Could not load file" context.
std::shared_ptr<baseconfig::File> loadAddressed(const global::Context& ctx,
                                                const http::Request& req, bool checkHashVersion,
                                                bool checkAccess) {
  const int64_t id = base::GetInt(req.Var("fileId"), 0);
  return base::WithContext("Could not load file", [&] {
    return loadFileById(ctx, id, req.Var("hash"), req.Var("version"), checkHashVersion,
                        checkAccess);
  });
}

void iiifInfoInternal(const global::Context& ctx, http::Request& req, http::ResponseWriter& w,
                      bool checkHashVersion, bool checkAccess, bool inspect) {
  const std::shared_ptr<baseconfig::File> file =
      loadAddressed(ctx, req, checkHashVersion, checkAccess);
  // The return stands after the load, so a HEAD request for a file that cannot be loaded fails as
  // GET does.
  if (req.Method == "HEAD") return;
  answer::Reply(ctx, w, req, json::Encode(objectexport::FileIIIFManifestV2(ctx, *file, inspect)));
}

void iiifRenderTileInternal(const global::Context& ctx, http::Request& req, http::ResponseWriter& w,
                            bool checkHashVersion, bool checkAccess) {
  const std::shared_ptr<baseconfig::File> file =
      loadAddressed(ctx, req, checkHashVersion, checkAccess);
  if (req.Method == "HEAD") return;
  // The last path segment is "<quality>.<format>"; the format follows the
  // last full stop.
  const std::string_view qf = req.Var("qualityformat");
  // "default.jpg" gives the quality "default" and the format "jpg". Without a full stop the whole
  // segment is the quality and the format stays empty; deliverTile leaves the verdict on both to
  // Tile::Check.
  const size_t dot = qf.rfind('.');
  Tile t{.Region = std::string(req.Var("region")),
         .Size = std::string(req.Var("size")),
         .Rotation = std::string(req.Var("rotation")),
         .Quality = std::string(dot == std::string_view::npos ? qf : qf.substr(0, dot)),
         .Format = std::string(dot == std::string_view::npos ? "" : qf.substr(dot + 1))};
  deliverTile(ctx, req, w, *file, t);
}

// The variables "zoom_viewport", "zoom_x" and "zoom_y" from the segments
// "zoom<viewport>" and "part<x>x<y>.jpg".
void zoomVars(http::Request& req) {
  std::string_view zoom = req.Var("zoom");
  std::string_view part = req.Var("part");
  // Drops the four letters of "zoom" and "part"; the minimum keeps a shorter segment from being
  // cut past its end. "zoom1200" and "part3x4.jpg" end up as "1200", "3" and "4".
  zoom.remove_prefix(std::min(zoom.size(), size_t{4}));
  part.remove_prefix(std::min(part.size(), size_t{4}));
  if (part.ends_with(".jpg")) part.remove_suffix(4);
  const size_t x = part.find('x');
  // The pieces are copied into strings before req.Vars is written, so the assignments do not
  // depend on views taken from the request. Without an "x" the whole rest becomes the left part
  // and the top part is empty.
  const std::string viewport(zoom);
  const std::string left(part.substr(0, x));
  const std::string top(x == std::string_view::npos ? std::string_view{} : part.substr(x + 1));
  req.Vars["zoom_viewport"] = viewport;
  req.Vars["zoom_x"] = left;
  req.Vars["zoom_y"] = top;
}

void iiifZoom(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  zoomVars(req);
  // 1.
  const int64_t viewport = base::GetInt(req.Var("zoom_viewport"), 0);
  // Runs before the file is loaded, and also keeps zero and negative widths out of the division
  // below.
  if (viewport < 100) throw base::Error("Viewport must be >= 100");
  // 2.
  const std::shared_ptr<baseconfig::File> file = loadAddressed(ctx, req, true, true);
  // 3.
  const double width = double(file->TechnicalMetadata.Parsed.Width);
  // The side of the source square that one tile covers, in pixels of the stored image. For an
  // image 4000 wide in a viewport of 1000, 320 * 4 gives 1280; part 2x0 then has the region
  // "2560,0,1280,1280", scaled to the size "320,".
  const auto side = int64_t(std::round(double(kZoomTileWidth) * (width / double(viewport))));
  // 4.
  const int64_t x = base::GetInt(req.Var("zoom_x"), 0);
  const int64_t y = base::GetInt(req.Var("zoom_y"), 0);
  int64_t left = 0, top = 0;
  // x and y come straight from the URL, and signed overflow in a plain multiplication would be
  // undefined. The builtin reports a product that does not fit into 64 bits, which becomes a
  // request error here.
  if (__builtin_mul_overflow(x, side, &left) || __builtin_mul_overflow(y, side, &top)) {
    throw verrors::ServerGeneric().Msg("zoom part out of range");
  }
  // 5.
  Tile t{.Region = base::Sprintf("%d,%d,%d,%d", left, top, side, side),
         .Size = base::Sprintf("%d,", kZoomTileWidth),
         .Rotation = "0",
         .Quality = "default",
         .Format = "jpg"};
  deliverTile(ctx, req, w, *file, t);
}

}  // namespace

std::string Tile::ETag(std::string_view hash) const {
  std::string tag =
      base::Sprintf("%s/%s/%s/%s/%s/%s", hash, Region, Size, Rotation, Quality, Format);
  for (char& c : tag) {
    if (c == ',') c = '/';
  }
  return tag;
}

// The parsed configuration is discarded; the call is made for its exceptions. The height goes
// before the width, in the parser's argument order.
void Tile::Check(const baseconfig::File& file) const {
  try {
    vyro_iiif::TileConfig::FromParameters(file.TechnicalMetadata.Parsed.Height,
                                          file.TechnicalMetadata.Parsed.Width, Region, Size,
                                          Rotation, Quality, Format);
  } catch (const base::Error& e) {
    throw verrors::ServerGeneric().Msg(e.what());
  }
}

void deliverTile(const global::Context& ctx, http::Request& req, http::ResponseWriter& w,
                 const baseconfig::File& file, const Tile& tile) {
  // 1.
  const auto* bc = ctx.Find(baseconfig::kBaseConfigKey);
  if (bc == nullptr || !bc->ProduceConfigCompiled || !bc->ProduceConfigCompiled->IIIF) {
    throw base::Error("No IIIF config found.");
  }
  const baseconfig::ProduceVersionConfig& recipe = *bc->ProduceConfigCompiled->IIIF;
  // 2.
  baseconfig::VersionReplacer repl;
  // The recipe refers to the tile through these placeholder names, so they have to match its
  // spelling. They must be set before CreateProduceExec, which receives the replacer together with
  // the recipe.
  repl.Set("%_iiif.region%", tile.Region);
  repl.Set("%_iiif.size%", tile.Size);
  repl.Set("%_iiif.rotation%", tile.Rotation);
  repl.Set("%_iiif.quality%", tile.Quality);
  repl.Set("%_iiif.format%", tile.Format);
  repl.SetSource(ctx, &file);
  // A tile the helper program would refuse does not take an exec slot.
  tile.Check(file);
  // 3.
  const std::string etag = tile.ETag(file.Hash);
  // Set ahead of the comparison so that the 304 answer carries both headers too. "no-cache" lets a
  // client keep the tile but makes it ask again before each reuse, which is what brings the entity
  // tag back.
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("ETag", etag);
  // 4.
  if (req.Headers.Get("If-None-Match") == etag) {
    global::Log(ctx).Trace().Str("ETag", etag).Msg("IIIF tile viewer. Status not modified");
    w.WriteHeader(304);
    return;
  }
  // 5.
  w.Header().Set("Content-Type", "image/" + tile.Format);
  // 6.
  const filesync::ProduceExec pe = filesync::CreateProduceExec(ctx, repl, recipe);
  // 7.
  std::unique_ptr<baseconfig::callback::Answer> answer =
      base::WithContext("Error producing tile", [&] {
        return baseconfig::callback::RunExecJob(ctx, pe.Exec.Service, nullptr,
                                                pe.Exec.ConvertToExecserverJob());
      });
  // Closes the job's answer on every way out: the normal end, a status other than 200, and a
  // failed read or write. Being declared after answer, it is destroyed first, while the object it
  // refers to still exists.
  struct Closing {
    baseconfig::callback::Answer& a;
    ~Closing() { a.Close(); }
  } closing{*answer};
  // 8.
  if (answer->Status() != 200) {
    throw base::Error(base::Sprintf(
        "Error producing tile: %q",
        base::Sprintf("%d %s", answer->Status(), http::StatusText(answer->Status()))));
  }
  // Reached only with status 200, so an error answer's body is not passed off as an image. At most
  // 64 KiB are held at a time, and a read of 0 bytes ends the loop.
  base::WithContext("Error copying data to client", [&] {
    char buf[64 * 1024];
    for (size_t n; (n = answer->Read(buf, sizeof buf)) > 0;) w.Write(std::string_view(buf, n));
  });
}

void iiifInfo(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  iiifInfoInternal(ctx, req, w, true, true, false);
}

void iiifInfoInspect(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  iiifInfoInternal(ctx, req, w, false, false, true);
}

void iiifRenderTile(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  iiifRenderTileInternal(ctx, req, w, true, true);
}

void iiifRenderTileUnprotected(const global::Context& ctx, http::Request& req,
                               http::ResponseWriter& w) {
  iiifRenderTileInternal(ctx, req, w, false, false);
}

void uxoZoomFile(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  iiifZoom(ctx, req, w);
}

// Produces the same tile as uxoZoomFile, since both run iiifZoom with the same arguments.
void uxoZoomFileAvoidInterpolation(const global::Context& ctx, http::Request& req,
                                   http::ResponseWriter& w) {
  iiifZoom(ctx, req, w);
}

}  // namespace vyro::uxoapi
