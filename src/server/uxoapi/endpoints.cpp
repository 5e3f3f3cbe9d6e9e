/*
 * Registers the file routes below "/uxo" and implements those for reading file records, uploading,
 * fetching from a URL, storing file records and producing versions. The upload handlers turn query
 * or body into parameters, attach the session user's upload rights where files come from outside,
 * and leave the storing to the upload code. File records are then converted to their API form and
 * sent as JSON. Downloads, zoom tiles and IIIF images are only bound to their routes here; their
 * handlers are declared in the neighbouring headers.
 */
#include "server/uxoapi/endpoints.h"

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "api/acl/upload_params.h"
#include "api/baseconfig/file.h"
#include "api/baseconfig/file_api.h"
#include "api/baseconfig/file_lookup.h"
#include "api/datamodel/datamodel.h"
#include "api/file/file.h"
#include "api/file/put.h"
#include "api/file/upload/upload.h"
#include "api/mapping/mapping.h"
#include "api/object/model/object.h"
#include "api/object/rights/file_rights.h"
#include "api/object/store/from_metadata.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/query.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/verrors/catalogue.h"
#include "http/multipart.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "json/codec.h"
#include "json/json.h"
#include "record/record.h"
#include "server/answer/answer.h"
#include "server/answer/body.h"
#include "server/answer/context.h"
#include "server/answer/errors.h"
#include "server/uxoapi/download.h"
#include "server/uxoapi/iiif.h"
#include "url/url.h"

