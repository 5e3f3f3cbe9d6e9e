// version replacer: the placeholder set of file production. The object's
// set is filled first, then the source file, the target file record and
// the recipe's parameters, each later text of a placeholder replacing the
// earlier one; the asset placeholders also compile file names.
//
// Contract: a set belongs to the task that builds it (one resolution or
// one file-name compilation); nothing here locks.
#pragma once

#include <cstdint>
#include <memory>

#include "base/replacer.h"
#include "core/global/context_fwd.h"

namespace vyro::baseconfig {

struct File;

struct VersionReplacer : base::Replacer {
  // The object the file belongs to, 0 when none.
  int64_t ObjectId = 0;
  // The watermark file of the object's pool, when it has one.
  std::shared_ptr<File> Watermark;

  // Without a source nothing happens. "%_source.url%" (GETUrl: signed for
  // an hour, or the remote address), "%_source.metadata.<group>.<key>%" for
  // every stored metadata key (texts as they are, other values as JSON
  // indented by four spaces), "%_source.generatedname%", and the pattern
  // "%_source\..*?%" that removes every source placeholder left unset.
  // Throws "Unable to get URL for file %d: ...".
  void SetSource(const global::Context& ctx, const File* source);

  // "%_target.url%": a PUT address of the target's storage key signed for
  // 24 hours; "%_progress.url%": the exec client's
  // callbackBackendInternalURL with the path "/file/<id>/progress", its
  // query kept. Throws "Unable to get S3 PUT URL for file %d: ...".
  void SetTarget(const global::Context& ctx, const File& target);
};

// Fills the asset placeholders of the file into repl and returns it:
// "%_asset.append_version%", "%_asset.append_extension%", the base file's
// technical width, height and size, "%_asset.original_filename%",
// "%_asset.original_filename_base%", "%_asset.extension%",
// "%_asset.version%" and "%_asset.id%". The base file is the loaded
// parent of a version, else the file itself; a version whose parent is not
// loaded is its own base file.
VersionReplacer& AddToVersionReplacer(const File& file, VersionReplacer& repl);

}  // namespace vyro::baseconfig
