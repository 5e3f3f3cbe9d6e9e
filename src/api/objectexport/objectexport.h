// objectexport: a stream of loaded objects written as an export file: CSV
// (the column set, then the rows), one XML document, a JSON array, and HTML
// through the page templates; and single values rendered as HTML.
//
// Contract: each exporter runs in the calling task, reads the stream to its
// end (the producer closes it after the last object) and writes to the
// destination; every object it has written is pushed into the out queue
// when one is given, and the out queue is closed on every way out, success
// or failure, so that its reader ends. The out queue's reader must keep
// reading (or close the queue): a full out queue holds the export up. On a
// failure the export stops at once, reads no further object and throws;
// what was written stays written. The options are read only.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "api/object/model/value.h"
#include "api/objectexport/object_stream.h"
#include "core/global/context_fwd.h"

namespace vyro::vcontext {
struct Output;
}

namespace vyro::objectexport {

// The column names that ExportCSV meets over the stream, in the order they
// were first met ("_exported_at" first); no text is kept. Failures throw
// base::Error "CSVColumns could not be generated" wrapping the cause.
std::vector<std::string> CSVColumnNames(const global::Context& ctx, ObjectStream& stream,
                                        const vcontext::Output& out);

// The CSV file: with out.CSVExportOpts->UseBOM the UTF-8 byte order mark,
// then the header line of out.CSVColumnNames, then one line per object;
// every cell quoted, lines end with a line feed. The delimiter, quote and
// escape of the CSV options replace "," and the double quote where they are
// not empty. Every row has the header's columns: a column that the header
// does not list is left out of the rows (without a header list the columns
// are those met, and the header line is empty). out.CSVExportOpts must be
// set (base::Panic otherwise). Throws base::Error "Writing BOM failed",
// "ExportCSV: Write CSV" (the header line or the final write of the
// buffered rows), "Error marshalCSV" and "CSV.WriteMap error" wrapping
// their causes.
void ExportCSV(const global::Context& ctx, ObjectStream& stream, std::ostream& dst,
               ObjectStream* outQueue, const vcontext::Output& out);

// The namespace of the root element of the XML export.
inline constexpr const char* kObjectsNamespace = "https://vyro.example.org/AMBREL/1.0/objects/";

// The XML document: the declaration (left out with out.XML.ForOAIpmh) and
// the root "objects" on the first line, one element per object, lines
// indented with two spaces and four more per level. Object failures come
// through unchanged; a failed final write throws "ExportFile: Error
// exporting objects." wrapping the cause.
void ExportXML(const global::Context& ctx, ObjectStream& stream, std::ostream& dst,
               ObjectStream* outQueue, const vcontext::Output& out);

// The objects' API JSON forms as one array ("[", the forms each indented by
// three spaces and followed by a line feed, separated by ",", "]"); with
// out.JSONSingleObject without the brackets. Throws base::Error
// "ObjectList.ExportJSON write error." and "ObjectList.ExportJSON encode
// error." wrapping their causes.
void ExportJSON(const global::Context& ctx, ObjectStream& stream, std::ostream& dst,
                ObjectStream* outQueue, const vcontext::Output& out);

// The HTML file: per object one execution of the page template set
// "objects/html" (pages::GetTemplate, built anew for each object in the
// languages of the context's session), the outputs one after the other. The
// template data: "User" (the session user's JSON form, null without one),
// "Object" (the object's API form), "Record" (the render record as value
// records, see below), "OutputContext" ({"Mask", "DataLanguages",
// "FrontendLanguages"}) and "Standard" (the API form's standard display,
// null without one). The output options get the best-mask filter of the
// session user. Failures come through unchanged.
void ExportHTML(const global::Context& ctx, ObjectStream& stream, std::ostream& dst,
                ObjectStream* outQueue, const vcontext::Output& out);

// The render record: the object's values in the order of out.Mask (else
// the object's own), as the API walk yields them; each nested row is
// replaced by its own render record (in the field's sub-mask), and each
// object of a reverse-nested value gets its render record as its record.
// The object and its nested values are changed in place: an object must
// not be rendered by two tasks at once. A failure of any walk throws.
object::Record compileRecordForRender(object::Object& o, const vcontext::Output& out);

// The value through the page template set "objects/iiif" (data "Value",
// "BestMaskFilter" and "OutputContext"), in the languages of out.PrefLang:
// with an empty selector the whole output as one text, else the outer HTML
// of every element of the parsed output that the CSS selector matches (see
// html_select.h for the selectors understood), in document order. The
// templates write a nested value as a "span" of class "value" holding a
// "span" of class "nested" holding one "span" of class "record" per row.
// Value records (in "Value" and "Record") are object::ValueApi's, each with
// "label" (the column's name) and "print" (the value as text) in the first
// data language that has one. out.BestMaskFilter must be set (base::Panic
// otherwise).
std::vector<std::string> renderHTMLForIIIFValue(const global::Context& ctx, object::Value& v,
                                                std::string_view selector,
                                                const vcontext::Output& out);

}  // namespace vyro::objectexport
