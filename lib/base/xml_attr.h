// base XML attributes: the start element of an XML token stream and
// integer attributes on it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

struct XmlName {
  std::string Space;  // namespace; empty for none
  std::string Local;
};

struct XmlAttr {
  XmlName Name;
  std::string Value;
};

struct XmlStartElement {
  XmlName Name;
  std::vector<XmlAttr> Attr;
};

// Appends the attribute `name` (no namespace) with the decimal value.
// XmlAttrIntAppend differs only in the width of the integer.
void XmlAttrInt64Append(XmlStartElement& element, std::string_view name, int64_t value);
void XmlAttrIntAppend(XmlStartElement& element, std::string_view name, int value);

}  // namespace base
