/*
 * Checks that both integer forms append after an existing attribute, in call order.
 */
#include "base/xml_attr.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(XmlAttrIntAppend, AppendsAtTheEnd) {
  XmlStartElement el{{"", "obj"}, {{{"", "a"}, "1"}}};
  XmlAttrIntAppend(el, "id", -5);
  // 2^40 needs more than 32 bits, so a narrowing step would show.
  XmlAttrInt64Append(el, "big", int64_t{1} << 40);
  ASSERT_EQ(el.Attr.size(), 3u);
  EXPECT_EQ(el.Attr[1].Name.Local, "id");
  EXPECT_EQ(el.Attr[1].Name.Space, "");
  EXPECT_EQ(el.Attr[1].Value, "-5");
  EXPECT_EQ(el.Attr[2].Value, "1099511627776");
}

}  // namespace
}  // namespace base
