/*
 * Works on a copy of the output options, so the caller's own keep their column list and file
 * choice.
 */
#include "api/objectexport/export_options.h"

#include "api/object/codec/files.h"

namespace vyro::objectexport {

vcontext::Output ObjectOutput(const vcontext::Output& out) {
  vcontext::Output o = out;
  o.CSVColumnNames.clear();
  o.CSVColumnNames.shrink_to_fit();
  if (!o.ExportFilesForObjectsFunc) o.ExportFilesForObjectsFunc = object::AllVersionsFunc;
  return o;
}

}  // namespace vyro::objectexport
