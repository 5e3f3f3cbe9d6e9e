// The standard display of 10,000 loaded objects (30 standard fields over
// the three levels: texts, strings, localized texts, numbers and dates by
// turns, one link whose objects link on 3 deep; 3 languages) against a
// plain walk over the same values that formats the same texts and appends
// them with their separators into one string per level and language,
// recursing into the same linked objects (no HTML, no value lists, no
// crawl contexts or sentinels). "of bare" reads as the walk's time over
// ours; the target is >= 0.5.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "api/baseconfig/language.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/object/codec/codec.h"
#include "api/object/codec/standard.h"
#include "api/object/model/object.h"
#include "api/object/model/value.h"
#include "api/vcontext/output.h"
#include "core/global/context.h"
#include "paired.h"

namespace standard_bench {

using namespace vyro;
using namespace vyro::datamodel::testing;
using datamodel::types::ValueType;
using object::Object;
using object::Record;
using object::Value;

constexpr int kObjects = 10000;
constexpr int kScalars = 29;  // and one link: 30 standard fields
constexpr int kChains = 100;  // distinct linked chains, shared as real links are
constexpr int kDepth = 3;

// Mixed: texts, strings, localized texts, numbers and dates by turns; texts:
// no numbers or dates, whose language formatting costs both sides alike.
const char* TypeOf(int i, bool mixed) {
  static const char* types[] = {"text", "string", "text_l10n", "number", "date"};
  return mixed ? types[i % 5] : types[i % 3];
}
const char* FormatOf(int i) {
  static const char* formats[] = {"comma", "space", "comma", "dash", "round-parentheses", "pipe"};
  return formats[i % 6];
}

struct Fixture {
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  datamodel::Mask* mask = nullptr;
  const datamodel::Field* link = nullptr;
  baseconfig::LanguageConfigs langs;
  std::vector<std::shared_ptr<Object>> objects, linked;

  std::shared_ptr<Object> Make(int64_t sid, std::shared_ptr<Object> to) {
    auto o = std::make_shared<Object>();
    o->Id = sid;
    o->SystemObjectId = sid;
    o->SetMask(mask);
    o->Record = std::make_shared<Record>();
    for (int i = 0; i < kScalars; ++i) {
      const datamodel::Field& f = *mask->Fields[i];
      auto v = object::NewValue(mask, f);
      const std::string text = "Wert " + std::to_string(sid % 997) + "-" + std::to_string(i);
      switch (v->Type) {
        case ValueType::kTextLoca:
          v->ValueLoca = loca::LocaValue{
              {"de-DE", text}, {"en-US", "value " + text}, {"fr-FR", "valeur " + text}};
          break;
        case ValueType::kNumber:
          v->ValueInt = sid * 31 + i;
          break;
        case ValueType::kDate:
          object::setValueTime(*v, "20" + std::to_string(10 + sid % 15) + "-0" +
                                       std::to_string(1 + i % 9) + "-1" + std::to_string(i % 9));
          break;
        default:
          v->ValueText = text;
      }
      o->Record->push_back(v);
    }
    if (to != nullptr) {
      auto v = object::NewValue(mask, *link);
      v->LinkedObject = std::move(to);
      o->Record->push_back(v);
    }
    return o;
  }

  explicit Fixture(bool mixed) {
    datamodel::Table& t = AddTable(*dm, "work", 1);
    mask = &AddMask(t, "standard", 1, true);
    for (int i = 0; i < kScalars; ++i) {
      datamodel::Field& f =
          AddField(*mask, AddColumn(t, "c" + std::to_string(i), TypeOf(i, mixed), 100 + i));
      f.StandardOrder = 1 + i % 3;
      f.StandardFormat = FormatOf(i);
    }
    datamodel::Field& lf = AddField(*mask, AddLink(t, "next", t, 99));
    lf.StandardOrder = 2;
    lf.StandardFormat = "semicolon";
    lf.LinkMask = mask;
    link = &lf;
    dm->Enrich(global::Context());
    langs = baseconfig::LanguageConfigs{};
    for (const char* code : {"de-DE", "en-US", "fr-FR"}) {
      baseconfig::LanguageConfig l;
      l.Language = loca::LanguageTag::Make(code);
      langs.push_back(l);
    }
    int64_t sid = 1000000;
    std::vector<std::shared_ptr<Object>> heads;
    for (int c = 0; c < kChains; ++c) {
      std::shared_ptr<Object> next;
      for (int d = 0; d < kDepth; ++d) linked.push_back(next = Make(++sid, next));
      heads.push_back(next);
    }
    for (int i = 0; i < kObjects; ++i) objects.push_back(Make(i + 1, heads[i % kChains]));
  }
};

// The baseline: per level and language one string, each value's text
// appended behind the separator of the value before it.
struct Plain {
  const baseconfig::LanguageConfigs& langs;
  struct Level {
    std::string text;
    std::string_view sep;
    bool any = false;
  };
  using Levels = std::array<std::array<Level, 3>, 3>;  // [level][lang]