namespace vyro::uxoapi {
namespace {

// The access function of the file store: the original of the file is asked
// for the class version; a refusal (a throw) denies; "asset_download" gets
// the download flag, every other right the show decision.
baseconfig::HasRightFunc AccessFunc(database::Tx& tx) {
  // The returned function refers to the transaction and must not be called after it has ended;
  // uxoGet uses it only inside its transaction.
  return
      [&tx](const baseconfig::File& file, std::string_view classVersion, std::string_view right) {
        const baseconfig::File* original = file.IsOriginal ? &file : file.Parent.get();
        // A version whose parent was not loaded is denied, so files must be loaded with .Parent =
        // true before they are checked.
        if (original == nullptr) return false;
        bool download = false;
        try {
          download = object::AccessFile(tx, *original, classVersion);
        } catch (const base::Panic&) {
          throw;
        } catch (const std::exception&) {
          return false;
        }
        return right == "asset_download" ? download : true;
      };
}

// The mapping that "mapping" names for the mask of "objecttype" and
// "mask": "standard" the image-import mapping of the object type in the
// pool "pool_id", a positive number the stored mapping of that id.
struct MappingChoice {
  // Stays null when no mapping was asked for; uxoGet then leaves the mapped metadata out.
  std::shared_ptr<const mapping::Mapping> Mapping;
  // Not owned: it points into the data model that the context provides, so it is good only as long
  // as that model lives.
  const datamodel::Mask* Mask = nullptr;
};
MappingChoice ChooseMapping(database::Tx& tx, const base::UrlValues& query,
                            std::string_view mappingParam) {
  MappingChoice c;
  if (mappingParam.empty()) return c;
  const global::Context& ctx = tx.Ctx();
  c.Mask = ctx.Get(datamodel::kCurrentKey)
               .MaskByName(base::FirstValue(query, "objecttype"), base::FirstValue(query, "mask"));
  std::shared_ptr<const objecttype::Objecttype> ot;
  if (const auto* ots = ctx.Find(objecttype::kObjecttypeListKey)) {
    for (const auto& o : *ots) {
      // Object type and mask are matched by the name of their table; the first hit wins and
      // incomplete entries are skipped.
      if (o != nullptr && o->Table != nullptr && o->Table->Name == c.Mask->Table->Name) {
        ot = o;
        break;
      }
    }
  }
  if (ot == nullptr) {
    throw base::Error(base::Sprintf("Objecttype %q not found", c.Mask->Table->String()));
  }
  std::shared_ptr<pool::Pool> pool;
  // A missing or unreadable number becomes 0 and means no pool, which is allowed. From 1 upwards
  // the pool must exist, or the request fails.
  const int64_t poolId = base::GetInt(base::FirstValue(query, "pool_id"), 0);
  if (poolId >= 1) {
    if (const auto* pools = ctx.Find(pool::kPoolListKey)) pool = pools->ById(poolId);
    if (pool == nullptr) throw base::Error(base::Sprintf("Pool %d not found", poolId));
  }
  if (mappingParam == "standard") {
    // A blank object with only type and pool set; it is never stored and serves just to work out
    // the import mapping for that pair.
    object::Object empty;
    empty.Objecttype = ot;
    empty.Pool = pool;
    // Any other text must be a positive number: "12" loads mapping 12, while "abc" or "0" leaves
    // the mapping null without an error.
    c.Mapping = empty.CompileMappingImageImport();
  } else if (const int64_t id = base::GetInt(mappingParam, 0); id > 0) {
    c.Mapping = mapping::LoadById(tx, id);  // its failures begin "mapping.LoadById"
  }
  return c;
}

void uxoGet(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  const base::UrlValues query = base::ParseQuery(req.RawQuery);
  const std::string_view idsText = base::FirstValue(query, "ids");
  if (idsText.empty()) throw base::Error("No ids given");
  std::vector<int64_t> ids;
  // "ids" must be a JSON list such as [3,4]; the strict modes refuse anything else before a
  // transaction is opened.
  json::Decode(json::ParseStrict(idsText), ids, json::kStrict);
  const std::string_view dup = base::FirstValue(query, "check_for_duplicates");
  const bool duplicates = dup == "true" || dup == "1";
  const std::string_view format = base::FirstValue(query, "format");
  const std::string_view mappingParam = base::FirstValue(query, "mapping");

  boost::json::object out = database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    const MappingChoice chosen = ChooseMapping(tx, query, mappingParam);
    baseconfig::FileList files;
    // Each entry starts as an empty file with only its id; LoadList then fills the whole list in
    // one call.
    for (int64_t id : ids) {
      auto f = std::make_shared<baseconfig::File>();
      f->Id = id;
      files.push_back(std::move(f));
    }
    file::LoadList(tx, &files, baseconfig::FileLoadContext{.Children = true, .Parent = true});
    baseconfig::ApiFlags flags;
    // An empty format and "standard" give versions without metadata, "long" gives both, and any
    // other text gives neither.
    flags.Versions = format.empty() || format == "standard" || format == "long";
    flags.Metadata = format == "long";
    // The same function serves the check in the loop and, through the flags, the conversion of the
    // files.
    flags.HasRightFunc = AccessFunc(tx);
    boost::json::object answer;
    for (const auto& f : files) {
      // One file without show access fails the whole request; no partial answer is sent.
      if (!flags.HasRightFunc(*f, object::FileVersionText(*f), "asset_show")) {
        throw answer::ErrInsufficientRights().Resource("File");
      }
      baseconfig::FileApi api = baseconfig::ObjectToApi(*f, flags);
      if (duplicates) {
        const baseconfig::Duplicates d = baseconfig::FindDuplicates(tx, *f);
        api.Duplicates = d.Items();
      }
      if (chosen.Mapping != nullptr) {
        api.MappedMetadata = base::WithContext("ObjectFromMetadata failed.", [&] {
          return object::ObjectApiFromMetadata(tx, *f, *chosen.Mapping, *chosen.Mask);
        });
      }
      // Pages are used only where they are allowed; otherwise the list stays empty and the loop
      // below adds nothing.
      const std::vector<baseconfig::FileApi> pages =
          api.PagesAllowed ? api.Pages : std::vector<baseconfig::FileApi>{};
      const std::vector<std::string> children = api.Children;
      // The answer is an object keyed by file id, so an id given twice still yields one entry.
      answer[std::to_string(f->Id)] = json::Encode(api);
      // Child i names the key for page i, and the shorter list sets the end: with children "7" and
      // "8" and a single page, only "7" is added.
      for (size_t i = 0; i < children.size() && i < pages.size(); ++i) {
        answer[children[i]] = json::Encode(pages[i]);
      }
    }
    return answer;
  });
  answer::Reply(ctx, w, req, boost::json::value(std::move(out)));
}

