/*
 * Checks the typed errors built by the macros of typed.h, both those of the shared catalogue and a
 * second set declared here in another namespace. An error gets its values from chained setters,
 * may take one parent through Wrap, and renders its template when the message is asked for. The
 * tests follow it from there into the wire record and through Is and As, which search a chain of
 * wrappers. Misuse such as a second parent or a broken template is expected to surface as a thrown
 * Panic.
 */
#include "core/verrors/typed.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/verrors/api_error.h"
#include "core/verrors/catalogue.h"
#include "json/codec.h"

// Errors declared as another package would declare them.
namespace vyro::othertest {
// Shares its code with the catalogue's LookupNotFound on purpose, so that the chain test can match
// two distinct types by code alone.
VYRO_ERR(LookupNotFound, 400, "Lookup {{ .Lookup }} is missing", (Lookup, Text))
VYRO_ERR(Trimmed, 400, "\n  \tkeeps tab\n  and inner blanks  \r\n \n")
VYRO_ERR(ShowsParent, 400, "outer({{ Unwrap }})")
VYRO_ERR(Kinds, 400, "cause={{ .Cause }} value={{ .Value }}", (Cause, Err), (Value, Json))
VYRO_ERR(BadSyntax, 400, "{{ .Broken ")
VYRO_ERR(BadExecution, 400, R"({{ template "nowhere" }})")
VYRO_PLAIN_ERR(Signal)
}  // namespace vyro::othertest

