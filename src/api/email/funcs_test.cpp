#include "api/email/funcs.h"

#include <gd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "core/global/global.h"
#include "crypto/base64.h"
#include "http/engine/server.h"

namespace vyro::email {
namespace {

using namespace std::chrono_literals;

struct Case {
  const char* tmpl;
  boost::json::value data;
  const char* want;  // nullptr: the rendering fails
  bool prefix = false;
};

std::string RunTmpl(const std::string& text, const boost::json::value& data, bool html) {
  const loca::LanguageTag fe[] = {loca::LanguageTag::Parse("de-DE")};
  const loca::LanguageTag dl[] = {loca::LanguageTag::Parse("en-US")};
  tmpl::Template t("t");
  tmpl::FuncMap f = TemplateFuncs(fe, dl, {}, {});
  if (html) AddFuncs(f, LibraryFuncs());
  t.Html(html).Funcs(f).Parse(text);
  return t.Execute(data);
}

TEST(TemplateFuncs, TheTable) {
  std::set<std::string> names;
  for (const auto& [name, fn] : TemplateFuncs({}, {}, {}, {})) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"ToString", "Split", "Debugf", "LocaHTML", "LocaText",
                                          "LocaData", "LocaFrontend", "PP", "Duration", "Datetime",
                                          "Deref", "Map", "HumanByteSize", "Litter", "NonZero",
                                          "WrapLines", "IncInt", "ToMap", "Unmarshal", "Marshal",
                                          "ToBase64"}));

  const boost::json::value loca{{"de-DE", "Haus"}, {"en-US", "house"}};
  const Case cases[] = {
      {"{{ Datetime .v }}", {{"v", "2023-03-05T07:08:09+01:00"}}, "2023\u201103\u201105\u00a007:08:09"},
      {"{{ Datetime .v }}", {{"v", nullptr}}, ""},
      {"{{ Datetime 5 }}", nullptr, "5 int"},
      {"{{ HumanByteSize 999 }}", nullptr, "999\u00a0B"},
      {"{{ HumanByteSize 1500 }}", nullptr, "1.5\u00a0kB"},
      {"{{ Map \"a\" 1 \"b\" }}", nullptr, nullptr},
      {"{{ Map 1 1 }}", nullptr, nullptr},
      {"{{ $m := Map \"a\" 1 \"b\" 2 }}{{ len $m }}{{ $m.b }}", nullptr, "22"},
      {"{{ NonZero 0 }}|{{ NonZero \"\" }}|{{ NonZero 3 }}", nullptr, "||3"},
      {"{{ NonZero }}", nullptr, nullptr},
      {"{{ Unmarshal \"{\" }}", nullptr, "Unable to unmarshal: {. Error: ", true},
      {"{{ (Unmarshal \"{\\\"a\\\": 2}\").a }}", nullptr, "2"},
      {"{{ WrapLines \"\" \"ul\" \"li\" }}", nullptr, ""},
      {"{{ WrapLines .v \"ul\" \"li\" }}", {{"v", "one\n<b>"}}, "<ul>\n<li>one</li>\n<li>&lt;b&gt;</li>\n</ul>"},
      {"{{ LocaText \"no.such\" \".key\" }}", nullptr, "[!no.such.key]"},
      {"{{ LocaData .v }}|{{ LocaFrontend .v }}", {{"v", loca}}, "house|Haus"},
      {"{{ LocaData 5 }}", nullptr, nullptr},
      {"{{ ToMap 5 }}", nullptr, nullptr},
      {"{{ index (ToMap .v) \"de-DE\" }}", {{"v", loca}}, "Haus"},
      {"{{ Marshal .v }}", {{"v", {{"a", 1}}}}, "{\n    \"a\": 1\n}"},
      {"{{ Marshal .missing }}", boost::json::object(), ""},
      {"{{ Split \"a,b\" \",\" }}", nullptr, "[a b]"},
      {"{{ IncInt 4 }}", nullptr, "5"},
      {"{{ Duration 90000000000 }}|{{ Duration 0 }}", nullptr, "1m30s|"},
      {"{{ Deref .v }}", {{"v", nullptr}}, nullptr},
      {"{{ Deref .v }}", {{"v", 7}}, "7"},
      {"{{ ToString \"bytes\" }}", nullptr, "bytes"},
      {"{{ Debugf \"debug %d\" 1 }}", nullptr, ""},
      {"{{ PP 1 }}", nullptr, "<pre>(int) 1</pre>"},
      {"{{ Litter .v }}", {{"v", {{"a", "<"}}}}, "map[string]interface {}{\"a\":\"<\"}"},
  };
  for (const Case& c : cases) {
    if (c.want == nullptr) {
      EXPECT_THROW(RunTmpl(c.tmpl, c.data, false), tmpl::Error) << c.tmpl;
      continue;
    }
    std::string got;
    EXPECT_NO_THROW(got = RunTmpl(c.tmpl, c.data, false)) << c.tmpl;
    if (c.prefix) {
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.tmpl << " gave " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.tmpl;
    }
  }
}

