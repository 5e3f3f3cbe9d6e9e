// The files codec on a small model: posted lists, the object JSON and
// index forms, collected facts, the CSV cells and XML elements of an
// export, and the options the files are shown with (version rights,
// custom export versions, placeholders of nested rows); the files per
// column and their difference.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

#include "api/acl/item.h"
#include "api/acl/right_list.h"
#include "api/baseconfig/file.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/object/codec/codec_testing.h"
#include "api/object/codec/files.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/model/object_files.h"
#include "api/pool/pool.h"
#include "api/pool/pool_testing.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/vcontext/collect_fields.h"
#include "api/vcontext/output.h"
#include "base/test_support.h"
#include "core/config/sections.h"
#include "core/global/global.h"
#include "json/json.h"
#include "storage/location.h"

namespace vyro::object {
namespace {
namespace files_test_ {

using datamodel::Field;
using datamodel::Mask;
using datamodel::Table;
using namespace datamodel::testing;

// book (1): title text, photo files, shots nested (caption text, pic files).
struct Model {
  // Owns what the plain pointers below refer to, so it has to live as long as they are used.
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  Mask* mask = nullptr;
  const Field *title, *photo, *shots, *caption, *pic;
  // Columns come before the mask fields because each field is added by looking its column up by
  // API id. The ids (12 for photo, 22 for pic) return in the rights and in the per-column
  // differences of the tests.
  Model() {
    Table& book = AddTable(*dm, "book", 1);
    AddColumn(book, "title", "text", 11);
    AddColumn(book, "photo", "files", 12);
    Table& shotsT = AddNested(book, "shots", 13, 2);
    AddColumn(shotsT, "caption", "text", 21);
    AddColumn(shotsT, "pic", "files", 22);
    mask = &AddMask(book, "standard", 101, true);
    title = &AddField(*mask, *book.ColumnByApiId(11));
    photo = &AddField(*mask, *book.ColumnByApiId(12));
    Field& s = AddField(*mask, *book.ColumnByApiId(13));
    shots = &s;
    // The fields of the nested rows belong to this sub mask, not to the book's mask, so values of
    // a row must be created with it.
    Mask& sub = AddSubMask(s);
    caption = &AddField(sub, *shotsT.ColumnByApiId(21));
    pic = &AddField(sub, *shotsT.ColumnByApiId(22));
    // Runs last, when the tables, the masks and the sub mask are complete.
    dm->Enrich(global::Context());
  }
};
// Built once on first use and shared by the tests, which get it as const only.
const Model& M() {
  static const Model m;
  return m;
}

// Version ids are derived from the file id: Image(1, {"preview", "small"}) gives the versions 11
// and 12, and their local URLs end in the same numbers. The expected download URLs below rest on
// this.
std::shared_ptr<baseconfig::File> Image(int64_t id, std::vector<std::string> versions = {}) {
  auto f = std::make_shared<baseconfig::File>();
  f->Id = id;
  f->Class = "image";
  f->Extension = "jpg";
  f->Filename = "dir/pic" + std::to_string(id) + ".jpg";
  f->Status = "done";
  f->LocalUrl = "http://vyro.test/dl/" + std::to_string(id);
  int64_t next = id * 10;
  for (const std::string& name : versions) {
    auto v = std::make_shared<baseconfig::File>(*f);
    v->Id = ++next;
    v->IsOriginal = false;
    v->VersionName = name;
    v->IdParent = id;
    v->LocalUrl = "http://vyro.test/dl/" + std::to_string(v->Id);
    // The copy of f also takes the versions f already has: when "small" is made, f holds
    // "preview". Without the clear, a version would carry its older siblings as versions of its
    // own.
    v->Versions.clear();
    v->Parent.SetHolder(f);
    f->Versions.push_back(v);
  }
  return f;
}

void Technical(baseconfig::File& f, boost::json::object entries) {
  // The group is stored first, so that compiling the technical metadata can take the new entries
  // in.
  f.Metadata.Set(metadata::kGroupTechnical, metadata::MetadataGroup(std::move(entries)));
  f.CompileTechnicalMetadata();
}

std::shared_ptr<ValueFile> Entry(std::shared_ptr<baseconfig::File> f, bool preferred) {
  auto e = std::make_shared<ValueFile>();
  // The id is read before the next line moves f away; afterwards f is null.
  e->Id = f->Id;
  e->File = std::move(f);
  // Differs from the file name on purpose of comparison: "shown 1" in the JSON can only come from
  // the entry, not from the file "pic1.jpg".
  e->Name = "shown " + std::to_string(e->Id);
  e->Preferred = preferred;
  return e;
}

// A book whose photo value holds the entries.
struct Book {
  std::shared_ptr<Object> o = std::make_shared<Object>();
  std::shared_ptr<Value> photo;
  explicit Book(std::vector<std::shared_ptr<ValueFile>> entries) {
    // The four numbers differ so that a mixed-up id is noticed: "%_object_id%" must give Id 5,
    // while "%book._id%" must give ObjectId 3.
    o->Id = 5;
    o->SystemObjectId = 50;
    o->ObjectId = 3;
    o->Version = 2;
    o->GlobalObjectId = "50@x";
    o->SetMask(M().mask);
    o->Record = std::make_shared<Record>();
    auto title = NewValue(M().mask, *M().title);
    title->ValueText = "Dune";
    o->Record->push_back(title);
    photo = NewValue(M().mask, *M().photo);
    for (auto& e : entries) photo->Files.push_back(std::move(e));
    // The context holds plain pointers, from which the codec reaches the rights, ids and sibling
    // values of the object. The book owns both targets and must outlive any use of the value.
    photo->context_.Object = o.get();
    photo->context_.record = o->Record.get();
    o->Record->push_back(photo);
  }
};

// Has neither a user nor an export function; a test sets what it needs. Without a user, the
// versions are not limited by rights.
vcontext::Output Out() {
  vcontext::Output out;
  out.Mask = M().mask;
  return out;
}

TEST(FilesCodec, PostedListsNeedExactlyOnePreferred) {
  LoadContext lc;
  struct Case {
    const char* posted;
    std::string error;  // empty: read
    size_t files;
  } cases[] = {
      {R"([{"_id": 1, "preferred": true}, {"_id": 2, "preferred": true}])",
       R"(FilesUnmarshalAPI: "book.photo". Found 2 preferred, but exactly one expected)", 0},
      {R"([{"_id": 1}])",
       R"(FilesUnmarshalAPI: "book.photo". Found 0 preferred, but exactly one expected)", 0},
      {"[]", "", 0},
      {R"([{"_id": 1, "name": "a", "frontend_prefs": {"x": 1}}, {"_id": 2, "preferred": true}])",
       "", 2},
  };
  // The empty list is accepted although it has no preferred entry; the rule of exactly one applies
  // once there are entries.
  for (const Case& c : cases) {
    auto v = NewValue(M().mask, *M().photo);
    const std::string what =
        base::test::WhatOf([&] { FilesUnmarshalAPI(*v, boost::json::parse(c.posted), lc); });
    EXPECT_EQ(what, c.error) << c.posted;
    if (!c.error.empty()) continue;
    ASSERT_EQ(v->Files.size(), c.files) << c.posted;
    if (c.files == 2) {
      EXPECT_EQ(v->Files[0]->Name, "a");
      // The posted preferences are kept as JSON text, written again without the blank.
      EXPECT_EQ(v->Files[0]->FrontendPrefs, R"({"x":1})");
      EXPECT_EQ(v->Files[1]->Id, 2);
      EXPECT_TRUE(v->Files[1]->Preferred);
      // The stored row of an entry.
      const Record rows = v->FileValues();
      // FileValues gives one row per entry, in list order. The second entry has ValueInt 1 and
      // file id 2, so the two numbers cannot be mistaken for each other.
      EXPECT_EQ(rows[1]->ValueInt, 1);
      EXPECT_EQ(rows[1]->ValueFileId, 2);
      // In the stored row the preferences sit under a "FrontendPrefs" key, unlike the bare text in
      // the entry.
      EXPECT_EQ(rows[0]->ValueJson, R"({"FrontendPrefs":{"x":1}})");
      EXPECT_EQ(rows[0]->ValueBool, false);
    }
  }
}

TEST(FilesCodec, ObjectJsonAndIndexForms) {
  auto a = Image(1, {"preview"});
  Technical(*a, {{"width", 4000}, {"create_date", "2020-05-01T10:00:00"}});
  Book b({Entry(a, true), Entry(Image(2), false)});
  vcontext::Output out = Out();
  const boost::json::value list = json::ParseStrict(FilesMarshalAPI(*b.photo, out));
  ASSERT_EQ(list.as_array().size(), 2u);
  EXPECT_EQ(list.at(0).at("name"), "shown 1");
  EXPECT_EQ(list.at(0).at("preferred"), true);
  EXPECT_TRUE(list.at(0).at("versions").as_object().contains("preview"));
  // An entry that is not preferred has no "preferred" key at all, rather than a false one.
  EXPECT_FALSE(list.at(1).as_object().contains("preferred"));

  out.ForIndexFormat = true;
  const boost::json::value index = json::ParseStrict(FilesMarshalAPI(*b.photo, out));
  // The index form is the preferred record itself, not a list with one element.
  ASSERT_TRUE(index.is_object()) << index;
  EXPECT_EQ(index.at("_id"), 1);
  EXPECT_FALSE(index.as_object().contains("versions"));
  EXPECT_EQ(index.at("technical_metadata").at("width"), 4000);
  EXPECT_TRUE(index.at("technical_metadata").at("create_date:index").is_object()) << index;
  // The file has no date_time_original, yet its index key must be there with a null: at() throws
  // on a missing key.
  EXPECT_TRUE(index.at("technical_metadata").at("date_time_original:index").is_null());

  // Entries without a preferred one give "{}" in the index form, while a value without entries
  // gives "[]" in both forms.
  b.photo->Files[0]->Preferred = false;
  EXPECT_EQ(FilesMarshalAPI(*b.photo, out), "{}");
  b.photo->Files = ValueFiles();
  EXPECT_EQ(FilesMarshalAPI(*b.photo, out), "[]");
  out.ForIndexFormat = false;
  EXPECT_EQ(FilesMarshalAPI(*b.photo, out), "[]");
}

TEST(FilesCodec, CollectedFactsComeFromThePreferredFile) {
  std::vector<std::shared_ptr<ValueFile>> entries;
  // The widths are 100, 200 and 300 and only file 2 is preferred, so a collected 200 shows that
  // the other two were passed over.
  for (int64_t id : {1, 2, 3}) {
    auto f = Image(id);
    Technical(*f, {{"width", 100 * id}});
    entries.push_back(Entry(f, id == 2));
  }
  Book b(entries);
  vcontext::Output out = Out();
  // The output shares this map with the test, which reads the collected facts from it after the
  // calls.
  auto data = std::make_shared<vcontext::CollectFieldsData>();
  out.CollectFieldsData = data;
  const auto collect = [&](Value& v, std::string sub) {
    vcontext::SearchRequestField f;
    // The key is built before sub is moved into SubField. The lambda returns the error text, and
    // an empty text means that the fact was collected.
    f.Key = "k." + sub;
    f.SubField = std::move(sub);
    return base::test::WhatOf([&] { FilesCollectField(v, out, f); });
  };
  EXPECT_EQ(collect(*b.photo, "technical_metadata.width"), "");
  EXPECT_EQ(collect(*b.photo, "class_extension"), "");
  EXPECT_EQ(collect(*b.photo, "original_filename"), "");
  EXPECT_EQ(collect(*b.photo, "nope"), R"(FilesCollectField: Unsupported subfield "nope")");
  EXPECT_EQ(collect(*b.photo, ""), R"(FilesCollectField: Unsupported subfield "")");
  EXPECT_EQ(data->at("k.technical_metadata.width"),
            std::vector<vcontext::CollectValue>{int64_t{200}});
  EXPECT_EQ(data->at("k.class_extension"),
            std::vector<vcontext::CollectValue>{std::string("image.jpg")});
  // The stored name is "dir/pic2.jpg"; the fact leaves the directory out.
  EXPECT_EQ(data->at("k.original_filename"),
            std::vector<vcontext::CollectValue>{std::string("pic2.jpg")});
  // Without entries there is nothing to collect, and the unknown subfield is not reported.
  Book empty({});
  EXPECT_EQ(collect(*empty.photo, "nope"), "");
}

// Export entries of a FILE value: the versions named, each downloadable
// unless listed in `denied`.
vcontext::ExportFilesForObjectsFunc Exports(
    std::vector<std::pair<std::string, std::string>> wanted) {
  // The list is captured by value because the returned function is called after the parameter is
  // gone.
  return [wanted](const Value& fv) {
    ExportFilesForObject out;
    for (const auto& [version, path] : wanted) {
      auto e = std::make_shared<ExportFileForObject>();
      e->Original = std::make_shared<Value>(fv);
      const auto& f = fv.ValueFile->File;
      // A name that is neither "original" nor one of the file's versions, such as "_custom" or "",
      // leaves FileVersion null. The entry is returned all the same.
      if (version == "original") e->FileVersion = f;
      for (const auto& c : f->Versions) {
        if (c->VersionName == version) e->FileVersion = c;
      }
      e->VersionName = version;
      e->Path = path;
      e->DataFormat = "long";
      out.push_back(std::move(e));
    }
    return out;
  };
}

TEST(FilesCodec, CsvCellsNumberTheDownloadableFiles) {
  Book b({Entry(Image(1, {"preview", "small"}), true)});
  vcontext::Output out = Out();
  out.ExportFilesForObjectsFunc = Exports({{"preview", ""}, {"small", "files/s.jpg"}});
  // User 9 may download the small version only: the preview takes no
  // number, the small one becomes the first.
  auto item = std::make_shared<acl::RightItemApi>();
  // Versions are named by class and version, here the "small" version of an "image" file.
  item->Versions = std::vector<std::string>{"image.small"};
  // The empty column list does not shut the photo column out: the small version is still expected
  // in its cells.
  item->ColumnApiIds = base::IntArr{};
  auto grant = std::make_shared<acl::Right>();
  grant->Who = acl::Who::NewWhoFromId(9, {});
  grant->Active = true;
  grant->Rights = acl::AclItemRights{};
  // Both rights share one item, so showing and downloading are limited to the same version.
  grant->Rights->emplace("asset_show", item);
  grant->Rights->emplace("asset_download", item);
  b.o->CompiledRightList = {grant};
  out.User = user::SessionFromContext(pool::testing::SessionOf(9))->User;
  EXPECT_EQ(codec_testing::CSVCells(*b.photo, out, "photo"),
            (std::map<std::string, std::string>{
                {"photo[0].uxo-id", "1"},
                {"photo[0].url", "http://vyro.test/dl/12?filename=pic1-small.jpg"},
                {"photo[0].path", "files/s.jpg"},
                {"photo[0].version", "small"}}));

  out.User = nullptr;
  // Without a user both versions are numbered in export order. The id cell repeats the file's own
  // id 1, not the version ids 11 and 12, which appear in the URLs. The preview was given an empty
  // path and so gets no path cell.
  const auto all = codec_testing::CSVCells(*b.photo, out, "photo");
  EXPECT_EQ(all, (std::map<std::string, std::string>{
                     {"photo[0].uxo-id", "1"},
                     {"photo[0].url", "http://vyro.test/dl/11?filename=pic1-preview.jpg"},
                     {"photo[0].version", "preview"},
                     {"photo[1].uxo-id", "1"},
                     {"photo[1].url", "http://vyro.test/dl/12?filename=pic1-small.jpg"},
                     {"photo[1].path", "files/s.jpg"},
                     {"photo[1].version", "small"}}));
}

TEST(FilesCodec, XmlMergesTheVersionsOfOneFile) {
  Book b({Entry(Image(1, {"preview"}), true)});
  vcontext::Output out = Out();
  // Writing the XML needs an export function in the output; without one it panics.
  EXPECT_THROW(
      {
        XmlEncoder enc;
        FileMarshalXML(*b.photo, enc, base::XmlStartElement{{{}, "photo"}, {}}, out);
      },
      base::Panic);
  // The preview is asked for twice with different paths, and the last entry has neither a version
  // name nor a file version.
  out.ExportFilesForObjectsFunc =
      Exports({{"original", ""}, {"preview", "a.jpg"}, {"preview", "b.jpg"}, {"", "c.jpg"}});
  // The export function takes the FILE value of a single entry, so the list value is first split
  // into its rows; fv[0] belongs to file 1.
  const Record fv = b.photo->FileValues();
  const std::vector<fileXML> xs = CompileFileXML(out.ExportFilesForObjectsFunc(*fv[0]), out);
  // The four export entries all belong to file 1 and become one element with two versions: the
  // second preview replaces the path "a.jpg" with "b.jpg", and the entry without a name adds no
  // version.
  ASSERT_EQ(xs.size(), 1u);
  ASSERT_EQ(xs[0].Versions.size(), 2u);
  EXPECT_EQ(xs[0].Versions.Items()[0]->Name, "original");
  EXPECT_EQ(xs[0].Versions.Items()[1]->Name, "preview");
  EXPECT_EQ(xs[0].Versions.Items()[1]->Path, "b.jpg");
  EXPECT_TRUE(xs[0].Preferred);

  XmlEncoder enc;
  FileMarshalXML(*b.photo, enc, base::XmlStartElement{{{}, "photo"}, {}}, out);
  const std::string xml = enc.Text();
  EXPECT_NE(xml.find("<photo><files><file><uxo-id>1</uxo-id>"), std::string::npos) << xml;
  EXPECT_NE(
      xml.find(
          R"(<version name="preview"><url>http://vyro.test/dl/11?filename=pic1-preview.jpg</url>)"),
      std::string::npos)
      << xml;
  // The path closes its version, and the preview is the last version of the only file, so the end
  // tags follow without a gap.
  EXPECT_NE(xml.find("<path>b.jpg</path></version></versions></file></files></photo>"),
            std::string::npos)
      << xml;

  // All versions: the original, then each version, all "long".
  const ExportFilesForObject all = AllVersionsFunc(*fv[0]);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->VersionName, "original");
  EXPECT_EQ(all[1]->VersionName, "preview");
  EXPECT_EQ(all[1]->DataFormat, "long");
  // A file without versions still gives one entry, its original.
  Book bare({Entry(Image(2), true)});
  const ExportFilesForObject one = AllVersionsFunc(*bare.photo->FileValues()[0]);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]->VersionName, "original");
}

