/*
 * Turns the settings of a job description into checked values and puts a job's files on disk.
 * settings_pairs flattens the JSON object to text pairs, parse_render_settings checks them into a
 * RenderSettings, and write_job_file turns that into the JSON text of the job file. Separately,
 * write_package_files makes sure a manifest is present and hands the entries to write_entry_files,
 * which creates them below an open folder. Errors come back as results, with the first one ending
 * the work.
 */
#include "engines/job_files.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/fd_io.hpp"
#include "base/fs.hpp"
#include "engines/engine_table.hpp"

namespace kl {

namespace {}  // namespace

SettingsPairs settings_pairs(const Json* settings) {
  SettingsPairs out;
  if (!settings || !settings->is_object()) return out;
  // Numbers and booleans become the text a string would have held, so 128 and "128" both arrive as
  // "128" and the parsers need only one form.
  for (const auto& [key, value] : settings->items())  // nlohmann's object keeps keys in byte order
    out.emplace_back(key, value.is_string() ? value.get<std::string>() : value.dump());
  return out;
}

// One leading '+' is allowed, but no other sign, space or trailing text. A number too large for 32
// bits, such as 4294967296, is reported as not a number rather than as out of range.
Result<std::uint32_t> parse_setting_u32(std::string_view name, std::string_view text, std::uint32_t min,
                                        std::uint32_t max) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || digits.front() == '+' || digits.front() == '-' || ec != std::errc{} ||
      end != digits.data() + digits.size())
    return engine_invalid(std::string(name) + " is not a number");
  if (n < min || n > max)
    return engine_invalid(std::string(name) + " must be " + std::to_string(min) + " to " + std::to_string(max));
  return n;
}

// Settings that are not given keep the defaults of RenderSettings. The first bad or unknown key
// refuses the whole job, so a misspelt setting is not silently ignored.
Result<RenderSettings> parse_render_settings(const SettingsPairs& pairs) {
  RenderSettings s;
  for (const auto& [key, value] : pairs) {
    // Sets the field to true for the second word and false for the first; any other value is
    // refused with the message.
    auto one_of = [&](std::string_view no, std::string_view yes, bool& field, const char* message) -> Status {
      if (value == no || value == yes) {
        field = value == yes;
        return ok_status();
      }
      return engine_invalid(message);
    };
    Status step = ok_status();
    if (key == "samples" || key == "width" || key == "height") {
      auto n = parse_setting_u32(key, value, 1, key == "samples" ? 4096 : 16384);
      if (!n) return fail(n.error());
      (key == "samples" ? s.samples : key == "width" ? s.width : s.height) = *n;
    } else if (key == "denoise") {
      if (value == "true" || value == "1")
        s.denoise = true;
      else if (value == "false" || value == "0")
        s.denoise = false;
      else
        return engine_invalid("denoise must be true or false");
    } else if (key == "engine") {
      step = one_of("cycles", "eevee", s.eevee, "engine must be cycles or eevee");
    } else if (key == "device") {
      step = one_of("cpu", "gpu", s.gpu, "device must be cpu or gpu");
    } else if (key == "format") {
      step = one_of("png", "exr", s.exr, "format must be png or exr");
    } else if (key == "frames") {
      // Exactly two commas are required, so both finds below succeed. "1,250,24" has them at 1 and
      // 5, giving first frame 1, last frame 250 and fps 24. Spaces around the numbers are refused.
      if (std::count(value.begin(), value.end(), ',') != 2) return engine_invalid("frames must be first,last,fps");
      std::size_t a = value.find(','), b = value.find(',', a + 1);
      auto first = parse_setting_u32("first frame", std::string_view(value).substr(0, a), 0, 1000000);
      if (!first) return fail(first.error());
      auto last = parse_setting_u32("last frame", std::string_view(value).substr(a + 1, b - a - 1), 0, 1000000);
      if (!last) return fail(last.error());
      auto fps = parse_setting_u32("fps", std::string_view(value).substr(b + 1), 1, 240);
      if (!fps) return fail(fps.error());
      // Testing the order first keeps the unsigned subtraction from wrapping. A difference of
      // 100000 still passes, which is 100001 frames with both ends counted.
      if (*last < *first || *last - *first > 100000) return engine_invalid("the frame range is wrong");
      // The three are set together, and only after each was checked; write_job_file tests fps
      // alone and then reads all of them.
      s.first_frame = *first, s.last_frame = *last, s.fps = *fps;
    } else {
      return engine_invalid(key + " is not a setting of this engine");
    }
    if (!step) return fail(step.error());
  }
  // Checked after the loop because the size depends on both sides, and either may have kept its
  // default. 8192 x 8192 is exactly 67108864 and passes; 16384 x 16384 is refused although each
  // side is within its own limit.
  if (std::uint64_t(s.width) * s.height > 67108864) return engine_invalid("the picture is too big");
  return s;
}

std::string write_job_file(const RenderSettings& s) {
  OrderedJson out;
  out["format"] = "korvelin-engine-job-1";
  out["engine"] = s.eevee ? "eevee" : "cycles";
  out["samples"] = s.samples;
  out["device"] = s.gpu ? "gpu" : "cpu";
  out["denoise"] = s.denoise;
  out["output"] = s.exr ? "exr" : "png";
  out["width"] = s.width;
  out["height"] = s.height;
  // With a frame range this is an array such as [1,250,24]; without one the member is still
  // written, as null.
  out["frames"] = s.fps ? OrderedJson::array({*s.first_frame, *s.last_frame, *s.fps}) : OrderedJson(nullptr);
  out["manifest"] = manifest_name;
  out["out"] = "out";
  return out.dump();
}

// Existing files are overwritten here, so if a package names the same file twice the later entry's
// bytes remain.
Status write_package_files(const std::string& folder, const std::vector<PackageEntry>& package) {
  if (std::none_of(package.begin(), package.end(), [](const PackageEntry& e) { return e.name == manifest_name; }))
    return fail(engine_error("no_manifest", "the package has no manifest"));
  Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return fail(job_failed_error(errno));
  return write_entry_files(root.get(), package, true);
}

// Entries are written in order and nothing is undone on failure: files written before the error
// stay, and the caller has to deal with the folder.
Status write_entry_files(int folder, const std::vector<PackageEntry>& package, bool replace) {
  for (const auto& entry : package) {
    auto parent = parent_of(entry.name);
    auto leaf = name_of(entry.name);
    if (!parent || !leaf) return fail(job_failed_error(EINVAL));
    auto into = open_folder_beneath(folder, *parent, true);
    if (!into) return fail(engine_error("job_failed", into.error()));
    // O_NOFOLLOW makes the open fail when the last part of the name is a link, so the bytes cannot
    // land in the link's target. Without replace, O_EXCL refuses a name that already exists,
    // including one repeated within the package.
    Fd fd(::openat(into->get(), std::string(*leaf).c_str(),
                   O_WRONLY | O_CREAT | (replace ? O_TRUNC : O_EXCL) | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd.valid()) return fail(job_failed_error(errno));
    int e = write_all(fd.get(), entry.bytes.data(), entry.bytes.size());
    // Some file systems report a failed write only on close, so its result counts too. After a
    // write error the close is skipped here, which keeps the first error number.
    if (!e) e = fd.close();
    if (e) return fail(job_failed_error(e));
  }
  return ok_status();
}

}  // namespace kl
