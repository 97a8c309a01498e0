/*
 * Checks that the running edition, its name and whether the updater may replace the program all
 * follow from the APPIMAGE variable, read anew for each case.
 */
#include "core/edition.hpp"

#include <gtest/gtest.h>

#include "support/temp_folder.hpp"

namespace kl {
namespace {

struct EditionCase {
  const char* appimage;  // nullptr: the variable is not set
  const char* name;
  bool replaces;
  const char* why;
};

const EditionCase edition_cases[] = {
    {"/home/me/Korvelin_Studio-x86_64.AppImage", "appimage", true, "the AppImage runtime names its file"},
    {"", "deb", false, "an empty value is no AppImage"},
    {nullptr, "deb", false, "an installed copy: its files belong to the package manager"},
};

TEST(Edition, FollowsTheAppImageVariable) {
  for (const auto& c : edition_cases) {
    // Restores the variable's earlier state after each case, so the plain setenv and unsetenv
    // below need no undoing.
    test::ScopedEnv saved("APPIMAGE", "");
    if (c.appimage)
      setenv("APPIMAGE", c.appimage, 1);
    else
      unsetenv("APPIMAGE");
    auto edition = running_edition();
    EXPECT_EQ(edition_name(edition), c.name) << c.why;
    EXPECT_EQ(updater_replaces_program(edition), c.replaces) << c.why;
  }
}

}  // namespace
}  // namespace kl