void iiifRedirect(http::Request& req, http::ResponseWriter& w) {
  // A path ending in "original" with the query "a=1" leads to "original/info.json?a=1". The test
  // for the slash gives the same target for a path that already ends in one.
  std::string location = req.Path;
  if (location.empty() || location.back() != '/') location += '/';
  location += "info.json";
  if (!req.RawQuery.empty()) location += "?" + req.RawQuery;
  w.Header().Set("Location", location);
  // 303 tells the client to fetch the new address with a GET.
  w.WriteHeader(303);
}

// --- uploads ----------------------------------------------------------------

// The most bytes of a bulk put's or a produce request's JSON body.
constexpr size_t kMaxJsonBody = size_t{16} << 20;

// The query of an upload: entry i of each list belongs to the i-th part of
// the body.
struct parseQuery {
  // For example, references=["a","b"] gives "a" to the first part and "b" to the second. A list
  // may be shorter than the number of parts; the rest then keep their defaults.
  std::vector<std::string> References;
  // (std::vector<bool> has no element references to decode into.)
  std::vector<std::optional<bool>> ProduceVersions;
  std::vector<std::string> VersionNames;
  std::vector<int64_t> IDParents;
  // One value for the whole request, unlike the lists: each part gets the same priority.
  int64_t Priority = 0;

  static constexpr auto Fields() {
    using record::Field;
    using Q = parseQuery;
    return record::Describe(Field("References", &Q::References).Json("references"),
                            Field("ProduceVersions", &Q::ProduceVersions).Json("produce_versions"),
                            Field("VersionNames", &Q::VersionNames).Json("version_names"),
                            Field("IDParents", &Q::IDParents).Json("id_parents"),
                            Field("Priority", &Q::Priority).Json("priority"));
  }
};

// Each parameter's first value as JSON when it parses as such, else as a
// text (an empty one dropped), decoded into the record.
parseQuery ParseUploadQuery(const base::UrlValues& query) {
  // Examples: priority=5 becomes a number, references=["a","b"] a list, and a bare word such as
  // abc, being no JSON, a text. Parameters that are no field of the record, such as
  // "check_for_duplicates", go into the object too, and the decoding here does not ask for
  // json::kStrict as uxoGet does.
  boost::json::object obj;
  for (const auto& [key, values] : query) {
    if (values.empty()) continue;
    const std::string& first = values.front();
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(first, ec);
    if (!ec) {
      obj[key] = std::move(v);
    } else if (!first.empty()) {
      obj[key] = boost::json::string(first);
    }
  }
  parseQuery q;
  json::Decode(boost::json::value(std::move(obj)), q);
  return q;
}

// The session user, whose upload rights bound what the request may store.
const user::User& SessionUser(const global::Context& ctx) {
  const user::Session* s = user::SessionFromContext(ctx);
  // A request without a user is refused here, so a missing session can never be taken for an
  // unlimited uploader.
  if (s == nullptr || !s->User) throw base::Error("LoadMatchingRights: <nil> user");
  return *s->User;
}

// UserUploadRight of the session user: none for the unlimited uploaders.
acl::UploadRight UploadRightOf(const global::Context& ctx) {
  return database::ExecReadTX(ctx, [&](database::Tx& tx) -> acl::UploadRight {
    const acl::MatchedItems items = object::UserUploadRight(tx, SessionUser(ctx));
    // Nothing matched means that no limit applies, not that nothing is allowed. The two cases must
    // stay apart: nullopt is the unlimited one, and a list holds the limits.
    if (items.empty()) return std::nullopt;
    return std::vector<std::shared_ptr<const acl::RightItemApi>>(items.begin(), items.end());
  });
}

// One part of a multipart body as the stream of an upload.
class PartStream : public fileupload::Stream {
 public:
  // Keeps only a reference, so the reader must outlive the stream.
  explicit PartStream(http::MultipartReader& reader) : reader_(reader) {}
  size_t Read(char* buf, size_t n) override { return closed_ ? 0 : reader_.Read(buf, n); }
  // Closing ends just this stream, whose later reads give 0 bytes. The shared reader is left
  // alone, so uxoPut can still move on to the next part.
  void Close() override { closed_ = true; }

 private:
  http::MultipartReader& reader_;
  bool closed_ = false;
};