TEST(FilesCodec, FlagsGiveVersionRightsCustomVersionsAndPlaceholders) {
  Book b({Entry(Image(1, {"preview", "small"}), true)});
  // User 9 may see and download the previews of the photo column only.
  auto item = std::make_shared<acl::RightItemApi>();
  item->Versions = std::vector<std::string>{"image.preview"};
  // 12 is the photo column, so the grant applies to the files shown here.
  item->ColumnApiIds = base::IntArr{12};
  auto row = std::make_shared<acl::Right>();
  row->Who = acl::Who::NewWhoFromId(9, {});
  row->Active = true;
  row->Rights = acl::AclItemRights{};
  row->Rights->emplace("asset_show", item);
  b.o->CompiledRightList = {row};
  const auto userOf = [](int64_t id) {
    return user::SessionFromContext(pool::testing::SessionOf(id))->User;
  };
  // The one grant names user 9. User 8 has no grant and sees no version, while user 1 sees both
  // without needing one.
  struct Case {
    const char* name;
    std::shared_ptr<const user::User> user;
    bool index;
    bool preview, small;
  } cases[] = {
      {"user 9", userOf(9), false, true, false},
      {"user 8", userOf(8), false, false, false},
      {"root", userOf(1), false, true, true},
      {"index", userOf(8), true, true, true},
  };
  for (const Case& c : cases) {
    vcontext::Output out = Out();
    out.User = c.user;
    out.ForIndexFormat = c.index;
    const boost::json::value api = json::ParseStrict(FilesMarshalAPI(*b.photo, out));
    if (c.index) {
      // The index form carries no versions; the flags decide alone.
      EXPECT_FALSE(FlagsForFile(*b.photo, out).HasRightFunc) << c.name;
      // The index form is a single object, so the list access below would throw on it.
      continue;
    }
    // The "versions" key may be absent when no version may be shown, hence a pointer that is
    // tested before use.
    const boost::json::value* versions = api.at(0).as_object().if_contains("versions");
    const auto has = [&](const char* name) {
      return versions != nullptr && versions->as_object().contains(name);
    };
    EXPECT_EQ(has("preview"), c.preview) << c.name << api;
    EXPECT_EQ(has("small"), c.small) << c.name << api;
  }

  // Two "_custom" entries of one file: "_custom#1" and "_custom#2".
  vcontext::Output out = Out();
  out.ExportFilesForObjectsFunc =
      Exports({{"_custom", "x.tif"}, {"preview", ""}, {"_custom", "y.tif"}});
  const baseconfig::ApiFlags flags = FlagsForFile(*b.photo, out);
  // Custom versions are grouped by file id. Their numbers count the "_custom" entries alone: the
  // preview between them takes none, so the third export entry becomes "_custom#2".
  ASSERT_TRUE(flags.CustomVersions.contains(1));
  const auto& custom = flags.CustomVersions.at(1);
  ASSERT_EQ(custom.size(), 2u);
  EXPECT_EQ(custom.at("_custom#1").Path, "x.tif");
  EXPECT_EQ(custom.at("_custom#2").Path, "y.tif");
  EXPECT_TRUE(custom.at("_custom#2").DownloadAllowed);
  // The template used when the output sets none. For the preview of "dir/pic1.jpg" its parts give
  // "pic1", "-preview" and ".jpg", as in the URLs of the CSV cells.
  EXPECT_EQ(flags.FilenameTemplate,
            "%_asset.original_filename_base%%_asset.append_version%%_asset.append_extension%");
}

