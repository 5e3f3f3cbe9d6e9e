// object render standard: one level of an object's standard display as a
// text per language, through the object's own mask or through the best
// mask of the caller's mask filters; and the output options of an
// inspection dump of an object.
//
// Contract: called in the request's task; the object is changed only in
// that its display is computed from its loaded values. A level of 1 to 3
// gives that level (absent when it holds no text); a level of 0 or below
// gives the first level that holds a text. An absent object or mask is
// base::Panic; an empty language list is base::Panic.
#pragma once

#include <string_view>

#include "api/baseconfig/language.h"
#include "api/vcontext/output.h"
#include "loca/loca_value.h"

namespace vyro::bestmask {
class BestMaskFilter;
}
namespace vyro::global {
class Context;
}

namespace vyro::object {

class Object;

// The level of the display through the object's own mask in the languages.
loca::LocaValue RenderStandard(const global::Context& ctx, Object* o,
                               const baseconfig::LanguageConfigs& langs, int level);

// The level through the best mask of the filters (the object's own mask
// when none is best for it), in the standard languages and file versions
// of out.
loca::LocaValue RenderStandardBestMask(const global::Context& ctx, Object* o,
                                       const bestmask::BestMaskFilter& filters, int level,
                                       const vcontext::Output& out);

// The output options of an inspection dump in the format: "export",
// "index", "index_standard" (with the standard file versions) or any name
// of vcontext::OutputByFormat, then the session's user and languages and
// the database languages of the base configuration. An unknown format is
// base::Panic carrying the error.
vcontext::Output DumpContextByFormat(const global::Context& ctx, std::string_view format);

}  // namespace vyro::object
