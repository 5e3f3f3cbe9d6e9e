#include "searchdb/store/search_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace searchdb::store {
namespace {

// Values on each side of the 1, 2 and 4 byte widths come back unchanged.
TEST(PackedU32Test, KeepsValuesAtEveryWidth) {
  const std::vector<std::vector<uint32_t>> cases = {
      {}, {0, 1, 255}, {255, 256, 0}, {65535, 7, 65535}, {65536, 0, 1}, {UINT32_MAX, 0, 65536, 255},
  };
  for (const auto& values : cases) {
    PackedU32 packed;
    packed.Assign(values);
    ASSERT_EQ(packed.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(packed[i], values[i]) << i;
  }
}

// A loaded segment gives each document its own norms and sort values, and
// the fields that hold the same documents read them from one list.
TEST(SearchIndexTest, LoadedListsKeepValuesAndShareEqualDocuments) {
  SearchBuilder b;
  constexpr uint32_t kDocs = 700;
  for (uint32_t d = 0; d < kDocs; ++d) {
    b.BeginDoc("row");
    b.AddNumber("row.n", d);
    b.BeginDoc("");
    b.AddLength("title", d * 100);
    b.AddNumber("size", d);
    b.AddSortBytes("name", "v" + std::to_string(1000 + d));
    if (d % 2) b.AddNumber("odd", d);
  }
  auto index = SearchIndex::Load(b.Finish(), "test data");
  const auto* title = index->Find("title");
  const auto* size = index->Find("size");
  const auto* name = index->Find("name");
  const auto* odd = index->Find("odd");
  const auto* row = index->Find("row.n");
  ASSERT_TRUE(title && size && name && odd && row);
  for (uint32_t d = 0; d < kDocs; ++d) {
    EXPECT_EQ(title->norms.length[d], d * 100);
    EXPECT_EQ(name->sortBytes.Values()[name->sortBytes.minOrd[d]], "v" + std::to_string(1000 + d));
    EXPECT_EQ(name->sortBytes.MaxOrd(d), name->sortBytes.minOrd[d]);
    EXPECT_EQ(size->numbers.min[d], d);
  }
  EXPECT_EQ(&title->norms.docs.Vector(), &index->RootDocs());
  EXPECT_EQ(&size->numbers.docs.Vector(), &index->RootDocs());
  EXPECT_EQ(&name->sortBytes.docs.Vector(), &index->RootDocs());
  ASSERT_EQ(odd->numbers.docs.size(), kDocs / 2);
  for (uint32_t i = 0; i < kDocs / 2; ++i)
    EXPECT_EQ(odd->numbers.docs[i], index->RootDoc(2 * i + 1));
  ASSERT_EQ(row->numbers.docs.size(), kDocs);
  EXPECT_EQ(row->numbers.docs[0], 0u);
  EXPECT_EQ(row->numbers.docs[1], 2u);
}

}  // namespace
}  // namespace searchdb::store
