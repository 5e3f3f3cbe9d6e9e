// The numbered series of names, and the metadata task of a new object with
// a stand-in mapping on both databases: linked objects of equal content
// become one, the object gets a next version, an updated object is left
// alone.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/file.h"
#include "api/collection/create_object.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/mapping/mapping.h"
#include "api/object/model/object.h"
#include "api/object/model/value.h"
#include "api/object/store/object_save.h"
#include "api/objecttype/objecttype.h"
#include "api/webdav/upload.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "db/sequence/sequence.h"
#include "db/setup/schema_testing.h"

namespace vyro::webdav {
namespace {

using namespace datamodel::testing;

// Each row pairs a file name with the stem expected from SeriesStem, or nullopt when the name is
// not numbered. Only the last number group is cut, so "page_1_02.png" gives "page_1" and not
// "page". The separator counts: "scan_002.tif" and "scan 7.jpg" match, "scan002.tif" and
// "scan.01.tif" do not. "_3.jpg" gives an empty stem, which is a match and must not be mixed up
// with nullopt.
TEST(SeriesStem, NumberedNamesOnly) {
  const struct {
    const char* name;
    std::optional<std::string> stem;
  } cases[] = {
      {"scan_002.tif", "scan"},         {"scan 7.jpg", "scan"},
      {"a-b_12.tif", "a-b"},            {"page_1_02.png", "page_1"},
      {"photo.tif", std::nullopt},      {"scan002.tif", std::nullopt},
      {"scan_1.7z", std::nullopt},      {"scan_1", std::nullopt},
      {"scan_x1.tif", std::nullopt},    {"scan_01.tif.bak", std::nullopt},
      {"scan.01.tif", std::nullopt},    {"_3.jpg", ""},
  };
  // The comparison is on the optional itself, so an empty stem and no stem stay different results.
  for (const auto& c : cases) EXPECT_EQ(SeriesStem(c.name), c.stem) << c.name;
}

// book (1): title (11), author and editor (12, 13, links); author (2):
// name (21).
struct Model {
  // The raw pointers below are taken from references the Add helpers return for this datamodel, so
  // they are used only as long as dm is alive.
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  datamodel::Mask *book = nullptr, *author = nullptr;
  const datamodel::Field *title = nullptr, *name = nullptr;
  std::vector<const datamodel::Field*> links;

