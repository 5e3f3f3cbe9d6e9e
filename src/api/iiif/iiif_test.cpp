/*
 * Checks three operations on IIIF data: rendering Markdown values to HTML, adding a suffix to
 * label texts, and finding or creating a path of nested manifests. Several results are compared as
 * JSON text, which also pins the order of the keys and the leaving out of empty members.
 */
#include "api/iiif/iiif.h"

#include <gtest/gtest.h>

#include "json/codec.h"
#include "json/json.h"

namespace vyro::iiif {
namespace {

TEST(IIIF, RenderMarkdownKeepsLabelAndPlaces) {
  EXPECT_EQ(RenderMarkdown(nullptr), std::nullopt);
  Metadata entry;
  entry.Label = {{"en", {"Title"}}};
  entry.Value = {{"en", {"*one*", "a ~~b~~"}}, {"de", {"x  \ny"}}};
  const auto out = RenderMarkdown(&entry);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->Label, entry.Label);
  EXPECT_EQ(out->Value.at("en"),
            (std::vector<std::string>{"<p><em>one</em></p>\n", "<p>a <del>b</del></p>\n"}));
  EXPECT_EQ(out->Value.at("de"), std::vector<std::string>{"<p>x<br />\ny</p>\n"});

  // An entry without values still gives a result, not nullopt; its empty map then leaves no
  // "value" key in the JSON.
  Metadata bare;
  bare.Label = {{"en", {"L"}}};
  const auto empty = RenderMarkdown(&bare);
  EXPECT_TRUE(empty->Value.empty());
  EXPECT_EQ(json::Write(json::Encode(*empty)), R"({"label":{"en":["L"]}})");
}

TEST(IIIF, AppendSuffixChangesEveryText) {
  Label l;
  l = {{"en", {"a", "b"}}, {"de", {"c", "d", "e"}}};
  AppendSuffix(l, " (1)");
  EXPECT_EQ(json::Write(json::Encode(l)),
            R"x({"de":["c (1)","d (1)","e (1)"],"en":["a (1)","b (1)"]})x");
}

TEST(IIIF, RequireMakesEachNodeOnce) {
  ManifestV3s list;
  EXPECT_EQ(Require(list, {}), nullptr);
  ManifestV3* first = Require(list, {ManifestV3{"A", {}}, ManifestV3{"B", {}}});
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Id, "B");
  // Other node records with the same ids find the nodes made before.
  ManifestV3* second = Require(
      list, {ManifestV3{"A", {ManifestV3{"X", {}}}}, ManifestV3{"B", {ManifestV3{"Y", {}}}}});
  EXPECT_EQ(second, &list.at(0).Items.at(0));
  EXPECT_EQ(json::Write(json::Encode(list)), R"([{"id":"A","items":[{"id":"B"}]}])");
  // A is found again but has no C, so C is appended after B.
  Require(list, {ManifestV3{"A", {}}, ManifestV3{"C", {}}});
  EXPECT_EQ(json::Write(json::Encode(list)), R"([{"id":"A","items":[{"id":"B"},{"id":"C"}]}])");
}

}  // namespace
}  // namespace vyro::iiif
