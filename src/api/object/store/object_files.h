// objects for files: the latest objects that hold stored files, with the
// objects whose documents show them, and their reindexing when files
// change.
//
// Contract: runs on the caller's transaction; one query finds the holders
// of all files, one load reads them, one more load the dependents.
#pragma once

#include "api/baseconfig/file.h"
#include "api/object/model/object.h"

namespace vyro::database {
class Tx;
}
namespace vyro::object {

// The latest, not deleted objects holding one of the files (loaded with
// the "export" options); with dependents also the objects whose documents
// show the holders (with parentsDescendants their descendants too) and
// that show one of the files in a mask the session user may use. Throws
// "Unable to find objects for files: ...", "Unable to load objects [..]
// for files: ..." and "failed to index dependent objects: ...".
ObjectList ObjectsForFiles(database::Tx& tx, const baseconfig::FileList& files, bool dependents,
                           bool parentsDescendants);

// Queues for indexing the objects that hold the files (a version stands
// for its original) and the objects depending on them.
void ReindexObjectsForFileList(database::Tx& tx, const baseconfig::FileList& files);

}  // namespace vyro::object
