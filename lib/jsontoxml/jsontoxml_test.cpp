#include "jsontoxml/jsontoxml.h"

#include <string>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/test_process.h"

namespace jsontoxml {
namespace {

TEST(JsonToXml, ElementForms) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"b":1,"a":[true,null]})",
       R"(<object xmlns="urn:x"><array name="a"><bool>true</bool><null></null></array>)"
       R"(<number name="b">1</number></object>)"},
      {R"({})", R"(<object xmlns="urn:x"/>)"},
      {R"([])", R"(<array xmlns="urn:x"/>)"},
      {R"("")", R"(<string xmlns="urn:x"></string>)"},
      {R"(false)", R"(<bool xmlns="urn:x">false</bool>)"},
      {R"([[],{},"x"])", R"(<array xmlns="urn:x"><array/><object/><string>x</string></array>)"},
      // member names in byte order: upper case, then lower case, then UTF-8
      {R"({"\u00e4":1,"b":2,"B":3,"a b":4})",
       R"(<object xmlns="urn:x"><number name="B">3</number><number name="a b">4</number>)"
       R"(<number name="b">2</number><number name="ä">1</number></object>)"},
      {R"({"k":{"n":{"m":"deep"}}})",
       R"(<object xmlns="urn:x"><object name="k"><object name="n"><string name="m">deep)"
       R"(</string></object></object></object>)"},
  };
  for (const Case& c : cases) EXPECT_EQ(JSONtoXML(c.json, "urn:x"), c.want) << c.json;
  EXPECT_EQ(JSONtoXML("{}", ""), R"(<object xmlns=""/>)");
}

TEST(JsonToXml, NumberForms) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {"123456", "123456"},
      {"1000000", "1e+06"},
      {"1500000", "1.5e+06"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"2.5", "2.5"},
      {"-0.5", "-0.5"},
      {"0", "0"},
      {"999999", "999999"},
      {"12345678", "1.2345678e+07"},
      {"1e300", "1e+300"},
      {"0.1", "0.1"},
      {"-7", "-7"},
      {"1.0", "1"},
      {"123456.7", "123456.7"},
      // beyond 2^53 an integer is a double: exponent form, last digits lost
      {"9007199254740993", "9.007199254740992e+15"},
      {"18446744073709551615", "1.8446744073709552e+19"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JSONtoXML(c.json, ""), std::string("<number xmlns=\"\">") + c.want + "</number>")
        << c.json;
  }
}

TEST(JsonToXml, EscapesAndPrefix) {
  EXPECT_EQ(JSONtoXML(R"({"<&\">\t":"a<b>&c\"'\r\n\u0001\uffff"})", "u&\"v"),
            "<object xmlns=\"u&amp;&quot;v\"><string name=\"&lt;&amp;&quot;&gt;&#9;\">"
            "a&lt;b&gt;&amp;c&quot;&apos;&#13;\n\xef\xbf\xbd\xef\xbf\xbd</string></object>");
  // invalid UTF-8 is kept by the parser; XML gets U+FFFD
  EXPECT_EQ(JSONtoXML("\"a\xff"
                      "b\"",
                      ""),
            "<string xmlns=\"\">a\xef\xbf\xbd"
            "b</string>");

  std::string out;
  AnyToXML(out, boost::json::parse(R"({"a":[1],"e":{}})"), "cd");
  EXPECT_EQ(out, R"(<cd:object><cd:array name="a"><cd:number>1</cd:number></cd:array>)"
                 R"(<cd:object name="e"/></cd:object>)");
}

TEST(JsonToXml, MalformedAndDeep) {
  EXPECT_THROW(JSONtoXML("{\"a\":", ""), base::Error);
  EXPECT_THROW(JSONtoXML("", ""), base::Error);
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  const std::string xml = JSONtoXML(deep, "");
  // the root with xmlns, 4998 filled arrays, the innermost empty one, the root's end
  EXPECT_EQ(xml.size(), 16 + 4998 * (7 + 8) + 8 + 8);
  EXPECT_EQ(xml.find("<array/>"), 16u + 4998 * 7);
}

TEST(JsonToXml, XmllintAccepts) {
  const std::string xml =
      JSONtoXML(R"({"text":"a<b & \"c\"\r\n\u0007","n":[1e-7,1234567,-0.0],"o":{"":null,"x y":{}},)"
                R"("l":[[],[true,false]],"u":"\u00e4\u4e2d\ud83d\ude00"})",
                "https://example.com/objects");
  const base::test::Result r = base::test::Run({"xmllint", "--noout", "-"}, xml);
  if (r.exit == -1) GTEST_SKIP() << "xmllint is not installed: " << r.out;
  EXPECT_EQ(r.exit, 0) << r.out << "\n" << xml;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace jsontoxml
