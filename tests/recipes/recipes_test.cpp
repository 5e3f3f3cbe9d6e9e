// Every shipped recipe but the office ones resolved for a fixture file and
// run on the exec server of the shipped configuration; the produced file
// is read back with identify, unzip, exiftool or as text.
#include "recipes_testing.h"

#include "api/execserver/job.h"
#include "api/file/types/types.h"

namespace vyro::recipes::testing {
namespace {

using baseconfig::VersionReplacer;

class ShippedRecipes : public RecipeRun {
 protected:
  // photo.tif (1600 x 1200), doc.pdf (3 pages), photo.jpg (300 x 200),
  // page.xml with its stylesheet.
  static void MakeFixtures() {
    static bool made = false;
    if (made) return;
    made = true;
    const fs::path d = dir_->path();
    Tool({"convert", "-size", "1600x1200", "gradient:red-blue", (d / "photo.tif").string()});
    Tool({"convert", "-size", "300x200", "xc:green", (d / "photo.jpg").string()});
    Tool({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite",
          "-sOutputFile=" + (d / "doc.pdf").string(), "-c",
          "/Helvetica findfont 72 scalefont setfont 1 1 3 { 100 400 moveto 20 string cvs show "
          "showpage } for"});
    base::test::WriteFile(d / "page.xslt", R"(<xsl:stylesheet version="1.0"
    xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="text"/>
  <xsl:template match="/">titles: <xsl:for-each select="//title"><xsl:value-of select="."/>;</xsl:for-each></xsl:template>
</xsl:stylesheet>
)");
  }
  void SetUp() override {
    RecipeRun::SetUp();
    if (HasFatalFailure()) return;
    MakeFixtures();
  }

