#pragma once
// Add-on engines: the declaration a page sends with every add-on command and the rules it
// must pass before anything is searched, remembered or run; finding the add-on's program;
// the consent question; and the arguments the program is started with.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "engines/job_files.hpp"
#include "platform/command.hpp"

namespace kl {

struct AddonDeclaration {
  std::string addon;
  std::vector<std::string> programs;  // in the add-on's order of preference
  std::string script;                 // under "engine/" in the job package
  std::vector<std::string> args;
};

// The JSON value of the "x-kl-engine" header, or "invalid: missing job".
Result<Json> read_addon_header(const CommandCall& call);
Result<AddonDeclaration> check_addon_declaration(const Json& value);
bool is_plain_argument(std::string_view arg);

// The file name less its last extension, lower-cased (".rc" and "render" stay whole).
std::string lower_file_stem(std::string_view path);

struct AddonProgram {
  std::string path;
  std::string name;  // as declared
};
// The remembered file or PATH hit of the first declared program that has one.
std::optional<AddonProgram> find_addon_program(const AddonDeclaration& declaration);

std::string addon_program_key(const AddonDeclaration& declaration, const std::string& program);
std::string addon_consent_key(const AddonDeclaration& declaration, const std::string& program);

// The declaration's "name" (else the add-on id) as the consent question shows it.
std::string addon_display_name(const Json& value, const AddonDeclaration& declaration);
std::string addon_consent_text(const std::string& display_name, const std::string& program);

std::vector<std::string> expand_addon_args(const std::vector<std::string>& args, const std::string& folder,
                                           const std::string& script, const RenderSettings& settings);

}  // namespace kl