// Metadata is always included; the caller decides on the versions, which uxoRPut leaves out and
// the other handlers ask for.
baseconfig::ApiFlags AnswerFlags(bool versions) {
  baseconfig::ApiFlags flags;
  flags.Versions = versions;
  flags.Metadata = true;
  return flags;
}

// Gives null past the end of the list, so callers can tell "not given" from an empty value. The
// pointer refers to an element of the list and is valid only while the list is unchanged.
template <class T>
const T* At(const std::vector<T>& list, size_t i) {
  return i < list.size() ? &list[i] : nullptr;
}

void uxoPut(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  const auto& log = global::Log(ctx);
  // 1.
  const acl::UploadRight rights = UploadRightOf(ctx);
  // 2.
  const base::UrlValues query = base::ParseQuery(req.RawQuery);
  const std::string_view dup = base::FirstValue(query, "check_for_duplicates");
  const bool duplicates = dup == "true" || dup == "1";
  parseQuery q;
  base::WithContext("Uxo put: could not parse url parameters",
                    [&] { q = ParseUploadQuery(query); });
  // 3. The parts stream into storage: their size is bounded by the upload
  // rights and the class limits, not by the listener's body limit (whose
  // rate limit still applies).
  std::optional<http::MultipartReader> reader;
  // The optional lets the reader be built inside the try and used after it; a request that is no
  // readable multipart body ends as the generic upload error.
  try {
    reader.emplace(http::MultipartReader::ForRequest(req));
  } catch (const std::exception& e) {
    throw verrors::UxoGeneric().Wrap(e);
  }
  if (req.Body != nullptr) req.Body->SetLimit(0);

  boost::json::array out;
  http::Headers headers;
  // The index counts the parts as they come and ties them to the query's lists. Each part is
  // stored before the next is read, with no transaction around the loop, so a failure at the third
  // part does not take back the first two here.
  for (size_t i = 0;; ++i) {
    try {
      if (!reader->Next(headers)) break;
    } catch (const std::exception& e) {
      throw verrors::UxoGeneric().Wrap(e);
    }
    // 4.
    acl::UploadParams p;
    p.Filename = http::PartFilename(headers);
    // Versions are produced unless the list says otherwise: with [false,null] the first part gets
    // none, the second does, and so does a third that has no entry.
    p.ProduceVersions = true;
    p.UploadRight = rights;
    p.Priority = static_cast<filequeue::Priority>(q.Priority);
    if (const auto* ref = At(q.References, i)) {
      log.Trace().Msgf("Uxo put: file reference for multipart #%d: '%s'", i, *ref);
      p.FileReference = *ref;
    }
    if (const auto* name = At(q.VersionNames, i)) {
      log.Trace().Msgf("Uxo put: version name for multipart #%d: '%s'", i, *name);
      p.VersionName = *name;
    }
    if (const auto* pv = At(q.ProduceVersions, i)) {
      p.ProduceVersions = pv->value_or(true);
      log.Trace().Msgf("Uxo put: produce versions for multipart #%d: '%v'", i, p.ProduceVersions);
    }
    if (const auto* parent = At(q.IDParents, i)) {
      log.Trace().Msgf("Uxo put: file id parent for multipart #%d: '%d'", i, *parent);
      p.FileIDParent = *parent;
    }
    // 5.
    PartStream part(*reader);
    // The upload reads from the same reader that the loop advances, and the stream lives only for
    // this round, so the upload must be done with the part when it returns.
    const std::shared_ptr<baseconfig::File> stored = fileupload::NewUpload(ctx, part, std::move(p));
    // 6.
    std::shared_ptr<baseconfig::File> loaded;
    // The file is read again with its children, in a transaction of its own, because the answer
    // lists the versions and is built from this loaded record.
    try {
      base::WithContext("Load after upload failed", [&] {
        database::ExecReadTX(ctx, [&](database::Tx& tx) {
          loaded =
              file::LoadByIdContext(tx, stored->Id, baseconfig::FileLoadContext{.Children = true});
        });
      });
    } catch (const std::exception& e) {
      throw verrors::UxoGeneric().Wrap(e);
    }
    // 7.
    baseconfig::FileApi api = baseconfig::ObjectToApi(*loaded, AnswerFlags(true));
    if (duplicates) {
      // The search runs after the new file is stored and loaded; a failure here fails the request
      // although the upload itself is done.
      try {
        database::ExecReadTX(ctx, [&](database::Tx& tx) {
          api.Duplicates = baseconfig::FindDuplicates(tx, *loaded).Items();
        });
      } catch (const std::exception& e) {
        throw verrors::UxoGeneric().Wrap(e);
      }
    }
    // Answers are in the order of the parts, so a client can match them by position.
    out.push_back(json::Encode(api));
  }
  // 8.
  answer::Reply(ctx, w, req, boost::json::value(std::move(out)));
}

