/*
 * These tests build a small data model in memory, store object records through InsertValueRows and
 * read them back with LoadValueRows and ReadValueRows, checking both the rows in between and the
 * records at the end. The ValueRowsTest cases run against a real database per driver: SetUp
 * creates object and file rows, Store writes an object's values, and Read builds fresh entries and
 * fills them. Raw SQL inserts cover rows the saver does not write, for the reader's errors and for
 * the schema's own refusals. The ReadValueRows test needs no database and hands the reader rows
 * made in memory. Fixture ids and column numbers are shared between the model, the SQL and the
 * expectations, so a change to one must be carried to the others.
 */
#include "api/object/store/value_rows.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/baseconfig/file.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/object/codec/codec.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/objecttype/objecttype.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "db/setup/schema_testing.h"

namespace vyro::object::value_rows_test {
namespace {

using database::testing::TestDB;
using datamodel::Field;
using datamodel::Mask;
using datamodel::Table;
using datamodel::testing::AddColumn;
using datamodel::testing::AddField;
using datamodel::testing::AddLink;
using datamodel::testing::AddMask;
using datamodel::testing::AddNested;
using datamodel::testing::AddSubMask;
using datamodel::testing::AddTable;
using datamodel::types::ValueType;

// A table "item" with a column of every scalar type, a link, files, a
// localized text and two nested levels (parts, each with notes).
struct ItemModel {
  // Owns the tables, masks and fields that the raw pointers below refer to, so those pointers are
  // good only as long as this model lives.
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  Mask* mask = nullptr;
  Mask* narrow = nullptr;     // title only
  Mask* placeMask = nullptr;  // of the hierarchical table "place"
  const Field *title, *code, *label, *count, *price, *done, *day, *moment, *span, *place, *files,
      *parts, *partName, *notes, *note;

