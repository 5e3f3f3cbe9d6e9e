// file/types: the small value types that file records and file processing
// share: the produce options of a file produced on request with the
// placeholders they fill, the rotation and crop transform, the API form of
// file statuses, the per-export table of file names and the progress
// message of a running job.
//
// Contract: plain records in their JSON form; pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/replacer.h"
#include "db/filequeue/filequeue.h"
#include "record/record.h"

namespace vyro::file::types {

struct CropTransform {
  int64_t Top = 0;
  int64_t Left = 0;
  int64_t Width = 0;
  int64_t Height = 0;

  static constexpr auto Fields() {
    using record::Field;
    using C = CropTransform;
    return record::Describe(Field("Top", &C::Top).Json("top"), Field("Left", &C::Left).Json("left"),
                            Field("Width", &C::Width).Json("width"),
                            Field("Height", &C::Height).Json("height"));
  }
};

struct Transform {
  int64_t RotateX = 0;
  int64_t RotateY = 0;
  int64_t RotateZ = 0;
  std::optional<CropTransform> Crop;

  // Whether width and height swap: RotateZ exactly 90 or 270.
  bool RotationChangesDims() const { return RotateZ == 90 || RotateZ == 270; }

  static constexpr auto Fields() {
    using record::Field;
    using T = Transform;
    return record::Describe(Field("RotateX", &T::RotateX).Json("rotate-x"),
                            Field("RotateY", &T::RotateY).Json("rotate-y"),
                            Field("RotateZ", &T::RotateZ).Json("rotate-z"),
                            Field("Crop", &T::Crop).Json("crop"));
  }
};

struct Overlay {
  std::string URL;
  std::string Gravity;
  int64_t Dissolve = 0;
  std::string Size;

  static constexpr auto Fields() {
    using record::Field;
    using O = Overlay;
    return record::Describe(
        Field("URL", &O::URL).Json("URL"), Field("Gravity", &O::Gravity).Json("Gravity"),
        Field("Dissolve", &O::Dissolve).Json("Dissolve"), Field("Size", &O::Size).Json("Size"));
  }
};

struct FileProduceOpts {
  int64_t UxoParentID = 0;
  std::string Format;
  types::Transform Transform;
  std::string Size;
  std::string Colorspace;
  types::Overlay Overlay;
  bool Strip = false;
  std::string Gravity;
  std::string Extent;
  filequeue::Priority Priority = filequeue::kPriorityNormal;

  // Registers the produce placeholders ("%_produce.rotate_x%" ...) on the
  // replacer and returns it. "%_produce.strip%" is registered (empty) only
  // when Strip is false.
  base::Replacer& FillReplacer(base::Replacer& r) const;

  static constexpr auto Fields() {
    using record::Field;
    using F = FileProduceOpts;
    return record::Describe(
        Field("UxoParentID", &F::UxoParentID).Json("uxo_parent_id"),
        Field("Format", &F::Format).Json("format"),
        Field("Transform", &F::Transform).Json("transform"), Field("Size", &F::Size).Json("Size"),
        Field("Colorspace", &F::Colorspace).Json("Colorspace"),
        Field("Overlay", &F::Overlay).Json("Overlay"), Field("Strip", &F::Strip).Json("Strip"),
        Field("Gravity", &F::Gravity).Json("Gravity"), Field("Extent", &F::Extent).Json("Extent"),
        Field("Priority", &F::Priority).Json("Priority"));
  }
};

// The stored status of a file record, with its API form: the internal
// pending statuses and "sync" show as "processing", "error" as "failed",
// every other text as it is.
struct FileVersionStatus {
  std::string Status;
  std::string API() const;
};

// Names of files inside one export: file id to path.
class FilenameInExportMap {
 public:
  using Map = std::map<int64_t, std::string>;
  FilenameInExportMap() = default;
  explicit FilenameInExportMap(Map m) : map_(std::move(m)) {}
  void Set(int64_t fileId, std::string name) { map_[fileId] = std::move(name); }
  // The stored name, or `def` when there is none or it is empty.
  std::string Get(int64_t fileId, std::string_view def) const;
  const Map& Names() const { return map_; }

 private:
  Map map_;
};

// Export key to its names.
class FilenameInExport {
 public:
  void Set(int64_t key, int64_t fileId, std::string name) {
    map_[key].Set(fileId, std::move(name));
  }
  // The stored name, or `def` when the key has no map or the name is empty.
  std::string Get(int64_t key, int64_t fileId, std::string_view def) const;
  // The map of the key, or nullptr.
  const FilenameInExportMap* GetFileMap(int64_t key) const;

 private:
  std::map<int64_t, FilenameInExportMap> map_;
};

// A running job's progress report.
struct ProgressMessage {
  double Percent = 0;
  std::string Status;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Percent", &ProgressMessage::Percent).Json("percent"),
                            Field("Status", &ProgressMessage::Status).Json("status"));
  }
};

}  // namespace vyro::file::types
