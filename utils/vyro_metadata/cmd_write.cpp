/*
 * Has exiftool write tags into a copy of a file. The second positional argument is a JSON array of
 * texts; each must pass IsTagAssignment, and together they go before "-o output input" on the
 * tool's command line. Parsing and checking finish before the tool starts, so a refused entry
 * leaves the output untouched.
 */
#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/sprintf.h"
#include "json/json.h"
#include "utils/log.h"
#include "utils/process.h"
#include "utils/prog.h"
#include "vyro_metadata/helper.h"

namespace vyro::vyro_metadata {

void CmdWrite(const Options& o) {
  if (o.Positional.size() != 3) {
    utils::Stderr(o.Usage);
    std::_Exit(1);
  }
  const std::string& input = o.Positional[0];
  const std::string& output = o.Positional[2];
  std::vector<std::string> args;
  try {
    const auto doc = json::ParseStrict(o.Positional[1]);
    const auto* list = doc.if_array();
    if (list == nullptr) throw base::Error("json: cannot unmarshal into []string: not an array");
    for (const auto& v : *list) {
      if (!v.is_string()) throw base::Error("json: cannot unmarshal into []string: not a text");
      args.emplace_back(v.as_string());
    }
  } catch (const base::Error& e) {
    utils::Stderr(o.Usage);
    utils::Fatal(e.Message());
  }
  for (const auto& a : args) {
    if (!IsTagAssignment(a)) {
      utils::Stderr(o.Usage);
      utils::Fatal(base::Sprintf("Refused exiftool argument %q: only -TAG=VALUE is accepted", a));
    }
  }
  // An empty list also gets here and leaves just "-o output input", a plain copy.
  args.insert(args.end(), {"-o", output, input});
  const std::string prog = utils::ProgName("exiftool");
  utils::ChildSpec spec{.Prog = prog, .Args = args};
  // For "-" the tool reads this program's own standard input, so the stream is inherited; a named
  // file leaves it unused.
  spec.In.Mode = input == "-" ? utils::StreamMode::kInherit : utils::StreamMode::kNull;
  spec.Out.Mode = output == "-" ? utils::StreamMode::kInherit : utils::StreamMode::kNull;
  spec.Err.Mode = utils::StreamMode::kInherit;
  utils::Stderr(utils::CommandLine(prog, args) + "\n");
  utils::Child tool;
  try {
    tool.Start(spec);
  } catch (const base::Error& e) {
    utils::Fatal(e.Message());
  }
  const utils::ExitState st = tool.Wait();
  if (!st.Success()) utils::Fatal(st.Error);
  std::_Exit(0);
}

}  // namespace vyro::vyro_metadata
