#include "api/file/upload/upload.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/file.h"
#include "api/baseconfig/file_api.h"
#include "api/baseconfig/produce_config.h"
#include "api/file/file.h"
#include "api/filesync/filesync.h"
#include "api/object/rights/file_rights.h"
#include "api/user/user.h"
#include "base/count_writer.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/verrors/catalogue.h"
#include "crypto/digest.h"
#include "datasize/datasize.h"
#include "db/event/catalogue.h"
#include "db/event/event.h"
#include "db/filequeue/filequeue.h"
#include "json/codec.h"
#include "storage/location.h"

namespace vyro::verrors::kinds {

void ByteSize::ToJson(const Type& v, boost::json::value& out) {
  out = datasize::ByteSize(static_cast<uint64_t>(std::max<int64_t>(v, 0))).String();
}
void ByteSize::ToTemplate(const Type& v, boost::json::value& out) { ToJson(v, out); }

}  // namespace vyro::verrors::kinds

namespace vyro::fileupload {
namespace {

using Clock = std::chrono::system_clock;
using baseconfig::File;

Clock::time_point NowSeconds() { return std::chrono::floor<std::chrono::seconds>(Clock::now()); }

const user::User* SessionUser(const global::Context& ctx) {
  const user::Session* s = user::SessionFromContext(ctx);
  return s != nullptr ? s->User.get() : nullptr;
}

// The effective limit of the rights limit and the class limit: the rights
// limit when it is positive and below a positive class limit (or the class
// sets none), else the class limit; 0 or less is none.
int64_t EffectiveLimit(int64_t rights, int64_t cls) {
  if (rights > 0 && (rights < cls || cls <= 0)) return rights;
  return cls;
}

// The API form of the record without options, for event information.
boost::json::value ApiForm(const File& file) {
  return json::Encode(baseconfig::ObjectToApi(file, baseconfig::ApiFlags{}));
}

// Stores the event in a write transaction of its own; a failure is logged.
void StoreEvent(const global::Context& ctx, event::EventType type, const File& file,
                const std::optional<std::string>& error = std::nullopt) {
  event::Event ev;
  ev.Type = type;
  ev.Basetype = "file";
  ev.ObjectId = file.Id;
  ev.Info = event::Info{};
  if (error) ev.Info->Set("error", boost::json::string(*error));
  ev.Info->Set("file", ApiForm(file));
  try {
    ev.SaveWithTX(ctx);
  } catch (const std::exception&) {
    // logged by the save
  }
}

// The bytes of one upload on their way to storage: every read of the
// stream passes the counter (which throws once its limit is passed) and the
// digest. The first failure is kept and ends the stream for every later
// read, so that the storage put neither reads on nor mistakes a cut stream
// for a complete one.
class FeedBuf : public std::streambuf {
 public:
  FeedBuf(const global::Context& ctx, Stream& in, int64_t limit)
      : ctx_(ctx), in_(in), counter_(limit), buf_(kBlock) {}

  int64_t Count() const { return counter_.Count(); }
  std::string Hex() { return digest_.Hex(); }
  const std::exception_ptr& Failure() const { return failure_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const size_t n = Fill(buf_.data(), buf_.size());
    if (n == 0) return traits_type::eof();
    setg(buf_.data(), buf_.data(), buf_.data() + n);
    return traits_type::to_int_type(buf_[0]);
  }
  // What is held goes first; beyond it the stream is read straight into
  // the caller's buffer.
  std::streamsize xsgetn(char* s, std::streamsize n) override {
    std::streamsize done = std::min<std::streamsize>(n, egptr() - gptr());
    if (done > 0) {
      std::memcpy(s, gptr(), static_cast<size_t>(done));
      setg(eback(), gptr() + done, egptr());
    }
    while (done < n) {
      const size_t got = Fill(s + done, static_cast<size_t>(n - done));
      if (got == 0) break;
      done += static_cast<std::streamsize>(got);
    }
    return done;
  }

 private:
  static constexpr size_t kBlock = size_t{1} << 20;
  // A read hands on what it has once this much arrived.
  static constexpr size_t kFill = size_t{256} << 10;

  // Reads up to size bytes into out (handing on once kFill arrived), past
  // the counter and the digest; 0 at the end or after a failure.
  size_t Fill(char* out, size_t size) {
    if (failure_ || ended_) return 0;
    try {
      if (ctx_.Done()) throw base::Error(std::string(ctx_.Err()));
      size_t n = 0;
      while (n < size) {
        const size_t got = in_.Read(out + n, size - n);
        if (got == 0) {
          ended_ = true;
          break;
        }
        n += got;
        if (n >= kFill) break;
      }
      const std::string_view piece(out, n);
      counter_.Write(piece);
      digest_.Update(piece);
      return n;
    } catch (...) {
      failure_ = std::current_exception();
      throw;
    }
  }

