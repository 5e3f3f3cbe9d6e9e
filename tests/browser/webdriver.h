// Test support of the browser tests: headless Chromium driven over
// WebDriver by a chromedriver that the test starts, and the decoding of its
// PNG screenshots. For tests only (header only).
//
// The browser runs with --no-sandbox only because the tests run as root,
// where Chromium refuses its sandbox.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/json.hpp>

#include "base/test_process.h"
#include "crypto/base64.h"
#include "http/client/httpclient.h"
#include "json/json.h"

namespace vyro::browser_testing {

// The driver is started from kChromeDriver, while kChromium reaches it as the "binary" of the
// session's capabilities. A machine that keeps either program elsewhere needs these two paths
// changed.
constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kChromeDriver = "/usr/bin/chromedriver";
// The property under which the WebDriver standard wraps an element reference; Find reads the
// element's id from it.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// A decoded 8-bit RGB or RGBA PNG without interlacing (what Chromium's
// screenshots are); anything else throws.
struct BrowserPng {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;
  std::vector<uint8_t> pixels;  // rows of width * channels bytes

  // Packs a pixel as 0xRRGGBB, so the bytes 255, 128, 0 give 0xFF8000. Alpha is left out: two
  // pixels that differ in nothing else count as one colour. The caller keeps x and y inside the
  // image, as InkIn does by cutting its box.
  uint32_t Rgb(uint32_t x, uint32_t y) const {
    const uint8_t* p = &pixels[(size_t(y) * width + x) * channels];
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  }

  static BrowserPng Decode(std::string_view data) {
    auto be32 = [&](size_t at) {
      const auto* p = reinterpret_cast<const uint8_t*>(data.data() + at);
      return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    };
    if (data.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) {
      throw std::runtime_error("not a PNG");
    }
    BrowserPng img;
    std::string idat;
    // A chunk is a 4-byte length, a 4-byte type, the body and a 4-byte checksum, which is skipped
    // unread; hence the 12. The IHDR at 8 with its 13-byte body puts the next chunk at 8 + 12 + 13
    // = 33.
    for (size_t at = 8; at + 12 <= data.size();) {
      const uint32_t len = be32(at);
      const std::string_view type = data.substr(at + 4, 4);
      if (at + 12 + len > data.size()) throw std::runtime_error("truncated chunk");
      const std::string_view body = data.substr(at + 8, len);
      if (type == "IHDR") {
        img.width = be32(at + 8);
        img.height = be32(at + 12);
        const int depth = uint8_t(body[8]), color = uint8_t(body[9]), interlace = uint8_t(body[12]);
        if (depth != 8 || (color != 2 && color != 6) || interlace != 0) {
          throw std::runtime_error("unsupported PNG kind");
        }
        img.channels = color == 6 ? 4 : 3;
      } else if (type == "IDAT") {
        // One zlib stream may be spread over several IDAT chunks, so the bodies are joined in file
        // order and inflated once after the loop.
        idat.append(body);
      }
      at += 12 + len;
    }
    const size_t stride = size_t(img.width) * img.channels;
    // Each row has one filter byte ahead of its pixels. For 800x600 RGB the stride is 2400 and the
    // inflated size must be exactly 2401 * 600 = 1440600: less is caught by comparing rawLen, more
    // by uncompress itself. Without an IHDR, channels is still 0 and the data is refused before
    // inflating.
    std::vector<uint8_t> raw((stride + 1) * img.height);
    uLongf rawLen = raw.size();
    if (img.channels == 0 ||
        uncompress(raw.data(), &rawLen, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) !=
            Z_OK ||
        rawLen != raw.size()) {
      throw std::runtime_error("bad PNG image data");
    }
    img.pixels.resize(stride * img.height);
    const size_t bpp = img.channels;
    for (size_t y = 0; y < img.height; ++y) {
      const uint8_t filter = raw[y * (stride + 1)];
      const uint8_t* in = &raw[y * (stride + 1) + 1];
      uint8_t* out = &img.pixels[y * stride];
      const uint8_t* up = y > 0 ? out - stride : nullptr;
      // Undoes the row filter. Each byte is stored as its difference from a prediction made of
      // decoded neighbours: a to the left, b above, c above left, 0 where there is none. Rows must
      // therefore run top down and bytes left to right.
      for (size_t i = 0; i < stride; ++i) {
        const int a = i >= bpp ? out[i - bpp] : 0;
        const int b = up ? up[i] : 0;
        const int c = up && i >= bpp ? up[i - bpp] : 0;
        int pred = 0;
        switch (filter) {
          case 0:
            break;
          case 1:
            pred = a;
            break;
          case 2:
            pred = b;
            break;
          case 3:
            pred = (a + b) / 2;
            break;
          case 4: {
            const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b),
                      pc = std::abs(p - c);
            // The Paeth choice: the neighbour nearest to a + b - c, ties going to a, then b. With
            // a=10, b=20, c=12, p is 18, the distances are 8, 2 and 6, and b is taken.
            pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            break;
          }
          default:
            throw std::runtime_error("bad PNG filter");
        }
        // The sum wraps modulo 256 as the format demands: 250 + 10 gives 4.
        out[i] = uint8_t(in[i] + pred);
      }
    }
    return img;
  }
};

