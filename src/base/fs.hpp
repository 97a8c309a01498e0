#pragma once
// Small file helpers for the shell's own settings files.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kl {

std::optional<std::string> read_file_text(const std::filesystem::path& path);

// Writes the whole file through a temporary file in the same folder and a rename, so a
// reader sees the old or the new bytes, never a mix. Creates the folder when missing.
bool write_file_replacing(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kl
