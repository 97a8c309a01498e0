#pragma once
// The address file through which a local helper program finds the server.
#include <optional>
#include <string>

namespace kl {

// KORVELIN_CONNECT_FILE as it is when set; else connect.json in the "Korvelin Studio"
// folder of the per-user data folder ($XDG_DATA_HOME, or ~/.local/share); none when
// neither variable gives a path.
std::optional<std::string> connect_file_path();

// One line of compact JSON: pid, startedAt, token, url. Every failure is silent.
void write_connect_file(const std::string& url, const std::string& token);
void remove_connect_file(const std::string& path);

}  // namespace kl