// chromedriver started by this test, and one browser session of it. Every
// call throws std::runtime_error with the driver's answer when it fails.
class WebDriver {
 public:
  explicit WebDriver(const std::string& dir) {
    port_ = base::test::FreePort();
    driver_ = std::make_unique<base::test::Background>(
        std::vector<std::string>{kChromeDriver, "--port=" + std::to_string(port_)},
        std::vector<std::string>{}, dir + "/chromedriver.log");
    if (!driver_->Started()) throw std::runtime_error("cannot start chromedriver");
    // Up to 100 looks, 100 ms apart. Call throws while nothing listens yet, which counts as "not
    // ready". If the driver never gets ready, the loop just ends and the POST of the session
    // throws instead.
    for (int i = 0; i < 100; ++i) {
      try {
        if (Call("GET", "/status").at("ready") == true) break;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    boost::json::value caps = json::ParseStrict(R"({"capabilities": {"alwaysMatch": {
      "browserName": "chrome",
      "goog:chromeOptions": {"binary": ")" + std::string(kChromium) +
                                                R"(", "args": [
        "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
        "--no-first-run", "--password-store=basic", "--hide-scrollbars",
        "--window-size=800,600", "--user-data-dir=)" +
                                                dir + R"(/profile"]}}}})");
    session_ = std::string(Call("POST", "/session", caps).at("sessionId").as_string());
    // Find thus waits up to 5 seconds for an element to appear. The page load limit of 20 seconds
    // stays below the 30 of Call, so the driver's own error arrives before the client gives up.
    Call("POST", S("/timeouts"), json::ParseStrict(R"({"implicit": 5000, "pageLoad": 20000})"));
  }
  ~WebDriver() {
    // The session is ended while driver_ still runs, since members are destroyed after this body.
    // A failure is swallowed because a destructor must not throw.
    if (!session_.empty()) {
      try {
        Call("DELETE", S(""));
      } catch (const std::exception&) {
      }
    }
  }
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // The "value" of the driver's answer.
  boost::json::value Call(const std::string& method, const std::string& path,
                          const boost::json::value& body = nullptr) {
    http::client::Request req;
    req.Method = method;
    req.Url = "http://127.0.0.1:" + std::to_string(port_) + path;
    if (method == "POST") {
      // WebDriver wants a JSON object with every POST, so a call without a body, such as Click,
      // sends {}.
      req.Body = json::Write(body.is_null() ? boost::json::value(boost::json::object()) : body);
      req.Headers.push_back({"Content-Type", "application/json"});
    }
    http::client::Options opts;
    opts.Timeout = std::chrono::seconds(30);
    const http::client::Response res = http::client::Client(opts).Do(req);
    if (res.Status != 200) {
      throw std::runtime_error(method + " " + path + ": " + std::to_string(res.Status) + " " +
                               res.Body);
    }
    return json::ParseStrict(res.Body).as_object().at("value");
  }
  std::string S(const std::string& path) const { return "/session/" + session_ + path; }

  void Go(const std::string& url) { Call("POST", S("/url"), {{"url", url}}); }
  std::string Url() { return std::string(Call("GET", S("/url")).as_string()); }
  std::string Find(const std::string& css) {
    boost::json::value v = Call("POST", S("/element"), {{"using", "css selector"}, {"value", css}});
    return std::string(v.at(kElementKey).as_string());
  }
  void Type(const std::string& css, const std::string& text) {
    Call("POST", S("/element/" + Find(css) + "/value"), {{"text", text}});
  }
  void Click(const std::string& css) { Call("POST", S("/element/" + Find(css) + "/click")); }
  // The script is the body of a function: without a "return" the answer is null.
  boost::json::value Script(const std::string& script) {
    return Call("POST", S("/execute/sync"), {{"script", script}, {"args", boost::json::array()}});
  }
  std::string Screenshot() {
    return crypto::Base64StdDecode(Call("GET", S("/screenshot")).as_string());
  }

 private:
  uint16_t port_ = 0;
  std::unique_ptr<base::test::Background> driver_;
  std::string session_;
};

// What is drawn inside an element's box (its WebDriver rect, in CSS pixels)
// of a screenshot taken at the pixel ratio: the box's size in pixels, cut
// at the image's edge, and the share of its pixels that differ from its
// most common colour (0 for a blank box).
struct Ink {
  uint32_t width = 0;
  uint32_t height = 0;
  double share = 0;
};

inline Ink InkIn(const BrowserPng& png, const boost::json::object& rect, double dpr) {
  // CSS pixels times the ratio, fractions dropped: x 10 and width 100 at ratio 2 cover the columns
  // 20 to 219.
  const auto x0 = uint32_t(rect.at("x").to_number<double>() * dpr),
             y0 = uint32_t(rect.at("y").to_number<double>() * dpr);
  const auto x1 = std::min(png.width, uint32_t(x0 + rect.at("width").to_number<double>() * dpr)),
             y1 = std::min(png.height, uint32_t(y0 + rect.at("height").to_number<double>() * dpr));
  Ink ink;
  if (x1 <= x0 || y1 <= y0) return ink;
  ink.width = x1 - x0;
  ink.height = y1 - y0;
  std::unordered_map<uint32_t, size_t> colours;
  for (uint32_t y = y0; y < y1; ++y) {
    for (uint32_t x = x0; x < x1; ++x) ++colours[png.Rgb(x, y)];
  }
  size_t background = 0;
  for (const auto& [rgb, n] : colours) background = std::max(background, n);
  const double area = double(ink.width) * ink.height;
  // With 4900 of 5000 pixels in the commonest colour the share is 100 / 5000 = 0.02.
  ink.share = (area - double(background)) / area;
  return ink;
}

}  // namespace vyro::browser_testing
