// uxo iiif: image information and tiles of a stored image version for
// deep-zoom viewers, and the older zoom viewer's tiles translated into
// IIIF tiles. Tiles are not stored: each one is rendered by an exec-server
// job of the IIIF produce recipe and streamed to the client.
//
// Contract: each handler runs on its request's task; the file lookup reads
// in a transaction of its own, the delivery holds none. The tile's
// parameters are checked with the helper program's parsers before a job
// is sent; an entity tag match (304) and HEAD run no job.
#pragma once

#include <string>
#include <string_view>

#include "core/global/context_fwd.h"

namespace http {
struct Request;
class ResponseWriter;
}  // namespace http
namespace vyro::baseconfig {
struct File;
}

namespace vyro::uxoapi {

// The five request parameters of one tile, as texts.
struct Tile {
  std::string Region;
  std::string Size;
  std::string Rotation;
  std::string Quality;
  std::string Format;

  // The hash and the five parameters joined with "/", every "," then
  // turned into "/"; sent without quotes.
  std::string ETag(std::string_view hash) const;
  // Throws ServerGeneric (400) with the parser's message when the helper
  // program would refuse the parameters for this file's width and height.
  void Check(const baseconfig::File& file) const;
};

// Answers the tile of the file: "Cache-Control: no-cache", the entity tag,
// 304 without a body when "If-None-Match" equals it exactly, else the
// job's image as "image/<format>". Throws "No IIIF config found.", the
// placeholders' and the recipe's failures, "Error producing tile: ..." and
// "Error producing tile: %q" with the job's status line.
void deliverTile(const global::Context& ctx, http::Request& req, http::ResponseWriter& w,
                 const baseconfig::File& file, const Tile& tile);

// GET, HEAD ".../{fileId}/{hash}/{version}/info.json": the information
// record; HEAD checks the file and answers empty. The inspection variant
// checks neither hash, version nor access and names the inspection route.
void iiifInfo(const global::Context& ctx, http::Request& req, http::ResponseWriter& w);
void iiifInfoInspect(const global::Context& ctx, http::Request& req, http::ResponseWriter& w);

// GET, HEAD ".../{region}/{size}/{rotation}/{qualityformat}": one tile;
// HEAD checks the file and answers empty. The unprotected variant checks
// neither hash, version nor access.
void iiifRenderTile(const global::Context& ctx, http::Request& req, http::ResponseWriter& w);
void iiifRenderTileUnprotected(const global::Context& ctx, http::Request& req,
                               http::ResponseWriter& w);

// GET ".../zoom{zoom_viewport}/part{zoom_x}x{zoom_y}.jpg" (and the same
// below "avoid_interpolation/"): the 320 pixel wide tile at (x, y) of a
// viewer "zoom_viewport" pixels wide. Throws "Viewport must be >= 100".
void uxoZoomFile(const global::Context& ctx, http::Request& req, http::ResponseWriter& w);
void uxoZoomFileAvoidInterpolation(const global::Context& ctx, http::Request& req,
                                   http::ResponseWriter& w);

}  // namespace vyro::uxoapi
