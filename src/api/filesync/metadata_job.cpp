/*
 * Runs the jobs that read, write and list file metadata and turns a read job's result files into
 * metadata groups. A read goes from MetadataExec, which fills the placeholders, to MetadataRead,
 * which runs the job, records an event and returns the receipt text. MetadataText and Metadata
 * then parse that text, and Metadata hands each command's files to ReadBackMetadata. Writing and
 * listing share RunToolJob and record no event. Handlers that swallow or rewrap a std::exception
 * rethrow base::Panic first, so that a panic is never mistaken for an ordinary failure.
 */
#include "api/filesync/metadata_job.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/file.h"
#include "api/baseconfig/version_replacer.h"
#include "api/execserver/job.h"
#include "api/filesync/filesync.h"
#include "api/metadata/fulltext.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "base/with_context.h"
#include "core/global/context.h"
#include "core/logging/log.h"
#include "db/event/catalogue.h"
#include "db/event/event.h"
#include "json/json.h"

namespace vyro::filesync {

namespace bj = boost::json;
using baseconfig::callback::Answer;

namespace {

// Set on write and list jobs by RunToolJob; MetadataRead sets no time-out of its own on its job.
constexpr std::chrono::seconds kWriteListTimeout{180};

// Closes the answer on every way out.
struct Closing {
  // A reference to the caller's pointer, not a copy, so the destructor sees its state at scope
  // exit and does nothing when it is null by then.
  std::unique_ptr<Answer>& a;
  ~Closing() {
    if (a) a->Close();
  }
};

// The trimmed receipt goes through JSON text and back, so the event stores a structured value
// instead of one long string.
bj::value ReceiptValue(const execserver::JobReceipt& r) {
  return json::ParseStrict(execserver::ReceiptJSON(r.TrimForLog()));
}

// Called by MetadataRead for success and failure alike, before it returns or throws, so the event
// is attempted whatever the caller does next.
void SaveEvent(const global::Context& ctx, event::EventType type, const baseconfig::File& file,
               event::Info info) {
  event::Event ev;
  ev.Type = type;
  ev.Basetype = "file";
  ev.ObjectId = file.Id;
  ev.Info = std::move(info);
  try {
    ev.SaveWithTXasNeeded(ctx);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    // logged by the save; the read's outcome stays
  }
}

const baseconfig::ProduceConfig& ProduceConfigOf(const global::Context& ctx) {
  // Static because the function returns a reference: without a compiled produce config, callers
  // get this empty one and need no null check.
  static const baseconfig::ProduceConfig kNone;
  const baseconfig::BaseConfig& bc = ctx.Get(baseconfig::kBaseConfigKey);
  return bc.ProduceConfigCompiled ? *bc.ProduceConfigCompiled : kNone;
}

// Whether the whole text is a number in JSON's syntax.
bool IsJSONNumber(std::string_view s) {
  size_t i = 0;
  // Checks the bound itself, so it may be asked about a position at or past the end.
  const auto digit = [&](size_t at) { return at < s.size() && s[at] >= '0' && s[at] <= '9'; };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return false;
  // After a leading zero no further digit is taken. For "007" the scan stops at index 1 of 3 and
  // the final comparison fails, so such codes stay strings.
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    // A point needs a digit after it, so "1." is no number; the exponent below has the same rule.
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  // Anything left over refuses the whole text, as in "12px".
  return i == s.size();
}

// A number string as the JSON number it writes: integers that fit stay
// integers, others the nearest double; none beyond the double range.
std::optional<bj::value> NumberOf(std::string_view s) {
  if (!IsJSONNumber(s)) return std::nullopt;
  // Only text without a point or exponent is tried as an integer: "12" becomes the integer 12,
  // "12.0" a double. An integer too large for int64_t, such as 9223372036854775808, falls through
  // to the double below.
  if (s.find_first_of(".eE") == std::string_view::npos) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && p == s.data() + s.size()) return bj::value(n);
  }
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // "1e400" is valid syntax but out of range here, so the caller keeps the original string.
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return bj::value(d);
}