void uxoRPut(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  // 1.
  const base::UrlValues query = base::ParseQuery(req.RawQuery);
  const std::string urlText(base::FirstValue(query, "url"));
  const std::string_view leave = base::FirstValue(query, "leave");
  const std::string produce = base::AsciiLower(base::FirstValue(query, "produce_versions"));
  // Reads leading digits and ignores the rest: "12ab" gives 12. A missing, non-numeric or too
  // large value leaves 0, because from_chars does not touch the result on failure.
  auto integer = [&](std::string_view name) {
    const std::string_view text = base::FirstValue(query, name);
    int64_t v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
  };
  // 2.
  if (urlText.empty()) throw verrors::UxoInvalidURL().URL("");
  url::URL remote;
  // The address is parsed before the upload rights are looked up, so a malformed one is refused
  // without a database transaction.
  try {
    remote = url::URL::Parse(urlText);
  } catch (const std::exception& e) {
    throw verrors::UxoInvalidURL().URL(urlText).Wrap(
        base::Wrap(e, base::Sprintf("Could not parse url \"%s\"", urlText)));
  }
  // 3.
  acl::UploadParams p;
  // The same rights as in uxoPut apply, so fetching from a URL is no way around the user's limits.
  p.UploadRight = UploadRightOf(ctx);
  // 4.
  p.FileIDParent = integer("id_parent");
  p.VersionName = std::string(base::FirstValue(query, "version_name"));
  // Leaving the parameter out means yes. "YES" also works, as the text was lowered before; "0",
  // "no" and any other text mean no.
  p.ProduceVersions = produce.empty() || produce == "1" || produce == "yes" || produce == "true";
  // Set only when there is text, so an empty "reference" is treated like a missing one and is not
  // stored as an empty reference.
  if (const std::string_view ref = base::FirstValue(query, "reference"); !ref.empty()) {
    p.FileReference = std::string(ref);
  }
  p.RemoteURL = std::move(remote);
  p.Filename = std::string(base::FirstValue(query, "filename"));
  p.LeaveFile = leave == "true" || leave == "1";
  p.Priority = static_cast<filequeue::Priority>(integer("priority"));
  const std::shared_ptr<baseconfig::File> f = fileupload::NewRemote(ctx, std::move(p));
  // 5.
  boost::json::array out;
  // A list with one entry, the same outer shape as the answer of uxoPut.
  out.push_back(json::Encode(baseconfig::ObjectToApi(*f, AnswerFlags(false))));
  answer::Reply(ctx, w, req, boost::json::value(std::move(out)));
}

void uxoFilesPut(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  // 1.
  const user::Session* s = user::SessionFromContext(ctx);
  // Asked before the body is read, so other users cannot make the server parse a payload of up to
  // 16 MiB.
  if (s == nullptr || !s->User || !s->User->IsSystemRoot()) {
    throw answer::ErrInsufficientRights().Resource("api/uxo");
  }
  // 2.
  std::vector<file::FileApiPut> items;
  base::WithContext("Uxo file put: could not decode body payload", [&] {
    const boost::json::value doc = json::ParseStrict(answer::BodyText(req, kMaxJsonBody));
    if (!doc.is_object()) throw base::Error("the body is no object");
    const boost::json::value* files = doc.get_object().if_contains("files");
    // This leaves only the lambda: a missing or null "files" goes on with no items and is answered
    // with an empty list, whereas any other value that is no list is an error.
    if (files == nullptr || files->is_null()) return;
    if (!files->is_array()) throw base::Error("\"files\" is no list");
    for (const auto& item : files->get_array()) items.push_back(file::FileApiPutFromJson(item));
  });
  // 3.
  std::vector<std::shared_ptr<baseconfig::File>> stored;
  base::WithContext("Uxo file put: could not put files payload", [&] {
    // All items share one write transaction, so one bad item undoes the whole put. The answer is
    // built after it has returned.
    database::ExecWriteTX(ctx, [&](database::Tx& tx) { stored = file::Put(tx, items); });
  });
  // 4.
  boost::json::array list;
  for (const auto& f : stored)
    list.push_back(json::Encode(baseconfig::ObjectToApi(*f, AnswerFlags(true))));
  boost::json::object out;
  out["files"] = std::move(list);
  answer::Reply(ctx, w, req, boost::json::value(std::move(out)));
}

