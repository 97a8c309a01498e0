#pragma once
// The game-engine link: a page's scene package written into the person's Unreal project
// as a folder of files and two USD layers the project can open.
#include <cstdint>
#include <span>
#include <string>

#include "base/result.hpp"

namespace kl {

// The folder holds a regular file "<name>.uproject" (links followed) directly inside.
Status check_unreal_project(const std::string& folder);

// Writes the package into <project>/Korvelin/<clean name>; gives that folder's path.
// Package files are replaced; the two layers are written only when missing, so the
// person's edits to the user layer stay.
Result<std::string> hand_off_scene(std::span<const std::uint8_t> package, const std::string& project,
                                   std::string_view scene_name);

}  // namespace kl
