// oaipmh encoder: the XML encoder of one answer, which keeps up to 4096
// bytes of its own and empties them into the answer's writer.
//
// Contract: belongs to one answer; the writer it empties into is the
// answer's buffer or the input of an XSLT filter. Text written straight to
// Out() lands after what the encoder holds only once Flush has run.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/object/codec/codec.h"
#include "base/xml_attr.h"

namespace vyro::oaipmh {

using Sink = std::function<void(std::string_view)>;

inline base::XmlStartElement Elem(std::string local, std::vector<base::XmlAttr> attrs = {}) {
  return base::XmlStartElement{base::XmlName{{}, std::move(local)}, std::move(attrs)};
}

// The attribute, left out when the value is empty.
inline void Attr(base::XmlStartElement& e, std::string_view name, const std::string& value) {
  if (!value.empty()) e.Attr.push_back(base::XmlAttr{base::XmlName{{}, std::string(name)}, value});
}

class Encoder {
 public:
  static constexpr size_t kBuffer = 4096;
  explicit Encoder(Sink out) : out_(std::move(out)) { enc_.SetIndent("", "    "); }
  object::XmlEncoder& X() { return enc_; }
  const Sink& Out() const { return out_; }
  void Start(const base::XmlStartElement& e) {
    enc_.Start(e);
    Spill();
  }
  void End(std::string local) {
    enc_.End(base::XmlName{{}, std::move(local)});
    Spill();
  }
  void Element(std::string local, std::string_view text) {
    enc_.Element(Elem(std::move(local)), text);
    Spill();
  }
  void Element(const base::XmlStartElement& e, std::string_view text) {
    enc_.Element(e, text);
    Spill();
  }
  void Flush() {
    if (!enc_.Text().empty()) out_(enc_.Take());
  }
  // Empties the encoder once it holds its buffer's worth.
  void Spill() {
    if (enc_.Text().size() >= kBuffer) Flush();
  }

 private:
  object::XmlEncoder enc_;
  Sink out_;
};

}  // namespace vyro::oaipmh
