// The mapped XML export and the metadata tool's arguments over objects in
// memory: base paths, rule paths, list and non-list sources, comments for
// sources that do not resolve, fixed texts; the arguments applied to a
// JPEG by exiftool and read back.
#include "api/objectexport/mapped_xml.h"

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
#include "api/datamodel/datamodel.h"
#include "api/datamodel/mapping_fields.h"
#include "api/datamodel/test_support.h"
#include "api/mapping/mapping.h"
#include "api/object/model/object.h"
#include "api/vcontext/output.h"
#include "core/global/context.h"
#include "json/json.h"

namespace vyro::objectexport::mapped_test {
namespace {

using namespace datamodel::testing;
using object::Object;

// One table "photo" with a text, a number and a nested keyword table, each column shown in a mask.
// The last argument of AddColumn and the 13 of AddNested are the ids that ColumnByApiId looks up
// below, so both places must change together.
struct Model {
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  datamodel::Mask* mask = nullptr;
  datamodel::Field *title = nullptr, *count = nullptr, *keywords = nullptr, *keyword = nullptr;
  Model() {
    dm->Id = 4;
    datamodel::Table& t = AddTable(*dm, "photo", 1);
    AddColumn(t, "title", "text", 11);
    AddColumn(t, "count", "number", 12);
    datamodel::Table& kw = AddNested(t, "keywords", 13, 5);
    AddColumn(kw, "name", "text", 41);
    mask = &AddMask(t, "photo", 101, true);
    title = &AddField(*mask, *t.ColumnByApiId(11));
    title->StandardOrder = 1;
    count = &AddField(*mask, *t.ColumnByApiId(12));
    keywords = &AddField(*mask, *t.ColumnByApiId(13));
    keyword = &AddField(AddSubMask(*keywords), *kw.ColumnByApiId(41));
    dm->Enrich(global::Context());
  }
};

// Built once on first use and shared by all tests. The objects of Photo point to its masks and
// fields, so a test must not change it.
Model& M() {
  static Model m;
  return m;
}

// The only database language is de-DE, the same one that Options sets for the output; keep the two
// in step.
const global::Context& Ctx() {
  static const global::Context ctx = [] {
    auto bc = std::make_shared<baseconfig::BaseConfig>();
    baseconfig::LanguageConfig l;
    l.Language = loca::LanguageTag::Make("de-DE");
    bc->DatabaseLanguages = {l};
    return global::Context().With(baseconfig::kBaseConfigKey, bc);
  }();
  return ctx;
}

// The first text is the title, the others keyword rows.
std::shared_ptr<Object> Photo(int64_t sid, std::vector<std::string> titles) {
  // Photo(9, {"T", "A", "B"}) has the title "T" and two keyword rows, Photo(1, {"T1"}) has no
  // keywords value at all. The count is never set, which the rule "empty" below relies on.
  auto o = std::make_shared<Object>();
  o->SystemObjectId = sid;
  o->Id = sid;
  o->ObjectId = sid;
  o->Version = 1;
  o->LatestVersion = true;
  o->TableApiId = 1;
  o->context_.datamodel = M().dm;
  o->SetMask(M().mask);
  o->Record = std::make_shared<object::Record>();
  // Runs at most once, so an empty list gives an object without a title.
  for (size_t i = 0; i < titles.size() && i < 1; ++i) {
    auto v = object::NewValue(M().mask, *M().title);
    v->ValueText = titles[i];
    o->Record->push_back(v);
  }
  if (titles.size() > 1) {
    auto kw = object::NewValue(M().mask, *M().keywords);
    for (size_t i = 1; i < titles.size(); ++i) {
      auto row = std::make_shared<object::Record>();
      auto v = object::NewValue(M().keyword->Mask, *M().keyword);
      v->ValueText = titles[i];
      row->push_back(v);
      kw->Nested.push_back(row);
    }
    o->Record->push_back(kw);
  }
  return o;
}

vcontext::Output Options() {
  vcontext::Output out = vcontext::OutputExport(Ctx());
  baseconfig::LanguageConfig l;
  l.Language = loca::LanguageTag::Make("de-DE");
  out.StandardLangs = {l};
  out.PrefLang.Data = {l};
  return out;
}

// The text matters for "text_fixed" only; the other types go by the column.
mapping::MappingFieldAmbrel Src(std::string type, std::string column, std::string text = "") {
  mapping::MappingFieldAmbrel a;
  a.Type = std::move(type);
  a.Column = std::move(column);
  a.Text = std::move(text);
  return a;
}

// A field with exactly one export rule. List and Attributes stay unset unless asked for, so the
// exporter also meets their absent state.
mapping::MappingField Rule(std::string path, std::vector<mapping::MappingFieldAmbrel> sources,
                           bool list = false, boost::json::object attrs = {}) {
  mapping::MappingField f;
  xmlmapping::XMLExport x;
  x.Path = std::move(path);
  if (list) x.List = true;
  if (!attrs.empty()) x.Attributes = boost::json::value(std::move(attrs));
  f.XMLExport.push_back(std::move(x));
  f.Ambrel = std::move(sources);
  return f;
}

// Fills and closes the input before the export starts, since no second task feeds it; closing is
// what lets the exporter's loop end. Both queues are sized for all objects, as nothing reads done
// meanwhile. When the export throws, the check of done is not reached.
std::string Export(const mapping::Mapping& m, std::vector<std::shared_ptr<Object>> objs,
                   const vcontext::Output& out) {
  ObjectStream s(objs.size() + 1);
  for (auto& o : objs) s.Push(o);
  s.Close();
  ObjectStream done(objs.size() + 1);
  std::ostringstream text;
  ExportXMLWithMapping(Ctx(), s, text, m, &done, out);
  EXPECT_TRUE(done.Closed());
  return text.str();
}

std::string Shell(const std::string& cmd, const std::string& file = "",
                  const std::string& text = "") {
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the command starts.
  if (!file.empty()) std::ofstream(file, std::ios::binary) << text;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // A failing command fails the test but its output is still returned. Error output is merged into
  // it, so the message shows the reason.
  EXPECT_EQ(pclose(p), 0) << cmd << ": " << out;
  return out;
}

TEST(MappedXML, PathsAndBases) {
  EXPECT_EQ(splitPath("//a/b//c/"), (std::vector<std::string>{"a", "b", "c"}));
  object::XmlElement doc;
  EXPECT_THROW(requireElementInDoc(doc, "a/b"), base::Error);
  object::XmlElement* c = requireElementInDoc(doc, "/a/b/c");
  c->Text = "x";
  EXPECT_EQ(requireElementInDoc(doc, "/a/b/c")->Text, "x");
  // The second call found the levels made by the first instead of adding another "a".
  EXPECT_EQ(doc.Children.size(), 1u);

  const vcontext::Output out = Options();
  mapping::Mapping m;
  // A relative path hangs below whatever the object element is called, so this one rule fits every
  // base in the cases.
  m.MappingFields.push_back(Rule("title", {Src("text", "photo.title")}));
  struct Case {
    std::string base, begins, ends;
  } cases[] = {
      {"", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<?vyro basePath=\"object\"?>\n<objects>\n",
       "</objects>\n"},
      {"/a/b/c", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<?vyro basePath=\"c\"?>\n<a>\n<b>\n",
       "</b>\n</a>\n"},
  };
  for (const auto& c : cases) {
    m.XMLBase = c.base;
    const std::string doc = Export(m, {Photo(1, {"T1"}), Photo(2, {"T2"})}, out);
    EXPECT_EQ(doc.rfind(c.begins, 0), 0u) << doc;
    EXPECT_TRUE(doc.ends_with(c.ends)) << doc;
    const std::string file = "/tmp/vyro-mapped-" + std::to_string(getpid()) + ".xml";
    // Checks that the whole output is well-formed XML, through the exit status that Shell expects
    // to be 0. The process id in the file name keeps parallel runs apart.
    Shell("xmllint --noout " + file, file, doc);
    unlink(file.c_str());
  }
  m.XMLBase = "";
  const std::string two = Export(m, {Photo(1, {"T1"}), Photo(2, {"T2"})}, out);
  // The default base has one wrapper, so the object element starts one level in, at four spaces,
  // and its title at eight.
  EXPECT_NE(two.find("    <object>\n        <title>T1</title>\n    </object>\n"), std::string::npos)
      << two;
  vcontext::Output oai = out;
  oai.XML.ForOAIpmh = true;
  // With neither head nor wrappers the depth is 0 and the text is the bare object element.
  EXPECT_EQ(Export(m, {Photo(1, {"T1"})}, oai), "<object>\n    <title>T1</title>\n</object>\n");

  m.XMLBase = "bad\"name";
  // No object is needed, as the base name is checked before the stream is read.
  EXPECT_THROW(Export(m, {}, out), base::Error);
  m.XMLBase = "record";
  m.MappingFields = {Rule("/other/title", {Src("text", "photo.title")})};
  // Own queues in place of Export, because done has to be looked at after the throw.
  ObjectStream s(2), done(2);
  s.Push(Photo(1, {"T"}));
  s.Close();
  std::ostringstream text;
  try {
    ExportXMLWithMapping(Ctx(), s, text, m, &done, out);
    ADD_FAILURE() << "no failure";
  } catch (const base::Error& e) {
    // "record" is filled up to objects/record, and the message shows the rule path with the
    // implicit "/objects/" in front, hence the doubled slash. The mismatch is at the second name,
    // "other" against "record".
    EXPECT_STREQ(e.what(),
                 "Unable to map path \"/objects//other/title\" into xml_base \"objects/record\"");
  }
  EXPECT_TRUE(done.Closed()) << "the done queue's reader ends also after a failure";
}

TEST(MappedXML, SourcesAndInsertion) {
  const vcontext::Output out = Options();
  mapping::Mapping m;
  m.XMLBase = "record";
  // One rule per case, and their order is the order of the elements expected below. The last rule
  // names the object element itself and has no sources: it takes the finished element out and must
  // put it back with all its children.
  m.MappingFields = {
      Rule("/record/joined", {Src("text", "photo._nested:photo__keywords.name")}),
      Rule("fixed", {Src("text", "photo.title"), Src("text_fixed", "", " (%_system_object_id%)")}),
      Rule("listed", {Src("text", "photo._nested:photo__keywords.name")}, true),
      Rule("empty", {Src("text", "photo.count")}, false, {{"kind", "n"}}),
      Rule("missing", {Src("text", "photo.nothing")}),
      Rule("odd", {Src("weird", "photo.title")}),
      Rule("/record", {}),
  };

  vcontext::Output o = out;
  // Leaves only the object element, so the full text can be compared.
  o.XML.ForOAIpmh = true;
  const std::string doc = Export(m, {Photo(9, {"T", "A", "B"})}, o);
  // "joined" and "listed" read the same two rows, merged with ", " or kept apart. "fixed" has no
  // separator because its parts come from two sources. "odd" appears twice: the element with the
  // comment, then the plain rule element, since an unknown type does not count as a value.
  const std::string want =
      "<record>\n"
      "    <joined>A, B</joined>\n"
      "    <fixed>T (9)</fixed>\n"
      "    <listed>A</listed>\n"
      "    <listed>B</listed>\n"
      "    <empty kind=\"n\"></empty>\n"
      "    <missing>\n"
      "        <!--\"photo.nothing\" is unsupported-->\n"
      "    </missing>\n"
      "    <odd>\n"
      "        <!--Unsupported ambrel mapping field \"photo.title\" type \"weird\"-->\n"
      "    </odd>\n"
      "    <odd></odd>\n"
      "</record>\n";
  EXPECT_EQ(doc, want);
}

TEST(ExiftoolArgs, AppliedByExiftool) {
  const vcontext::Output out = Options();
  mapping::Mapping m;
  m.Id = 3;
  // Makes "exiftool" the object element, the one whose children become the arguments.
  m.XMLBase = "exiftool";
  // The first rule has no sources and only declares the namespace prefix that the two tag rules
  // use.
  m.MappingFields = {
      Rule("/exiftool", {}, false, {{"xmlns:XMP-dc", "http://ns.exiftool.org/XMP/XMP-dc/1.0/"}}),
      Rule("XMP-dc:Title", {Src("text", "photo._nested:photo__keywords.name")}),
      Rule("XMP-dc:Subject", {Src("text", "photo._nested:photo__keywords.name")}, true),
  };
  // Has an equals sign, quotes, a line break and something that looks like an option. All of it
  // must stay inside one argument as plain value.
  const std::string tricky = "a=b \"quoted\"\nsecond line -o /etc/x";
  auto photo = Photo(5, {"title", tricky, "two"});
  const std::vector<std::string> args = ExiftoolArgs(Ctx(), *photo, m, out);
  // The rule without "list" gives one argument with the rows joined by ", ", the list rule one
  // argument per row.
  EXPECT_EQ(args, (std::vector<std::string>{"-XMP-dc:Title=" + tricky + ", two",
                                            "-XMP-dc:Subject=" + tricky, "-XMP-dc:Subject=two"}));

  // The arguments as separate entries of the tool's argument vector.
  const std::string jpg = "/tmp/vyro-exif-" + std::to_string(getpid()) + ".jpg";
  Shell(
      "python3 -c \"import base64,sys; open(sys.argv[1],'wb').write(base64.b64decode("
      "'/9j/4AAQSkZJRgABAQEASABIAAD/2wBDAP//////////////////////////////////////////////////////"
      "////////////////////////////////wgALCAABAAEBAREA/8QAFBABAAAAAAAAAAAAAAAAAAAAAP/aAAgBAQAB"
      "PxA='))\" " +
      jpg);
  // A JSON array keeps the arguments apart even with line breaks in them. Python then hands the
  // list to exiftool without a shell, so nothing is split or quoted again, and check=True turns a
  // failure of the tool into an exit status that Shell notices.
  boost::json::array list;
  for (const auto& a : args) list.emplace_back(a);
  const std::string argsFile = jpg + ".json";
  Shell(
      "python3 -c \"import json,subprocess,sys; subprocess.run(['exiftool','-q',"
      "'-overwrite_original']+json.load(open(sys.argv[1]))+[sys.argv[2]],check=True)\" " +
          argsFile + " " + jpg,
      argsFile, json::Write(list));
  const auto back = json::ParseStrict(Shell("exiftool -j -XMP-dc:Title -XMP-dc:Subject " + jpg));
  // The tool's JSON output is an array with one record per file, and one file was asked for.
  const auto& rec = back.as_array().at(0).as_object();
  EXPECT_EQ(rec.at("Title"), boost::json::value(tricky + ", two"));
  // The repeated Subject arguments arrive as two list entries, while the title above is a single
  // string.
  EXPECT_EQ(rec.at("Subject"), (boost::json::array{boost::json::value(tricky), "two"}));
  unlink(jpg.c_str());
  unlink(argsFile.c_str());

  // A tag name of other characters is refused.
  m.MappingFields = {Rule("/exiftool", {}), Rule("Bad.Name", {Src("text", "photo.title")})};
  EXPECT_THROW(ExiftoolArgs(Ctx(), *photo, m, out), base::Error);
  // No tag element: no argument.
  m.MappingFields = {};
  EXPECT_TRUE(ExiftoolArgs(Ctx(), *photo, m, out).empty());
}

}  // namespace
}  // namespace vyro::objectexport::mapped_test
