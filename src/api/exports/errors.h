// exports errors: the typed errors that export conversion, file lists,
// file delivery and deep links report to clients (realm "api").
#pragma once

#include "core/verrors/typed.h"

namespace vyro::exports {

// clang-format off
VYRO_ERR(ApiObjectPath, 400, "The path {{ .Path }} has a problem: {{ Unwrap }}", (Path, Text))
VYRO_ERR(DeepLinkAccessByColumnDisabled, 400,
         R"("The deep link access by column needs to be enabled in the base config.")")
VYRO_ERR(DeepLinkAccessByIdDisabled, 400,
         R"("The deep link access by ID needs to be enabled in the base config.")")
VYRO_ERR(ExportRunning, 409, "Export {{ .Export }} is already running", (Export, Int))
VYRO_ERR(ExportDuplicateName, 409, R"(Export name "{{ .Name }}" already exists)", (Name, Text))
VYRO_ERR(FileGroupNotAvailable, 400,
         R"(The file group "{{ .Group }}" is not available. Have: "{{ .Available }}".)",
         (Available, Text), (Group, Text))
VYRO_ERR(FileNotDone, 400,
         R"(The file {{ .File }} you are trying to export is not in status "done" but "{{ .Status }}". Unable to export.')",
         (File, Int), (Status, Text))
VYRO_ERR(FileNotFound, 404, "The file {{ .File }} cannot be found", (File, Text))
VYRO_ERR(FileVersionNotAvailable, 400,
         R"(The file version "{{ .Version }}" is not available. Have: "{{ .Available }}".)",
         (Available, Text), (Version, Text))
VYRO_ERR(WarningExportFile, 400,
         R"(The file "{{ .Name }}" with ID {{ .ID }} wasn't exported, you have not enough permissions.)",
         (ID, Int), (Name, Text))
// clang-format on

}  // namespace vyro::exports