TEST(TemplateFuncs, HtmlTemplates) {
  const Case cases[] = {
      // trusted HTML stays, plain text is escaped
      {"{{ LocaHTML \"no.key\" }}{{ LocaText \"<k>\" }}", nullptr, "[!no.key][!&lt;k&gt;]"},
      {"{{ WrapLines \"a\" \"p\" \"b\" }}", nullptr, "<p>\n<b>a</b>\n</p>"},
      {"{{ upper \"ab\" }} {{ add 1 2 }} {{ join \"-\" (list \"x\" \"y\") }}", nullptr, "AB 3 x-y"},
      {"{{ regexReplaceAll \"[0-9]+\" \"a12b3\" \"#\" }} {{ regexMatch \"^a\" \"abc\" }}", nullptr,
       "a#b# true"},
      {"{{ b64enc \"hi\" }} {{ get (dict \"k\" \"v\") \"k\" }} {{ div 7 2 }}", nullptr, "aGk= v 3"},
      {"{{ div 1 0 }}", nullptr, nullptr},
      {"{{ regexMatch \"(\" \"x\" }}", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    if (c.want == nullptr) {
      EXPECT_THROW(RunTmpl(c.tmpl, c.data, true), tmpl::Error) << c.tmpl;
    } else {
      EXPECT_EQ(RunTmpl(c.tmpl, c.data, true), c.want) << c.tmpl;
    }
  }
}

// A PNG of w × h pixels, red.
std::string Png(int w, int h) {
  gdImagePtr img = gdImageCreateTrueColor(w, h);
  gdImageFilledRectangle(img, 0, 0, w - 1, h - 1, gdTrueColor(200, 0, 0));
  int size = 0;
  void* p = gdImagePngPtr(img, &size);
  std::string out(static_cast<const char*>(p), size);
  gdFree(p);
  gdImageDestroy(img);
  return out;
}

struct Decoded {
  std::string mime;
  int w = 0, h = 0;
  int rgb = -1;  // the first pixel
  std::string bytes;
};

Decoded Decode(const std::string& dataUrl) {
  Decoded d;
  const size_t semi = dataUrl.find(";base64,");
  if (!dataUrl.starts_with("data:") || semi == std::string::npos) return d;
  d.mime = dataUrl.substr(5, semi - 5);
  d.bytes = crypto::Base64StdDecode(dataUrl.substr(semi + 8));
  gdImagePtr img = nullptr;
  if (d.mime == "image/png") {
    img = gdImageCreateFromPngPtr(static_cast<int>(d.bytes.size()), d.bytes.data());
  } else if (d.mime == "image/jpeg") {
    img = gdImageCreateFromJpegPtr(static_cast<int>(d.bytes.size()), d.bytes.data());
  }
  if (img != nullptr) {
    d.w = gdImageSX(img);
    d.h = gdImageSY(img);
    const int c = gdImageGetTrueColorPixel(img, 0, 0);
    d.rgb = (gdTrueColorGetRed(c) << 16) | (gdTrueColorGetGreen(c) << 8) | gdTrueColorGetBlue(c);
    gdImageDestroy(img);
  }
  return d;
}

class ToBase64Fetch : public ::testing::Test {
 protected:
  ToBase64Fetch() : png_(Png(300, 150)), server_({}, [this](http::Request& r, http::ResponseWriter& w) {
                      Handle(r, w);
                    }) {
    server_.Listen("127.0.0.1:0");
    server_.Start();
    origin_ = "http://127.0.0.1:" + std::to_string(server_.Port());
    old_ = global::G().Config.Vyro.ExternalURL;
    global::G().Config.Vyro.ExternalURL = origin_ + "/base";
  }
  ~ToBase64Fetch() override { global::G().Config.Vyro.ExternalURL = old_; }

  void Handle(http::Request& r, http::ResponseWriter& w) {
    if (r.Path == "/base/img.png" || r.Path == "/base/noext" || r.Path == "/base/photo.JPG") {
      w.Write(png_);
    } else if (r.Path == "/base/text") {
      w.Write("just some text");
    } else if (r.Path == "/base/moved.png") {
      w.Header().Set("Location", "http://192.0.2.1/elsewhere.png");
      w.WriteHeader(302);
    } else if (r.Path == "/base/slow.png") {
      std::this_thread::sleep_for(7s);
      w.Write(png_);
    } else {
      w.WriteHeader(404);
    }
  }

  std::string png_;
  http::engine::Server server_;
  std::string origin_;
  std::string old_;
};

TEST_F(ToBase64Fetch, FetchFitAndRefusals) {
  const Decoded same = Decode(ToBase64("/img.png", 0));
  EXPECT_EQ(same.mime, "image/png");
  EXPECT_EQ(same.bytes, png_) << "size 0 returns the fetched bytes unchanged";

  const Decoded fitted = Decode(ToBase64("/img.png", 60));
  EXPECT_EQ(fitted.mime, "image/png");
  EXPECT_EQ(fitted.w, 60);
  EXPECT_EQ(fitted.h, 30);
  EXPECT_EQ(fitted.rgb, 0xC80000);

  const Decoded notEnlarged = Decode(ToBase64(origin_ + "/base/img.png", 1000));
  EXPECT_EQ(notEnlarged.w, 300);

  // the extension names the format: a PNG under .JPG is no JPEG, so it fails
  EXPECT_EQ(ToBase64("/photo.JPG", 50), "");

  const Decoded detected = Decode(ToBase64("/noext", 0));
  EXPECT_EQ(detected.mime, "image/png");
  EXPECT_EQ(detected.bytes, png_);

  const Decoded placeholder = Decode(ToBase64("/text", 0));
  EXPECT_EQ(placeholder.mime, "image/png");
  EXPECT_EQ(placeholder.w, 100);
  EXPECT_EQ(placeholder.h, 100);
  EXPECT_EQ(placeholder.rgb, 0x969696);

  for (const std::string& url : {origin_ + "/base/img.png?w=1", std::string("/a.tif"), std::string(""),
                                 std::string("/"), std::string("http://192.0.2.1/base/img.png"),
                                 std::string("/moved.png"), std::string("/missing.png")}) {
    EXPECT_EQ(ToBase64(url, 0), "") << url;
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ToBase64("/slow.png", 0), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6500ms);

  global::G().Config.Vyro.ExternalURL.clear();
  EXPECT_EQ(ToBase64("/img.png", 0), "") << "a relative URL needs the external URL";
}

}  // namespace
}  // namespace vyro::email