TEST(FilesCodec, NestedRowFilesTakeThePlaceholdersOfRowAndObject) {
  Book b({});
  auto shots = NewValue(M().mask, *M().shots);
  auto row = std::make_shared<Record>();
  // Caption and pic are fields of the nested mask, so they are created with the sub mask of shots.
  auto caption = NewValue(M().shots->SubMask.get(), *M().caption);
  caption->ValueText = "at dawn";
  auto pic = NewValue(M().shots->SubMask.get(), *M().pic);
  pic->Files.push_back(Entry(Image(7), true));
  row->push_back(caption);
  row->push_back(pic);
  shots->Nested.push_back(row);
  shots->context_.Object = b.o.get();
  shots->context_.record = b.o->Record.get();
  b.o->Record->push_back(shots);
  pic->context_.Object = b.o.get();
  pic->context_.record = row.get();
  // Completes the way up from the file value: its own row gives the caption, the parent value and
  // the object lead to the book's ids and title. The pointers are plain; the row stays alive
  // through shots, and shots through the object's record.
  pic->context_.parentValue = shots.get();

  vcontext::Output out = Out();
  // Mixes the three sources: ObjectId 3, version 2 and system object id 50 from the object, the
  // caption from the nested row and the title from the object's top record.
  out.FilenameTemplate = "%book._id%-%book._version%-%_system_object_id%-%" +
                         M().caption->FullApiName() + "%-%" + M().title->FullApiName() + "%";
  const baseconfig::ApiFlags flags = FlagsForFile(*pic, out);
  ASSERT_NE(flags.VersionReplacer, nullptr);
  EXPECT_EQ(flags.VersionReplacer->Replace(out.FilenameTemplate), "3-2-50-at dawn-Dune");
  // The replacer's ObjectId is the object's Id 5, although the template printed 3 for
  // "%book._id%".
  EXPECT_EQ(flags.VersionReplacer->ObjectId, 5);

  // The object lists both files values' files, nested rows included.
  ObjectFiles files = Files(*b.o);
  // The book's own photo value is empty, so the one file found is that of the nested row.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].File->Id, 7);
  EXPECT_EQ(files[0].Value, pic.get());
}

