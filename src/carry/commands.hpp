#pragma once
// The carry-over's commands: the hub page takes the plan, the hidden readers hand over
// what they read, the hub page takes it and reports how the write went.
#include <vector>

#include "carry/state.hpp"
#include "platform/app.hpp"
#include "platform/commands.hpp"

namespace kl {

class Grants;
struct GrantList;

struct CarryCommands {
  platform::App& app;
  Grants& grants;
  CarryState& carry;
};

std::vector<CommandEntry> carry_commands(CarryCommands& context);

// The reader of one old profile: hidden, its storage the copy, no page flags and no
// bridge (the page takes the entry itself), no parent.
platform::WindowOptions carry_reader_window(const std::string& slug, const std::string& copy);

// Appends the older list's well-formed grants that are not granted yet, up to the caps
// (files, then folders; tablet documents are not carried). How many were appended.
std::size_t merge_grants(GrantList& current, const GrantList& older);

}  // namespace kl
