#include <gd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <memory>
#include <string>

#include "api/email/funcs.h"
#include "base/text.h"
#include "core/global/global.h"
#include "crypto/base64.h"
#include "http/client/httpclient.h"
#include "mime/sniff.h"

namespace vyro::email {

namespace {

constexpr auto kFetchTimeout = std::chrono::seconds(5);
constexpr size_t kMaxImage = size_t{4} << 20;

struct ImageType {
  std::string_view ext;
  std::string_view mime;
};
// The types a browser displays, by extension.
constexpr ImageType kDisplayable[] = {{"bmp", "image/bmp"},  {"gif", "image/gif"},
                                      {"jpeg", "image/jpeg"}, {"jpg", "image/jpeg"},
                                      {"png", "image/png"},  {"svg", "image/svg+xml"},
                                      {"webp", "image/webp"}};

const ImageType* ByExt(std::string_view ext) {
  for (const ImageType& t : kDisplayable) {
    if (t.ext == ext) return &t;
  }
  return nullptr;
}

// The first displayable extension registered for the type, in alphabetical
// order of the extensions.
std::string ExtOfType(std::string_view mime) {
  const size_t semi = mime.find(';');
  const std::string_view bare = base::TrimSpace(mime.substr(0, semi));
  for (const ImageType& t : kDisplayable) {
    if (t.mime == bare) return std::string(t.ext);
  }
  return "";
}

struct GdImage {
  gdImagePtr p = nullptr;
  ~GdImage() {
    if (p) gdImageDestroy(p);
  }
};

struct GdBytes {
  void* p = nullptr;
  int size = 0;
  ~GdBytes() {
    if (p) gdFree(p);
  }
  std::string Take() const { return p ? std::string(static_cast<const char*>(p), size) : ""; }
};

std::string Encode(gdImagePtr img, std::string_view ext) {
  GdBytes out;
  if (ext == "jpg" || ext == "jpeg") {
    out.p = gdImageJpegPtr(img, &out.size, 75);
  } else if (ext == "gif") {
    out.p = gdImageGifPtr(img, &out.size);
  } else if (ext == "bmp") {
    out.p = gdImageBmpPtr(img, &out.size, 0);
  } else {
    out.p = gdImagePngPtr(img, &out.size);
  }
  return out.Take();
}

// The image decoded, fitted into size × size by nearest-neighbour sampling
// (never enlarged) and encoded again; "" on any failure.
std::string Fit(const std::string& data, std::string_view ext, int64_t size) {
  GdImage src;
  void* bytes = const_cast<char*>(data.data());
  const int n = static_cast<int>(data.size());
  if (ext == "jpg" || ext == "jpeg") {
    src.p = gdImageCreateFromJpegPtr(n, bytes);
  } else if (ext == "png") {
    src.p = gdImageCreateFromPngPtr(n, bytes);
  } else if (ext == "gif") {
    src.p = gdImageCreateFromGifPtr(n, bytes);
  } else if (ext == "bmp") {
    src.p = gdImageCreateFromBmpPtr(n, bytes);
  }
  if (!src.p) return "";
  const int w = gdImageSX(src.p), h = gdImageSY(src.p);
  if (w <= 0 || h <= 0) return "";
  int nw = w, nh = h;
  if (w > size || h > size) {
    if (w >= h) {
      nw = static_cast<int>(size);
      nh = std::max(1, static_cast<int>((static_cast<int64_t>(h) * size + w / 2) / w));
    } else {
      nh = static_cast<int>(size);
      nw = std::max(1, static_cast<int>((static_cast<int64_t>(w) * size + h / 2) / h));
    }
  }
  GdImage dst;
  dst.p = gdImageCreateTrueColor(nw, nh);
  if (!dst.p) return "";
  gdImageAlphaBlending(dst.p, 0);
  gdImageSaveAlpha(dst.p, 1);
  for (int y = 0; y < nh; ++y) {
    const int sy = static_cast<int>(static_cast<int64_t>(y) * h / nh);
    for (int x = 0; x < nw; ++x) {
      const int sx = static_cast<int>(static_cast<int64_t>(x) * w / nw);
      const int c = gdImageGetTrueColorPixel(src.p, sx, sy);
      gdImageSetPixel(dst.p, x, y, c);
    }
  }
  return Encode(dst.p, ext);
}

std::string Placeholder(int64_t size) {
  const int s = static_cast<int>(size < 1 ? 100 : std::min<int64_t>(size, 4096));
  GdImage img;
  img.p = gdImageCreateTrueColor(s, s);
  if (!img.p) return "";
  gdImageFilledRectangle(img.p, 0, 0, s - 1, s - 1, gdTrueColor(150, 150, 150));
  return Encode(img.p, "png");
}

template <class S>
std::string_view SV(const S& s) {
  return std::string_view(s.data(), s.size());
}

std::string Origin(const boost::urls::url_view& u) {
  std::string o = base::AsciiLower(SV(u.scheme())) + "://" + base::AsciiLower(SV(u.encoded_host()));
  if (u.has_port()) o += ":" + std::string(SV(u.port()));
  return o;
}

}  // namespace

std::string ToBase64(std::string_view rawURL, int64_t size) {
  auto parsed = boost::urls::parse_uri_reference(rawURL);
  if (!parsed) return "";
  const boost::urls::url_view u = *parsed;
  if (SV(u.encoded_path()).empty() || SV(u.encoded_path()) == "/") return "";
  const std::string& extText = global::G().Config.Vyro.ExternalURL;
  if (extText.empty()) return "";
  auto extParsed = boost::urls::parse_uri(extText);
  if (!extParsed) return "";
  const boost::urls::url_view ext = *extParsed;
  std::string absolute;
  if (u.has_authority()) {
    if (!u.has_scheme() || Origin(u) != Origin(ext)) return "";
    absolute = std::string(rawURL);
  } else {
    absolute = Origin(ext) + std::string(SV(ext.encoded_path())) + std::string(rawURL);
  }
  std::string extension;
  if (const size_t dot = absolute.rfind('.');
      dot != std::string::npos && absolute.find_first_of("/\\", dot) == std::string::npos) {
    extension = base::AsciiLower(absolute.substr(dot + 1));
    if (!ByExt(extension)) return "";
  }

  std::string body;
  try {
    http::client::Options opts;
    opts.Timeout = kFetchTimeout;
    opts.ConnectTimeout = kFetchTimeout;
    opts.FollowRedirects = false;
    opts.MaxBody = kMaxImage;
    http::client::Request req;
    req.Url = absolute;
    const http::client::Response res = http::client::Client(opts).Do(req);
    if (res.Status != 200) return "";
    body = res.Body;
  } catch (const std::exception&) {
    return "";
  }

  std::string data;
  if (extension.empty()) extension = ExtOfType(mime::DetectContentType(body));
  if (extension.empty()) {
    data = Placeholder(size);
    extension = "png";
  } else if (extension == "webp" || extension == "svg" || size < 1) {
    data = std::move(body);
  } else {
    data = Fit(body, extension, size);
  }
  if (data.empty()) return "";
  return "data:" + std::string(ByExt(extension)->mime) + ";base64," + crypto::Base64Std(data);
}

}  // namespace vyro::email