  // Column API ids are fixed here and repeated as plain numbers in the tests: 11 to 19 for the
  // scalars in list order, 20 for the link, 21 for the files, 22 for the parts. The nested columns
  // use 41 and 42, and 51 one level deeper.
  ItemModel() {
    dm->Id = 9;
    Table& item = AddTable(*dm, "item", 1);
    Table& placeT = AddTable(*dm, "place", 3);
    AddColumn(placeT, "name", "string", 31);
    const std::vector<std::pair<const char*, const char*>> scalars = {
        {"title", "text"},   {"code", "string"},     {"label", "text_l10n"},
        {"count", "number"}, {"price", "integer.2"}, {"done", "boolean"},
        {"day", "date"},     {"moment", "datetime"}, {"span", "daterange"},
    };
    // Counting from 11 makes title 11, label 13, day 17 and span 19, the numbers that the
    // hand-written rows with unreadable values rely on.
    int64_t api = 11;
    for (const auto& [name, type] : scalars) AddColumn(item, name, type, api++);
    AddLink(item, "place", placeT, 20);
    AddColumn(item, "files", "files", 21);
    Table& partsT = AddNested(item, "parts", 22, 2);
    AddColumn(partsT, "name", "text", 41);
    Table& notesT = AddNested(partsT, "notes", 42, 4);
    AddColumn(notesT, "note", "string", 51);

    mask = &AddMask(item, "all", 101, true);
    // Must keep the order of the scalars list above: entry i receives the field of column 11 + i,
    // so swapping two names here would silently bind them to each other's columns.
    const Field** scalarFields[] = {&title, &code, &label,  &count, &price,
                                    &done,  &day,  &moment, &span};
    for (int64_t i = 0; i < 9; ++i)
      *scalarFields[i] = &AddField(*mask, *item.ColumnByApiId(11 + i));
    // Kept as a mutable reference because LinkMask is set further down, which the pointer to const
    // in place would not allow.
    Field& p = AddField(*mask, *item.ColumnByApiId(20));
    place = &p;
    files = &AddField(*mask, *item.ColumnByApiId(21));
    Field& pf = AddField(*mask, *item.ColumnByApiId(22));
    parts = &pf;
    Mask& partMask = AddSubMask(pf);
    partName = &AddField(partMask, *partsT.ColumnByApiId(41));
    Field& nf = AddField(partMask, *partsT.ColumnByApiId(42));
    notes = &nf;
    note = &AddField(AddSubMask(nf), *notesT.ColumnByApiId(51));
    Mask& placeMask = AddMask(placeT, "place", 301, true);
    AddField(placeMask, *placeT.ColumnByApiId(31));
    // Linked objects are read with this mask; the test of parents and links expects to find it on
    // the object to load.
    p.LinkMask = &placeMask;
    narrow = &AddMask(item, "narrow", 102);
    AddField(*narrow, *item.ColumnByApiId(11));
    dm->Enrich(global::Context());
    placeT.Hierarchical = true;
    this->placeMask = &placeMask;
    // A place's parent is itself a place, so the mask serves as its own parent mask. Reading a
    // parent link of a hierarchical table without one would end in a base::Panic.
    placeMask.ParentMask = &placeMask;
  }
};

// Built once on first use and then shared, so masks and fields keep the same addresses in every
// test and can be compared by pointer.
const ItemModel& IM() {
  static const ItemModel m;
  return m;
}

std::shared_ptr<Value> V(const Field& f) { return NewValue(f.Mask, f); }
std::shared_ptr<Value> Str(const Field& f, std::string s) {
  auto v = V(f);
  v->ValueText = std::move(s);
  return v;
}
// The id is that of an object row, so an object meant for Store must use 1 or 2, the rows SetUp
// creates.
std::shared_ptr<Object> ItemObject(int64_t id) {
  auto o = std::make_shared<Object>();
  o->Id = id;
  o->SetMask(IM().mask);
  auto ot = std::make_shared<objecttype::Objecttype>();
  ot->Table = IM().mask->Table;
  o->Objecttype = ot;
  o->Record = std::make_shared<Record>();
  return o;
}
std::shared_ptr<Record> Row(std::vector<std::shared_ptr<Value>> values) {
  auto r = std::make_shared<Record>();
  for (auto& v : values) r->push_back(std::move(v));
  return r;
}

// Object row 1 of table 1 with every kind of value.
std::shared_ptr<Object> FullItem() {
  const ItemModel& m = IM();
  auto o = ItemObject(1);
  auto label = V(*m.label);
  // Three languages, listed out of order and one of them empty, should leave two rows: de-DE with
  // position 0 and fr-FR with position 1.
  label->ValueLoca = loca::LocaValue{{"fr-FR", "chose"}, {"de-DE", "Ding"}, {"en-US", ""}};
  auto count = V(*m.count);
  count->ValueInt = -42;
  auto price = V(*m.price);
  price->ValueInt = 1999;
  auto done = V(*m.done);
  done->ValueBool = false;
  auto day = V(*m.day);
  // The two calls belong together in this order: the first parses the date into the value, the
  // second takes no text of its own and fills ValueText from the value, which is the form the row
  // stores.
  setValueTime(*day, "2024-05-06");
  setValueText(*day);
  auto moment = V(*m.moment);
  setValueTime(*moment, "2024-05-06T10:11:12Z");
  setValueText(*moment);
  auto span = V(*m.span);
  // Goes through the API decoder so that partial dates such as "2020" are accepted. The stored row
  // carries the range in its json column, with neither int nor text.
  DaterangeUnmarshalAPI(*span, LoadContext{}, R"({"from":"2020","to":"2021-03"})");
  auto link = V(*m.place);
  link->LinkedObject = std::make_shared<Object>();
  link->LinkedObject->Uuid = "uuid-new";  // not stored yet: no ids
  link->LinkedObjectChildIdx = 3;
  auto files = V(*m.files);
  // These ids must be among the file rows made in SetUp. Only 32 is preferred, which later shows
  // as true in the bool column of the second file row.
  for (int64_t id : {31, 32}) {
    auto f = std::make_shared<ValueFile>();
    f->File = std::make_shared<baseconfig::File>();
    f->File->Id = id;
    f->Id = id;
    f->Name = "f" + std::to_string(id) + ".jpg";
    f->Preferred = id == 32;
    files->Files.push_back(f);
  }
  // Puts each text into a nested row of its own. Two texts, "round" and "black", therefore become
  // four stored rows: RECORD 0, STRING round, RECORD 1, STRING black.
  auto notesOf = [&](std::vector<std::string> texts) {
    auto v = V(*m.notes);
    for (auto& t : texts) v->Nested.push_back(Row({Str(*m.note, t)}));
    return v;
  };
  auto parts = V(*m.parts);
  parts->Nested.push_back(Row({Str(*m.partName, "wheel"), notesOf({"round", "black"})}));
  parts->Nested.push_back(Row({Str(*m.partName, "axle"), notesOf({"steel"})}));
  // Same order as the fields of the mask and as the labels the round-trip test expects.
  for (auto v : {Str(*m.title, "Bike"), Str(*m.code, "B-1"), label, count, price, done, day, moment,
                 span, link, files, parts}) {
    o->Record->push_back(v);
  }
  return o;
}

// Prints only the members that are set, so a number 0 would still appear while an absent one
// leaves no trace. Bool, json, file id and linked ids are left out, which is why BOOLEAN and
// DATERANGE rows show their type alone and the test checks some of those columns separately.
std::string Label(const Value& v) {
  std::string s = datamodel::types::String(v.Type);
  if (v.ValueInt) s += " " + std::to_string(*v.ValueInt);
  if (v.ValueLang) s += " " + *v.ValueLang;
  if (v.ValueText) s += " " + *v.ValueText;
  return s;
}

class ValueRowsTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Each test gets a new database of the driver named by its parameter. The context carries the
  // test's data model, whose masks decide which rows the reader keeps.
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    db_->Exec(setup::testing::ObjectRows({{1, 10, 1}, {2, 11, 1}}));
    db_->Exec(setup::testing::FileRows({4, 31, 32}));
    ctx_ = datamodel::ContextCurrent(global::Context(), IM().dm);
  }
  // The rows are collected before the transaction opens; inside it they only receive their ids and
  // are inserted.
  void Store(Object& o) {
    auto rows = o.GetValues(ctx_);
    database::ExecWriteTX(ctx_, [&](database::Tx& tx) { InsertValueRows(tx, rows); });
  }
  // The object rows read back into new entries of the mask.
  std::vector<std::shared_ptr<Object>> Read(std::vector<int64_t> ids, const Mask* mask,
                                            std::vector<int64_t> columns = {}) {
    std::vector<std::shared_ptr<Object>> out;
    std::vector<Object*> entries;
    for (int64_t id : ids) {
      auto o = std::make_shared<Object>();
      o->Id = id;
      o->SetMask(mask);
      // The raw pointer has to be taken before the move below empties o. It stays valid when out
      // grows, because only the shared pointers move, not the objects.
      entries.push_back(o.get());
      out.push_back(std::move(o));
    }
    database::ExecReadTX(ctx_, [&](database::Tx& tx) {
      auto rows = LoadValueRows(tx, ids, columns);
      // The reader moves rows into the values it builds, so rows is used up here. The load context
      // is the fixture's, so several reads in one test share its lists of parents and linked
      // objects, while last_ keeps just the latest result.
      last_ = ReadValueRows(ctx_, lc_, rows, entries);
    });
    return out;
  }
  std::unique_ptr<TestDB> db_;
  global::Context ctx_;
  LoadContext lc_ = [] {
    LoadContext lc;
    lc.MaxDepth = 1;
    return lc;
  }();
  ReadValuesResult last_;
};

