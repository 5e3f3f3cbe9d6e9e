// http util: reading request headers, shaping answers and splitting
// addresses, on plain values (no request or writer type of any HTTP
// library).
//
// All functions are pure and thread-safe. Failures throw base::Error
// with the texts named below.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/matched_route.h"

namespace http {

// A media type with its parameters: type and parameter names lower-cased.
struct MediaType {
  std::string Type;  // "text/html", or a lone token such as "*" or "inline"
  std::map<std::string, std::string, std::less<>> Params;
};

// Parses "type/subtype; name=value; name=\"quoted\"" (RFC 2045 syntax,
// blanks around parts ignored). Fails with "mime: no media type",
// "mime: expected slash after first token", "mime: expected token after
// slash", "mime: unexpected content after media subtype", "mime: invalid
// media parameter" or "mime: duplicate parameter name".
MediaType ParseMediaType(std::string_view text);

// One entry of an Accept header.
struct Accept {
  std::string Type;
  std::string SubType;
  double Q = 1;
  // Parameters without q.
  std::map<std::string, std::string, std::less<>> Params;

  // Type + "/" + SubType.
  std::string Mediatype() const;
};

// The entries of an Accept header, highest weight first (header order among
// equal weights). Parts that do not parse are skipped; "*" is "*/*"; a q
// that is not a number weighs 0.
std::vector<Accept> ParseAccept(std::string_view header);

// Whether a browser shows files of this extension (without dot) inline:
// jpg, jpeg, png, gif, webp, svg and bmp, in any case.
bool IsDisplayableInBrowser(std::string_view extension);

// The header name "Content-Disposition" and its value: the disposition (or
// "inline" when empty), then for a non-empty file name
// "; filename*=UTF-8''" and the name percent-encoded per RFC 5987.
std::pair<std::string, std::string> ContentDisposition(std::string_view disposition,
                                                       std::string_view filename);

// The part of the URL path that the route matched: the whole path without a
// route (route == nullptr), else the path up to the end of the leftmost
// match of the route's expression (the whole path when it does not match).
// A route without a path template is a programming fault (base::Panic).
std::string Route(std::string_view path, const MatchedRoute* route);

// One byte range of a content of known size.
struct HttpRange {
  int64_t Start = 0;
  int64_t Length = 0;
  bool operator==(const HttpRange&) const = default;
};

// Parses a Range header ("bytes=0-99,-100,900-") for a content of size
// bytes. The empty header gives no ranges. Fails with "invalid range", or
// with "invalid range: failed to overlap" when parts lay beyond the content
// and none was left, or with "invalid range: too many ranges" for more than
// kMaxRanges (http/byte_ranges.h, which also coalesces overlapping ones).
std::vector<HttpRange> ParseRange(std::string_view header, int64_t size);

// Splits "host:port", ":port" and "[v6]:port" into host and port; false
// without a port separator or for an unbracketed IPv6 address ("::1:80").
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port);

}  // namespace http
