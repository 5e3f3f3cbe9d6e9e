// object lookups resolved: many names of objects (codec/lookup.h) found
// together.
//
// Contract: FindLookups
// loads all id and UUID lookups in one load and answers all text lookups of
// one field with one query and one load, whatever their number, then hands
// each found object to its lookup's AfterLoad (lookups by text that need
// only ids are answered by the query alone). Texts match exactly, in the
// latest, not deleted version of an object, in any row of the column.
// Everything runs in the transaction handed in and belongs to the call.
//
// Failures throw base::Error with the texts below; a lookup that finds no
// object or more than one throws verrors::LookupNotFound naming it (the
// short text of the id lookups' load list, the text found twice, or the
// lookups that found nothing).
#pragma once

#include <map>
#include <string>

#include "api/object/codec/lookup.h"
#include "api/object/model/object.h"
#include "core/global/context_fwd.h"
#include "core/verrors/catalogue.h"

namespace vyro::database {
class Tx;
}

namespace vyro::object {

struct LoadContext;

// The objects of the id lookups, then those found by text.
ObjectList FindLookups(database::Tx& tx, const Lookups& lookups, const LoadContext& lc);

// One lookup from plain texts (the current data model of the transaction's
// context; also "_global_object_id"), resolved with FindLookups.
ObjectList LookupByMap(database::Tx& tx,
                       const std::map<std::string, std::string, std::less<>>& texts,
                       const LoadContext& lc);

}  // namespace vyro::object
