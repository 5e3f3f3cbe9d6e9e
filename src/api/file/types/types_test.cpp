/*
 * Checks the JSON keys of the produce options, the text their placeholders leave in a recipe, and
 * the small lookup and status types. The first test sends one record through decoding, encoding
 * and recipe filling, then repeats the filling with default options. The second runs tables of
 * rotations and statuses, then the export names and the progress message.
 */
#include "api/file/types/types.h"

#include <gtest/gtest.h>

#include "json/codec.h"
#include "json/json.h"

namespace vyro::file::types {
namespace {

TEST(FileProduceOpts, JsonKeysAndPlaceholders) {
  FileProduceOpts o;
  // Every option gets a value other than its default, so that a key lost in decoding shows up in
  // the encoded text below.
  json::Decode(json::ParseStrict(R"({"uxo_parent_id": 12, "format": "png",
      "transform": {"rotate-x": 1, "rotate-y": 2, "rotate-z": 90, "crop": {"top": 3, "left": 4, "width": 5, "height": 6}},
      "Size": "100x100", "Colorspace": "gray", "Overlay": {"URL": "u", "Gravity": "g", "Dissolve": 40, "Size": "s"},
      "Strip": true, "Gravity": "center", "Extent": "200x200", "Priority": 2})"),
               o, json::kStrict);
  // The text is compared as a whole, which also fixes the order of the keys to that of Fields().
  EXPECT_EQ(
      json::Write(json::Encode(o)),
      R"({"uxo_parent_id":12,"format":"png","transform":{"rotate-x":1,"rotate-y":2,"rotate-z":90,)"
      R"("crop":{"top":3,"left":4,"width":5,"height":6}},"Size":"100x100","Colorspace":"gray",)"
      R"("Overlay":{"URL":"u","Gravity":"g","Dissolve":40,"Size":"s"},"Strip":true,)"
      R"("Gravity":"center","Extent":"200x200","Priority":2})");
  // The brackets make it visible whether strip and dissolve were replaced by an empty text or left
  // standing.
  const std::string recipe =
      "%_produce.rotate_x% %_produce.rotate_y% %_produce.rotate_z% %_produce.crop_x% "
      "%_produce.crop_y% %_produce.crop_w% %_produce.crop_h% %_produce.format% [%_produce.strip%] "
      "%_produce.colorspace% %_produce.size% %_produce.overlay_url% %_produce.overlay_gravity% "
      "%_produce.overlay_size% [%_produce.overlay_dissolve%] %_produce.gravity% %_produce.extent%";
  base::Replacer r;
  // Crop prints as left, top, width, height, hence 4 3 5 6. With Strip true its placeholder is not
  // registered and stays in the output.
  EXPECT_EQ(o.FillReplacer(r).Replace(recipe),
            "1 2 90 4 3 5 6 png [%_produce.strip%] gray 100x100 u g s [40] center 200x200");

  FileProduceOpts plain;
  // A negative dissolve must print like an unset one, as empty text rather than "-1".
  plain.Overlay.Dissolve = -1;
  base::Replacer r2;
  // Rotations still print as 0, while the empty values leave only the recipe's separating spaces,
  // six before each bracket pair.
  EXPECT_EQ(plain.FillReplacer(r2).Replace(recipe), "0 0 0      []      []  ");
}

TEST(FileTypes, RotationStatusesNamesAndProgress) {
  struct Rot {
    int64_t z;
    bool swaps;
  };
  // Angles are compared as they are, not reduced modulo 360: -90 and 450 are quarter turns, yet
  // report no swap.
  for (const Rot& c : std::vector<Rot>{
           {90, true}, {270, true}, {0, false}, {180, false}, {-90, false}, {450, false}}) {
    EXPECT_EQ(Transform{.RotateZ = c.z}.RotationChangesDims(), c.swaps) << c.z;
  }
  struct St {
    std::string stored, api;
  };
  for (const St& c :
       std::vector<St>{{"sync", "processing"},
                       {"pending_copy_internal", "processing"},
                       {"pending_produce_internal", "processing"},
                       {"pending_metadata_internal", "processing"},
                       {"pending_manual_produce_internal", "processing"},
                       {"error", "failed"},
                       {"done", "done"},
                       {"pending", "pending"},
                       {"pending_original_produce_internal", "pending_original_produce_internal"},
                       {"whatever", "whatever"}}) {
    EXPECT_EQ(FileVersionStatus{c.stored}.API(), c.api) << c.stored;
  }

  FilenameInExport names;
  names.Set(1, 10, "a/b.jpg");
  // An empty name is stored, but reads back as the default, just like a missing one.
  names.Set(1, 11, "");
  EXPECT_EQ(names.Get(1, 10, "def"), "a/b.jpg");
  EXPECT_EQ(names.Get(1, 11, "def"), "def");
  EXPECT_EQ(names.Get(2, 10, "def"), "def");
  // The failed Get for key 2 above must not have created an entry for it.
  EXPECT_EQ(names.GetFileMap(2), nullptr);
  ASSERT_NE(names.GetFileMap(1), nullptr);
  EXPECT_EQ(names.GetFileMap(1)->Get(11, "x"), "x");

  ProgressMessage p;
  json::Decode(json::ParseStrict(R"({"percent": 42.5, "status": "running"})"), p);
  EXPECT_EQ(p.Percent, 42.5);
  EXPECT_EQ(p.Status, "running");
}

}  // namespace
}  // namespace vyro::file::types
