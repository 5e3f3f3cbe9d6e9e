// exports internals shared by the package's files.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/fwd.hpp>

#include "core/global/context_fwd.h"

namespace vyro::database {
class Tx;
}

namespace vyro::exports {

struct ExportTransport;

// The name of a decoded JSON value's type as the error texts show it:
// "float64" for numbers, "string", "bool", "<nil>" and the list and map
// forms.
std::string jsonTypeName(const boost::json::value& v);

// The plugin name and callback name of "<plugin>:<callback>" for a
// callback of the kind; throws "Wrong format for plugin callback %q", or
// that the plugin or callback is not found.
std::pair<std::string, std::string> FindCallback(const global::Context& ctx,
                                                 std::string_view kind, std::string_view text);

// The recipients' records rebuilt from their principals: the users and
// groups they name loaded in one go each, users in their display form,
// groups in their short form. A principal without row fails when strict
// (a posted recipient), else keeps its bare record (a stored one whose user
// or group is gone).
void resolveRecipients(database::Tx& tx, std::span<ExportTransport* const> transports,
                       bool strict);

}  // namespace vyro::exports
