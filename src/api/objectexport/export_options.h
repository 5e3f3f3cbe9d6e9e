// objectexport: the output options the exporters render each object with.
#pragma once

#include "api/vcontext/output.h"

namespace vyro::objectexport {

// The caller's options without the CSV column list: only the CSV header
// reads it, and the rendering of every object copies its options several
// times (the API form keeps its own copy), which would copy the hundreds
// of column names each time. Files are written with all their versions
// the reader may download unless the caller chose the files to export.
vcontext::Output ObjectOutput(const vcontext::Output& out);

}  // namespace vyro::objectexport