  const global::Context& ctx_;
  Stream& in_;
  base::CountWriter counter_;
  crypto::Sha256Digest digest_;
  std::vector<char> buf_;
  std::exception_ptr failure_;
  bool ended_ = false;
};

// Closes the stream on every way out.
struct CloseOnExit {
  Stream& in;
  ~CloseOnExit() {
    try {
      in.Close();
    } catch (...) {
    }
  }
};

// A context for clean-up that a cancelled request does not cut short: the
// request's values without its cancellation or deadline.
global::Context CleanupContext(const global::Context& ctx) {
  return global::Context::Background().WithValuesOf(ctx);
}

// Removes what a failed upload left: the new record with its stored bytes,
// or for a replaced version only the new bytes (the row keeps the former
// version); then "FILE_UPLOAD_ERROR" with the error and the record.
void Discard(const global::Context& requestCtx, const File& file, bool replacing,
             const std::optional<std::pair<int64_t, std::string>>& newBytes,
             const std::string& errorText) {
  const global::Context ctx = CleanupContext(requestCtx);
  const auto& log = global::Log(ctx);
  try {
    if (replacing) {
      if (newBytes) {
        File stored = file;
        stored.LocationID = newBytes->first;
        stored.LocationKey = newBytes->second;
        baseconfig::DeleteFromStorage(ctx, stored);
      }
    } else {
      database::ExecWriteTX(ctx, [&](database::Tx& tx) {
        File gone = file;
        if (newBytes) {
          gone.LocationID = newBytes->first;
          gone.LocationKey = newBytes->second;
        } else {
          gone.LocationID.reset();
          gone.LocationKey.clear();
        }
        baseconfig::Delete(tx, gone);
      });
    }
  } catch (const std::exception& e) {
    log.Error().Err(e).Msg("deleting s3 resource failed");
  }
  StoreEvent(ctx, event::FILE_UPLOAD_ERROR, file, errorText);
}

// The error of a failed transfer.
[[noreturn]] void ThrowTransferFailure(const std::exception& cause, const std::string& filename,
                                       int64_t limit) {
  if (std::string_view(cause.what()).find("Limit exceeded") != std::string_view::npos) {
    throw ErrFileLimitExceeded().Limit(limit);
  }
  throw ErrUploadError().Filename(filename).Wrap(cause);
}

// The parent of a version with its children.
std::shared_ptr<File> LoadParent(database::Tx& tx, const acl::UploadParams& p) {
  return base::WithContext(
      base::Sprintf("Could not load parent %d for version %s", p.FileIDParent, p.VersionName), [&] {
        return file::LoadByIdContext(tx, p.FileIDParent,
                                     baseconfig::FileLoadContext{.Children = true});
      });
}

std::string StatusAction(std::string_view status) {
  if (status == "pending_original_produce_internal") return "produce";
  if (status == "pending_copy_internal") return "copy";
  return "metadata";
}

}  // namespace

std::shared_ptr<File> NewUpload(const global::Context& ctx, Stream& in, acl::UploadParams p) {
  CloseOnExit closer{in};
  const auto& log = global::Log(ctx);
  // 1.
  const user::User* u = SessionUser(ctx);

  // 2., 3.
  std::shared_ptr<File> replaced;
  std::string prefix;
  if (!p.VersionName.empty()) {
    if (p.FileIDParent < 1) {
      throw base::Error(
          base::Sprintf("Unable to save file version %q with no idParent", p.VersionName));
    }
    database::ExecReadTX(ctx, [&](database::Tx& tx) {
      const std::shared_ptr<File> parent = LoadParent(tx, p);
      // Storing a version of a file is producing one of it.
      object::ProduceFile(tx, *parent);
      for (const auto& child : parent->Versions) {
        if (child->VersionName == p.VersionName) {
          replaced = child;
          log.Debug().Msgf("Overwritting existing version %s with id %d", p.VersionName, child->Id);
          break;
        }
      }
    });
    prefix = "versions";
  } else {
    if (p.FileIDParent != 0) {
      throw base::Error(base::Sprintf("Unable to save file %q with idParent", p.Filename));
    }
    prefix = "originals";
  }

  // 4.
  auto f = std::make_shared<File>();
  if (replaced) f->Id = replaced->Id;
  if (p.FileIDParent > 0) f->IdParent = p.FileIDParent;
  f->Filename = p.Filename;
  f->VersionName = p.VersionName;
  f->IsOriginal = p.VersionName.empty();
  // Only originals have versions produced (the table refuses it otherwise).
  f->ProduceVersions = p.ProduceVersions && f->IsOriginal;
  f->Reference = p.FileReference;
  f->CreatedAt = NowSeconds();
  f->Status = "pending";
  if (u != nullptr) f->UploadUserId = u->Id;

  // 5., 6.
  const filesync::ClassExtensionMaxSize cem =
      filesync::CompileClassExtensionMaxSize(ctx, f->Filename);
  f->Class = cem.Class;
  f->Extension = cem.Extension;
  const int64_t rightsLimit = static_cast<int64_t>(acl::Allows(p.UploadRight, cem.Class));
  const int64_t limit = EffectiveLimit(rightsLimit, cem.MaxSize);

  // 7. A replaced version keeps its row as it is until the new bytes are
  // stored.
  const bool replacing = replaced != nullptr;
  if (!replacing) baseconfig::SaveOwnTx(ctx, f);

  // 8.
  const auto& bc = ctx.Get(baseconfig::kBaseConfigKey);
  std::shared_ptr<storage::Location> location;
  try {
    auto [loc, key] = bc.NewLocationKey(ctx, prefix, f->Id);
    location = std::move(loc);
    f->LocationID = location->ID;
    f->LocationKey = std::move(key);
  } catch (const std::exception& e) {
    if (!replacing) Discard(ctx, *f, false, std::nullopt, e.what());
    throw;
  }
  const std::pair<int64_t, std::string> newBytes{*f->LocationID, f->LocationKey};

  // 9., 10., 11.
  std::map<std::string, std::string> meta{{"Filename", p.Filename},
                                          {"FileID", std::to_string(f->Id)}};
  if (p.FileReference) meta["Reference"] = *p.FileReference;
  FeedBuf feed(ctx, in, limit);
  std::istream source(&feed);
  source.exceptions(std::ios::badbit);
  std::string mimetype;
  bool stored = false;
  try {
    try {
      mimetype = location->Put(ctx, f->LocationKey, source, &meta);
      stored = true;
    } catch (const std::exception& e) {
      // The stream's own failure tells more than the store's account of it.
      if (feed.Failure()) std::rethrow_exception(feed.Failure());
      throw;
    }
    if (feed.Failure()) std::rethrow_exception(feed.Failure());
    if (ctx.Done()) throw base::Error(std::string(ctx.Err()));
  } catch (const std::exception& e) {
    std::optional<base::WrapError> withContext;
    const std::exception* cause = &e;
    if (ctx.Done() && std::string_view(e.what()) != ctx.Err()) {
      withContext.emplace(base::Wrap(e, std::string(ctx.Err())));
      cause = &*withContext;
    }
    try {
      ThrowTransferFailure(*cause, p.Filename, limit);
    } catch (const std::exception& failure) {
      Discard(ctx, *f, replacing, stored ? std::optional(newBytes) : std::nullopt, failure.what());
      throw;
    }
  }

  // 12.
  f->Mimetype = mimetype;
  f->Filesize = feed.Count();
  f->Hash = feed.Hex();
  f->Status = f->IsOriginal && filesync::getOriginalProduceConfig(ctx, *f)
                  ? "pending_original_produce_internal"
                  : "pending_metadata_internal";
  f->StatusPercentDone = 100;
  f->ProducedAt = Clock::now();
  f->LastStatusAt = f->ProducedAt;
  f->Metadata = metadata::Metadata();
  f->CompileTechnicalMetadata();

  // 13.
  StoreEvent(ctx, event::FILE_UPLOAD, *f);

  // 14.
  try {
    base::WithContext("Storing file after upload", [&] {
      database::ExecWriteTX(ctx, [&](database::Tx& tx) {
        baseconfig::Save(tx, f);
        filequeue::FileQueues queues;
        queues.Add(*f, StatusAction(f->Status), p.Priority);
        queues.Save(tx);
        if (replacing && replaced->LocationID && !replaced->LocationKey.empty()) {
          // The former bytes go once the row names the new ones.
          const File former = *replaced;
          const global::Context cleanup = CleanupContext(ctx);
          tx.AfterCommit([cleanup, former] {
            try {
              baseconfig::DeleteFromStorage(cleanup, former);
            } catch (const std::exception& e) {
              global::Log(cleanup).Error().Err(e).Msg("deleting s3 resource failed");
            }
          });
        }
      });
    });
  } catch (const std::exception& e) {
    Discard(ctx, *f, replacing, newBytes, e.what());
    throw;
  }
  // 15.
  return f;
}

std::shared_ptr<File> NewRemote(const global::Context& ctx, acl::UploadParams p) {
  // 1.
  const user::User* u = SessionUser(ctx);
  if (u == nullptr) throw base::Error("NewRemote needs a session user");
  // 2.
  auto f = std::make_shared<File>();
  if (p.FileIDParent != 0) f->IdParent = p.FileIDParent;
  f->Filename = p.Filename;
  f->VersionName = p.VersionName;
  f->IsOriginal = p.VersionName.empty();
  // Only originals have versions produced (the table refuses it otherwise).
  f->ProduceVersions = p.ProduceVersions && f->IsOriginal;
  f->Reference = p.FileReference;
  f->RemoteUrl = p.RemoteURL;
  f->LeaveOnRemote = p.LeaveFile;
  f->CreatedAt = NowSeconds();
  f->Status = "pending";
  f->UploadUserId = u->Id;

  // 3.
  filesync::CheckRemoteFile(ctx, *f);

  // 4.
  if (!p.VersionName.empty()) {
    if (p.FileIDParent <= 0) {
      throw base::Error(
          base::Sprintf("Unable to save file version %s with no idParent", p.VersionName));
    }
    database::ExecReadTX(ctx, [&](database::Tx& tx) {
      const std::shared_ptr<File> parent = LoadParent(tx, p);
      // Registering a version of a file is producing one of it.
      object::ProduceFile(tx, *parent);
      baseconfig::FileList children;
      for (const auto& c : parent->Versions) {
        if (c->VersionName == p.VersionName) children.push_back(c);
      }
      for (size_t i = 0; i < children.size(); ++i) {
        if (children[i]->VersionAutoGenerated) {
          throw base::Error(base::Sprintf(
              "Unable to use file version %q with auto generated versions", p.VersionName));
        }
        if (i > 0) {
          throw base::Error(
              base::Sprintf("Unable to overwrite multiple file version %q", p.VersionName));
        }
        f->Id = children[i]->Id;
      }
    });
  }

  // 5., 6.
  filesync::ClassExtensionMaxSize cem;
  base::WithContext("Unable to compil class/ext/max_size for file",
                    [&] { cem = filesync::CompileClassExtensionMaxSize(ctx, f->Filename); });
  f->Class = cem.Class;
  f->Extension = cem.Extension;
  const int64_t limit =
      EffectiveLimit(static_cast<int64_t>(acl::Allows(p.UploadRight, cem.Class)), cem.MaxSize);
  if (limit > 0 && limit < f->Filesize && !p.LeaveFile) {
    throw ErrFileLimitExceeded().Limit(limit).Filesize(f->Filesize);
  }

  // 7.
  if (f->IsOriginal && filesync::getOriginalProduceConfig(ctx, *f)) {
    if (p.LeaveFile) throw base::Error("Unable to produce original for file with leave = true");
    f->Status = "pending_original_produce_internal";
  } else {
    f->Status = p.LeaveFile ? "pending_metadata_internal" : "pending_copy_internal";
  }
  f->Metadata = metadata::Metadata();

  // 8.
  StoreEvent(ctx, event::FILE_UPLOAD_REMOTE, *f);

  // 9.
  base::WithContext("Unable to store file.", [&] {
    database::ExecWriteTX(ctx, [&](database::Tx& tx) {
      baseconfig::Save(tx, f);
      filequeue::FileQueues queues;
      queues.Add(*f, StatusAction(f->Status), p.Priority);
      queues.Save(tx);
    });
  });
  // 10.
  f->CompileTechnicalMetadata();
  return f;
}

std::shared_ptr<File> NewProduced(const global::Context& ctx,
                                  const file::types::FileProduceOpts& opts) {
  // 1.
  if (opts.UxoParentID == 0) throw base::Error("No parent file ID to produce file");
  CheckProduceOpts(ctx, opts);
  const user::User* u = SessionUser(ctx);
  // 2.
  return database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    std::shared_ptr<File> parent;
    base::WithContext("Error loading parent file for producing",
                      [&] { parent = file::LoadByIdContext(tx, opts.UxoParentID); });
    if (!parent->IsOriginal) throw ErrProduceOriginalOnly();
    object::ProduceFile(tx, *parent);
    file::types::FileProduceOpts stored = opts;
    if (stored.Format.empty()) stored.Format = parent->Extension;
    auto f = std::make_shared<File>();
    f->IdSource = parent->Id;
    f->IdParent = parent->Id;
    f->Filename = base::Sprintf("%s-produced.%s", parent->BaseFilenameWithoutExt(), stored.Format);
    f->IsOriginal = true;
    f->ProduceVersions = true;
    f->Extension = stored.Format;
    f->Class = parent->Class;
    f->CreatedAt = NowSeconds();
    f->Status = "pending_manual_produce_internal";
    f->Metadata = metadata::Metadata();
    f->ProduceOpts = stored;
    if (u != nullptr) f->UploadUserId = u->Id;
    base::WithContext("Unable to store file", [&] { baseconfig::Save(tx, f); });
    f->CompileTechnicalMetadata();
    filequeue::FileQueues queues;
    queues.Add(*f, "produce", stored.Priority);
    queues.Save(tx);
    return f;
  });
}

}  // namespace vyro::fileupload