// Checks the trip in two halves: first the stored rows by label, id and column, then the record
// rebuilt from them against the one saved.
TEST_P(ValueRowsTest, RecordRoundTripsThroughValueRows) {
  auto o = FullItem();
  Store(*o);
  std::vector<Value> stored;
  database::ExecReadTX(ctx_, [&](database::Tx& tx) { stored = LoadValueRows(tx, {1}); });
  std::vector<std::string> labels;
  for (const Value& v : stored) labels.push_back(Label(v));
  // Localized rows come in language order; the empty language text has no
  // row; files and nested values have none of their own.
  EXPECT_EQ(labels, (std::vector<std::string>{"TEXT Bike",
                                              "STRING B-1",
                                              "TEXT_LOCA 0 de-DE Ding",
                                              "TEXT_LOCA 1 fr-FR chose",
                                              "NUMBER -42",
                                              "INTEGER_2 1999",
                                              "BOOLEAN",
                                              "DATE 2024-05-06",
                                              "DATETIME 2024-05-06T10:11:12Z",
                                              "DATERANGE",
                                              "LINKED 3 uuid-new",
                                              "FILE 0 f31.jpg",
                                              "FILE 1 f32.jpg",
                                              "RECORD 0",
                                              "TEXT wheel",
                                              "RECORD 0",
                                              "STRING round",
                                              "RECORD 1",
                                              "STRING black",
                                              "RECORD 1",
                                              "TEXT axle",
                                              "RECORD 0",
                                              "STRING steel"}));
  // Thirteen rows come from the plain columns, the link and the two files, and ten from the parts.
  // This must stop the test on failure, since the checks below index into the vector.
  ASSERT_EQ(stored.size(), 23u);
  // The reader depends on ids rising in row order to tell which rows continue an opened value.
  for (size_t i = 1; i < stored.size(); ++i) EXPECT_LT(stored[i - 1].Id, stored[i].Id);
  // Row 10 is the link to an object without ids: the system object id is stored as 0 rather than
  // left out, the version is absent, and the UUID in the text column is what identifies the
  // target.
  EXPECT_EQ(stored[10].ValueLinkedSystemObjectId, 0);
  EXPECT_FALSE(stored[10].ValueLinkedVersion.has_value());
  EXPECT_EQ(stored[12].ValueFileId, 32);
  EXPECT_EQ(stored[12].ValueBool, true);
  EXPECT_EQ(stored[12].ValueJson, "{\"FrontendPrefs\":{}}");
  EXPECT_FALSE(stored[9].ValueJson.empty());
  EXPECT_TRUE(stored[0].ValueJson.empty());
  // The date range and the two files are the three rows with JSON; an empty ValueJson on the other
  // twenty must arrive as NULL, not as an empty string.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM value WHERE json IS NULL"), 23 - 3);

  auto back = Read({1}, IM().mask).front();
  ASSERT_NE(back->Record, nullptr);
  // Links whose system object ids do not tell them apart are unequal, so
  // the link is compared on its own.
  auto withoutLink = [](const Record& r) {
    Record out;
    for (const auto& v : r)
      if (v->Type != ValueType::kLinked) out.push_back(v);
    return out;
  };
  EXPECT_EQ(back->Record->size(), o->Record->size());
  // Compared in both directions, so that the result does not rest on Equals being symmetric.
  EXPECT_TRUE(withoutLink(*back->Record).Equals(ctx_, withoutLink(*o->Record)));
  EXPECT_TRUE(withoutLink(*o->Record).Equals(ctx_, withoutLink(*back->Record)));
  // The link to the unstored object comes back as a deferred reference.
  const Value* link = nullptr;
  for (const auto& v : *back->Record)
    if (v->Type == ValueType::kLinked) link = v.get();
  ASSERT_NE(link, nullptr);
  ASSERT_NE(link->LinkedObject, nullptr);
  EXPECT_TRUE(link->LinkedObject->context_.deferred);
  EXPECT_EQ(link->LinkedObjectChildIdx, 3);
  EXPECT_EQ(link->ValueText, "uuid-new");
}

