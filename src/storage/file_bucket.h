// storage file bucket: a local directory as a bucket.
//
// Each key is one file at the directory joined with the key ("/" levels as
// subdirectories); characters a path cannot hold are written as
// "__0x<hex>__" (see EscapeKey). Beside each file, the same path plus
// ".attrs" holds its attributes as JSON. Content is written to a temporary
// file "fileblob..." in the target directory and renamed into place when
// complete. A key whose path would leave the directory, or ends in
// ".attrs", is refused.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "storage/bucket.h"

namespace vyro::storage {

class UrlSigner;

// Opens dir (absolute) as a bucket, creating it when missing; a path that
// exists but is no directory throws. SignedURL uses the signer (none:
// signing throws).
std::shared_ptr<Bucket> OpenFileBucket(const std::string& dir,
                                       std::shared_ptr<const UrlSigner> signer);

// The relative path that holds a key: control characters, backslash,
// "\"*:<>?|", a "/" after ".." or after another "/", and a "/" at the end
// become "__0x<lower-case hex>__".
std::string EscapeKey(std::string_view key);
// The key of a relative path (the escapes of EscapeKey undone).
std::string UnescapeKey(std::string_view path);

}  // namespace vyro::storage
