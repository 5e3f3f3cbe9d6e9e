// object records in the API form: the walk over one record in mask order
// (inherited values, empty values on request, the link back to a holding
// object left out), the field keys of an object level or nested row, the
// value records of "_values", and the gathering of collected fields.
//
// The walk does not copy values: it writes the position (record, field,
// mask, object, parent value) and the inherited mark into every value it
// visits, ancestors' inherited values included. Two walks over objects
// that share values must not run at the same time.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <boost/json/fwd.hpp>

#include "api/object/codec/codec.h"
#include "api/object/model/value.h"

namespace vyro::object {

// Called with each value the walk keeps; an exception ends the walk.
using MarshalStep = std::function<void(Value& v)>;

// Walks the fields of out.Mask over r. Skipped: splitters; with
// ForIndexFormat fields outside the searches, else (unless AllFields)
// fields with edit mode "off" and no output flag, and with
// SkipReverseNested reverse fields; an object shown inside a "reverse"
// field (out.Field) does not show its link column back. A field without
// own value takes the context object's inherited one; without that, only
// ZeroValues gives an empty value (NewValue; "NewValue failed" wrapping
// its failure). Empty values are passed over unless ZeroValues.
void RecordMarshal(Record* r, const MarshalStep& step, const vcontext::Output& out,
                   const ValueContext& ctx);

// The keys of r in the API form ("Record.MarshalAPI: <nil> Record" for
// none); the side keys ":sort" (nested, index form), ":len" (reverse
// nested, index form) and ":inherited" come from RecordMarshalAPIValue.
APIFields RecordMarshalAPI(Record* r, const vcontext::Output& out, const ValueContext& ctx);

// The same keys as a JSON object (raw texts read into documents).
boost::json::object RecordMarshalAPIJson(Record* r, const vcontext::Output& out,
                                         const ValueContext& ctx);

// One entry of "_values": a JSON object with "type", "api_name",
// "display_name" and the part of its type. Printed forms use the first
// data language of out.PrefLang (none: base::Error).
boost::json::value ValueApi(Value& v, const vcontext::Output& out);
// The entries of the walked record in walk order.
boost::json::array RecordValueApis(Record* r, const vcontext::Output& out, const ValueContext& ctx);
// The entries of the object's own record, with out.ParentValue as the
// parent value.
boost::json::array ObjectValueApis(Object& o, const vcontext::Output& out);

// Adds the values of r (crawled through out.Mask, inherited values and
// nested rows included) to out.CollectFieldsData for every collect-field
// request whose key is the value's full API name or begins with it and
// "." (then with that rest as sub-field). A collector's failure is wrapped
// "Collecting Field failed".
void RecordCollectField(Record* r, const vcontext::Output& out, const ValueContext& ctx);

}  // namespace vyro::object
