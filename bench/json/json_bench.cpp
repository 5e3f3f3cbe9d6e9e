// Parsing and writing a 1 MB document of typical API records with the
// JSON module, against Boost.JSON's own parse and serializer of the same
// document, and writing one such record alone, as a small answer is
// written (both writers fill one reused buffer). Ours and Boost's run
// alternately (medians of at least 7 of each); the figures print as time
// per MB or record and as our share of Boost's throughput, against the
// writer's target of 1/1.2 (within 1.2 times Boost's time).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include <boost/json.hpp>

#include "json/json.h"
#include "paired.h"

namespace json_bench {

namespace bjson = boost::json;

// Records shaped like the API's objects: ids, names, localized texts, tags,
// dates, numbers, flags, nulls and a little markup.
std::string MakeDocument(size_t target) {
  bjson::array objects;
  size_t size = 0;
  for (int64_t i = 1; size < target; ++i) {
    bjson::object o;
    o["_system_object_id"] = 9007199254740993 + i;
    o["_objecttype"] = "asset";
    o["_mask"] = "asset__all_fields";
    o["_version"] = i % 7 + 1;
    o["_created"] = "2024-05-17T10:11:12.123456789Z";
    o["_tags"] = bjson::array{{{"_id", i % 13}}, {{"_id", i % 5 + 100}}};
    bjson::object asset;
    asset["_id"] = i;
    asset["title"] = {{"de-DE", "Bild Nr. " + std::to_string(i) + " \xc3\xa4\xc3\xb6\xc3\xbc"},
                      {"en-US", "Picture <" + std::to_string(i) + "> & more"}};
    asset["description"] = "A longer description with \"quotes\", a tab\tand a line\nbreak.";
    asset["rating"] = 3.25 + static_cast<double>(i % 4);
    asset["published"] = i % 2 == 0;
    asset["parent"] = nullptr;
    asset["keywords"] = bjson::array{"landscape", "summer", "archive"};
    o["asset"] = std::move(asset);
    size += bjson::serialize(o).size() + 1;
    objects.push_back(std::move(o));
  }
  return bjson::serialize(
      bjson::object{{"count", objects.size()}, {"objects", std::move(objects)}});
}

const std::string& Document() {
  static const std::string doc = MakeDocument(1 << 20);
  return doc;
}

// The baseline's writer: Boost's serializer into a buffer that keeps its
// size between calls, so that it is not zeroed again.
class BoostWriter {
 public:
  void Write(const bjson::value& doc) {
    sr_.reset(&doc);
    size_t len = 0;
    while (!sr_.done()) {
      if (buf_.size() - len < 4096) buf_.resize(buf_.size() * 2 + 4096);
      len += sr_.read(buf_.data() + len, buf_.size() - len).size();
    }
    benchmark::DoNotOptimize(buf_.data());
    benchmark::DoNotOptimize(len);
  }

 private:
  std::string buf_;
  bjson::serializer sr_;
};

// Ours into a reused string, as an answer's body is written.
class OurWriter {
 public:
  explicit OurWriter(bool escapeHtml) { opts_.EscapeHtml = escapeHtml; }
  void Write(const bjson::value& doc) {
    out_.clear();
    json::WriteTo(out_, doc, opts_);
    benchmark::DoNotOptimize(out_.data());
  }

 private:
  json::WriteOptions opts_;
  std::string out_;
};

}  // namespace json_bench

int main(int argc, char** argv) {
  using namespace json_bench;
  benchmark::Initialize(&argc, argv);
  const std::string& text = Document();
  const bjson::value doc = bjson::parse(text);
  // One record as an answer of its own, written 1,000 times per call: the
  // cost of starting and ending a document counts here.
  const bjson::value one = doc.at("objects").at(0);
  const double mb = static_cast<double>(text.size()) / 1e6;
  const double answerKb = static_cast<double>(bjson::serialize(one).size()) / 1e3;
  std::printf("document: %.2f MB of %zu records; one record: %.2f kB\n", mb,
              doc.at("objects").as_array().size(), answerKb);

  vyro::bench::Paired paired;
  paired.Add(
      "parse/1 MB document", mb, "MB", 0,
      [&] { benchmark::DoNotOptimize(json::ParseStrict(text)); },
      [&] { benchmark::DoNotOptimize(bjson::parse(text)); });
  // Within 1.2 times Boost's time: at least 1/1.2 of its throughput.
  constexpr double kWriteTarget = 1 / 1.2;
  struct Mode {
    const char* name;
    bool html;
  };
  for (Mode m : {Mode{"HTML-escaped", true}, Mode{"raw", false}}) {
    auto ours = std::make_shared<OurWriter>(m.html);
    auto base = std::make_shared<BoostWriter>();
    paired.Add(
        std::string("write compact ") + m.name + "/1 MB document", mb, "MB", kWriteTarget,
        [ours, &doc] { ours->Write(doc); }, [base, &doc] { base->Write(doc); });
    paired.Add(
        std::string("write compact ") + m.name + "/1,000 records alone", 1000, "rec", kWriteTarget,
        [ours, &one] {
          for (int k = 0; k < 1000; ++k) ours->Write(one);
        },
        [base, &one] {
          for (int k = 0; k < 1000; ++k) base->Write(one);
        });
  }
  paired.Run();
  benchmark::Shutdown();
  return 0;
}