  static void Put(Level& l, const std::string& text, std::string_view format) {
    if (text.empty()) return;
    const object::StandardFormatChars& fc = object::FormatChars(format);
    if (l.any) l.text += l.sep;
    if (!fc.End.empty()) {
      l.text += fc.Start;
      l.text += text;
      l.text += fc.End;
      l.sep = " ";
    } else {
      l.text += text;
      l.sep = fc.Start;
    }
    l.any = true;
  }

  void Walk(const Object& o, Levels& out, int depth) const {
    for (const auto& v : *o.Record) {
      const datamodel::Field& f = *v->context_.Field;
      Level* level = out[f.StandardOrder - 1].data();
      switch (v->Type) {
        case ValueType::kText:
        case ValueType::kString:
          for (size_t i = 0; i < 3; ++i) Put(level[i], *v->ValueText, f.StandardFormat);
          break;
        case ValueType::kTextLoca:
          for (size_t i = 0; i < 3; ++i) {
            if (const std::string* t = v->ValueLoca.Get(langs[i].Name())) {
              Put(level[i], *t, f.StandardFormat);
            }
          }
          break;
        case ValueType::kNumber:
          for (size_t i = 0; i < 3; ++i) {
            Put(level[i], object::numberToString(*v, &langs[i]), f.StandardFormat);
          }
          break;
        case ValueType::kDate:
          for (size_t i = 0; i < 3; ++i) {
            Put(level[i], object::datetime2Text(*v, &langs[i]), f.StandardFormat);
          }
          break;
        case ValueType::kLinked: {
          Levels sub;
          Walk(*v->LinkedObject, sub, depth + 1);
          for (size_t i = 0; i < 3; ++i) Put(level[i], sub[0][i].text, f.StandardFormat);
          break;
        }
        default:
          break;
      }
    }
  }
};

// Ours and the baseline over one fixture; false when their texts differ.
bool AddFigure(vyro::bench::Paired& paired, const char* label, const Fixture& f,
               const vcontext::Output& out) {
  static const global::Context ctx;
  static size_t sink = 0;
  const Plain plain{f.langs};
  {
    vcontext::Output o = out;
    const object::StandardApi api = object::ObjectStandardApi(ctx, *f.objects[7], f.mask, o);
    Plain::Levels levels;
    plain.Walk(*f.objects[7], levels, 0);
    for (int l = 0; l < 3; ++l) {
      for (size_t i = 0; i < 3; ++i) {
        const std::string* t = api.Levels[l]->Text.Get(f.langs[i].Name());
        if (t == nullptr || *t != levels[l][i].text) {
          std::fprintf(stderr, "%s: level %d %s differs:\n%s\n%s\n", label, l + 1,
                       f.langs[i].Name().c_str(), t != nullptr ? t->c_str() : "<none>",
                       levels[l][i].text.c_str());
          return false;
        }
      }
    }
  }
  paired.Add(
      label, kObjects / 1000.0, "ko", 0.5,
      [&f, opts = vcontext::Output(out)]() mutable {
        for (const auto& o : f.objects) {
          const object::StandardApi api = object::ObjectStandardApi(ctx, *o, f.mask, opts);
          sink += api.Levels[0]->Text.Entries().size();
        }
      },
      [&f, plain] {
        for (const auto& o : f.objects) {
          Plain::Levels levels;
          plain.Walk(*o, levels, 0);
          sink += levels[0][0].text.size();
        }
      });
  return true;
}

}  // namespace standard_bench

int main(int argc, char** argv) {
  using namespace standard_bench;
  benchmark::Initialize(&argc, argv);
  static const Fixture mixed(true), texts(false);
  vcontext::Output out;
  out.StandardLangs = mixed.langs;
  vyro::bench::Paired paired;
  if (!AddFigure(paired, "standard, 10k objects, mixed types", mixed, out) ||
      !AddFigure(paired, "standard, 10k objects, texts only", texts, out)) {
    return 1;
  }
  paired.Run();
  std::printf("us/ko is microseconds per 1000 objects: objects/s = 1e9 / (us/ko)\n");
  return 0;
}