  // The order matters: both tables exist before the links between them, the columns before the
  // fields that look them up by api id, and the author mask before the book's link fields that
  // point to it. bookT is still used after the second AddTable, so adding a table must leave the
  // earlier one in place.
  Model() {
    dm->Id = 900001;
    datamodel::Table& bookT = AddTable(*dm, "book", 1);
    datamodel::Table& authorT = AddTable(*dm, "author", 2);
    AddColumn(bookT, "title", "text", 11);
    AddLink(bookT, "author", authorT, 12);
    AddLink(bookT, "editor", authorT, 13);
    AddColumn(authorT, "name", "text", 21);
    author = &AddMask(authorT, "author", 201, true);
    name = &AddField(*author, *authorT.ColumnByApiId(21));
    book = &AddMask(bookT, "book", 101, true);
    title = &AddField(*book, *bookT.ColumnByApiId(11));
    // Both links show their target through the same author mask, so objects linked from 12 and
    // from 13 are of one kind and can be found equal.
    for (int64_t api : {12, 13}) {
      datamodel::Field& l = AddField(*book, *bookT.ColumnByApiId(api));
      l.LinkMask = author;
      links.push_back(&l);
    }
    // Enrich comes last, when every table, column, mask and field has been added.
    dm->Enrich(global::Context());
  }
};

// Built on the first call and shared by the tests of this process. Tests and fixtures hold
// pointers into it, so it has to stay unchanged and alive until the end.
const Model& M() {
  static const Model m;
  return m;
}

// Makes a new object type on each call, with only the api id and the table filled in from the
// mask.
std::shared_ptr<objecttype::Objecttype> Ot(const datamodel::Mask* mask) {
  auto ot = std::make_shared<objecttype::Objecttype>();
  ot->ApiId = mask->Table->ApiId;
  ot->Table = mask->Table;
  return ot;
}

std::shared_ptr<object::Value> Text(const datamodel::Mask* mask, const datamodel::Field& f,
                                    const std::string& text) {
  auto v = object::NewValue(mask, f);
  v->ValueText = text;
  return v;
}

// The parameter is the driver name; each test gets its own database and context from SetUp, so
// versions and counts start afresh.
class MetadataTaskTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<database::testing::TestDB>(
        GetParam(), setup::testing::DriverSchema(GetParam()));
    // Book 10, stored as version 1 in row 1.
    db_->Exec(setup::testing::ObjectRows({{1, 10, 1}}));
    // The author table needs its own row beside the object rows: api id 2 in datamodel 900001, the
    // same numbers the Model uses, so that author objects can be stored.
    db_->Exec(
        "INSERT INTO \"table\" (id, datamodel_id, api_id, position, name, pool, acl, tags, "
        "hierarchical, polyhierarchical, main_search, unique_keys) VALUES (900002, 900001, 2, 2, "
        "'author', FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, '[]')");
    // Task(1) is meant to meet the stored version, so the row has to say version 1 explicitly.
    db_->Exec("UPDATE object SET version = 1, object_id = 10 WHERE id = 1");
    objecttype::ObjecttypeList ots;
    // Both object types go into the context, because saving the book also saves the authors linked
    // from it.
    for (const datamodel::Mask* m : {M().book, M().author}) ots.push_back(Ot(m));
    auto bc = std::make_shared<baseconfig::BaseConfig>();
    bc->FrontendLanguages = {loca::LanguageTag::Parse("en-US")};
    baseconfig::LanguageConfig en;
    en.Language = loca::LanguageTag::Parse("en-US");
    en.RegionFormat = "cldr";
    bc->DatabaseLanguages.push_back(en);
    ctx_ = ots.Context(datamodel::ContextCurrent(global::Context(), M().dm))
               .With(baseconfig::kBaseConfigKey, bc);
    // The sequences move to 100 so that ids drawn during the test stay clear of the rows written
    // with fixed ids above, such as row 1 and object 10.
    database::ExecWriteTX(ctx_, [](database::Tx& tx) {
      for (const char* seq : {"object.id", "object.system_object_id", "object.table_id.1",
                              "object.table_id.2", "value.id"}) {
        sequence::SetMaxId(tx, seq, 100);
      }
    });
    settings_ = std::make_shared<collection::CollectionCreateObject>();
    settings_->Mask = M().book;
    settings_->Mapping = std::make_shared<mapping::Mapping>();
    // The file counts as done from the start, so the task has nothing to wait for; the mapper
    // checks that it is handed this very file by its id 5.
    file_ = std::make_shared<baseconfig::File>();
    file_->Id = 5;
    file_->Status = "done";
  }
  // A query without a value gives -1, which differs from a true count of 0 and makes the
  // comparison fail visibly.
  int64_t Count(const std::string& sql) {
    return database::ExecReadTX(
        ctx_, [&](database::Tx& tx) { return tx.Get<int64_t>(sql).value_or(-1); });
  }
  // The task for the book of the version; the stand-in mapping gives the
  // title "Mapped", and an author and an editor, new and named alike.
  MetadataTask Task(int64_t version) {
    MetadataTask t;
    t.top = std::make_shared<object::Object>();
    t.top->SystemObjectId = 10;
    t.top->TableApiId = 1;
    t.top->Version = version;
    t.top->Objecttype = Ot(M().book);
    t.top->SetMask(M().book);
    t.createObject = settings_;
    t.file = file_;
    t.collectionOwner = acl::Who::NewWhoFromId(900001, std::nullopt);
    // The pause is zero milliseconds, so the test does not sleep.
    t.wait = MetadataWait{1, std::chrono::milliseconds(0)};
    // The lambda captures the fixture, so the task must run while the fixture lives. It counts its
    // calls in mapped_, which is how a test tells whether mapping took place at all.
    t.mapper = [this](database::Tx&, baseconfig::File& f, const mapping::Mapping&,
                      const datamodel::Mask& mask) {
      ++mapped_;
      EXPECT_EQ(f.Id, 5);
      auto o = std::make_shared<object::Object>();
      o->SetMask(&mask);
      o->Record = std::make_shared<object::Record>();
      o->Record->push_back(Text(M().book, *M().title, "Mapped"));
      // Each link gets an object of its own with the same name text and no system object id. They
      // are two separate instances, so they can become one only by comparing their content, not
      // their pointers.
      for (const datamodel::Field* link : M().links) {
        auto a = std::make_shared<object::Object>();
        a->Objecttype = Ot(M().author);
        a->TableApiId = 2;
        a->DatamodelId = 900001;
        a->SetMask(M().author);
        a->MappedMetadataCreated = true;
        a->Record = std::make_shared<object::Record>();
        a->Record->push_back(Text(M().author, *M().name, "Same Author"));
        auto v = object::NewValue(M().book, *link);
        v->LinkedObject = a;
        o->Record->push_back(v);
      }
      return o;
    };
    return t;
  }