TEST(FilesCodec, VersionReplacerTakesObjectTextsAndThePoolWatermark) {
  Book b({});
  auto root = std::make_shared<pool::Pool>();
  root->Id = 1;
  auto shelf = std::make_shared<pool::Pool>();
  shelf->Id = 2;
  // The object is put into the child pool, so a watermark set on the root is found only by going
  // up through Parent.
  shelf->Parent = root;
  b.o->Pool = shelf;
  const std::string tmpl =
      "%title%/%_object_id%/%_system_object_id%/%_global_object_id%/%_version%/"
      "[%_pool.watermark.gravity%|%_pool.watermark.size%|%_pool.watermark.tile%]";
  // No pool of the chain has a watermark: its placeholders become empty.
  baseconfig::VersionReplacer none = FileVersionReplacer(b.o.get());
  EXPECT_EQ(none.Replace(tmpl), "Dune/5/50/50@x/2/[||]");
  EXPECT_EQ(none.Watermark, nullptr);
  EXPECT_EQ(none.ObjectId, 5);

  // The nearest watermark up the chain, its gravity as a compass name.
  root->WatermarkImage = 77;
  // "se" has to come out as "SouthEast"; the size is passed on unchanged, and the flag and the
  // number are written as "true" and "40".
  root->WatermarkParams = pool::PoolWatermarkParams{"se", "50%", true, 40};
  baseconfig::VersionReplacer with = FileVersionReplacer(b.o.get());
  EXPECT_EQ(with.Replace(tmpl), "Dune/5/50/50@x/2/[SouthEast|50%|true]");
  ASSERT_NE(with.Watermark, nullptr);
  EXPECT_EQ(with.Watermark->Id, 77);
  EXPECT_EQ(with.Replace("%_pool.watermark.dissolve%"), "40");
  // Without an object nothing is replaced: the placeholder stays in the text and is not blanked.
  EXPECT_EQ(FileVersionReplacer(nullptr).Replace("%_object_id%"), "%_object_id%");

  // With a backend URL the watermark's URL is signed for a GET of its file.
  auto& cfg = global::G().Config;
  auto& client = cfg.Section(config::kExecserverClientSection);
  // The configuration is global to the process, so the old values are kept and put back for the
  // tests that follow.
  const std::string oldKey = cfg.Vyro.URLSigningKey;
  const std::string oldBackend = client.CallbackBackendInternalURL;
  cfg.Vyro.URLSigningKey = "watermark-test-key";
  client.CallbackBackendInternalURL = "http://127.0.0.1:9/backend";
  // The setting exists as text and in parsed form, and both are set to the same URL. No request is
  // sent; the test only builds the URL and checks it.
  client.CallbackBackendInternalURLParsed = config::URL::Parse("http://127.0.0.1:9/backend");
  const std::string url = FileVersionReplacer(b.o.get()).Replace("%_pool.watermark.url%");
  client.CallbackBackendInternalURL = oldBackend;
  client.CallbackBackendInternalURLParsed.reset();
  // rfind with position 0 tests the start of the text. The path names the watermark image 77 and
  // takes the place of the configured "/backend" path.
  EXPECT_EQ(url.rfind("http://127.0.0.1:9/file/77?", 0), 0u) << url;
  const auto parsed = boost::urls::parse_uri(url);
  ASSERT_TRUE(parsed) << url;
  EXPECT_EQ(storage::BackendURLObject(*parsed, "GET"), "file/77");
  // The method is part of what was signed, so the URL accepted for GET is refused for POST.
  EXPECT_THROW(storage::BackendURLObject(*parsed, "POST"), base::Error);
  // The key is put back after the BackendURLObject calls, because they check the signature that
  // was made with it.
  cfg.Vyro.URLSigningKey = oldKey;
}

