// file lookups of a save: the file entries that posted files values named,
// to be resolved to their stored records once the whole list is read.
//
// Contract: filled by the one task that decodes a posted list, resolved
// once on its transaction (ObjectApiList::ApiToObject).
#pragma once

#include <memory>
#include <vector>

#include "api/baseconfig/file_lookup.h"

namespace vyro::object {

struct ValueFile;

struct FileLookups {
  // The references that posted records name instead of an id.
  baseconfig::FileLookups Lookups;
  // Every posted entry, in the order read.
  std::vector<std::shared_ptr<ValueFile>> Posted;
};

}  // namespace vyro::object