namespace vyro::verrors {
namespace {

namespace other = vyro::othertest;

// Takes the path to the client record: NewAPIerror composes the text, the codec encodes it, and
// the result is serialized. It needs an HTTPError, so a plain error such as ErrSignal does not
// fit.
std::string WireJson(const HTTPError& e) { return boost::json::serialize(json::Encode(NewAPIerror(e))); }

TEST(TypedError, ConstructorDefaultsAndSetters) {
  auto e = other::ErrLookupNotFound();
  EXPECT_EQ(e.ErrorCode(), "LookupNotFound");
  EXPECT_EQ(e.GetRealm(), "api");
  EXPECT_EQ(e.GetStatusCode(), 400);
  EXPECT_EQ(e.Unwrap(), nullptr);
  EXPECT_FALSE(e.Stack().empty());
  // The setters change e itself and hand back the concrete type, which is why GetLookup can follow
  // StatusCode and why the parameters below show both new values.
  EXPECT_EQ(e.Lookup("x").StatusCode(401).GetLookup(), "x");
  EXPECT_EQ(boost::json::serialize(e.Params()), R"({"lookup":"x","realm":"api","statuscode":401})");
}

TEST(TypedError, MessageFollowsCurrentParameters) {
  auto e = ObjectNotFound().Object("a");
  EXPECT_STREQ(e.what(), "Object a was not found");
  e.SetObject("b");
  EXPECT_STREQ(e.what(), "Object b was not found");
}

TEST(TypedError, TemplatesAreTrimmedOfBlanksAndLineFeedsOnly) {
  // At the front the line feed and two blanks go and the tab stops the trimming; at the end "\n
  // \n" goes and the carriage return stops it, which also keeps the two blanks before it.
  EXPECT_EQ(other::ErrTrimmed().Message(), "\tkeeps tab\n  and inner blanks  \r");
}

TEST(TypedError, ParameterKindsRenderInTemplatesAndRecords) {
  struct Case {
    const char* name;
    other::ErrKindsError error;
    const char* message;
    const char* params;
  };
  // An unset parameter reads <nil> in the message but null in the record. A JSON string loses its
  // quotes in the message and keeps them in the record.
  const Case cases[] = {
      {"unset", other::ErrKinds(), "cause=<nil> value=<nil>",
       R"({"cause":null,"realm":"api","statuscode":400,"value":null})"},
      {"set",
       other::ErrKinds()
           .Cause(std::make_shared<Error>("disk full"))
           .Value(boost::json::value("v1")),
       "cause=disk full value=v1",
       R"({"cause":"disk full","realm":"api","statuscode":400,"value":"v1"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.Message(), c.message) << c.name;
    EXPECT_EQ(boost::json::serialize(c.error.Params()), c.params) << c.name;
  }
}

TEST(TypedError, WireErrorComposesTheParentsOwnMessage) {
  struct Case {
    const char* name;
    std::string json;
    std::string want;
  };
  // Expected order is the parent's message, a colon, the error's own message, then its code in
  // brackets. A template that shows the parent therefore yields "inner" twice, once as prefix and
  // once inside outer().
  const Case cases[] = {
      {"no parent", WireJson(ObjectNotFound().Object("c:1")),
       "Object c:1 was not found [ObjectNotFound]"},
      {"context wrapper",
       WireJson(
           ObjectNotFound().Object("c:1").Wrap(Wrap(Error("refused"), "Unable to load pool 12"))),
       "Unable to load pool 12: refused: Object c:1 was not found [ObjectNotFound]"},
      // A typed parent shows its rendered message only: not its code, not
      // its own parent.
      {"typed parent",
       WireJson(ObjectNotFound().Object("c:1").Wrap(UxoGeneric().Wrap(Error("deepest")))),
       "UXO generic error: Object c:1 was not found [ObjectNotFound]"},
      {"template shows parent", WireJson(other::ErrShowsParent().Wrap(Error("inner"))),
       "inner: outer(inner) [ShowsParent]"},
      {"template without parent", WireJson(other::ErrShowsParent()), "outer(<nil>) [ShowsParent]"},
  };
  for (const auto& c : cases) {
    const auto v = boost::json::parse(c.json);
    EXPECT_EQ(v.at("error").as_string(), c.want) << c.name;
  }
}

TEST(TypedError, WrapSetsTheParentOnce) {
  auto e = ObjectNotFound();
  // A null parent leaves the place free, so the real Wrap that follows still succeeds.
  e.Wrap(nullptr);
  EXPECT_EQ(e.Unwrap(), nullptr);
  e.Wrap(Error("cause"));
  ASSERT_NE(e.Unwrap(), nullptr);
  EXPECT_EQ(e.Unwrap()->Message(), "cause");

  struct Case {
    const char* name;
    std::function<void()> wrapTwice;
    const char* panic;
  };
  // Once a parent is set even a null argument panics, as the second case shows. The panic text
  // names catalogue errors without the Err prefix and the others with it.
  const Case cases[] = {
      {"verrors", [] { ObjectNotFound().Wrap(Error("a")).Wrap(Error("b")); },
       "Unable to wrap ObjectNotFound with already existing parent."},
      {"other package", [] { other::ErrLookupNotFound().Wrap(Error("a")).Wrap(nullptr); },
       "Unable to wrap ErrLookupNotFound with already existing parent."},
      {"plain", [] { other::ErrSignal().Wrap(Error("a")).Wrap(Error("b")); },
       "Unable to wrap ErrSignal with already existing parent."},
  };
  for (const auto& c : cases) {
    try {
      c.wrapTwice();
      ADD_FAILURE() << c.name << ": no panic";
    } catch (const Panic& p) {
      EXPECT_EQ(p.Message(), c.panic) << c.name;
    }
  }
}

TEST(TypedError, ChainTestComparesCodesAcrossPackages) {
  const auto chain = Wrap(Wrap(other::ErrLookupNotFound().Lookup("{}"), "Unable to find user"),
                          "Unable to log in");
  EXPECT_TRUE(Is(chain, LookupNotFound()));
  EXPECT_TRUE(Is(chain, "LookupNotFound"));
  EXPECT_FALSE(Is(chain, ObjectNotFound()));
  // Targets without the family operations never match by code.
  EXPECT_FALSE(Is(chain, Error("LookupNotFound")));
  // An equal Code field is not enough: the record is no match for the chain.
  APIerror record;
  record.Code = "LookupNotFound";
  EXPECT_FALSE(Is(chain, record));

  EXPECT_TRUE(LookupNotFound().Is(other::ErrLookupNotFound()));
  EXPECT_FALSE(LookupNotFound().Is(Error("LookupNotFound")));
  EXPECT_TRUE(other::ErrSignal().Is(other::ErrSignal()));

  // The error writer finds the typed error below the wrappers with its values.
  const auto* typed = As<HTTPError>(chain);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(NewAPIerror(*typed).Err, "Lookup {} is missing [LookupNotFound]");
  const auto* concrete = As<other::ErrLookupNotFoundError>(chain);
  ASSERT_NE(concrete, nullptr);
  EXPECT_EQ(concrete->GetLookup(), "{}");
}

TEST(TypedError, PlainVariantHasNoRealmStatusOrParameters) {
  const auto e = other::ErrSignal();
  EXPECT_EQ(e.Message(), "Signal");
  EXPECT_EQ(e.ErrorCode(), "Signal");
  EXPECT_TRUE(e.IsTyped());
  EXPECT_TRUE(e.Params().empty());
  EXPECT_EQ(As<HTTPError>(e), nullptr);
}

TEST(TypedError, ThrownCopiesKeepTypeAndParameters) {
  try {
    try {
      throw VersionMismatch().Got(3).Expected(5);
    } catch (const std::exception& e) {
      // The inner exception is known here only as std::exception and is gone when the outer
      // handler runs, so the parent has to survive as a copy of its full type, with Got still 3.
      throw UxoGeneric().Wrap(e);
    }
  } catch (const UxoGenericError& e) {
    const auto* cause = As<VersionMismatchError>(e);
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->GetGot(), 3);
    EXPECT_EQ(cause->Message(), "Version mismatch, got 3 but expected 5");
  }
}

TEST(TypedError, BrokenTemplatesPanic) {
  struct Case {
    const char* name;
    std::function<std::string()> render;
    const char* prefix;
  };
  const Case cases[] = {
      {"syntax", [] { return other::ErrBadSyntax().Message(); }, "Error compiling template: \""},
      {"execution", [] { return other::ErrBadExecution().Message(); },
       "Error executing template: \""},
  };
  for (const auto& c : cases) {
    try {
      c.render();
      ADD_FAILURE() << c.name << ": no panic";
    } catch (const Panic& p) {
      // Searching from position 0 backwards can match only at the start, so 0 means the text
      // begins with the prefix; what follows the quote is left open.
      EXPECT_EQ(p.Message().rfind(c.prefix, 0), 0u) << c.name << ": " << p.Message();
    }
  }
}

}  // namespace
}  // namespace vyro::verrors
