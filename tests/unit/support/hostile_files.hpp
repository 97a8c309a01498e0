#pragma once
// Files a settings reader may find where its file should be, planted in a test folder:
// each must read as an invalid file, at once, without growing the process or running
// its stack out.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/fs.hpp"

namespace kl::test {

// An array inside an array, `depth` times.
inline std::string deeply_nested(std::size_t depth = 100000) {
  return std::string(depth, '[') + std::string(depth, ']');
}

struct HostileFile {
  std::string name;
  std::function<void(const std::filesystem::path&)> plant;
  bool settings_taken;  // whether a settings reader may take what it reads
  std::string refusal;  // what the whole-file reader answers (with "too large" as its
                        // size refusal); empty when it reads the bytes
};

// `accepted`: a text the reader under test takes; `deep`: the same with a value nested
// 100,000 deep where the reader would otherwise skip it. The first row plants the
// accepted text itself, so that the others are refused for what they are.
inline std::vector<HostileFile> hostile_files(const std::string& accepted, const std::string& deep) {
  auto text = [](std::string t) {
    return [t](const std::filesystem::path& p) { std::ofstream(p, std::ios::binary) << t; };
  };
  // Valid JSON still: white space may follow the value.
  std::string padded = accepted + std::string(settings_file_max_bytes + 1 - accepted.size(), ' ');
  const std::string not_regular(not_regular_text);
  return {
      {"the accepted text", text(accepted), true, ""},
      {"a value nested 100,000 deep", text(deep), false, ""},
      {"the accepted text padded past the size limit", text(padded), false, "too large"},
      {"a FIFO", [](const auto& p) { ::mkfifo(p.c_str(), 0600); }, false, not_regular},
      {"a link to /dev/zero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); }, false,
       not_regular},
      {"a sparse file of 1.5 GB",
       [](const auto& p) {
         std::ofstream(p, std::ios::binary) << "{}";
         std::filesystem::resize_file(p, std::uintmax_t(1536) << 20);
       },
       false, "too large"},
  };
}

}  // namespace kl::test
