#pragma once
// The shell's own files (bridge script, pages, word lists), compiled into the program.
#include <optional>
#include <span>
#include <string_view>

namespace kl {

struct EmbeddedFile {
  std::string_view path;  // below shell/, such as "bridge.js" or ".shell/i18n.js"
  std::string_view bytes;
};

std::span<const EmbeddedFile> embedded_files();

inline std::optional<std::string_view> embedded_file(std::string_view path) {
  for (const auto& f : embedded_files())
    if (f.path == path) return f.bytes;
  return std::nullopt;
}

}  // namespace kl