void uxoProduce(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  // 1.
  file::types::FileProduceOpts opts;
  // An oversized body, broken JSON and a field of the wrong kind all end in the same generic error
  // with the cause inside. Only a parent id of 0, meaning none was given, has its own error below.
  try {
    const boost::json::value doc = json::ParseStrict(answer::BodyText(req, kMaxJsonBody));
    json::Decode(doc, opts);
  } catch (const std::exception& e) {
    throw verrors::UxoGeneric().Wrap(e);
  }
  // 2.
  if (opts.UxoParentID == 0) throw verrors::UxoNoParentID();
  // 3.
  const std::shared_ptr<baseconfig::File> f = fileupload::NewProduced(ctx, opts);
  // 4.
  answer::Reply(ctx, w, req, json::Encode(baseconfig::ObjectToApi(*f, AnswerFlags(true))));
}

}  // namespace

// The prefix must hold the variables the handlers read, such as {fileId}. An empty handler leaves
// its route out, but the redirects are added in any case.
void registerIIIFRoutes(http::Router& router, std::string_view prefix, http::Handler tile,
                        http::Handler info) {
  const std::string p(prefix);
  if (tile) router.Handle("GET,HEAD", p + "/{region}/{size}/{rotation}/{qualityformat}", tile);
  if (info) router.Handle("GET,HEAD", p + "/info.json", info);
  // Registered with and without the closing slash, as iiifRedirect sends both to the same
  // info.json.
  router.Handle("GET,HEAD", p, iiifRedirect);
  router.Handle("GET,HEAD", p + "/", iiifRedirect);
}

void RegisterUxoRoutes(http::Router& router) {
  // A prefix route, unlike the others: the path may go on after the version, and the download
  // handler takes that rest as the path inside a ZIP.
  router.HandlePrefix("GET,HEAD", "/uxo/download/{fileId}/{hash}/{version}",
                      answer::Bind(uxoDownloadFile));
  router.Get("/uxo", answer::Bind(uxoGet));
  // The same path as the read above, told apart by the method: GET reads file records and PUT
  // stores them.
  router.Handle("PUT", "/uxo", answer::Bind(uxoFilesPut));
  router.Handle("POST,PUT", "/uxo/put", answer::Bind(uxoPut));
  router.Handle("POST", "/uxo/rput", answer::Bind(uxoRPut));
  router.Handle("POST", "/uxo/produce", answer::Bind(uxoProduce));
  // The router's variables are whole segments: "zoom<viewport>" and
  // "part<x>x<y>.jpg" are taken apart by the zoom handlers.
  const std::string zoom = "/uxo/zoom/{fileId}/{hash}/{version}/{zoom:zoom.*}";
  // Matches "part3x4.jpg": the first group stops at the first "x", which must be there, and [.]
  // stands for a real dot. "part3.jpg" has no "x" and does not match.
  const std::string part = "/{part:part[^x]*x.*[.]jpg}";
  router.Get(zoom + part, answer::Bind(uxoZoomFile));
  // The extra segment stands between zoom and part, so the two zoom routes cannot match the same
  // path.
  router.Get(zoom + "/avoid_interpolation" + part, answer::Bind(uxoZoomFileAvoidInterpolation));
  registerIIIFRoutes(router, "/uxo/iiif/{fileId}/{hash}/{version}", answer::Bind(iiifRenderTile),
                     answer::Bind(iiifInfo));
}

}  // namespace vyro::uxoapi
