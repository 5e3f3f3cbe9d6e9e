// The IIIF manifest of objects in memory, read back as JSON: one manifest
// per stream, canvases of the displayable versions of preferred files,
// ranges along files and nested rows, the provider's default logo, and
// the image information of a file.
#include "api/objectexport/iiif_export.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/file.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/object/model/object.h"
#include "api/vcontext/output.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "json/json.h"
#include "loca/localization.h"

namespace vyro::objectexport::iiif_test {
namespace {

using datamodel::Field;
using datamodel::Mask;
using datamodel::Table;
using namespace datamodel::testing;
using object::Object;
using object::Record;
using object::Value;

// book (1): title text (standard), photo files (shown in detail), shots
// nested (caption text), author link to person (in the file order);
// person (2): name text (standard), portrait files.
struct Model {
  // The masks and fields below are plain pointers into the structures the Add helpers return by
  // reference; the datamodel is the part held through a shared pointer, and the test objects keep
  // that same pointer.
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  Mask *mask = nullptr, *person = nullptr;
  Field *title = nullptr, *photo = nullptr, *shots = nullptr, *caption = nullptr, *author = nullptr,
        *name = nullptr, *portrait = nullptr;
  // The build order matters: a field is made from a column looked up by its API id, so the columns
  // of a table come before the fields on its mask. The references book, shotsT and personT stay in
  // use until the end, across later Add calls.
  Model() {
    dm->Id = 7;
    Table& book = AddTable(*dm, "book", 1);
    book.DatamodelId = 7;
    AddColumn(book, "title", "text", 11);
    AddColumn(book, "photo", "files", 12);
    Table& shotsT = AddNested(book, "shots", 13, 2);
    AddColumn(shotsT, "caption", "text", 21);
    Table& personT = AddTable(*dm, "person", 2);
    personT.DatamodelId = 7;
    AddColumn(personT, "name", "text", 31);
    AddColumn(personT, "portrait", "files", 32);
    // The link is a column of book, but it needs its target table as an argument, so it is added
    // only after person exists.
    AddLink(book, "author", personT, 14);
    mask = &AddMask(book, "standard", 101, true);
    title = &AddField(*mask, *book.ColumnByApiId(11));
    title->StandardOrder = 1;
    photo = &AddField(*mask, *book.ColumnByApiId(12));
    // Set for photo but not for portrait. The linked object test relies on this difference: the
    // portrait must still bring its canvas there.
    photo->OutputDetail = true;
    shots = &AddField(*mask, *book.ColumnByApiId(13));
    // The caption field sits on the sub mask of shots, not on the book mask. Text reads the mask
    // from the field itself, so the caption values get the right one.
    caption = &AddField(AddSubMask(*shots), *shotsT.ColumnByApiId(21));
    author = &AddField(*mask, *book.ColumnByApiId(14));
    author->StandardUxoOrder = 1;
    person = &AddMask(personT, "person", 201, true);
    name = &AddField(*person, *personT.ColumnByApiId(31));
    name->StandardOrder = 1;
    portrait = &AddField(*person, *personT.ColumnByApiId(32));
    author->LinkMask = person;
    // Runs last, once the orders and the link mask are set, because it works on the finished
    // model.
    dm->Enrich(global::Context());
  }
};
// Built on first use and then shared by every test in the process. Tests may read the model, but a
// change to a mask or field would carry over into the tests that run later.
Model& M() {
  static Model m;
  return m;
}

// One context for all tests, with a base config that knows a single data language, de-DE. That
// language is the key under which the test on canvases and ranges expects the values of the nested
// rows.
const global::Context& Ctx() {
  static const global::Context ctx = [] {
    auto bc = std::make_shared<baseconfig::BaseConfig>();
    baseconfig::LanguageConfig de;
    de.Language = loca::LanguageTag::Make("de-DE");
    bc->DatabaseLanguages = {de};
    bc->FrontendLanguages = {loca::LanguageTag::Make("de-DE")};
    return global::Context().With(baseconfig::kBaseConfigKey, bc);
  }();
  return ctx;
}

// Returns a new copy for each call, since an export may change the options it walks; sharing one
// would let one test affect the next. The languages repeat those of the context.
vcontext::Output Options() {
  vcontext::Output out = vcontext::OutputExport(Ctx());
  baseconfig::LanguageConfig de;
  de.Language = loca::LanguageTag::Make("de-DE");
  out.StandardLangs = {de};
  out.PrefLang.Data = {de};
  out.PrefLang.Frontend = {loca::LanguageTag::Make("de-DE")};
  return out;
}

// An original of the class and extension with versions (name, extension,
// width): each version larger by its width.
std::shared_ptr<baseconfig::File> Stored(
    int64_t id, const std::string& ext,
    const std::vector<std::tuple<std::string, std::string, int64_t>>& versions = {}) {
  auto f = std::make_shared<baseconfig::File>();
  f->Id = id;
  f->IsOriginal = true;
  f->Class = "image";
  f->Extension = ext;
  f->Filename = "pic" + std::to_string(id) + "." + ext;
  f->Status = "done";
  f->LocalUrl = "http://vyro.test/dl/" + std::to_string(id);
  for (const auto& [name, vext, width] : versions) {
    auto v = std::make_shared<baseconfig::File>();
    // The number of versions is read before the push, so version ids count from 1: file 5 gets 51,
    // 52 and 53. The tests find the chosen version by this id in the download URL. One-digit file
    // ids keep originals and versions apart.
    v->Id = id * 10 + static_cast<int64_t>(f->Versions.size()) + 1;
    v->IsOriginal = false;
    v->Class = "image";
    v->Extension = vext;
    v->Mimetype = "image/" + vext;
    v->Filename = "pic" + std::to_string(id) + "-" + name + "." + vext;
    v->Status = "done";
    v->VersionName = name;
    v->IdParent = id;
    v->LocalUrl = "http://vyro.test/dl/" + std::to_string(v->Id);
    // The height is half the width by integer division, so 2000 gives 1000. Only versions get this
    // group; an original made here has no technical metadata.
    v->Metadata.Set(metadata::kGroupTechnical, metadata::MetadataGroup(boost::json::object{
                                                   {"width", width}, {"height", width / 2}}));
    // Must follow the Set above, as it takes no arguments and can only work on what the file
    // already holds.
    v->CompileTechnicalMetadata();
    v->Parent.SetHolder(f);
    f->Versions.push_back(v);
  }
  return f;
}

// The mask comes from the field, so one helper serves titles, names and captions in nested rows
// alike.
std::shared_ptr<Value> Text(const Field& f, std::string s) {
  auto v = object::NewValue(f.Mask, f);
  v->ValueText = std::move(s);
  return v;
}

// A book with the title, the files (id, preferred) and the shot captions.
std::shared_ptr<Object> Book(int64_t sid, const std::string& title,
                             std::vector<std::pair<std::shared_ptr<baseconfig::File>, bool>> files,
                             const std::vector<std::string>& shots = {}) {
  // The ids are spread on purpose of telling them apart: Book(1) has system object id 1, Id 10 and
  // the UUID "uuid-1". The UUID is the one that appears in the expected URLs.
  auto o = std::make_shared<Object>();
  o->SystemObjectId = sid;
  o->Id = sid * 10;
  o->ObjectId = sid;
  o->Version = 1;
  o->LatestVersion = true;
  o->Uuid = "uuid-" + std::to_string(sid);
  o->GlobalObjectId = std::to_string(sid) + "@inst";
  o->TableApiId = 1;
  o->context_.datamodel = M().dm;
  o->SetMask(M().mask);
  o->Record = std::make_shared<Record>();
  o->Record->push_back(Text(*M().title, title));
  // Without files the record has no photo value at all, rather than an empty one; the same holds
  // for shots further down.
  if (!files.empty()) {
    auto photo = object::NewValue(M().mask, *M().photo);
    for (auto& [f, preferred] : files) {
      auto e = std::make_shared<object::ValueFile>();
      e->Id = f->Id;
      e->File = f;
      // Preferred belongs to the entry in the value, not to the stored file, so the caller passes
      // it next to each file.
      e->Preferred = preferred;
      photo->Files.push_back(e);
    }
    o->Record->push_back(photo);
  }
  if (!shots.empty()) {
    // All rows live in one value, each as its own record. Their position counts from 0 and returns
    // in the range ids, as in "_nested:book__shots/0".
    auto nested = object::NewValue(M().mask, *M().shots);
    for (const std::string& c : shots) {
      auto row = std::make_shared<Record>();
      row->push_back(Text(*M().caption, c));
      nested->Nested.push_back(row);
    }
    o->Record->push_back(nested);
  }
  return o;
}

// The raw text is kept beside the parsed document because indentation, escaping and the final line
// feed are lost in parsing. An export that wrote nothing leaves doc null.
struct Exported {
  std::string text;
  boost::json::value doc;
  std::vector<std::shared_ptr<Object>> passed;
};

Exported Export(const std::vector<std::shared_ptr<Object>>& objects) {
  // Everything happens on one thread: all objects are pushed before the export reads any, so the
  // queue is sized to take them all. The extra place keeps the size above zero for an empty list.
  ObjectStream in(objects.size() + 1);
  for (const auto& o : objects) in.Push(o);
  // The export reads to the end of the stream, so the stream has to be closed before the call.
  in.Close();
  // Drained only after the export returns, so it too is sized for all objects. The loop that
  // empties it ends because the export closes the queue.
  ObjectStream out(objects.size() + 1);
  std::ostringstream text;
  ExportIIIF(Ctx(), in, text, &out, Options());
  Exported e;
  e.text = text.str();
  e.doc = e.text.empty() ? boost::json::value() : json::ParseStrict(e.text);
  while (auto o = out.Pop()) e.passed.push_back(o);
  return e;
}

// Follows a dotted path, where a part is a key in an object and an index in an array:
// "rendering.0.id" is the id of the first rendering. A missing key, an index past the end or a
// step into a scalar gives nullptr. The result points into v, so v must outlive it.
const boost::json::value* At(const boost::json::value& v, std::string_view path) {
  const boost::json::value* cur = &v;
  for (size_t start = 0; cur != nullptr && start <= path.size();) {
    // For the last part find returns npos, and the minimum turns that into the end of the path.
    const size_t dot = std::min(path.find('.', start), path.size());
    const std::string key(path.substr(start, dot - start));
    if (cur->is_array()) {
      // Throws if the part is not a number, so a path must have an index wherever the document has
      // an array.
      const size_t i = std::stoul(key);
      cur = i < cur->as_array().size() ? &cur->as_array()[i] : nullptr;
    } else if (cur->is_object()) {
      cur = cur->as_object().if_contains(key);
    } else {
      cur = nullptr;
    }
    // After the last part this is one past the size of the path, which ends the loop.
    start = dot + 1;
  }
  return cur;
}
std::string Str(const boost::json::value& v, std::string_view path) {
  const auto* p = At(v, path);
  return p != nullptr && p->is_string() ? std::string(p->as_string()) : std::string("<none>");
}
// Gives 0 for an empty array, a missing one and a value of another kind. Where a test needs the
// key to be absent, it compares At with nullptr instead.
size_t Len(const boost::json::value& v, std::string_view path) {
  const auto* p = At(v, path);
  return p != nullptr && p->is_array() ? p->as_array().size() : 0;
}

// The shipped page templates and interface texts, the external URL.
class IIIFExport : public ::testing::Test {
 protected:
  // Copies the process-wide settings before changing them, so that the destructor can put them
  // back. Because this happens per test, each test in the fixture starts from the same settings.
  IIIFExport() : old_(global::G().Config.Vyro), oldLoca_(global::G().Loca) {
    global::G().Config.Vyro.Resources = std::string(VYRO_SOURCE_DIR) + "/resources";
    global::G().Config.Vyro.ExternalURL = "https://vyro.test/";
    auto table = std::make_shared<loca::Localization>();
    std::ifstream csv(std::string(VYRO_SOURCE_DIR) + "/resources/vyro.csv");
    table->Load(csv);
    // Installed only after loading, so the global pointer never leads to a half-filled table.
    global::G().Loca = table;
  }
  ~IIIFExport() override {
    global::G().Config.Vyro = old_;
    global::G().Loca = oldLoca_;
  }
  config::ConfigVyro old_;
  std::shared_ptr<loca::Localization> oldLoca_;
};

TEST_F(IIIFExport, OnlyTheFirstObjectGetsAManifest) {
  const Exported e =
      Export({Book(1, "A < B & C", {}), Book(2, "second", {}), Book(3, "third", {})});
  // Fatal on failure, because the number checks below dereference what At returns.
  ASSERT_TRUE(e.doc.is_object()) << e.text;
  EXPECT_EQ(Str(e.doc, "id"),
            "https://vyro.test/api/v1/objects/uuid/uuid-1/format/iiif/v3/manifest.json");
  EXPECT_EQ(Str(e.doc, "type"), "Manifest");
  EXPECT_EQ(Str(e.doc, "@context"), "http://iiif.io/api/presentation/3/context.json");
  ASSERT_EQ(e.passed.size(), 1u);
  EXPECT_EQ(e.passed[0]->SystemObjectId, 1);
  // Four spaces per level, no escaped markup, a final line feed.
  EXPECT_EQ(e.text.substr(0, 6), "{\n    ");
  EXPECT_EQ(e.text.back(), '\n');
  // Checked on the text, since parsing would turn an escaped "<" back into the plain character and
  // hide the difference.
  EXPECT_EQ(e.text.find("\\u003c"), std::string::npos);
  EXPECT_NE(e.text.find("A < B & C"), std::string::npos) << e.text;
  // Renderings and the provider with the default logo.
  EXPECT_EQ(Str(e.doc, "rendering.0.id"),
            "https://vyro.test/api/v1/objects/uuid/uuid-1/format/html");
  EXPECT_EQ(Str(e.doc, "seeAlso.0.format"), "text/xml");
  EXPECT_EQ(Str(e.doc, "provider.0.type"), "Agent");
  EXPECT_EQ(Str(e.doc, "provider.0.label.none.0"), "VYRO");
  EXPECT_EQ(Str(e.doc, "provider.0.logo.0.id"),
            "https://vyro.test/page/static/images/vyro-logo.svg");
  EXPECT_EQ(Str(e.doc, "provider.0.logo.0.format"), "image/svg+xml");
  // as_int64 throws for a fractional or string value, so this also requires the size to be written
  // as a whole number.
  EXPECT_EQ(At(e.doc, "provider.0.logo.0.width")->as_int64(), 254);
  EXPECT_EQ(At(e.doc, "provider.0.logo.0.height")->as_int64(), 150);
  // Without files: no canvases; the range holds nothing.
  EXPECT_EQ(At(e.doc, "items"), nullptr);
  EXPECT_EQ(Str(e.doc, "structures.0.id"),
            "https://vyro.test/api/v1/objects/uuid/uuid-1/format/iiif/v3/range");
  EXPECT_EQ(At(e.doc, "structures.0.items"), nullptr);

  // An empty stream writes nothing.
  EXPECT_EQ(Export({}).text, "");
}

TEST_F(IIIFExport, CanvasesOfDisplayableVersionsAndRangesAlongFilesAndRows) {
  // A TIFF original: the largest JPEG version paints it; a file with
  // versions no browser shows gives no canvas.
  auto tiff =
      Stored(5, "tif", {{"small", "jpg", 300}, {"big", "jpg", 2000}, {"huge", "tif", 9000}});
  auto second = Stored(6, "png");
  // File 7 fails on two counts: it is not preferred, and its only version is a TIFF. Three files
  // therefore give two canvases.
  auto hidden = Stored(7, "tif", {{"raw", "tif", 800}});
  const Exported e =
      Export({Book(1, "book", {{tiff, true}, {second, true}, {hidden, false}}, {"one", "two"})});
  ASSERT_TRUE(e.doc.is_object()) << e.text;
  ASSERT_EQ(Len(e.doc, "items"), 2u) << e.text;
  // The canvas is named after the original, 5, while the image painted on it has the URL of
  // version 52. Version 53 is wider at 9000 but is a TIFF, so the 2000 pixel JPEG sets the canvas
  // width.
  const std::string canvas = "https://vyro.test/api/v1/objects/uuid/uuid-1/format/iiif/v3/canvas/5";
  EXPECT_EQ(Str(e.doc, "items.0.id"), canvas);
  EXPECT_EQ(Str(e.doc, "items.0.type"), "Canvas");
  EXPECT_EQ(At(e.doc, "items.0.width")->as_int64(), 2000);
  // The path goes from the canvas through its first annotation page to the first annotation on
  // that page.
  const std::string anno = "items.0.items.0.items.0.";
  EXPECT_EQ(Str(e.doc, anno + "motivation"), "painting");
  EXPECT_EQ(Str(e.doc, anno + "target"), canvas);
  EXPECT_EQ(Str(e.doc, anno + "body.0.type"), "Image");
  // This is the MIME type Stored builds from the extension, "image/" plus "jpg", handed through as
  // it is.
  EXPECT_EQ(Str(e.doc, anno + "body.0.format"), "image/jpg");
  EXPECT_NE(Str(e.doc, anno + "body.0.id").find("/dl/52"), std::string::npos) << e.text;
  EXPECT_EQ(Str(e.doc, anno + "body.0.service.0.type"), "ImageService3");
  EXPECT_EQ(Str(e.doc, anno + "body.0.service.0.profile"), "level1");
  EXPECT_EQ(Str(e.doc, "items.1.id"),
            "https://vyro.test/api/v1/objects/uuid/uuid-1/format/iiif/v3/canvas/6");

  // Metadata: the title as one text without language, the rows per data
  // language, the files left out.
  ASSERT_EQ(Len(e.doc, "metadata"), 2u) << e.text;
  EXPECT_EQ(Str(e.doc, "metadata.0.label.none.0"), "book.title");
  EXPECT_NE(Str(e.doc, "metadata.0.value.none.0").find("book"), std::string::npos) << e.text;
  EXPECT_EQ(Len(e.doc, "metadata.1.value.de-DE"), 2u) << e.text;
  EXPECT_NE(Str(e.doc, "metadata.1.value.de-DE.1").find("two"), std::string::npos) << e.text;

  // One "/images" range holding both canvases, then a range per row.
  const std::string range = "https://vyro.test/api/v1/objects/uuid/uuid-1/format/iiif/v3/range";
  // Three entries: the range of the files and one for each of the two captions.
  ASSERT_EQ(Len(e.doc, "structures.0.items"), 3u) << e.text;
  EXPECT_EQ(Str(e.doc, "structures.0.items.0.id"), range + "/images");
  EXPECT_EQ(Str(e.doc, "structures.0.items.0.label.en-US.0"), "Files");
  ASSERT_EQ(Len(e.doc, "structures.0.items.0.items"), 2u);
  EXPECT_EQ(Str(e.doc, "structures.0.items.0.items.1.type"), "Canvas");
  EXPECT_EQ(Str(e.doc, "structures.0.items.1.id"), range + "/_nested:book__shots/0");
  EXPECT_EQ(Str(e.doc, "structures.0.items.2.id"), range + "/_nested:book__shots/1");
  // The label counts rows from 1 and the id from 0, so row "#2" has the id ending in "/1".
  EXPECT_EQ(Str(e.doc, "structures.0.items.2.label.none.0"), "book__shots #2") << e.text;
}

// What @iiif/parser and manifesto.js read from the manifest
// (tests/iiif/read_manifest.js).
boost::json::value ReadByLibraries(const std::string& manifest) {
  // A writable array rather than a string literal, because mkstemp replaces the X characters in
  // place with the name it picked.
  char path[] = "/tmp/vyro-manifest-XXXXXX";
  const int fd = mkstemp(path);
  // EXPECT rather than ASSERT, here and below: the fatal form returns without a value and so
  // cannot be used in a function that returns one.
  EXPECT_GE(fd, 0);
  close(fd);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before node opens it.
  std::ofstream(path, std::ios::binary) << manifest;
  const std::string cmd =
      "node " + std::string(VYRO_SOURCE_DIR) + "/tests/iiif/read_manifest.js " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // Waits for the script to end, so the file is removed only once nothing reads it. Error output
  // is merged into out and therefore shows up in the failure messages.
  const int rc = pclose(p);
  unlink(path);
  EXPECT_EQ(rc, 0) << out;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(out, ec);
  EXPECT_FALSE(ec) << out;
  return v;
}

TEST_F(IIIFExport, ManifestIsReadByIIIFLibraries) {
  auto jpg = Stored(5, "tif", {{"big", "jpg", 2000}});
  auto png = Stored(6, "png");
  const Exported e = Export({Book(1, "book", {{jpg, true}, {png, true}}, {"one"})});
  const boost::json::value read = ReadByLibraries(e.text);
  // Compared as serialised text, so a failure prints the warnings themselves.
  EXPECT_EQ(json::Write(read.at("warnings")), "[]");
  EXPECT_TRUE(read.at("normalized").as_bool()) << json::Write(read);
  const std::string base = "https://vyro.test/api/v1/objects/uuid/uuid-1/format/iiif/v3/";
  ASSERT_EQ(Len(read, "canvases"), 2u) << json::Write(read);
  EXPECT_EQ(Str(read, "canvases.0.id"), base + "canvas/5");
  EXPECT_NE(Str(read, "canvases.0.images.0.id").find("/dl/51"), std::string::npos);
  EXPECT_EQ(Len(read, "canvases.0.images.0.services"), 1u) << json::Write(read);
  EXPECT_EQ(Str(read, "canvases.1.id"), base + "canvas/6");
  // The list is compared whole, order included: a leading null, the object's range, then its
  // children. The single caption gives just one row range, "/0".
  EXPECT_EQ(
      json::Write(read.at("ranges")),
      json::Write(boost::json::array{nullptr, boost::json::string(base + "range"),
                                     boost::json::string(base + "range/images"),
                                     boost::json::string(base + "range/_nested:book__shots/0")}));
}

// A linked object in the file order: its range with all its preferred
// files, whatever its own fields show; its canvases, named under the
// manifest's object (the root of the walk), in the manifest.
TEST_F(IIIFExport, LinkedObjectsInTheFileOrderBringTheirFiles) {
  // Built by hand because Book makes only records of the book table; this one uses table 2 and the
  // person mask.
  auto p = std::make_shared<Object>();
  p->SystemObjectId = 8;
  p->Id = 80;
  p->ObjectId = 8;
  p->Version = 1;
  p->LatestVersion = true;
  p->Uuid = "uuid-8";
  p->TableApiId = 2;
  p->context_.datamodel = M().dm;
  p->SetMask(M().person);
  p->Record = std::make_shared<Record>();
  p->Record->push_back(Text(*M().name, "Ada"));
  auto portrait = object::NewValue(M().person, *M().portrait);
  auto e = std::make_shared<object::ValueFile>();
  auto f = Stored(4, "png");
  e->Id = f->Id;
  e->File = f;
  e->Preferred = true;
  portrait->Files.push_back(e);
  p->Record->push_back(portrait);

  // The book has no files of its own, so the one canvas expected below can come only from the
  // linked person.
  auto book = Book(1, "book", {});
  auto link = object::NewValue(M().mask, *M().author);
  link->LinkedObject = p;
  link->ValueLinkedSystemObjectId = 8;
  book->Record->push_back(link);
  const Exported x = Export({book});
  ASSERT_TRUE(x.doc.is_object()) << x.text;
  ASSERT_EQ(Len(x.doc, "items"), 1u) << x.text;
  EXPECT_EQ(Str(x.doc, "items.0.id"),
            "https://vyro.test/api/v1/objects/uuid/uuid-1/format/iiif/v3/canvas/4");
  // Two UUIDs meet here: the linked object's ranges carry its own, uuid-8, while the canvas
  // carries uuid-1. The canvas id inside the range must equal that of the manifest item, or the
  // range would point at nothing.
  const std::string linked = "https://vyro.test/api/v1/objects/uuid/uuid-8/format/iiif/v3/range";
  EXPECT_EQ(Str(x.doc, "structures.0.items.0.id"), linked);
  EXPECT_EQ(Str(x.doc, "structures.0.items.0.items.0.id"), linked + "/images");
  EXPECT_EQ(Str(x.doc, "structures.0.items.0.items.0.items.0.id"),
            "https://vyro.test/api/v1/objects/uuid/uuid-1/format/iiif/v3/canvas/4");
}

TEST_F(IIIFExport, ImageInformationWithoutTechnicalMetadata) {
  auto f = Stored(9, "jpg");
  f->IIIFUrl = "http://vyro.test/api/v1/uxo/iiif/9/nohash/original";
  const iiif::ManifestV2 m = FileIIIFManifestV2(Ctx(), *f, false);
  // Compares the whole text, so the order of the keys and the absence of further ones are fixed
  // too. Stored gives an original no technical metadata, hence the zeros for width and height.
  EXPECT_EQ(json::Write(json::Encode(m)),
            R"({"@context":"http://iiif.io/api/image/2/context.json",)"
            R"("@id":"http://vyro.test/api/v1/uxo/iiif/9/nohash/original","@type":"iiif:Image",)"
            R"("protocol":"http://iiif.io/api/image","width":0,"height":0,)"
            R"("profile":["http://iiif.io/api/image/2/level2.json"]})");
  // With inspect the id is a path built from the file id, and the IIIF URL set above is not used.
  EXPECT_EQ(FileIIIFManifestV2(Ctx(), *f, true).Id, "/inspect/files/file/iiif/9");
}

}  // namespace
}  // namespace vyro::objectexport::iiif_test