  std::unique_ptr<database::testing::TestDB> db_;
  global::Context ctx_;
  std::shared_ptr<collection::CollectionCreateObject> settings_;
  std::shared_ptr<baseconfig::File> file_;
  int mapped_ = 0;
};

// Starts from the stored version 1 and two new authors of equal content, and expects version 2 of
// book 10 with one author row behind both links.
TEST_P(MetadataTaskTest, EqualLinkedObjectsBecomeOneAndTheObjectANextVersion) {
  Task(1).Run(ctx_);
  ASSERT_EQ(mapped_, 1);
  EXPECT_EQ(Count("SELECT MAX(version) FROM object WHERE system_object_id = 10"), 2);
  // Two authors were mapped, yet one row may be stored for table 2.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM object WHERE table_api_id = 2"), 1);
  // This count and the next belong together: one distinct target alone would also result if a link
  // had been lost, while two values alone would allow two different authors.
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT v.linked_system_object_id) FROM value v JOIN object o "
                  "ON o.id = v.object_id WHERE o.system_object_id = 10 AND o.version = 2 AND "
                  "v.column_api_id IN (12, 13)"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM value v JOIN object o ON o.id = v.object_id WHERE "
                  "o.system_object_id = 10 AND o.version = 2 AND v.column_api_id IN (12, 13)"),
            2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM value v JOIN object o ON o.id = v.object_id WHERE "
                  "o.system_object_id = 10 AND o.version = 2 AND v.text = 'Mapped'"),
            1);
}

// Covers two reasons to do nothing. First the task names version 2 while version 1 is stored; then
// the version fits but the settings have no mapping. The mapping is removed only after the first
// run, so that run is stopped by the version alone. The tasks share settings_, so the second one
// sees the null mapping.
TEST_P(MetadataTaskTest, AnUpdatedObjectOrNoMappingMapsNothing) {
  Task(2).Run(ctx_);
  settings_->Mapping = nullptr;
  Task(1).Run(ctx_);
  EXPECT_EQ(mapped_, 0);
  EXPECT_EQ(Count("SELECT MAX(version) FROM object WHERE system_object_id = 10"), 1);
}

// The values go straight to TestDB and DriverSchema, so they must be driver names; the last
// argument turns them into test names.
INSTANTIATE_TEST_SUITE_P(Databases, MetadataTaskTest, ::testing::Values("sqlite3", "postgres"),
                         ::vyro::database::testing::DriverName);

}  // namespace
}  // namespace vyro::webdav
