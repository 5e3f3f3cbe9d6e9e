// An office document that a book holds: its PDF made by LibreOffice on the
// exec server, read back with pdfinfo, and the preview made from that PDF;
// a second save of the book changes nothing.
#include <gtest/gtest.h>

#include "worker_testing.h"

namespace vyro::endtoend {
namespace {

// A one-page document in the smallest form LibreOffice opens.
constexpr const char* kMakeDocx = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('[Content_Types].xml', '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
    z.writestr('_rels/.rels', '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>')
    z.writestr('word/document.xml', '<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>A letter that a book holds</w:t></w:r></w:p></w:body></w:document>')
)";

// Adds nothing to HeldFiles; the type of its own gives these tests a suite name, to which the
// instantiation at the end is tied.
class OfficeVersions : public HeldFiles {};

TEST_P(OfficeVersions, HeldDocumentGetsItsPdfAndPreview) {
  Tool({"python3", "-c", kMakeDocx, (files_ / "letter.docx").string()});
  const int64_t docx = UploadProducing(files_ / "letter.docx");
  ASSERT_GT(docx, 0);
  const int64_t book = SaveBook(0, 1, {docx});
  ASSERT_GT(book, 0);
  Settle({docx});
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM file WHERE status = 'done' AND id = " + std::to_string(docx)), 1);
  const auto versions = VersionsOf(docx);
  // The size together with both names rules out a third version. These are assertions because the
  // at() calls below would throw on a missing name.
  ASSERT_EQ(versions.size(), 2u);
  ASSERT_TRUE(versions.count("pdf") && versions.count("preview"));
  for (const auto& [name, v] : versions) {
    EXPECT_EQ(v.Status, "done") << name << ": " << v.StatusMessage;
    ASSERT_TRUE(fs::exists(BytesOf(v))) << name;
  }
  EXPECT_EQ(versions.at("pdf").Extension, "pdf");
  EXPECT_EQ(PdfPages(BytesOf(versions.at("pdf"))), 1);
  // identify prints width and height with a space between. From "177 250" atoi reads 177 and stops
  // at the space, and the substring after it gives 250.
  const std::string size =
      Tool({"identify", "-format", "%w %h", BytesOf(versions.at("preview")).string()});
  const int w = std::atoi(size.c_str());
  const int h = std::atoi(size.substr(size.find(' ') + 1).c_str());
  // Only the longer side is fixed, so the check holds for an upright page as well as a wide one.
  EXPECT_EQ(std::max(w, h), 250) << size;

  // Counts the whole table, not just this document's versions, so a row added under any other file
  // would show as well.
  const int64_t files = Count("SELECT COUNT(*) FROM file");
  SaveBook(book, 2, {docx});
  Settle({docx});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file"), files);
  const auto again = VersionsOf(docx);
  // An equal row count would also result if the old versions were deleted and as many new ones
  // made. Comparing the ids by name shows that the same rows are still there.
  for (const auto& [name, v] : versions) {
    ASSERT_TRUE(again.count(name)) << name;
    EXPECT_EQ(again.at(name).Id, v.Id) << name;
  }
}

// Runs the test once on each database driver, both times with Road::kInProcess.
INSTANTIATE_TEST_SUITE_P(Drivers, OfficeVersions,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend
