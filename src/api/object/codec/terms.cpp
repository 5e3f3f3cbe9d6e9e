/*
 * Splits the texts of an object and its values into words, turns each into a normalized link row,
 * and stores those rows together with the distinct words behind them. Rows gather in rows_ through
 * AddObject and AddValue, which take raw words from splitTerms and TermsOf and pass them through
 * NormalizeTerm. Sync then gives the rows their term ids, so it has to run after the collecting;
 * until then the ids are 0. IndexTerms and String only read the collected rows.
 */
#include "api/object/codec/terms.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <unordered_set>

#include "api/object/codec/custom_data.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/model/save_context.h"
#include "api/object/model/value.h"
#include "base/error.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "db/queue/queue.h"
#include "db/sequence/sequence.h"

namespace vyro::object {

using datamodel::types::ValueType;

// Lang comes last, after four numbers that hold no dot, so two different rows cannot give the same
// text. The term id is part of it, so it tells rows apart only once TermID is set. A comment row
// of object 5 with term 7 gives "5.7.-16.0.".
std::string ObjectTerm::UniqueString() const {
  return std::to_string(SystemObjectID) + "." + std::to_string(TermID) + "." +
         std::to_string(ColumnApiID) + "." + std::to_string(PoolID) + "." + Lang;
}

// "Hello, 42!" gives "Hello" and "42": the comma, the space and the exclamation mark are segments
// of their own with a status below UBRK_WORD_NUMBER. Case and repeats are kept.
std::vector<std::string> splitTerms(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  // A word iterator per thread: creating one loads the rules.
  thread_local std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
  if (it == nullptr || U_FAILURE(status)) throw base::Panic("splitTerms: no word break iterator");
  // The iterator refers to u instead of copying it, so u must stay alive and unchanged through the
  // loop. The next call on this thread sets a new text before it reads anything.
  it->setText(u);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    const int32_t kind = it->getRuleStatus();
    // Numbers and letters only; kana, ideographs and the rest are no words.
    if (kind < UBRK_WORD_NUMBER || kind >= UBRK_WORD_KANA) continue;
    std::string word;
    u.tempSubStringBetween(start, end).toUTF8String(word);
    out.push_back(std::move(word));
  }
  return out;
}

std::string NormalizeTerm(std::string_view word) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(word.data(), static_cast<int32_t>(word.size())));
  // The root locale keeps the result independent of the machine's language settings. Lowering
  // comes before counting because it can change the length.
  u.toLower(icu::Locale::getRoot());
  constexpr int32_t kMax = 256;
  bool cut = false;
  if (u.countChar32() > kMax) {
    // moveIndex32 counts whole code points, so the cut never splits a surrogate pair. A word of
    // 300 characters ends as 256 plus the three dots, and long words that agree in their first 256
    // characters become one term.
    u.truncate(u.moveIndex32(0, kMax));
    cut = true;
  }
  std::string out;
  u.toUTF8String(out);
  if (cut) out += "...";
  return out;
}

namespace {

std::shared_ptr<Term> NewTerm(std::string word, std::string lang = "") {
  auto t = std::make_shared<Term>();
  t->Word = std::move(word);
  t->lang = std::move(lang);
  return t;
}

void AddWords(Terms& out, std::string_view text, const std::string& lang) {
  for (auto& w : splitTerms(text)) out.push_back(NewTerm(std::move(w), lang));
}

}  // namespace

Terms TermsOf(const Value& v) {
  Terms out;
  if (v.IsZero()) return out;
  switch (v.Type) {
    case ValueType::kText:
      if (v.ValueText) AddWords(out, *v.ValueText, "");
      break;
    case ValueType::kString:
      // Strings and file names stay one term, spaces included; only the text types are split.
      if (v.ValueText) out.push_back(NewTerm(*v.ValueText));
      break;
    case ValueType::kFile:
      if (v.ValueFile != nullptr) out.push_back(NewTerm(v.ValueFile->Name));
      break;
    case ValueType::kTextLoca:
      if (v.ValueLang && v.ValueText) {
        AddWords(out, *v.ValueText, *v.ValueLang);  // a stored row of one language
      } else {
        for (const auto& [lang, text] : v.ValueLoca.Entries()) AddWords(out, text, lang);
      }
      break;
    case ValueType::kCustom: {
      LoadContext lc;
      // Parts of the custom data that cannot be parsed should not stop the collecting of words
      // from the others.
      lc.SkipParseErrors = true;
      for (const auto& [key, sub] : parseCustomData(v, lc)) {
        // Sub-values may be of any type, custom ones included, hence the recursion. Their
        // languages survive, but not their keys.
        for (auto& t : TermsOf(*sub)) out.push_back(std::move(t));
      }
      break;
    }
    default:
      break;
  }
  return out;
}

void ObjectTerms::AddObject(const Object& o, const std::vector<std::shared_ptr<Value>>& values) {
  // The space keeps the last word of one comment from merging with the first word of the other.
  for (const std::string& w : splitTerms(o.Comment + " " + o.CommentDeleted)) {
    ObjectTerm row;
    row.SystemObjectID = o.SystemObjectId;
    row.ColumnApiID = kCommentColumnApiId;
    row.Word = NewTerm(NormalizeTerm(w));
    rows_.push_back(std::move(row));
  }
  for (const auto& v : values) AddValue(o, *v);
}

void ObjectTerms::AddValue(const Object& o, const Value& v) {
  for (const auto& t : TermsOf(v)) {
    ObjectTerm row;
    row.SystemObjectID = o.SystemObjectId;
    // Words from inside a custom value are filed under the column of the outer value, since v is
    // the value passed in. A missing column or pool becomes 0.
    row.ColumnApiID = v.ColumnApiId.value_or(0);
    row.PoolID = o.PoolId.value_or(0);
    row.Lang = t->lang;
    row.Word = NewTerm(NormalizeTerm(t->Word), t->lang);
    rows_.push_back(std::move(row));
  }
}

