#include "api/object/model/object_files.h"

#include "api/baseconfig/file.h"
#include "api/datamodel/types/types.h"
#include "api/object/model/crawl.h"
#include "api/object/model/object.h"
#include "api/object/model/value.h"
#include "api/vcontext/output.h"
#include "base/sprintf.h"

namespace vyro::object {

using datamodel::types::ValueType;

namespace {

// Adds the file of a file value to the list; every other value is passed.
Step addFile(Object* holder, Value& v, ObjectFiles& out) {
  if (v.Type != ValueType::kFile || v.ValueFile == nullptr) return Step::kContinue;
  ObjectFile f;
  f.Object = holder;
  f.ValueFile = v.ValueFile;
  f.Value = v.ParentValue();
  f.File = v.ValueFile->File;
  f.ValueFileIdx = v.ValueInt.value_or(0);
  out.push_back(std::move(f));
  return Step::kContinue;
}

// The FILE values the crawl hands out on its stack, as entries for `holder`.
void collect(Object& walked, Object* holder, ObjectFiles& out) {
  if (walked.Record == nullptr) return;
  ValueContext state;
  state.Mask = walked.Mask();
  Crawl(
      walked, [&](Value& v) { return addFile(holder, v, out); }, state);
}

}  // namespace

ObjectFiles ObjectFiles::Filter(const std::function<bool(const ObjectFile&)>& pred) const {
  ObjectFiles out;
  if (!pred) return out;
  for (const ObjectFile& f : *this) {
    if (pred(f)) out.push_back(f);
  }
  return out;
}

ObjectFiles ObjectFiles::Preferred() const {
  return Filter(
      [](const ObjectFile& f) { return f.ValueFile != nullptr && f.ValueFile->Preferred; });
}

ObjectFiles Files(Object& o) {
  ObjectFiles out;
  if (o.Mask() == nullptr) return out;
  collect(o, &o, out);
  return out;
}

ObjectFiles Files(const ObjectList& list) {
  ObjectFiles out;
  for (const auto& o : list) {
    if (o == nullptr) continue;
    for (ObjectFile& f : Files(*o)) out.push_back(std::move(f));
  }
  return out;
}

ObjectFiles FilesPreferred(Object& o) { return Files(o).Preferred(); }

ObjectFiles FilesWithLinked(Object& o, const vcontext::Output& longOutput) {
  ObjectFiles out;
  CrawlWithLinked(
      o, [&](Value& v) { return addFile(&o, v, out); }, longOutput);
  return out;
}

std::vector<Value*> LinkedObjectValues(Object& o) {
  std::vector<Value*> out;
  if (o.Record == nullptr || o.Mask() == nullptr) return out;
  ValueContext state;
  state.Mask = o.Mask();
  Crawl(
      o,
      [&](Value& v) {
        if (v.Type == ValueType::kLinked && v.LinkedObject != nullptr) out.push_back(&v);
        return Step::kContinue;
      },
      state);
  return out;
}

void RemoveFiles(const ObjectList& list) {
  for (const auto& o : list) {
    if (o == nullptr || o->Record == nullptr || o->Mask() == nullptr) continue;
    ValueContext state;
    state.Mask = o->Mask();
    Crawl(
        *o,
        [](Value& v) {
          if (v.Type != ValueType::kFiles) return Step::kContinue;
          v.Files = ValueFiles();
          return Step::kSkipField;
        },
        state);
  }
}

// ---- per column

const FileCol* FileCols::ById(int64_t fileId) const {
  for (const FileCol& c : *this) {
    if (c.File != nullptr && c.File->Id == fileId) return &c;
  }
  return nullptr;
}

base::IntArr FileCols::FileIds() const {
  base::IntArr out;
  for (const FileCol& c : *this) out.push_back(c.File != nullptr ? c.File->Id : 0);
  return out;
}

std::vector<std::shared_ptr<baseconfig::File>> FileCols::Files() const {
  std::vector<std::shared_ptr<baseconfig::File>> out;
  for (const FileCol& c : *this) out.push_back(c.File);
  return out;
}

FilesByColumnApiId FilesByColumnApiId::Of(Object* o) {
  FilesByColumnApiId out;
  if (o == nullptr || o->Record == nullptr || o->Mask() == nullptr) return out;
  ValueContext state;
  state.Mask = o->Mask();
  Crawl(
      *o,
      [&](Value& v) {
        if (v.Type != ValueType::kFiles || !v.ColumnApiId) return Step::kContinue;
        for (const auto& f : v.Files) {
          if (f != nullptr && f->File != nullptr) {
            out.Columns[*v.ColumnApiId].push_back(FileCol{f->File, &v});
          }
        }
        return Step::kContinue;
      },
      state);
  return out;
}

const FileCol* FilesByColumnApiId::ById(int64_t fileId) const {
  for (const auto& [column, cols] : Columns) {
    if (const FileCol* c = cols.ById(fileId)) return c;
  }
  return nullptr;
}

std::map<int64_t, base::IntDiffMap> FilesByColumnApiId::Diff(
    const FilesByColumnApiId& other) const {
  std::map<int64_t, base::IntDiffMap> out;
  for (const auto& [column, cols] : Columns) {
    auto it = other.Columns.find(column);
    const base::IntArr theirs = it != other.Columns.end() ? it->second.FileIds() : base::IntArr();
    out[column] = cols.FileIds().Diff(theirs.Items());
  }
  for (const auto& [column, cols] : other.Columns) {
    if (Columns.contains(column)) continue;
    out[column] = base::IntArr().Diff(cols.FileIds().Items());
  }
  return out;
}

std::string FilesByColumnApiId::String() const {
  std::string out = "[";
  bool first = true;
  for (const auto& [column, cols] : Columns) {
    if (!first) out += " ";
    first = false;
    out += std::to_string(column);
    bool firstLine = true;
    for (const FileCol& c : cols) {
      if (c.File == nullptr) continue;
      if (!firstLine) out += "\n";
      firstLine = false;
      const baseconfig::File& f = *c.File;
      out += base::Sprintf("FILE: Id: %d Name: %q Ext: %s Size: %d Version: %s Status: %s", f.Id,
                           f.Filename, f.Extension, f.Filesize, f.VersionName, f.Status);
    }
  }
  return out + "]";
}

}  // namespace vyro::object