// Used for the path ".": content such as [1, 2] gives an empty group, not a failure.
metadata::MetadataGroup GroupOf(const bj::value& v) {
  if (!v.is_object()) return {};
  return metadata::MetadataGroup(v.get_object());
}

}  // namespace

MetadataJobExec MetadataExec(const global::Context& ctx, const baseconfig::File& file,
                             std::string_view format, bool contentAsInput,
                             const baseconfig::ProduceVersionConfigBase& step) {
  baseconfig::VersionReplacer repl;
  repl.Set("%_source.extension%", file.Extension);
  repl.Set("%_source.class%", file.Class);
  repl.Set("%_meta.format%", std::string(format));
  repl.Set("%_meta.input%", contentAsInput ? "body" : "");
  // All placeholders and the source must be in place before CreateProduceExec below receives the
  // replacer.
  repl.SetSource(ctx, &file);
  // Only the recipe name and parameters of the step are carried over; every other field of the
  // version keeps its default.
  baseconfig::ProduceVersionConfig version;
  version.Base.RecipeName = step.RecipeName;
  version.Base.Params = step.Params;
  const baseconfig::Recipe* recipe = nullptr;
  ProduceExec pe = CreateProduceExec(ctx, repl, version, &recipe);
  // The recipe is passed on as a plain pointer that the result does not own. It may be null, which
  // the callers in this file check before using it.
  return MetadataJobExec{.Exec = std::move(pe.Exec), .Recipe = pe.Recipe};
}

MetadataReadResult MetadataRead(const global::Context& ctx, const baseconfig::File& file,
                                std::string_view format, baseconfig::callback::BodyReader* content,
                                const baseconfig::ProduceVersionConfigBase& step) {
  MetadataJobExec je = base::WithContext("Unable to create job for file metadata", [&] {
    return MetadataExec(ctx, file, format, content != nullptr, step);
  });
  execserver::Job job = je.Exec.ConvertToExecserverJob();
  // Compiled outside the WithContext calls, so a failure here carries neither of their prefixes.
  job.PluginURL = step.CompilePluginURL(ctx);
  std::unique_ptr<Answer> answer = base::WithContext("Unable to run file metadata job", [&] {
    return baseconfig::callback::RunExecJob(ctx, je.Exec.Service, content, std::move(job));
  });
  // Declared after the answer and therefore destroyed before it, so Close runs while the answer
  // still exists, also when a later step throws.
  Closing closing{answer};
  const std::string recipeName = je.Recipe != nullptr ? je.Recipe->RecipeName : "";
  if (answer->Status() == 200) {
    std::string body = base::WithContext("Unable to get file metadata",
                                         [&] { return answer->ReadAll(kMaxReceiptBytes); });
    bj::value info;
    try {
      // The receipt is parsed here only for the event. Text that does not parse is stored as a
      // plain string and the read still succeeds; MetadataText and Metadata parse the body again
      // and report the failure themselves.
      info = ReceiptValue(execserver::ParseReceipt(body));
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception&) {
      info = bj::string(body);
    }
    SaveEvent(ctx, event::FILE_METADATA, file, event::Info{{"metadata", std::move(info)}});
    return MetadataReadResult{.Body = std::move(body), .Recipe = je.Recipe};
  }
  // The job has already failed, so trouble while reading or parsing its answer is swallowed. It
  // must not replace the error thrown at the end, which tells the status.
  std::string body;
  try {
    body = answer->ReadAll(kMaxReceiptBytes);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
  }
  std::optional<execserver::JobReceipt> receipt;
  try {
    receipt = execserver::ParseReceipt(body);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
  }
  // Saved before either throw below. The receipt is null in the event when the answer could not be
  // decoded, and the recipe name is empty when there is no recipe.
  SaveEvent(ctx, event::FILE_METADATA_ERROR, file,
            event::Info{{"receipt", receipt ? ReceiptValue(*receipt) : bj::value(nullptr)},
                        {"recipe", bj::string(recipeName)}});
  const std::string statusLine = std::to_string(answer->Status());
  if (!receipt) {
    global::Log(ctx).Warn().Msg("Unable to decode job receipt from execserver");
    throw base::Error(base::Sprintf("Metadata job failed: %q", statusLine));
  }
  global::Log(ctx).Debug().Msg(execserver::ReceiptJSON(receipt->TrimForLog(), true));
  throw base::Error(
      base::Sprintf("Metadata job failed [%d]: %q", answer->Status(), receipt->Error));
}

