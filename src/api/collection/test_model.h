// A small committed data model for the tests of this package. For tests
// only.
#pragma once

#include <memory>

#include "api/datamodel/test_support.h"
#include "core/global/context.h"

namespace vyro::collection::testing {

using namespace datamodel::testing;

// book (1, pools): title text, file files, isbn string, place link to
// place; place (3, pools): name text, file files; note (4, no pools): text
// text, book link to book.
inline std::shared_ptr<datamodel::Datamodel> Model() {
  auto dm = std::make_shared<datamodel::Datamodel>();
  dm->Id = 1;
  dm->Version = 1;
  datamodel::Table& book = AddTable(*dm, "book", 1);
  book.Pool = true;
  datamodel::Table& place = AddTable(*dm, "place", 3);
  place.Pool = true;
  datamodel::Table& note = AddTable(*dm, "note", 4);
  AddColumn(book, "title", "text", 11);
  AddColumn(book, "file", "files", 12);
  AddColumn(book, "isbn", "string", 13);
  AddLink(book, "place", place, 14);
  AddColumn(place, "name", "text", 31);
  AddColumn(place, "file", "files", 32);
  AddColumn(note, "text", "text", 41);
  AddLink(note, "book", book, 42);

  datamodel::Mask& placeMask = AddMask(place, "place", 301, true);
  AddField(placeMask, *place.ColumnByName("name"));
  AddField(placeMask, *place.ColumnByName("file"));
  datamodel::Mask& bookMask = AddMask(book, "book", 101, true);
  for (const char* c : {"title", "file", "isbn"}) AddField(bookMask, *book.ColumnByName(c));
  datamodel::Field& link = AddField(bookMask, *book.ColumnByName("place"));
  link.LinkMaskString = "PREFERRED";
  link.LinkMask = &placeMask;
  datamodel::Mask& noteMask = AddMask(note, "note", 401, true);
  AddField(noteMask, *note.ColumnByName("text"));
  dm->Enrich(global::Context());
  return dm;
}

}  // namespace vyro::collection::testing