  // The source and target placeholders of a produce job.
  VersionReplacer Placeholders(const baseconfig::File* source, const baseconfig::File& target) {
    VersionReplacer repl;
    repl.SetSource(ctx_, source);
    repl.SetTarget(ctx_, target);
    return repl;
  }
  std::string Identify(const fs::path& f) {
    return Tool({"identify", "-format", "%m %w %h\n", f.string() + "[0]"});
  }
};

// The image versions of a TIFF: previews fitting 250 and 1000 pixels and a
// JPEG of the original size; a JPEG gets no "full".
TEST_F(ShippedRecipes, ImageVersions) {
  auto src = Stored(P("photo.tif"), 101);
  const auto* image = &bc_->ProduceConfigCompiled->Classes.at("image");
  EXPECT_EQ(baseconfig::ClassProduceConfig::ProduceVersions(ctx_, image, "tif").Names(),
            (std::vector<std::string>{"full", "preview", "small"}));
  EXPECT_EQ(baseconfig::ClassProduceConfig::ProduceVersions(ctx_, image, "jpg").Names(),
            (std::vector<std::string>{"preview", "small"}));
  struct Case {
    const char* version;
    const char* identified;
  };
  int64_t id = 110;
  for (const Case& c : std::vector<Case>{{"preview", "JPEG 250 188\n"},
                                         {"small", "JPEG 1000 750\n"},
                                         {"full", "JPEG 1600 1200\n"}}) {
    auto target = Target(++id);
    VersionReplacer repl = Placeholders(src.get(), *target);
    const fileexec::Exec exec = Resolved(repl, Version("image", c.version));
    EXPECT_EQ(exec.Extension, "jpg");
    // The job writes to the S3 location through its signed address.
    EXPECT_EQ((*exec.Commands)[0].Args->back().File->Url.rfind("http://", 0), 0u);
    Receipt(exec);
    EXPECT_EQ(Identify(Fetched(*target, std::string(c.version) + ".jpg")), c.identified)
        << c.version;
  }
}

// A PDF's first page as preview, and the page archive of two heights with
// its progress posted to the target's progress route.
TEST_F(ShippedRecipes, PdfVersions) {
  auto src = Stored(P("doc.pdf"), 201);
  auto preview = Target(202);
  VersionReplacer repl = Placeholders(src.get(), *preview);
  Receipt(Resolved(repl, Version("pdf", "preview")));
  const std::string identified = Identify(Fetched(*preview, "pdf-preview.jpg"));
  EXPECT_EQ(identified.substr(0, 5), "JPEG ") << identified;
  EXPECT_NE(identified.find(" 250\n"), std::string::npos) << identified;

  auto pages = Target(203);
  VersionReplacer prepl = Placeholders(src.get(), *pages);
  Receipt(Resolved(prepl, Version("pdf", "pages")));
  const std::string listing = Tool({"unzip", "-l", Fetched(*pages, "pages.zip").string()});
  for (const char* entry : {"info.json", "400/", "1200/"}) {
    EXPECT_NE(listing.find(entry), std::string::npos) << entry << "\n" << listing;
  }
  const std::string posted = Tool(
      {"curl", "-sf", "http://127.0.0.1:" + std::to_string(progressPort_) + "/file/203/progress"});
  EXPECT_NE(posted.find("percent"), std::string::npos) << posted;
}

// The four metadata jobs: the stored file read from its address or as the
// job's body, the tool's XML, tags written into a delivered copy, the
// tool's tag list.
TEST_F(ShippedRecipes, MetadataJobs) {
  auto src = Stored(P("photo.jpg"), 301);
  const baseconfig::ProduceConfig& pc = *bc_->ProduceConfigCompiled;
  auto fileOf = [&](const bj::object& receipt, const std::string& name) {
    const execserver::JobReceipt r = execserver::ParseReceipt(json::Write(bj::value(receipt)));
    if (r.Exec.empty() || !r.Exec.back().Files) return std::string();
    auto it = r.Exec.back().Files->find(name);
    return it == r.Exec.back().Files->end() || !it->second ? std::string() : *it->second;
  };
  for (const char* input : {"", "body"}) {
    VersionReplacer repl;
    repl.SetSource(ctx_, src.get());
    repl.Set("%_meta.input%", input);
    const fileexec::Exec exec = Resolved(repl, pc.Metadata.Read.ProduceVersionConfig());
    const auto [status, body] = Ran(exec, *input ? base::test::ReadFile(P("photo.jpg")) : "");
    EXPECT_EQ(status, 200) << body;
    const execserver::JobReceipt r = execserver::ParseReceipt(body);
    ASSERT_FALSE(r.Exec.empty()) << body;
    ASSERT_TRUE(r.Exec.back().Files) << body;
    const bj::value meta = json::ParseStrict(*r.Exec.back().Files->at("metadata.json"));
    EXPECT_EQ(meta.at("_technical_metadata").at("width"), 300) << input;
    EXPECT_EQ(meta.at("_technical_metadata").at("height"), 200) << input;
  }

  VersionReplacer xml;
  xml.SetSource(ctx_, src.get());
  xml.Set("%_meta.format%", "xml");
  const std::string out = fileOf(Receipt(Resolved(xml, pc.Metadata.ExifRead.ProduceVersionConfig())),
                                 "metadata.out");
  EXPECT_NE(out.find("<rdf:RDF"), std::string::npos) << out.substr(0, 300);

  VersionReplacer write;
  write.SetSource(ctx_, src.get());
  write.Set("%_source.extension%", "jpg");
  write.Set("%_exif_meta%", R"(["-XMP-dc:Title=Written by the recipe"])");
  const auto [wstatus, written] = Ran(Resolved(write, pc.Metadata.ExifWrite.ProduceVersionConfig()));
  EXPECT_EQ(wstatus, 200);
  base::test::WriteFile(P("written.jpg"), written);
  EXPECT_EQ(Tool({"exiftool", "-s3", "-XMP-dc:Title", P("written.jpg").string()}),
            "Written by the recipe\n");

  VersionReplacer list;
  const auto [lstatus, tags] = Ran(Resolved(list, pc.Metadata.ExifList.ProduceVersionConfig()));
  EXPECT_EQ(lstatus, 200);
  EXPECT_NE(tags.find("\"XMP-dc\""), std::string::npos) << tags.substr(0, 300);
}

// The audio and video cookbooks read metadata only: their recipes run the
// metadata helper on the stored file (a short WAV for both).
TEST_F(ShippedRecipes, AudioAndVideoMetadata) {
  Tool({"python3", "-c",
        "import sys, wave\nw = wave.open(sys.argv[1], 'wb')\nw.setnchannels(1)\n"
        "w.setsampwidth(2)\nw.setframerate(8000)\nw.writeframes(bytes(16000))\nw.close()",
        P("tone.wav").string()});
  auto src = Stored(P("tone.wav"), 351);
  for (const char* recipe : {"audio:metadata", "video:metadata"}) {
    baseconfig::ProduceVersionConfig v;
    v.Base.RecipeName = recipe;
    VersionReplacer repl;
    repl.SetSource(ctx_, src.get());
    const auto [status, body] = Ran(Resolved(repl, v));
    EXPECT_EQ(status, 200) << body;
    const execserver::JobReceipt r = execserver::ParseReceipt(body);
    ASSERT_FALSE(r.Exec.empty()) << body;
    ASSERT_TRUE(r.Exec.back().Files) << body;
    const bj::value meta = json::ParseStrict(*r.Exec.back().Files->at("metadata.json"));
    EXPECT_EQ(std::string(meta.at("_technical_metadata").at("mime_type").as_string()).substr(0, 6), "audio/")
        << recipe << " " << json::Write(meta.at("_technical_metadata"));
  }
}

// A remote file copied into storage, and one beyond the size limit
// refused with nothing stored.
TEST_F(ShippedRecipes, CopyOfARemoteFile) {
  auto remote = Stored(P("photo.jpg"), 401);
  const baseconfig::ProduceConfig& pc = *bc_->ProduceConfigCompiled;
  auto target = Target(402);
  VersionReplacer repl = Placeholders(remote.get(), *target);
  repl.Set("%_source.extension%", "jpg");
  repl.Set("%upload_size_limit%", "1000000");
  Receipt(Resolved(repl, *pc.Copy));
  EXPECT_EQ(base::test::ReadFile(Fetched(*target, "copied.jpg")),
            base::test::ReadFile(P("photo.jpg")));

  auto refused = Target(403);
  VersionReplacer small = Placeholders(remote.get(), *refused);
  small.Set("%_source.extension%", "jpg");
  small.Set("%upload_size_limit%", "10");
  const auto [status, body] = Ran(Resolved(small, *pc.Copy));
  EXPECT_NE(execserver::ParseReceipt(body).Error, "") << body;
  EXPECT_NE(base::test::Run({"curl", "-sf", "-o", "/dev/null", refused->GETUrl(ctx_)}).exit, 0);
}

// One IIIF tile of the stored image, delivered as the job's body.
TEST_F(ShippedRecipes, IIIFTile) {
  auto src = Stored(P("photo.tif"), 501);
  src->Metadata.Group("_technical_metadata").Set("width", 1600);
  src->Metadata.Group("_technical_metadata").Set("height", 1200);
  VersionReplacer repl;
  repl.SetSource(ctx_, src.get());
  for (auto [k, v] : std::vector<std::pair<const char*, const char*>>{{"%_iiif.region%", "0,0,800,600"},
                                                                      {"%_iiif.size%", "200,"},
                                                                      {"%_iiif.rotation%", "0"},
                                                                      {"%_iiif.quality%", "default"},
                                                                      {"%_iiif.format%", "png"}}) {
    repl.Set(k, v);
  }
  const auto [status, body] = Ran(Resolved(repl, *bc_->ProduceConfigCompiled->IIIF));
  EXPECT_EQ(status, 200);
  base::test::WriteFile(P("tile.png"), body);
  EXPECT_EQ(Identify(P("tile.png")), "PNG 200 150\n");
}

// Files produced with produce options: rotated, cropped, resized, in grey
// and stripped, stored or delivered at once; option values of the wrong
// form never reach ImageMagick.
TEST_F(ShippedRecipes, ProduceOptions) {
  auto src = Stored(P("photo.tif"), 601);
  const baseconfig::ProduceConfig& pc = *bc_->ProduceConfigCompiled;
  file::types::FileProduceOpts opts;
  opts.Format = "png";
  opts.Transform.RotateZ = 90;
  // The crop applies to the rotated image (1200 x 1600).
  opts.Transform.Crop = file::types::CropTransform{.Top = 0, .Left = 0, .Width = 600, .Height = 800};
  opts.Size = "200x";
  opts.Colorspace = "Gray";
  opts.Strip = true;
  auto target = Target(602);
  VersionReplacer repl = Placeholders(src.get(), *target);
  opts.FillReplacer(repl);
  const fileexec::Exec exec = Resolved(repl, *pc.Produce);
  EXPECT_EQ(exec.Extension, "png");
  Receipt(exec);
  const fs::path stored = Fetched(*target, "produced.png");
  EXPECT_EQ(Identify(stored), "PNG 200 267\n");
  EXPECT_EQ(Tool({"identify", "-format", "%[colorspace]", stored.string()}), "Gray");

  // Delivered: the body of the answer; hostile texts are left out.
  file::types::FileProduceOpts hostile;
  hostile.Format = "jpg";
  hostile.Size = "100x100 -write /tmp/x";
  hostile.Gravity = "@/etc/passwd";
  hostile.Colorspace = "-help";
  hostile.Overlay.URL = "file:///etc/passwd";
  VersionReplacer body;
  body.SetSource(ctx_, src.get());
  body.Set("%_target.url%", "");
  body.Set("%_stdout.type%", "body");
  hostile.FillReplacer(body);
  const fileexec::Exec direct = Resolved(body, *pc.Produce);
  for (const auto& a : *(*direct.Commands)[0].Args) {
    EXPECT_EQ(a.Value.find("/etc/passwd"), std::string::npos);
    EXPECT_EQ(a.Value.find("-write"), std::string::npos);
    EXPECT_NE(a.Value, "-help");
  }
  const auto [status, bytes] = Ran(direct);
  EXPECT_EQ(status, 200);
  base::test::WriteFile(P("delivered.jpg"), bytes);
  EXPECT_EQ(Identify(P("delivered.jpg")), "JPEG 1600 1200\n");
}

// An export's XML as the job's body, transformed by the stylesheet the
// source address gives.
TEST_F(ShippedRecipes, XSLTTransform) {
  auto sheet = Stored(P("page.xslt"), 701);
  VersionReplacer repl;
  repl.SetSource(ctx_, sheet.get());
  repl.Set("%_target.url%", "");
  const auto [status, body] = Ran(Resolved(repl, *bc_->ProduceConfigCompiled->XSLT),
                                  "<objects><title>one</title><title>two</title></objects>");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "titles: one;two;");
}

}  // namespace
}  // namespace vyro::recipes::testing
