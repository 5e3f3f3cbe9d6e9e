/*
 * Appends one attribute without a namespace, its value in decimal, to a start element.
 */
#include "corekit/xml_attr.h"

namespace corekit {

void XmlAttrInt64Append(XmlStartElement& element, std::string_view name, int64_t value) {
  element.Attr.push_back(XmlAttr{XmlName{{}, std::string(name)}, std::to_string(value)});
}

}  // namespace corekit
