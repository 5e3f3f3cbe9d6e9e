// produce configuration: the file classes (which extensions may be uploaded,
// up to which size) and the class lookup of a file name.
//
// Contract: a configuration is read (ReadSystemProduceConfig) and compiled
// once per base-configuration load, then shared read-only by every request
// and worker (BaseConfig::ProduceConfigCompiled); nothing here locks.
// ClassExtension reads the extension list that CompileExtensions built.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/global/context_fwd.h"
#include "datasize/datasize.h"
#include "record/record.h"

namespace vyro::baseconfig {

// One file class.
struct ClassProduceConfig {
  // The class name (the key of the class in its configuration).
  std::string Name;
  // Lower-case extensions without dot; one extension belongs to at most
  // one class.
  std::vector<std::string> UploadEnabledExtensions;
  // 0: the configuration's UploadMaxFilesize.
  datasize::ByteSize UploadMaxFilesize;

  static constexpr auto Fields() {
    using record::Field;
    using C = ClassProduceConfig;
    return record::Describe(
        Field("Name", &C::Name).Json("Name"),
        Field("UploadEnabledExtensions", &C::UploadEnabledExtensions)
            .Json("UploadEnabledExtensions"),
        Field("UploadMaxFilesize", &C::UploadMaxFilesize).Json("UploadMaxFilesize"));
  }
};

// The class of a file name.
struct FileClass {
  std::string Class;               // "unknown" when no class lists the extension
  std::string Extension;           // lower case, without the dot
  datasize::ByteSize MaxFilesize;  // the class's limit, 0 when it sets none
};

struct ProduceConfig {
  // Files whose class is unknown may be uploaded.
  bool UploadAllowUnknown = false;
  // The upload size limit of classes that set none.
  datasize::ByteSize UploadMaxFilesize;
  std::map<std::string, ClassProduceConfig> Classes;

  static constexpr auto Fields() {
    using record::Field;
    using P = ProduceConfig;
    return record::Describe(
        Field("UploadAllowUnknown", &P::UploadAllowUnknown).Json("UploadAllowUnknown,omitempty"),
        Field("UploadMaxFilesize", &P::UploadMaxFilesize).Json("UploadMaxFilesize,omitempty"),
        Field("Classes", &P::Classes).Json("Classes,omitempty"));
  }

  // Sets each class's Name to its key and builds the extension list of
  // ClassExtension (longest dotted extension first). Run once after the
  // classes changed, before the configuration is shared.
  void CompileExtensions();

  // The class whose dotted upload extension ends the lower-cased name,
  // the longest such extension winning ("tar.gz" before "gz"); else
  // "unknown" with the text after the last "." behind the last "/" (empty
  // when there is none) and the limit 0. A configuration that was never
  // compiled has no extensions: every name is "unknown".
  FileClass ClassExtension(std::string_view filename) const;

 private:
  // Built by CompileExtensions, longest dotted extension first.
  std::vector<FileClass> extensions_;  // Extension holds ".jpg"
};

// The system's produce configuration: "vas/produce_config_system.yml" of
// the directory "baseconfig" of the resources, read as YAML and decoded by
// the lenient JSON rules (keys in any letter case, unknown keys ignored),
// compiled. Throws "Unable to read system produce config yml: Error in
// file: ..." or "...: Parsing error in file: ...", and "Unable to read
// system produce config: ..." for values of the wrong type.
ProduceConfig ReadSystemProduceConfig(const global::Context& ctx);

}  // namespace vyro::baseconfig
