// The addressable values of a mask for metadata mappings.
#include "api/datamodel/mapping_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/datamodel/test_support.h"

namespace vyro::datamodel {
namespace {

// Writes each entry as one line so that a whole result compares with a plain list, for example
// "book.extra.lat import export sub lat root extra". The lines come in name order because the map
// is sorted.
std::vector<std::string> Entries(const MappingFields& fields) {
  std::vector<std::string> out;
  for (const auto& [name, f] : fields) {
    out.push_back(
        name + (f.Import ? " import" : "") + (f.Export ? " export" : "") +
        (f.SubField.empty() ? "" : " sub " + f.SubField) + " root " +
        (f.RootColumn()->IsSystemColumn ? f.RootColumn()->ApiName : f.RootColumn()->Name));
  }
  return out;
}

// Covers a value below a nested field, one behind a link, an export-only type and a custom type
// with sub-values.
TEST(MappingFields, MaskWithNestedAndLinkedValues) {
  auto dm = testing::BookModel();
  Table& book = *dm->Tables.ByName("book");
  Column& cover = testing::AddColumn(book, "cover", "files", 16);
  Column& extra = testing::AddColumn(book, "extra", "custom:base.p.geo", 17);
  // "number" is a supported sub-type and gives "book.extra.lat"; "nested" is not, so "shape" must
  // be missing from the result.
  extra.CustomMappings = {{"lat", "number"}, {"shape", "nested"}};
  Mask& standard = *dm->MaskByApiId(101);
  testing::AddField(standard, cover);
  testing::AddField(standard, extra);
  // Full names are built from ApiName, so it has to be set before the mask is compiled.
  for (Column* c : {&cover, &extra}) c->ApiName = c->Name;

  // The order is bytewise, so "_nested" comes before "cover". The link "place" accounts for six
  // lines: itself, its three standard texts, its system id and the name field of the linked mask.
  EXPECT_EQ(Entries(standard.CompileMappingFields()),
            (std::vector<std::string>{
                "_standard.1.text export root _standard",
                "_standard.2.text export root _standard",
                "_standard.3.text export root _standard",
                "_system_object_id export root _system_object_id",
                "book._nested:book__authors.name import export root name",
                "book.cover export root cover",
                "book.extra import export root extra",
                "book.extra._standard export sub _standard root extra",
                "book.extra.lat import export sub lat root extra",
                "book.place export root place",
                "book.place._standard.1.text export root place",
                "book.place._standard.2.text export root place",
                "book.place._standard.3.text export root place",
                "book.place._system_object_id export root place",
                "book.place.place.name import export root place",
                "book.title import export root title",
            }));
  // A mask without fields has the object's own system entries only.
  EXPECT_EQ(dm->MaskByApiId(102)->CompileMappingFields().size(), 4u);
}

}  // namespace
}  // namespace vyro::datamodel