std::string MetadataText(const global::Context& ctx, const baseconfig::File& file,
                         std::string_view format,
                         const baseconfig::ProduceVersionConfigBase& step) {
  MetadataReadResult read = MetadataRead(ctx, file, format, nullptr, step);
  // Parsed before the recipe is looked at, so a broken receipt throws even when there is no recipe
  // to map files with.
  execserver::JobReceipt receipt;
  try {
    receipt = execserver::ParseReceipt(read.Body);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    throw base::Error(base::Sprintf("Unable to decode job receipt from execserver: %s", read.Body));
  }
  std::string out;
  if (read.Recipe == nullptr) return out;
  // Results form the outer loop and mappings the inner one: two commands that each wrote files a
  // and b give a1, b1, a2, b2, joined without a separator. Files that are missing or have no
  // content add nothing.
  for (const execserver::ExecResult& result : receipt.Exec) {
    if (!result.Files) continue;
    for (const baseconfig::MetadataFileMapping& m : read.Recipe->Metadata) {
      auto it = result.Files->find(m.File);
      if (it != result.Files->end() && it->second) out += *it->second;
    }
  }
  return out;
}

metadata::Metadata Metadata(const global::Context& ctx, const baseconfig::File& file,
                            const baseconfig::ProduceVersionConfigMetadata& step) {
  MetadataReadResult read = base::WithContext(
      "metadata read", [&] { return MetadataRead(ctx, file, "", nullptr, step.Base); });
  execserver::JobReceipt receipt;
  try {
    receipt = execserver::ParseReceipt(read.Body);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    throw base::Error(base::Sprintf("Unable to decode job receipt from execserver: %s", read.Body));
  }
  // Static so that the reference below has a living vector to bind to when there is no recipe.
  // Each result then maps to no groups.
  static const std::vector<baseconfig::MetadataFileMapping> kNoMappings;
  const auto& mappings = read.Recipe != nullptr ? read.Recipe->Metadata : kNoMappings;
  metadata::Metadata out;
  for (const execserver::ExecResult& result : receipt.Exec) {
    metadata::Metadata groups;
    try {
      groups = ReadBackMetadata(ctx, mappings, result.Files);
    } catch (const ReadBackError& e) {
      // This result's partial groups are merged into those of earlier results before out is moved
      // into the new error, so the caller receives everything gathered up to the failure. This
      // handler has to come before the one for std::exception, which would catch the error without
      // its groups.
      out.MergeGroups(e.Gathered);
      throw ReadBackError(e, "Unable to read back metadata", std::move(out));
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      // Other failures, such as the one from the FileFulltext check, bring no groups along, so
      // only those of earlier results travel.
      throw ReadBackError(e, "Unable to read back metadata", std::move(out));
    }
    out.MergeGroups(groups);
  }
  return out;
}

