// file package: loading file records together with the API form of their
// uploading users.
//
// Contract: runs on the caller's transaction; the records belong to the
// caller's list (baseconfig::FileList).
#pragma once

#include <cstdint>
#include <memory>

#include "api/baseconfig/file.h"

namespace vyro::database {
class Tx;
}
namespace vyro::file {

// baseconfig::LoadRows of the list, then the uploading users of its
// records with one user load: each record naming a user gets that user's
// API form as a principal in UploadWhoApi. An absent list is a
// programming fault ("LoadFileList fl must not be <nil>").
void LoadList(database::Tx& tx, baseconfig::FileList* files,
              const baseconfig::FileLoadContext& options = {});

// LoadList of a list holding only a record with the id.
std::shared_ptr<baseconfig::File> LoadByIdContext(database::Tx& tx, int64_t id,
                                                  const baseconfig::FileLoadContext& options = {});

}  // namespace vyro::file
