// The example data model of the search field tests, enriched:
//   plain (1): title text (11)
//   place (2, hierarchical): name string (21)
//   poly (3, polyhierarchical): name string (31)
//   book (4, pool, tags): title text (41), when date (42), place link (43)
//     to place, file files (44), geo custom (45) with the mappings lat
//     (number) and label (text), rows nested (46) into book__rows (5) with
//     note text (51) and owner link (52) to plain, names text_l10n (47)
//   review (6): book link (61) to book, poly link (62) to poly
// With withReverse, book also has reviews reverse (48) of review.book.
// Masks: place "place" (201, preferred: name); book "standard" (401,
// preferred: title, place, file with asset order 1); review "review" (601,
// preferred: book).
#pragma once

#include <memory>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "core/global/context.h"

namespace vyro::search::testing {

inline std::shared_ptr<datamodel::Datamodel> ShopModel(bool withReverse = false) {
  using namespace datamodel::testing;
  auto dm = std::make_shared<datamodel::Datamodel>();
  dm->Id = 9;
  dm->Version = 2;
  datamodel::Table& plain = AddTable(*dm, "plain", 1);
  datamodel::Table& place = AddTable(*dm, "place", 2);
  place.Hierarchical = true;
  datamodel::Table& poly = AddTable(*dm, "poly", 3);
  poly.Polyhierarchical = true;
  datamodel::Table& book = AddTable(*dm, "book", 4);
  book.Pool = book.Tags = true;
  datamodel::Table& review = AddTable(*dm, "review", 6);
  AddColumn(plain, "title", "text", 11);
  AddColumn(place, "name", "string", 21);
  AddColumn(poly, "name", "string", 31);
  AddColumn(book, "title", "text", 41);
  AddColumn(book, "when", "date", 42);
  AddLink(book, "place", place, 43);
  AddColumn(book, "file", "files", 44);
  AddColumn(book, "geo", "custom:base.geo.point", 45).CustomMappings = {{"lat", "number"},
                                                                        {"label", "text"}};
  datamodel::Table& rows = AddNested(book, "rows", 46, 5);
  AddColumn(rows, "note", "text", 51);
  AddLink(rows, "owner", plain, 52);
  AddColumn(book, "names", "text_l10n", 47);
  datamodel::Column& reviewBook = AddLink(review, "book", book, 61);
  if (withReverse) AddReverse(book, reviewBook, 48);
  AddLink(review, "poly", poly, 62);

  datamodel::Mask& placeMask = AddMask(place, "place", 201, true);
  AddField(placeMask, *place.ColumnByName("name"));
  datamodel::Mask& standard = AddMask(book, "standard", 401, true);
  AddField(standard, *book.ColumnByName("title"));
  AddField(standard, *book.ColumnByName("place")).LinkMask = &placeMask;
  AddField(standard, *book.ColumnByName("file")).StandardUxoOrder = 1;
  datamodel::Mask& reviewMask = AddMask(review, "review", 601, true);
  AddField(reviewMask, *review.ColumnByName("book")).LinkMask = &standard;
  dm->Enrich(global::Context());
  return dm;
}

}  // namespace vyro::search::testing
