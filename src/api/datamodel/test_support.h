// Versions of the data model built by hand for tests and benchmarks, wired
// as a loaded version is: owners, back references and database ids (the API
// id plus 1000). Not for production code.
#pragma once

#include <memory>
#include <string>

#include "api/datamodel/datamodel.h"
#include "core/global/context.h"

namespace vyro::datamodel::testing {

inline int64_t DbId(int64_t apiId) { return apiId + 1000; }

inline Table& AddTable(Datamodel& dm, std::string name, int64_t apiId) {
  auto t = std::make_shared<Table>();
  t->Id = DbId(apiId);
  t->ApiId = apiId;
  t->Name = std::move(name);
  dm.Tables.push_back(t);
  return *t;
}

inline Column& AddColumn(Table& t, std::string name, std::string type, int64_t apiId) {
  auto c = std::make_shared<Column>();
  c->Id = DbId(apiId);
  c->ApiId = apiId;
  c->Name = std::move(name);
  c->Type = std::move(type);
  c->TableId = t.Id;
  c->table_ = &t;
  t.Columns.push_back(c);
  return *c;
}

// A "nested" column owning the table <parent>__<shortName>.
inline Table& AddNested(Table& parent, const std::string& shortName, int64_t columnApiId,
                        int64_t tableApiId) {
  Column& c = AddColumn(parent, shortName, "nested", columnApiId);
  c.ownedTable_ = std::make_shared<Table>();
  Table& n = *c.ownedTable_;
  n.Id = DbId(tableApiId);
  n.ApiId = tableApiId;
  n.Name = parent.Name + "__" + shortName;
  n.ColumnId = c.Id;
  n.columnInNested_ = &c;
  c.OtherTable = &n;
  c.OtherTableId = n.Id;
  return n;
}

inline Column& AddLink(Table& t, std::string name, Table& target, int64_t apiId) {
  Column& c = AddColumn(t, std::move(name), "link", apiId);
  c.OtherTable = &target;
  c.OtherTableId = target.Id;
  return c;
}

// A "reverse" column of t mirroring the link column of another table.
inline Column& AddReverse(Table& t, Column& link, int64_t apiId) {
  Column& c = AddColumn(t, "", "reverse", apiId);
  c.OtherTable = link.table_;
  c.OtherColumn = &link;
  c.OtherTableId = link.table_->Id;
  c.OtherColumnId = link.Id;
  return c;
}

inline Mask& AddMask(Table& t, std::string name, int64_t apiId, bool preferred = false) {
  auto m = std::make_shared<Mask>();
  m->Id = DbId(apiId);
  m->ApiId = apiId;
  m->Name = std::move(name);
  m->Preferred = preferred;
  m->Table = &t;
  m->TableId = t.Id;
  t.Masks.push_back(m);
  return *m;
}

inline Field& AddField(Mask& m, Column& c) {
  auto f = std::make_shared<Field>();
  f->Id = DbId(static_cast<int64_t>(m.Fields.size()) + 100 * m.ApiId);
  f->Column = &c;
  f->ColumnId = c.Id;
  f->EditMode = "edit";
  f->OutputDetail = true;
  f->Mask = &m;
  f->Position = static_cast<int64_t>(m.Fields.size());
  m.Fields.push_back(f);
  return *f;
}

inline Field& AddSplitter(Mask& m, int64_t idx) {
  auto f = std::make_shared<Field>();
  f->Splitter = true;
  f->SplitterIdx = idx;
  f->Mask = &m;
  m.Fields.push_back(f);
  return *f;
}

// The sub-mask of a nested or reverse field.
inline Mask& AddSubMask(Field& f) {
  f.SubMask = std::make_shared<Mask>();
  f.SubMask->Table = f.Column->OtherTable;
  f.SubMask->ParentField = &f;
  return *f.SubMask;
}

// Every row id of a version forgotten, as for a version never stored.
inline void ForgetRowIds(Datamodel& dm) {
  dm.Id = 0;
  for (Table* t : dm.AllTables()) {
    t->Id = 0;
    t->ColumnId.reset();
    for (const auto& c : t->Columns) {
      c->Id = 0;
      c->TableId = 0;
      c->OtherTableId.reset();
      c->OtherColumnId.reset();
    }
    for (Mask* m : t->AllMasks()) {
      m->Id = 0;
      m->TableId = 0;
      for (const auto& f : m->Fields) {
        f->Id = 0;
        f->ColumnId.reset();
      }
    }
  }
}

// The example version of the tests, enriched:
//   book (1, tags, pool): title text (11), authors nested (12) into
//     book__authors (2) with name text (21), place link (13) to place,
//     reviews reverse (14) of review.book
//   place (3, hierarchical): name string (31), children reverse_hierarchical (32)
//   review (4): book link (41) to book, text text (42)
// Masks: book "standard" (101, preferred) and "short" (102); place "place"
// (301, preferred).
inline std::shared_ptr<Datamodel> BookModel() {
  auto dm = std::make_shared<Datamodel>();
  dm->Id = 7;
  dm->Version = 3;
  Table& book = AddTable(*dm, "book", 1);
  book.Tags = true;
  book.Pool = true;
  Table& place = AddTable(*dm, "place", 3);
  place.Hierarchical = true;
  Table& review = AddTable(*dm, "review", 4);
  AddColumn(book, "title", "text", 11);
  Table& authors = AddNested(book, "authors", 12, 2);
  AddColumn(authors, "name", "text", 21);
  AddLink(book, "place", place, 13);
  AddColumn(place, "name", "string", 31);
  Column& children = AddColumn(place, "children", "reverse_hierarchical", 32);
  children.OtherTable = &place;
  Column& reviewBook = AddLink(review, "book", book, 41);
  AddColumn(review, "text", "text", 42);
  // Inserted before "place" of book would change the column order; the
  // reverse column comes last.
  AddReverse(book, reviewBook, 14);

  Mask& standard = AddMask(book, "standard", 101, true);
  AddField(standard, *book.ColumnByName("title")).StandardOrder = 1;
  Field& nested = AddField(standard, *book.ColumnByApiId(12));
  Mask& sub = AddSubMask(nested);
  AddField(sub, *authors.ColumnByName("name"));
  AddSplitter(standard, 1);
  Field& link = AddField(standard, *book.ColumnByName("place"));
  link.LinkMaskString = "PREFERRED";
  AddMask(book, "short", 102);
  Mask& placeMask = AddMask(place, "place", 301, true);
  AddField(placeMask, *place.ColumnByName("name"));
  link.LinkMask = &placeMask;
  dm->Enrich(global::Context());
  return dm;
}

}  // namespace vyro::datamodel::testing