// Object 1 has 23 stored rows, but asking for column 11 alone brings back one row for it and one
// for object 2.
TEST_P(ValueRowsTest, ReadsOnlyTheColumnsAskedForAndEachEntryApart) {
  auto a = FullItem();
  Store(*a);
  auto b = ItemObject(2);
  b->Record = Row({Str(*IM().title, "Car")});
  Store(*b);
  // Object 1 twice, object 2, and a narrow mask: the title alone, the
  // other rows of the all-fields mask still land.
  auto back = Read({1, 2, 1}, IM().narrow, {11});
  ASSERT_EQ(back.size(), 3u);
  for (int i : {0, 2}) {
    ASSERT_EQ(back[i]->Record->size(), 1u);
    EXPECT_EQ((*back[i]->Record)[0]->ValueText, "Bike");
  }
  // A row is moved into the value it becomes, so an object listed twice must not end up with both
  // entries sharing one value.
  EXPECT_NE((*back[0]->Record)[0].get(), (*back[2]->Record)[0].get());
  ASSERT_EQ(back[1]->Record->size(), 1u);
  EXPECT_EQ((*back[1]->Record)[0]->ValueText, "Car");
}

TEST_P(ValueRowsTest, StoredFormsThatDoNotReadFailTheLoad) {
  // Read from the object row instead of taken from the model, so that the raw inserts carry the id
  // the database itself uses.
  const std::string dm = std::to_string(db_->Count("SELECT datamodel_id FROM object WHERE id = 1"));
  // Replaces the table's content with one handwritten row, bypassing InsertValueRows, and returns
  // the error text of reading it. An empty string means the read succeeded, which fails the
  // expectations below. Deleting first also lets every case reuse id 1.
  auto fault = [&](const std::string& columns, const std::string& values) -> std::string {
    db_->Exec("DELETE FROM value");
    db_->Exec("INSERT INTO value (id, object_id, datamodel_id, " + columns + ") VALUES (1, 1, " +
              dm + ", " + values + ")");
    try {
      Read({1}, IM().mask);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  };
  // rfind with position 0 tests for a prefix, so whatever detail follows the stored text in the
  // message is not pinned down.
  EXPECT_EQ(fault("column_api_id, type, json", "19, 11, '{\"from\":'")
                .rfind("Unable to unmarshal DateRange: {\"from\":", 0),
            0u);
  EXPECT_EQ(fault("column_api_id, type, text", "17, 12, 'not a date'")
                .rfind("Unable to unmarshal Time: not a date", 0),
            0u);
  // A continuation row without its opening row.
  EXPECT_NE(fault("column_api_id, type, lang, text, \"int\"", "13, 9, 'de-DE', 'x', 1")
                .find("Current record length is 0"),
            std::string::npos);
}

// Every type admits exactly its own data columns: one foreign column more
// is refused, and so are two latest rows sharing a UUID or an object id.
TEST_P(ValueRowsTest, SchemaAdmitsOnlyTheDataColumnsOfEachType) {
  const std::string dm = std::to_string(db_->Count("SELECT datamodel_id FROM object WHERE id = 1"));
  // Incremented before each use, so the rows start at 101 and no refusal can come from a repeated
  // primary key.
  int id = 100;
  // Gives the custom data cases a target: the reference to 3 is accepted, while 4 has no such row
  // and is refused.
  db_->Exec(
      "INSERT INTO value_custom_data (id, uuid, created_at, updated_at, type, data) VALUES (3, "
      "'custom:t:x', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 'custom:t', '{}')");
  auto row = [&](const std::string& columns, const std::string& values) {
    return "INSERT INTO value (id, object_id, datamodel_id, column_api_id, " + columns +
           ") VALUES (" + std::to_string(++id) + ", 1, " + dm + ", 5, " + values + ")";
  };
  // The values follow the columns one to one, with the type number first. Most refused cases
  // repeat an accepted one with a foreign column added or a needed one dropped, so that the
  // difference is what the schema objects to.
  struct Case {
    std::string columns, values;
    bool accepted;
  } cases[] = {
      {"type, text", "8, 's'", true},
      {"type, text, bool", "8, 's', TRUE", false},
      {"type, text", "12, '2024-01-02'", true},
      {"type, text, json", "13, 'x', '{}'", false},
      {"type, linked_system_object_id, linked_version", "3, 10, 1", true},
      {"type, linked_system_object_id", "3, 10", true},
      {"type, linked_system_object_id, lang", "3, 10, 'de'", false},
      {"type, file_id, \"int\", bool, text, json", "6, 4, 0, TRUE, 'a.jpg', '{}'", true},
      {"type, file_id, lang", "6, 4, 'de'", false},
      {"type, text", "6, 'a.jpg'", false},
      {"type, lang, text, \"int\"", "9, 'de-DE', 'x', 0", true},
      {"type, lang, text, json", "9, 'de-DE', 'x', '{}'", false},
      {"type, text", "9, 'x'", false},
      {"type, value_custom_data_id", "10, 3", true},
      {"type, value_custom_data_id", "10, 4", false},
      {"type, value_custom_data_id, text", "10, 3, 'x'", false},
      {"type, json", "11, '{}'", true},
      {"type, json, text", "11, '{}', 'x'", false},
      {"type, bool", "14, FALSE", true},
      {"type, bool, \"int\"", "14, FALSE, 1", false},
      {"type, \"int\"", "15, -3", true},
      {"type, \"int\", text", "16, 3, 'x'", false},
      {"type, \"int\"", "17, 0", true},
      {"type, \"int\", bool", "17, 0, TRUE", false},
      {"type, text", "2, 'x'", false},
      {"type, text", "4, 'x'", false},
  };
  for (const Case& c : cases) {
    // Refusal gives an empty string when the statement goes through, so emptiness is compared
    // directly with accepted.
    const std::string fault = db_->Refusal(row(c.columns, c.values));
    EXPECT_EQ(fault.empty(), c.accepted) << c.columns << " = " << c.values << ": " << fault;
  }
  // Copies the data model and owner from object row 1, so the new row's references hold and only
  // the ids and the UUID passed in can clash. It is marked as a latest version, since that is
  // where uniqueness is being tested.
  auto latest = [&](int rowId, int sid, int objectId, const std::string& uuid) {
    return "INSERT INTO object (id, datamodel_id, table_api_id, system_object_id, version, "
           "private_acl, latest_version, object_id, owner_user_id, created_at, comment, "
           "comment_deleted, uuid) SELECT " +
           std::to_string(rowId) + ", datamodel_id, 1, " + std::to_string(sid) +
           ", 1, FALSE, TRUE, " + std::to_string(objectId) +
           ", owner_user_id, CURRENT_TIMESTAMP, '', '', '" + uuid + "' FROM object WHERE id = 1";
  };
  db_->Exec("UPDATE object SET uuid = 'uuid-one' WHERE id = 1");
  EXPECT_NE(db_->Refusal(latest(50, 50, 50, "uuid-one")), "") << "same UUID";
  EXPECT_NE(db_->Refusal(latest(51, 51, 10, "uuid-51")), "") << "same object id";
  // The counterpart to the two refusals: with nothing shared the same statement is accepted, which
  // shows that the clash caused them and not the statement's form.
  EXPECT_EQ(db_->Refusal(latest(52, 52, 52, "uuid-52")), "");
}

TEST_P(ValueRowsTest, ParentLinksAndUnsupportedRows) {
  const std::string dm = std::to_string(db_->Count("SELECT datamodel_id FROM object WHERE id = 1"));
  // A parent link has no column_api_id, so it belongs to the object rather than to a column: its
  // int becomes the position among the siblings and its text the numbering.
  db_->Exec(
      "INSERT INTO value (id, object_id, datamodel_id, type, linked_system_object_id, "
      "linked_version, \"int\", text) VALUES (1, 1, " +
      dm + ", 7, 11, 2, 4, '1.a')");
  // The item table is not hierarchical: the position and numbering only.
  auto o = Read({1}, IM().mask).front();
  EXPECT_EQ(o->ParentChildIdx, 4);
  EXPECT_EQ(o->ParentChildNumbering, "1.a");
  EXPECT_EQ(o->Parent, nullptr);
  EXPECT_TRUE(o->Record->empty());

  // The schema refuses such a row; a reader handed one stops.
  std::vector<Value> rows(1);
  rows[0].ObjectId = 1;
  // Column 21 is the files column of the entry's mask. With a column outside the masks the row
  // would be passed over and the error would not be reached.
  rows[0].ColumnApiId = 21;
  rows[0].Type = ValueType::kFiles;
  rows[0].ValueInt = 0;
  try {
    ReadValueRows(ctx_, lc_, rows, {o.get()});
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Unsupported type: FILES");
  }
}

// Makes a link row without a database. No column means a parent link, and no version means a
// reference that stays deferred.
Value Stored(int64_t objectId, ValueType type, std::optional<int64_t> column, int64_t sid,
             std::optional<int64_t> version) {
  Value v;
  v.ObjectId = objectId;
  v.Type = type;
  v.ColumnApiId = column;
  v.ValueLinkedSystemObjectId = sid;
  v.ValueLinkedVersion = version;
  return v;
}

// Parents and linked objects: which are loaded next, shared across the
// entries of the load tree, and the depth guard.
TEST(ReadValueRows, ParentsAndLinksToLoad) {
  const ItemModel& m = IM();
  const global::Context ctx = datamodel::ContextCurrent(global::Context(), m.dm);
  auto entry = [](int64_t id, const Mask* mask) {
    auto o = std::make_shared<Object>();
    o->Id = id;
    o->SetMask(mask);
    return o;
  };
  auto p1 = entry(1, m.placeMask), p2 = entry(2, m.placeMask), i3 = entry(3, m.mask),
       i4 = entry(4, m.mask);
  // Objects 1 and 2 share parent 50, and objects 3 and 4 share link 60, so each target appears
  // twice but should be listed for loading once.
  std::vector<Value> rows = {
      Stored(1, ValueType::kIdParent, std::nullopt, 50, 1),
      Stored(2, ValueType::kIdParent, std::nullopt, 50, 1),
      Stored(3, ValueType::kLinked, 20, 60, 2),
      Stored(3, ValueType::kLinked, 20, 61, std::nullopt),
      Stored(4, ValueType::kLinked, 20, 60, 2),
  };
  // The reader takes the rows it reads; the later cases read copies.
  std::vector<Value> again = {rows[0], rows[2]};
  std::vector<Value> link = {rows[2]};
  LoadContext lc;
  lc.MaxDepth = 1;
  lc.Parent = true;
  const ReadValuesResult r = ReadValueRows(ctx, lc, rows, {p1.get(), p2.get(), i3.get(), i4.get()});
  ASSERT_EQ(r.Parents.size(), 1u);
  EXPECT_EQ(p1->Parent, r.Parents[0]);
  EXPECT_EQ(p2->Parent, r.Parents[0]);
  EXPECT_EQ(r.Parents[0]->SystemObjectId, 50);
  EXPECT_EQ(r.Parents[0]->Mask(), m.placeMask);
  // The parent was found through a child's row, so it is known to have children before its own
  // record is loaded.
  EXPECT_TRUE(r.Parents[0]->HasChildren);
  EXPECT_FALSE(r.ParentsInFull);
  // The deferred link (no version) is not loaded; the two links to 60 share
  // one object.
  ASSERT_EQ(r.Linked.size(), 1u);
  ASSERT_EQ(i3->Record->size(), 2u);
  EXPECT_EQ((*i3->Record)[0]->LinkedObject, r.Linked[0]);
  EXPECT_EQ((*i4->Record)[0]->LinkedObject, r.Linked[0]);
  EXPECT_EQ(r.Linked[0]->Mask(), m.placeMask);
  EXPECT_TRUE((*i3->Record)[1]->LinkedObject->context_.deferred);
  // Only object 60 enters the shared list; the deferred reference to 61 is kept out of it.
  EXPECT_EQ(lc.linkedObjects->size(), 1u);

  // At the depth limit a link the standard display does not need stays a
  // reference; without Parent the parent is placed, not loaded.
  LoadContext deep;
  deep.MaxDepth = 1;
  deep.depth = 1;
  auto i5 = entry(3, m.mask), p5 = entry(1, m.placeMask);
  const ReadValuesResult d = ReadValueRows(ctx, deep, again, {p5.get(), i5.get()});
  EXPECT_TRUE(d.Linked.empty());
  EXPECT_TRUE(d.Parents.empty());
  ASSERT_NE(p5->Parent, nullptr);
  EXPECT_EQ(p5->Parent->SystemObjectId, 50);
  EXPECT_EQ((*i5->Record)[0]->LinkedObject->SystemObjectId, 60);

  // The first depth beyond the limit of 100. The row must hold a link that the reader processes,
  // since link is the one copy still untouched.
  deep.depth = 101;
  EXPECT_THROW(ReadValueRows(ctx, deep, link, {i5.get()}), base::Panic);
}

// Runs every ValueRowsTest case once per driver, so SQL written in the tests has to be valid in
// both; the plain ReadValueRows test runs once.
INSTANTIATE_TEST_SUITE_P(Drivers, ValueRowsTest, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::object::value_rows_test
