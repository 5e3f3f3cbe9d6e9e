/*
 * Fills recipe placeholders from produce options, maps stored statuses to their API words and
 * looks up export file names. Unset texts, an absent crop and an unused dissolve are registered as
 * empty, so that their placeholders vanish from the recipe instead of staying in it. Name lookups
 * go from export key to file id and fall back to the caller's default at either step.
 */
#include "api/file/types/types.h"

namespace vyro::file::types {

base::Replacer& FileProduceOpts::FillReplacer(base::Replacer& r) const {
  r.SetInt64("%_produce.rotate_x%", Transform.RotateX);
  r.SetInt64("%_produce.rotate_y%", Transform.RotateY);
  r.SetInt64("%_produce.rotate_z%", Transform.RotateZ);
  // A present crop registers its numbers even when they are 0; only an absent one gives empty
  // texts. With top 3 and left 4, crop_x becomes 4 and crop_y 3.
  if (Transform.Crop) {
    r.SetInt64("%_produce.crop_x%", Transform.Crop->Left);
    r.SetInt64("%_produce.crop_y%", Transform.Crop->Top);
    r.SetInt64("%_produce.crop_w%", Transform.Crop->Width);
    r.SetInt64("%_produce.crop_h%", Transform.Crop->Height);
  } else {
    for (const char* k :
         {"%_produce.crop_x%", "%_produce.crop_y%", "%_produce.crop_w%", "%_produce.crop_h%"}) {
      r.Set(k, "");
    }
  }
  r.Set("%_produce.format%", Format);
  // A recipe without the placeholder's value keeps it as it is when the
  // metadata is to be stripped.
  if (!Strip) r.Set("%_produce.strip%", "");
  r.Set("%_produce.colorspace%", Colorspace);
  r.Set("%_produce.size%", Size);
  r.Set("%_produce.overlay_url%", Overlay.URL);
  r.Set("%_produce.overlay_gravity%", Overlay.Gravity);
  r.Set("%_produce.overlay_size%", Overlay.Size);
  if (Overlay.Dissolve > 0) {
    r.SetInt64("%_produce.overlay_dissolve%", Overlay.Dissolve);
  } else {
    r.Set("%_produce.overlay_dissolve%", "");
  }
  r.Set("%_produce.gravity%", Gravity);
  r.Set("%_produce.extent%", Extent);
  return r;
}

std::string FileVersionStatus::API() const {
  // Statuses are matched by their exact text, so one that is not listed here reaches the API
  // unchanged.
  if (Status == "sync" || Status == "pending_copy_internal" ||
      Status == "pending_produce_internal" || Status == "pending_metadata_internal" ||
      Status == "pending_manual_produce_internal") {
    return "processing";
  }
  if (Status == "error") return "failed";
  return Status;
}

std::string FilenameInExportMap::Get(int64_t fileId, std::string_view def) const {
  auto it = map_.find(fileId);
  if (it == map_.end() || it->second.empty()) return std::string(def);
  return it->second;
}

std::string FilenameInExport::Get(int64_t key, int64_t fileId, std::string_view def) const {
  const FilenameInExportMap* m = GetFileMap(key);
  return m == nullptr ? std::string(def) : m->Get(fileId, def);
}

// The pointer refers to the entry inside map_, so it must not outlive this object. Adding other
// keys leaves it valid, since std::map keeps its nodes in place.
const FilenameInExportMap* FilenameInExport::GetFileMap(int64_t key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

}  // namespace vyro::file::types