metadata::Metadata ReadBackMetadata(const global::Context&,
                                    const std::vector<baseconfig::MetadataFileMapping>& mappings,
                                    const std::optional<ResultFiles>& files) {
  metadata::Metadata out;
  for (const baseconfig::MetadataFileMapping& m : mappings) {
    if (!files) continue;
    auto it = files->find(m.File);
    // An empty file is skipped before any parsing, since as metadata JSON it would fail to decode.
    if (it == files->end() || !it->second || it->second->empty()) continue;
    const std::string& content = *it->second;
    // The kinds are tried in a fixed order: Fulltext wins over MapGJSON, and metadata JSON is what
    // remains when neither is set.
    if (m.Fulltext) {
      bj::array text;
      size_t pos = 0;
      // The bound is inclusive because content ending in a blank line leaves pos equal to the
      // size, where substr is still valid. The last piece sets pos to size + 2 and ends the loop.
      // For "a\n\n\n\nb" the pieces are "a", an empty one that is dropped, and "b".
      while (pos <= content.size()) {
        size_t end = content.find("\n\n", pos);
        if (end == std::string::npos) end = content.size();
        const std::string_view piece =
            base::TrimSpace(std::string_view(content).substr(pos, end - pos));
        if (!piece.empty()) {
          for (std::string& chunk : base::StringByteChunks(piece, kFulltextChunkBytes)) {
            text.emplace_back(bj::string(chunk));
          }
        }
        pos = end + 2;
      }
      metadata::MetadataGroup g;
      // All three keys are set, with null for the two that a plain text file has nothing for.
      g.Set("text", std::move(text));
      g.Set("string", nullptr);
      g.Set("l10ntext", nullptr);
      out.Set(metadata::kGroupFulltext, std::move(g));
      continue;
    }
    if (!m.MapGJSON.empty()) {
      // Unlike metadata JSON below, content that does not parse is no failure here. It counts as
      // null, and a mapping of keys still yields its group.
      bj::value doc;
      try {
        doc = json::ParseStrict(content);
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception&) {
        doc = nullptr;
      }
      for (const auto& [name, spec] : m.MapGJSON) {
        const bj::value v = mapGJSONMetaValue(doc, spec);
        // A group must be an object. A plain path that finds a title, for example, gives a string,
        // and no group of that name is created.
        if (!v.is_object()) continue;
        out.Group(name).Merge(metadata::MetadataGroup(v.get_object()));
      }
      continue;
    }
    metadata::Metadata parsed;
    try {
      parsed = metadata::Metadata::Parse(content);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      // Carries the groups of the mappings handled before this one; Metadata adds those of earlier
      // commands.
      throw ReadBackError(e, base::Sprintf("Unable to decode metadata file %q", m.File),
                          std::move(out));
    }
    out.MergeGroups(parsed);
  }
  out.FileFulltext();  // throws for a "_fulltext" group that does not read
  return out;
}

bj::value mapGJSONMetaValue(const bj::value& content, const bj::value& spec) {
  if (spec.is_object()) {
    bj::object group;
    for (const auto& kv : spec.get_object()) {
      // Recurses, so a mapping may nest to any depth. A path that finds nothing keeps its key with
      // the value null.
      group[kv.key()] = mapGJSONMetaValue(content, kv.value());
    }
    return group;
  }
  if (!spec.is_string()) return nullptr;
  const std::string_view path = spec.get_string();
  if (path == ".") return GroupOf(content).ToJson();
  std::optional<bj::value> found = fileexec::JSONPathValue(content, path);
  if (!found || found->is_null()) return nullptr;
  if (found->is_string()) {
    // "12.5" becomes 12.5 while "007" stays a string. Only a string found directly is converted;
    // strings inside an array or object keep their type.
    if (auto n = NumberOf(found->get_string())) return *n;
    return *found;
  }
  if (found->is_array()) {
    // Each element is paired with its text once and then sorted by the bytes of that text. Numbers
    // are therefore not in numeric order: 10 comes before 9. The stable sort keeps elements with
    // equal text in their original order.
    std::vector<std::pair<std::string, bj::value>> items;
    for (const bj::value& e : found->get_array()) items.emplace_back(metadata::ValueText(e), e);
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    bj::array sorted;
    for (auto& [text, v] : items) sorted.push_back(std::move(v));
    return sorted;
  }
  return *found;
}

