/*
 * Appends integer attributes without a namespace to a start element; the int form widens its value
 * and delegates to the 64-bit one.
 */
#include "base/xml_attr.h"

namespace base {

void XmlAttrInt64Append(XmlStartElement& element, std::string_view name, int64_t value) {
  element.Attr.push_back(XmlAttr{XmlName{{}, std::string(name)}, std::to_string(value)});
}

void XmlAttrIntAppend(XmlStartElement& element, std::string_view name, int value) {
  XmlAttrInt64Append(element, name, value);
}

}  // namespace base
