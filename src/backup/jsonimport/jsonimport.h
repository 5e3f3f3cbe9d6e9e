// jsonimport: the records of a backup directory: the manifest with its
// resume point, the payload record of every payload file (an import type
// and one list of records), writing one JSON file and reading a manifest
// back with its data model, and their text summaries.
//
// Contract: plain values used by one thread at a time. Failures throw
// base::Error with the texts given below.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/times.h"

namespace vyro::client {
class Datamodel;
}

namespace vyro::jsonimport {

// Where an interrupted object backup resumes.
struct ManifestContinue {
  std::string Table;
  int64_t Offset = 0;
  // Per depth (-1 for an object type without hierarchy), the objects
  // written before the page at Offset.
  std::map<int64_t, int64_t> CountByDepth;
  // The base names of the chunk files of Table that were open when the
  // page at Offset was requested ("open_files", left out when none).
  std::vector<std::string> OpenFiles;

  boost::json::object ToJson() const;
  static ManifestContinue FromJson(const boost::json::value& v);
};

// "<no info>" without a resume point, else "Table: \"t\" Offset: 100 Count:
// map[-1:100]".
std::string String(const std::optional<ManifestContinue>& c);

struct Manifest {
  // Unset: never set, written as "0001-01-01T00:00:00Z".
  std::optional<base::TimeNs> StartedAt;
  std::optional<base::TimeNs> FinishedAt;
  std::string ServerURL;
  std::string Source;
  // The source's "settings" answer.
  boost::json::object SourceSettings;
  bool AllVersions = false;
  int64_t BatchSize = 0;
  std::string UxoType;
  std::vector<std::string> Payloads;
  int Compression = 0;
  std::string Datamodel;
  std::string BaseConfig;
  std::optional<ManifestContinue> Continue;

  // Not written: where the manifest was read from, and its data model.
  std::string Filename;
  std::string Dir;
  std::shared_ptr<client::Datamodel> LoadedDatamodel;

  // The JSON record, keys in the order above.
  boost::json::value ToJson() const;
  static Manifest FromJson(const boost::json::value& v);

  // The summary of the manifest and of every payload file it lists (read
  // from Dir); a payload file that cannot be read shows its failure.
  std::string Dump() const;
};

// A point in time in RFC 3339 with the local zone's offset ("Z" for 0),
// fraction digits as needed; the unset time as "0001-01-01T00:00:00Z".
std::string FormatLocalTime(const std::optional<base::TimeNs>& t);

// The lists of records a base-type payload is built from (SetPayload).
struct TransitionList {
  boost::json::array Items;
};
struct MessageList {
  boost::json::array Items;
};
struct PresetCollectionList {
  boost::json::array Items;
};
struct PresetObjectList {
  boost::json::array Items;
};
struct PublishList {
  boost::json::array Items;
};
struct UserList {
  boost::json::array Items;
};
struct TagGroupList {
  boost::json::array Items;
};
struct ObjecttypeList {
  boost::json::array Items;
};
struct GroupList {
  boost::json::array Items;
};

// The record of one payload file; exactly one list is present.
struct Payload {
  std::string ImportType;
  std::string PresetContext;
  std::string Objecttype;
  // List key ("pools", "groups", ...) to its records.
  std::map<std::string, boost::json::array> Lists;

  boost::json::value ToJson() const;
  static Payload FromJson(const boost::json::value& v);

  void SetPayload(const TransitionList& l);
  void SetPayload(const MessageList& l);
  void SetPayload(const PresetCollectionList& l);
  void SetPayload(const PresetObjectList& l);
  void SetPayload(const PublishList& l);
  void SetPayload(const UserList& l);
  void SetPayload(const TagGroupList& l);
  void SetPayload(const ObjecttypeList& l);
  void SetPayload(const GroupList& l);
  // Any other value: "Payload.SetUnknown type: %T".
  template <class T>
  void SetPayload(const T&) {
    setUnknown(typeid(T));
  }

  // "  12 Users", "   3 Presets. Context: object", ...
  std::string String() const;

 private:
  void set(std::string_view importType, std::string_view listKey, const boost::json::array& items,
           std::string_view presetContext = {});
  [[noreturn]] static void setUnknown(const std::type_info& t);
};

// Writes the value as dir/name.json (".gz" appended when compressed) with
// three blanks of indentation and a final line feed; returns the path
// written. Throws "filewriter.New failed for filename %q" and "WriteJSON
// failed for filename %q", wrapping the cause.
std::string WriteFile(std::string_view name, std::string_view dir, const boost::json::value& value,
                      int compression);

// The manifest of the file (gzip-read for ".gz") with Filename, Dir and
// LoadedDatamodel; throws the read and decode failures as they are and
// "Problem reading manifest.Datamodel: %s".
Manifest FromFile(const std::string& path);

}  // namespace vyro::jsonimport