TEST(FilesCodec, FilesPerColumnAndTheirDifference) {
  Book before({Entry(Image(1), true), Entry(Image(2), false)});
  Book after({Entry(Image(2), true), Entry(Image(3), false)});
  // The older state is the receiver and the newer one the argument; swapping them would exchange
  // New and Removed.
  const auto diff =
      FilesByColumnApiId::Of(before.o.get()).Diff(FilesByColumnApiId::Of(after.o.get()));
  ASSERT_EQ(diff.size(), 1u);
  EXPECT_EQ(diff.at(12).New, base::IntArr({3}));
  // File 2 becomes the preferred one between the two states and still counts as the same, since
  // the difference compares file ids.
  EXPECT_EQ(diff.at(12).Same, base::IntArr({2}));
  EXPECT_EQ(diff.at(12).Removed, base::IntArr({1}));
  // A new object has no files: everything is new.
  const auto fresh = FilesByColumnApiId::Of(nullptr).Diff(FilesByColumnApiId::Of(after.o.get()));
  EXPECT_EQ(fresh.at(12).New, base::IntArr({2, 3}));
  // The lookup goes by file id and gives null for an id the object does not hold. The temporary
  // lives until the end of the statement, so the entry is read within it.
  EXPECT_EQ(FilesByColumnApiId::Of(before.o.get()).ById(2)->File->Id, 2);
  EXPECT_EQ(FilesByColumnApiId::Of(before.o.get()).ById(9), nullptr);
}

}  // namespace files_test_
}  // namespace
}  // namespace vyro::object