namespace {

// A write or list job: the recipe of the step resolved without parameters,
// its job with the time-out of 180 s.
std::unique_ptr<Answer> RunToolJob(const global::Context& ctx,
                                   const baseconfig::ProduceVersionConfigMetadata& step,
                                   baseconfig::VersionReplacer& repl,
                                   baseconfig::callback::BodyReader* content,
                                   std::string_view createContext, std::string_view runContext) {
  // The recipe lookup sits inside the context as well, so a missing recipe is reported with the
  // same prefix as an exec that cannot be built.
  fileexec::Exec exec = base::WithContext(std::string(createContext), [&] {
    const baseconfig::BaseConfig& bc = ctx.Get(baseconfig::kBaseConfigKey);
    const baseconfig::Recipe* recipe =
        bc.Cookbooks ? bc.Cookbooks->Recipe(step.Base.RecipeName) : nullptr;
    if (recipe == nullptr) {
      throw base::Error(base::Sprintf("Recipe not found %q", step.Base.RecipeName.Text()));
    }
    return createExec(ctx, *recipe, repl);
  });
  execserver::Job job = exec.ConvertToExecserverJob();
  // Must follow the conversion, as the time-out is set on the job and not on the exec.
  job.Timeout = kWriteListTimeout;
  return base::WithContext(std::string(runContext), [&] {
    return baseconfig::callback::RunExecJob(ctx, exec.Service, content, std::move(job));
  });
}

// The error of an answer other than 200: its receipt's error, else the
// status.
std::string FailureText(Answer& answer) {
  std::string body;
  try {
    body = answer.ReadAll(kMaxReceiptBytes);
    const execserver::JobReceipt r = execserver::ParseReceipt(body);
    // A receipt with an empty error falls through to the status, so the message always has some
    // text, such as "500".
    if (!r.Error.empty()) return r.Error;
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
  }
  return std::to_string(answer.Status());
}

}  // namespace

void MetadataWrite(const global::Context& ctx, baseconfig::callback::BodyReader* content,
                   std::ostream& out, const std::vector<std::string>& args) {
  bj::array list;
  for (const std::string& a : args) list.emplace_back(bj::string(a));
  baseconfig::VersionReplacer repl;
  // The whole list goes into one placeholder as JSON, so the number of arguments may vary: two of
  // them, a and b, become ["a","b"].
  repl.Set("%_exif_meta%", json::Write(list));
  std::unique_ptr<Answer> answer = RunToolJob(
      ctx, ProduceConfigOf(ctx).Metadata.ExifWrite, repl, content,
      "Unable to create exec job for writing file metadata", "Unable to run write metadata job");
  Closing closing{answer};
  // Checked before anything is copied, so the receipt of a failed job never ends up in out.
  if (answer->Status() != 200) {
    throw base::Error(base::Sprintf("Metadata write job failed: %q", FailureText(*answer)));
  }
  char buf[64 * 1024];
  // The body is passed on in pieces of at most 64 KiB and a read of 0 bytes ends it, so its size
  // does not affect memory use. A failure midway leaves the earlier pieces in out.
  for (size_t n; (n = answer->Read(buf, sizeof buf)) > 0;) {
    out.write(buf, static_cast<std::streamsize>(n));
    if (!out) throw base::Error("Unable to write metadata job answer");
  }
}

std::unique_ptr<Answer> MetadataList(const global::Context& ctx) {
  baseconfig::VersionReplacer repl;
  std::unique_ptr<Answer> answer = RunToolJob(
      ctx, ProduceConfigOf(ctx).Metadata.ExifList, repl, nullptr,
      "Unable to create exec job for listing metadata", "Unable to run list metadata job");
  if (answer->Status() != 200) {
    // Only the failing path closes the answer here. On success it must stay open, because the
    // caller still has to read it.
    Closing closing{answer};
    throw base::Error(base::Sprintf("Metadata list job failed: %q", FailureText(*answer)));
  }
  return answer;
}

}  // namespace vyro::filesync
