// The JSON export: the objects' API forms as one array.
#include <ostream>
#include <string>

#include <boost/json/value.hpp>

#include "api/object/codec/object_to_api.h"
#include "api/object/model/object.h"
#include "api/objectexport/export_options.h"
#include "api/objectexport/objectexport.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "json/json.h"

namespace vyro::objectexport {

namespace {

void WriteJSON(std::ostream& dst, std::string_view text) {
  if (!dst.write(text.data(), static_cast<std::streamsize>(text.size()))) {
    throw base::Error("write failed");
  }
}

}  // namespace

// Encodes and writes one object at a time until Pop gives null, so the text of the whole array is
// never held at once. Two objects A and B give "[", A, a newline, ",", B, a newline and "]"; an
// empty stream gives "[]".
void ExportJSON(const global::Context& ctx, ObjectStream& stream, std::ostream& dst,
                ObjectStream* outQueue, const vcontext::Output& callerOut) {
  CloseOnExit closeOut(outQueue);
  const vcontext::Output out = ObjectOutput(callerOut);
  auto punct = [&](std::string_view text) {
    try {
      WriteJSON(dst, text);
    } catch (const std::exception& e) {
      throw base::Wrap(e, "ObjectList.ExportJSON write error.");
    }
  };
  const json::WriteOptions indented{.Indent = "   ", .Prefix = "", .EscapeHtml = false};
  if (!out.JSONSingleObject) punct("[");
  bool first = true;
  while (auto o = stream.Pop()) {
    if (!first) punct(",");
    first = false;
    try {
      // The marshalled text is parsed again so that json::Write can lay it out with the indent
      // above.
      std::string text = json::Write(
          json::ParseStrict(object::ObjectToApi(ctx, *o, out)->MarshalJSON()), indented);
      text += '\n';
      WriteJSON(dst, text);
    } catch (const std::exception& e) {
      throw base::Wrap(e, "ObjectList.ExportJSON encode error.");
    }
    // Queued only after its text was written, so an object that failed never reaches the queue's
    // reader.
    if (outQueue != nullptr) outQueue->Push(o);
  }
  if (!out.JSONSingleObject) punct("]");
  // A failed flush leaves the stream in a failed state, so even this empty write throws and the
  // failure comes out as the wrapped write error.
  if (!dst.flush()) punct("");
}

}  // namespace vyro::objectexport
