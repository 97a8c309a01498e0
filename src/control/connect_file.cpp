#include "control/connect_file.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"

namespace kl {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Milliseconds since 1970 from whole seconds and nanoseconds; 0 before then.
std::uint64_t started_at() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  return std::uint64_t(seconds.count()) * 1000 + std::uint64_t(nanos.count()) / 1'000'000;
}

}  // namespace

std::optional<std::string> connect_file_path() {
  if (auto path = env("KORVELIN_CONNECT_FILE")) return path;
  std::filesystem::path base;
  if (auto data = env("XDG_DATA_HOME"); data && !data->empty() && (*data)[0] == '/')
    base = *data;
  else if (auto home = env("HOME"))
    base = std::filesystem::path(*home) / ".local" / "share";
  else
    return std::nullopt;
  return (base / "Korvelin Studio" / "connect.json").string();
}

void write_connect_file(const std::string& url, const std::string& token) {
  auto path = connect_file_path();
  if (!path) return;
  nlohmann::ordered_json file;
  file["pid"] = ::getpid();
  file["startedAt"] = started_at();
  file["token"] = token;
  file["url"] = url;
  // The shell's one writer: a temporary file created exclusively beside the target
  // without following links, 0600 from its creation, renamed over the target; so the
  // token never lands in a file someone else prepared. Missing folders are made.
  (void)write_file_atomically(*path, file.dump(), private_file);
}

void remove_connect_file(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace kl
