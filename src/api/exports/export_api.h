// exports API form: the JSON record of an export ("_basetype", "export"
// and the underscore keys), the paged list record, the conversion of posted
// records with their checks, and the JSON form of transports.
//
// Contract: conversions read the context of the caller (session user,
// committed data model, plugins, base configuration); the list conversion
// also reads the database in the caller's transaction. Failures are thrown
// as base::Error or as the typed errors of errors.h and of the verrors
// catalogue.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "api/exports/export.h"
#include "core/global/context_fwd.h"

namespace vyro::database {
class Tx;
}

namespace vyro::exports {

// The names posted per owner in one request.
class exportNames {
 public:
  // Registers the export's name under its owner; a name the owner already
  // has in this request throws ErrExportDuplicateName.
  void addExport(const Export& e);
  bool empty() const { return names_.empty(); }
  const std::map<int64_t, std::set<std::string>>& byOwner() const { return names_; }

 private:
  std::map<int64_t, std::set<std::string>> names_;
};

// One posted record. xsltIds, when given, collects the XSLT file ids for
// the list's check; plugin reads "_state", "_plugin_log" and "_files" too.
std::shared_ptr<Export> ApiToObject(const global::Context& ctx, const boost::json::value& record,
                                    std::vector<int64_t>* xsltIds, bool plugin);
// A posted list (a JSON array of records): converted, then checked against
// the database (names, versions, current exports, XSLT files). Updates
// keep their stored owner.
ExportList ApiToObjectList(database::Tx& tx, const boost::json::value& records);

// The record of an export; the plugin form also lists hidden files with
// their internal records.
boost::json::value ObjectToApi(const Export& e, bool plugin);
// {"limit": 0, "offset": 0, "count": 0, "objects": [...]}.
boost::json::value ObjectToApi(const ExportList& list, bool plugin);

// The transport forms.
ExportTransport TransportApiToObject(const global::Context& ctx, const boost::json::value& api);
ExportTransportList TransportApiToObjectList(const global::Context& ctx,
                                             const boost::json::value& list);
boost::json::value TransportToApi(const ExportTransport& t);

}  // namespace vyro::exports
