// The typed errors of the base configuration, its produce configuration,
// its recipes and its plugin reader (realm "api").
#pragma once

#include "core/verrors/typed.h"

namespace vyro::baseconfig {

// clang-format off
VYRO_ERR(BaseConfigInvalidMailAddress, 400,
         R"(The mail address "{{ .Address }}" in parameter "{{ .Param }}" is invalid: {{ .Err }})",
         (Address, Text), (Err, Text), (Param, Text))
VYRO_ERR(BaseConfigLDAPDial, 400, "Unable to connect: {{ .Err }}", (Err, Err))
VYRO_ERR(BaseConfigLanguageNoAutomaticRegionFormat, 400,
         "Unable to find locale for language {{ .Lang }}", (Lang, Text))
VYRO_ERR(BaseConfigLanguageUnknownRegionFormat, 400, "Unable to find region {{ .Format }}",
         (Format, Text))
VYRO_ERR(BaseConfigLanguageWrongFormat, 400,
         "Unable to parse language {{ .Lang }}. Please use a BCP 47 compatible notation.",
         (Lang, Text))
VYRO_ERR(BaseConfigLocationNotFound, 400, R"(Storage location "{{ .Location }}" not found)",
         (Location, Text))
VYRO_ERR(BaseConfigMap, 400, "Unable to read base config: {{ .Msg }}", (Msg, Text))
VYRO_ERR(BaseConfigPathNotFound, 404, R"(The config path "{{ .Path }}" is unknown)", (Path, Text))
VYRO_ERR(BaseConfigUnableToParseClientCA, 400,
         "Unable to parse client CA for connection {{ .URL }}", (URL, Text))
VYRO_ERR(CustomDataFileWrongFormat, 400,
         R"(The custom data path "{{ .Path }}" cannot be parsed as file: {{ .Err }})",
         (Err, Text), (Path, Text))
VYRO_ERR(PasswordHasWhitespace, 400, "Password cannot contain whitesapce.")
VYRO_ERR(PasswordIsEmpty, 400, "Password cannot be empty.")
VYRO_ERR(PasswordMatchCond, 400, "Password does not match the condition {{ .Cond }}.", (Cond, Text))
VYRO_ERR(PluginInvalid, 400, "Plugin {{ .Plugin }} is invalid: {{ .Err }}", (Err, Text),
         (Plugin, Text))
VYRO_ERR(ProduceConfigDuplicateExtension, 400,
         R"(Produce config for class "{{ .Class }}": contains a duplicate extension "{{ .Ext }}")",
         (Class, Text), (Ext, Text))
VYRO_ERR(ProduceConfigExtensionNotUnique, 400,
         R"(Produce config for class "{{ .OffendingClass }}": Extension "{{ .Ext }}"" is also defined in "{{ .Class }}")",
         (Class, Text), (Ext, Text), (OffendingClass, Text))
VYRO_ERR(ProduceConfigMissingUploadEnabledExtension, 400,
         "Produce config for class \"{{ .Class }}\" misses upload enable for extension \"{{ .Ext }}\" which is defined\n"
         "for version \"{{ .Version }}\".",
         (Class, Text), (Ext, Text), (Version, Text))
VYRO_ERR(ProduceConfigVersionNameInvalid, 400,
         R"(Produce config for class "{{ .Class }}" contains an invalid version "{{ .Name }}")",
         (Class, Text), (Name, Text))
VYRO_ERR(ProduceConfigVersionSettingsContradict, 400,
         R"(Produce config for class "{{ .Class }}": contains contradicting settings for version "{{ .Name }}")",
         (Class, Text), (Name, Text))
VYRO_ERR(RecipeParamMaxIntValue, 400,
         "Value '{{ .Value }}' is higher than maximum allowed '{{ .Max }}' in '{{ .Param }}' for type '{{ .Type }}'",
         (Max, Int), (Param, Text), (Type, Text), (Value, Int))
VYRO_ERR(RecipeParamMinIntValue, 400,
         "Value '{{ .Value }}' is lower than minimum allowed '{{ .Min }}' in '{{ .Param }}' for type '{{ .Type }}'",
         (Min, Int), (Param, Text), (Type, Text), (Value, Int))
VYRO_ERR(RecipeParamRegexMatch, 400,
         "Passed value '{{ .Value }}' not matching regex '{{ .Regex }}' in '{{ .Param }}' for type '{{ .Type }}'",
         (Param, Text), (Regex, Text), (Type, Text), (Value, Text))
VYRO_ERR(RecipeParamRegexParse, 400,
         "Error parsing regex value '{{ .Value }}' in '{{ .Param }}' for type '{{ .Type }}'",
         (Param, Text), (Type, Text), (Value, Text))
VYRO_ERR(RecipeParamUnknownType, 400, "Unsupported param type: '{{ .Type }}' for '{{ .Param }}'",
         (Param, Text), (Type, Text))
VYRO_ERR(RecipeParamUnsupportedValue, 400,
         "Unsupported param value '{{ .Value }}' in '{{ .Param }}' for type '{{ .Type }}'",
         (Param, Text), (Type, Text), (Value, Json))
// clang-format on

}  // namespace vyro::baseconfig
