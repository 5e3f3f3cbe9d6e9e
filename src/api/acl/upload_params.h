// acl upload parameters: what a caller hands the upload services for one
// file (where it belongs, what to call it, the caller's upload rights).
//
// Contract: a plain record, passed by value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/acl/item.h"
#include "db/filequeue/filequeue.h"
#include "url/url.h"

namespace vyro::acl {

struct UploadParams {
  // The original a version belongs to; 0 for an original.
  int64_t FileIDParent = 0;
  // The version to store; empty for an original.
  std::string VersionName;
  bool ProduceVersions = false;
  std::optional<std::string> FileReference;
  // The remote file (remote registrations only).
  std::optional<url::URL> RemoteURL;
  // The file name as the client gave it (a path allowed).
  std::string Filename;
  // Leave the remote file where it is instead of copying it.
  bool LeaveFile = false;
  // The caller's upload rights; absent: no restriction.
  acl::UploadRight UploadRight;
  filequeue::Priority Priority = filequeue::kPriorityNormal;
};

}  // namespace vyro::acl