void ObjectTerms::Sync(database::Tx& tx, const SaveContext& sc, queue::IndexQueuer* into) {
  if (rows_.empty()) return;
  // The map makes the words distinct and sorts them, so concurrent saves insert shared new words
  // in the same order.
  std::map<std::string, int64_t, std::less<>> ids;  // word to id, 0 while unknown
  for (const ObjectTerm& row : rows_) {
    if (row.SystemObjectID == 0) throw base::Panic("Sync: SystemObjectID is 0");
    ids.emplace(row.Word->Word, 0);
  }
  std::set<int64_t> toIndex;  // found or numbered in any pass, once each
  std::vector<std::string> lookup;
  lookup.reserve(ids.size());
  for (const auto& [w, id] : ids) lookup.push_back(w);

  // Each pass reads the words still without an id and inserts those not found. The loop ends
  // normally only after a read that leaves no word at 0, so freshly inserted words are always read
  // back.
  for (int attempt = 0;; ++attempt) {
    for (size_t at = 0; at < lookup.size(); at += 1000) {
      const std::vector<std::string> part(
          lookup.begin() + static_cast<ptrdiff_t>(at),
          lookup.begin() + static_cast<ptrdiff_t>(std::min(lookup.size(), at + 1000)));
      std::vector<Term> found;
      base::WithContext("Reading terms failed", [&] {
        tx.Query(found, "SELECT id, term FROM term WHERE term IN ?", {part});
      });
      for (const Term& t : found) {
        ids[t.Word] = t.ID;
        toIndex.insert(t.ID);
      }
    }
    std::vector<Term> fresh;
    for (const auto& [w, id] : ids) {
      if (id == 0) fresh.push_back(Term{0, w, ""});
    }
    if (fresh.empty()) break;
    std::vector<int64_t> newIds;
    base::WithContext("Unable to get new term ids", [&] {
      newIds = sequence::GetNewIds(tx, "term.id", static_cast<int64_t>(fresh.size()), 0);
    });
    lookup.clear();
    for (size_t i = 0; i < fresh.size(); ++i) {
      // The new id goes into the insert only, not into ids: if another save's row wins, the word
      // must take that row's id.
      fresh[i].ID = newIds[i];
      lookup.push_back(fresh[i].Word);
    }
    tx.Exec("SAVEPOINT terms");
    try {
      // A word that a concurrent save inserted as well is left to its row:
      // the insert waits for that transaction and skips the word once it
      // committed, and the next pass reads the ids of all fresh words,
      // whichever save numbered them.
      for (size_t at = 0; at < fresh.size(); at += 1000) {
        const size_t end = std::min(fresh.size(), at + 1000);
        std::string sql = "INSERT INTO term (id, term) VALUES ";
        rowsmith::Args args;
        args.reserve(2 * (end - at));
        for (size_t i = at; i < end; ++i) {
          sql += i > at ? ", (?, ?)" : "(?, ?)";
          args.emplace_back(fresh[i].ID);
          args.emplace_back(fresh[i].Word);
        }
        tx.Exec(sql + " ON CONFLICT (term) DO NOTHING", args);
      }
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      tx.Exec("ROLLBACK TO SAVEPOINT terms");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (attempt > 4) {
        throw base::Wrap(e, "Maximum numbers of tries (5) exceeded. Inserting terms failed");
      }
    }
    // Rolling back to a savepoint keeps it defined, so this release is right on both paths and
    // lets the next pass reuse the name.
    tx.Exec("RELEASE SAVEPOINT terms");
  }

  // These pointers go into rows_, which must not grow before InsertBulk is done.
  std::vector<ObjectTerm*> links;
  std::unordered_set<std::string> seen;
  for (ObjectTerm& row : rows_) {
    row.TermID = ids[row.Word->Word];
    row.Word->ID = row.TermID;
    // A word used twice in the same column, pool and language has equal keys by now, so only its
    // first row is linked.
    if (seen.insert(row.UniqueString()).second) links.push_back(&row);
  }
  base::WithContext("Unable to store object term relation",
                    [&] { tx.InsertBulk("object_term", links); });
  if (!sc.SkipIndex) {
    const std::vector<int64_t> termIds(toIndex.begin(), toIndex.end());
    if (into != nullptr) {
      into->AddIDs("term", termIds, "index");
      return;
    }
    queue::IndexQueuer q = queue::NewIndexQueuer();
    q.AddIDs("term", termIds, "index");
    q.Save(tx);
  }
}

std::vector<std::string> ObjectTerms::IndexTerms() const {
  std::vector<std::string> out;
  out.reserve(rows_.size() * 2);
  for (const ObjectTerm& row : rows_) {
    // A row of column 12 with "haus" in de-DE gives "0:de-DE:haus" and "12:de-DE:haus". Repeated
    // rows give repeated entries.
    const std::string tail = ":" + row.Lang + ":" + row.Word->Word;
    out.push_back("0" + tail);
    out.push_back(std::to_string(row.ColumnApiID) + tail);
  }
  return out;
}

std::string ObjectTerms::String() const {
  std::string s = "[";
  for (size_t i = 0; i < rows_.size(); ++i) {
    const ObjectTerm& row = rows_[i];
    if (i > 0) s += ", ";
    s += row.Word->Word + "<" + std::to_string(row.SystemObjectID) + "," +
         std::to_string(row.TermID) + ">";
  }
  return s + "]";
}

}  // namespace vyro::object
