// The XML export: one document, one element per object.
#include <ostream>
#include <string>

#include "api/object/codec/codec.h"
#include "api/object/model/object.h"
#include "api/objectexport/export_options.h"
#include "api/objectexport/objectexport.h"
#include "api/vcontext/output.h"
#include "base/error.h"

namespace vyro::objectexport {

namespace {

// Threshold for handing text on, not a cap: the size is checked only after a whole object, so 4000
// pending bytes plus a 500-byte object go out as one 4500-byte write.
constexpr size_t kXMLBuffer = 4096;

void WriteOut(std::ostream& dst, const std::string& text) {
  if (!dst.write(text.data(), static_cast<std::streamsize>(text.size()))) {
    throw base::Error("ExportXML: write failed");
  }
}

}  // namespace

void ExportXML(const global::Context& ctx, ObjectStream& stream, std::ostream& dst,
               ObjectStream* outQueue, const vcontext::Output& callerOut) {
  // Declared first, so its destructor runs last, on normal return and during unwinding alike.
  CloseOnExit closeOut(outQueue);
  const vcontext::Output out = ObjectOutput(callerOut);
  object::XmlEncoder enc;
  enc.SetIndent("  ", "    ");
  // XML allows this declaration only at the very start of a document, so it must precede the root
  // element.
  if (!out.XML.ForOAIpmh) enc.Raw(R"(<?xml version="1.0" encoding="utf-8"?>)");
  const base::XmlStartElement root{base::XmlName{{}, "objects"},
                                   {base::XmlAttr{base::XmlName{{}, "xmlns"}, kObjectsNamespace}}};
  enc.Start(root);
  while (auto o = stream.Pop()) {
    object::ObjectMarshalXML(ctx, *o, enc, nullptr, out);
    if (enc.Text().size() >= kXMLBuffer) WriteOut(dst, enc.Take());
    // An object is passed on only after it was encoded and any due write succeeded.
    if (outQueue != nullptr) outQueue->Push(o);
  }
  enc.End(root.Name);
  try {
    WriteOut(dst, enc.Take());
    // Buffered bytes may fail only here, so the flush is checked too.
    if (!dst.flush()) throw base::Error("flush failed");
  } catch (const std::exception& e) {
    throw base::Wrap(e, "ExportFile: Error exporting objects.");
  }
}

}  // namespace vyro::objectexport
