// The shipped office recipes run for real: a document converted to PDF by
// LibreOffice on the exec server, read back with pdfinfo, and the preview
// of the office class made from that PDF.
#include "recipes_testing.h"

namespace vyro::recipes::testing {
namespace {

// A one-page document in the smallest form LibreOffice opens.
constexpr const char* kMakeDocx = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('[Content_Types].xml', '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
    z.writestr('_rels/.rels', '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>')
    z.writestr('word/document.xml', '<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>A document of the recipes test</w:t></w:r></w:p></w:body></w:document>')
)";

using OfficeRecipes = RecipeRun;

TEST_F(OfficeRecipes, DocumentToPdfAndItsPreview) {
  Tool({"python3", "-c", kMakeDocx, P("letter.docx").string()});
  auto src = Stored(P("letter.docx"), 801);
  const auto* office = &bc_->ProduceConfigCompiled->Classes.at("office");
  EXPECT_EQ(baseconfig::ClassProduceConfig::ProduceVersions(ctx_, office, "docx").Names(),
            (std::vector<std::string>{"pdf", "preview"}));

  auto pdf = Target(802);
  baseconfig::VersionReplacer repl;
  repl.SetSource(ctx_, src.get());
  repl.SetTarget(ctx_, *pdf);
  const fileexec::Exec exec = Resolved(repl, Version("office", "pdf"));
  EXPECT_EQ(exec.Extension, "pdf");
  EXPECT_EQ((*exec.Commands)[1].Stdout.Type, "s3");
  Receipt(exec);
  const std::string info = Tool({"pdfinfo", Fetched(*pdf, "letter.pdf").string()});
  const size_t at = info.find("\nPages:");
  ASSERT_NE(at, std::string::npos) << info;
  EXPECT_EQ(std::stoi(info.substr(at + 7)), 1) << info;

  // The preview is made from the PDF version.
  pdf->Filename = "letter.pdf";
  pdf->Extension = "pdf";
  pdf->Hash = "h802";
  auto preview = Target(803);
  baseconfig::VersionReplacer prepl;
  prepl.SetSource(ctx_, pdf.get());
  prepl.SetTarget(ctx_, *preview);
  Receipt(Resolved(prepl, Version("office", "preview")));
  const std::string identified = Tool({"identify", "-format", "%m %h\n",
                                       Fetched(*preview, "letter-preview.jpg").string()});
  EXPECT_EQ(identified, "JPEG 250\n");
}

}  // namespace
}  // namespace vyro::recipes::testing
