// datamodel store: loading a data model version from its rows (tables
// "datamodel", "table", "column", "mask", "field") into the in-memory tree.
// Saving is Datamodel::Save / SaveMasks (datamodel.h).
//
// HEAD is the version row with the highest version, CURRENT the committed
// one with the highest version; rows of the same version are told apart by
// their row id, the newer first. Loads read through the transaction in the
// context and return a version that belongs to the caller. The request
// cache loads CURRENT and HEAD once per cache generation and puts them into
// the context (ContextCurrent, ContextHead); those are shared and only read.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "api/datamodel/datamodel.h"

namespace vyro::database {
class Tx;
}
namespace vyro::datamodel {

// -1 loads HEAD, 0 CURRENT, a positive id the model row of that row id. An
// empty database gives an empty version for HEAD and CURRENT; a missing row
// id throws rowsmith's ErrEmptyResult. HEAD whose newest row is committed is
// returned as an unsaved copy for the next version: every row id 0, the
// version number kept, based_on_version = version. Throws base::Error
// otherwise ("Datamodel.Load: ...").
std::shared_ptr<Datamodel> LoadById(database::Tx& tx, int64_t id);
// LoadById(-1), failures wrapped "LoadDatamodelHead: Error".
std::shared_ptr<Datamodel> LoadDatamodelHead(database::Tx& tx);
// LoadById(0), failures wrapped "LoadDatamodelCurrent: Error".
std::shared_ptr<Datamodel> LoadDatamodelCurrent(database::Tx& tx);
// "HEAD" and "CURRENT" give the versions the request cache put into the
// context, without database access; other text is read as a row id (as
// base::GetInt does), and 0 or less, or a row that does not exist, throws
// ErrDatamodelVersionNotFound with the text as version.
std::shared_ptr<Datamodel> LoadByVersion(database::Tx& tx, std::string_view version);

}  // namespace vyro::datamodel
