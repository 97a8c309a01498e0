/*
 * Turns a page's key and value pairs into checked printer settings, and those into the files,
 * arguments and expected result path of a slicer run. Parsing starts from the defaults and
 * overwrites a field per pair, stopping at the first refusal. The ordinary route writes small
 * presets from scratch for PrusaSlicer or OrcaSlicer. The "bambu-p2s" target instead finds the
 * presets installed with OrcaSlicer, flattens each chain of parents into one object and lays some
 * of the page's values over the process preset. slicer_routes joins both paths and parses the
 * pairs anew for the check and for the preparation.
 */
#include "engines/slicing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "engines/engine_table.hpp"

namespace kl {

namespace {

// The shortest text that reads back as the same value, never with an exponent.
std::string number_text(double v) {
  // Room for any double in fixed notation: the largest has 309 digits, and the smallest need some
  // 330 characters, so the conversion's error code is not looked at.
  char buf[512];
  auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr;
  return std::string(buf, end);
}

std::string flag_text(bool v) { return v ? "1" : "0"; }

bool digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number as written (sign, digits, point, exponent) or one of the words; the
// value is read without the locale, which GTK may have set to a comma's.
std::optional<double> read_real(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  // The sign is taken off by hand because std::from_chars does not accept a leading "+".
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // These words count as numbers here, so real_setting refuses them with the range message and not
  // as "not a number".
  if (ascii_iequal(rest, "inf") || ascii_iequal(rest, "infinity")) return negative ? -HUGE_VAL : HUGE_VAL;
  if (ascii_iequal(rest, "nan")) return std::nan("");
  std::size_t i = 0, whole = 0, fraction = 0;
  while (i < rest.size() && digit(rest[i])) ++i, ++whole;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && digit(rest[i])) ++i, ++fraction;
  }
  // At least one digit is needed on either side of the point: "5." and ".5" pass, "." and an empty
  // text do not.
  if (whole + fraction == 0) return std::nullopt;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < rest.size() && digit(rest[i])) ++i, ++exponent;
    // An exponent mark must have digits after it, so "1e" and "1e+" are refused; std::from_chars
    // alone would read the "1" and stop.
    if (exponent == 0) return std::nullopt;
  }
  if (i != rest.size()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Too large for a double: infinite, refused by the bounds; too small: zero.
    std::string copy(rest);
    bool large = std::abs(std::strtod(copy.c_str(), nullptr)) > 1;
    v = large ? HUGE_VAL : 0.0;
  } else if (ec != std::errc{} || end != rest.data() + rest.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// Both bounds are inclusive and appear in the refusal, for example "layer must be 0.05 to 0.8".
Result<double> real_setting(const std::string& key, std::string_view text, double min, double max) {
  auto v = read_real(text);
  if (!v) return engine_invalid(key + " is not a number");
  // NaN compares false with both bounds, so it is the isfinite test that refuses it.
  if (!std::isfinite(*v) || *v < min || *v > max)
    return engine_invalid(key + " must be " + number_text(min) + " to " + number_text(max));
  return *v;
}

// The range is checked before rounding: with walls at 1 to 8, 2.5 becomes 3, but 8.4 is refused
// although it would round to 8. The bounds in use are whole and not negative, so rounding stays
// within them and the cast is well defined.
Result<std::uint32_t> whole_setting(const std::string& key, std::string_view text, double min, double max) {
  auto v = real_setting(key, text, min, max);
  if (!v) return fail(v.error());
  return std::uint32_t(std::round(*v));  // halves away from zero
}

// The words are matched exactly, so "True" or "yes" is refused.
Result<bool> yes_no_setting(const std::string& key, std::string_view text) {
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return engine_invalid(key + " is not yes or no");
}

constexpr std::size_t gcode_max_bytes = 8000;

// Line feeds and printable ASCII only: tabs and carriage returns are refused, so text with Windows
// line ends does not pass. Empty text does. json_string and ini_gcode rely on this, as they escape
// no other control characters.
Result<std::string> gcode_setting(const std::string& key, std::string_view text) {
  bool plain = text.size() <= gcode_max_bytes &&
               std::all_of(text.begin(), text.end(), [](char c) { return c == '\n' || (c >= 0x20 && c <= 0x7E); });
  if (!plain) return engine_invalid(key + " must be plain G-code text");
  return std::string(text);
}

// The result is a view into the argument's text and is valid only as long as that text; blanks
// alone give an empty view.
std::string_view trim_space(std::string_view s) {
  constexpr std::string_view space = " \t\n\r\v\f";
  std::size_t a = s.find_first_not_of(space);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(space) - a + 1);
}

// Brackets are optional: "[220, 220, 250]" and "220,220,250" read the same. A refusal at the
// second or third number leaves the earlier fields already changed, which does no harm as
// parse_printer_settings then drops the whole object.
Status read_bed(std::string_view text, PrinterSettings& s) {
  std::size_t a = text.find_first_not_of("[]");
  text = a == std::string_view::npos ? std::string_view{} : text.substr(a, text.find_last_not_of("[]") - a + 1);
  std::vector<std::string_view> parts;
  // A part is added after the last comma too, even an empty one: "220,220," gives three parts, and
  // the third is refused as not a number.
  for (std::size_t from = 0;;) {
    std::size_t comma = text.find(',', from);
    parts.push_back(text.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  if (parts.size() != 3) return engine_invalid("bed must be x,y,z");
  double* fields[] = {&s.bed_x, &s.bed_y, &s.bed_z};
  for (int i = 0; i < 3; ++i) {
    auto v = real_setting("bed", trim_space(parts[i]), 50, 2000);
    if (!v) return fail(v.error());
    *fields[i] = *v;
  }
  return ok_status();
}

// Applies one pair to the settings. The key is looked up first among the decimal numbers, then the
// whole numbers, then the keys with rules of their own; a key found nowhere is refused, not
// skipped.
Status read_setting(const std::string& key, const std::string& value, PrinterSettings& s) {
  // Each row ties a key to its field through a member pointer, so another decimal setting needs
  // only a field and a row with its bounds.
  struct Real {
    const char* key;
    double PrinterSettings::*field;
    double min, max;
  };
  static const Real reals[] = {
      {"nozzle", &PrinterSettings::nozzle, 0.1, 1.2}, {"filament", &PrinterSettings::filament, 1, 3},
      {"retract", &PrinterSettings::retract, 0, 8},   {"layer", &PrinterSettings::layer, 0.05, 0.8},
      {"speed", &PrinterSettings::speed, 5, 300},
  };
  // The bounds are doubles because the text goes through real_setting before it is rounded.
  struct Whole {
    const char* key;
    std::uint32_t PrinterSettings::*field;
    double min, max;
  };
  static const Whole wholes[] = {
      {"nozzle_temp", &PrinterSettings::nozzle_temp, 150, 300},
      {"bed_temp", &PrinterSettings::bed_temp, 0, 120},
      {"fan", &PrinterSettings::fan, 0, 100},
      {"walls", &PrinterSettings::walls, 1, 8},
      {"top", &PrinterSettings::top, 0, 20},
      {"bottom", &PrinterSettings::bottom, 0, 20},
      {"infill", &PrinterSettings::infill, 0, 100},
  };
  for (const auto& r : reals)
    if (key == r.key) {
      auto v = real_setting(key, value, r.min, r.max);
      if (!v) return fail(v.error());
      s.*r.field = *v;
      return ok_status();
    }
  for (const auto& w : wholes)
    if (key == w.key) {
      auto v = whole_setting(key, value, w.min, w.max);
      if (!v) return fail(v.error());
      s.*w.field = *v;
      return ok_status();
    }
  if (key == "supports" || key == "skirt") {
    auto v = yes_no_setting(key, value);
    if (!v) return fail(v.error());
    (key == "supports" ? s.supports : s.skirt) = *v;
    return ok_status();
  }
  if (key == "start" || key == "end") {
    auto v = gcode_setting(key, value);
    if (!v) return fail(v.error());
    (key == "start" ? s.start : s.end) = std::move(*v);
    return ok_status();
  }
  if (key == "bed") return read_bed(value, s);
  // The list is closed because the material also becomes part of a preset's file name: "petg"
  // leads to "Generic PETG @BBL P2S".
  if (key == "material") {
    if (value != "pla" && value != "abs" && value != "tpu" && value != "petg")
      return engine_invalid("unknown material");
    s.material = value;
    return ok_status();
  }
  // An empty target leaves the route to the engine's id; "bambu-p2s" makes slicer_routes take the
  // installed presets.
  if (key == "target") {
    if (!value.empty() && value != "bambu-p2s") return engine_invalid("unknown printer");
    s.target = value;
    return ok_status();
  }
  return engine_invalid("unknown setting " + key);
}

// At least 0.3 mm or three quarters of the nozzle, whichever is less, and never thinner than the
// other layers. A 0.2 layer with a 0.4 nozzle gives 0.3; a 0.1 layer with a 0.2 nozzle gives about
// 0.15; a 0.4 layer stays 0.4.
double first_layer_height(const PrinterSettings& s) { return std::max(s.layer, std::min(0.75 * s.nozzle, 0.3)); }

std::string upper_material(const PrinterSettings& s) {
  std::string out = s.material;
  // std::toupper is undefined for negative values, hence the cast to unsigned char.
  for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// An ini value holds one line: PrusaSlicer reads "\n" back as a line break, and a
// backslash of the page's would start an escape of its own.
std::string ini_gcode(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') continue;
    if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Escapes just the line feed, the quote and the backslash. Other control characters would go out
// raw and make invalid JSON, so callers must pass text without them, as gcode_setting ensures for
// the page's G-code.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  return out + "\"";
}

// Items become JSON strings even when they are numbers: 0.4 gives ["0.4"].
std::string json_array(std::initializer_list<std::string> items) {
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ",";
    out += json_string(item);
  }
  return out + "]";
}

// Members whose values are already JSON text.
std::string json_object(std::initializer_list<std::pair<const char*, std::string>> members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // A size above one means that a member already follows the opening brace, so a comma is due.
    if (out.size() > 1) out += ",";
    out += json_string(key) + ":" + value;
  }
  return out + "}";
}

// Everything goes into one ini file. Both fan limits get the same value, which holds the fan at
// one speed, and the first layer gets the same temperatures as the rest.
SlicerJob prusa_job(const PrinterSettings& s) {
  std::string x = number_text(s.bed_x), y = number_text(s.bed_y);
  // The bed is listed corner by corner from the origin: 220 by 220 gives
  // "0x0,220x0,220x220,0x220". With relative extrusion on, "G92 E0" sets the extruder position
  // back to zero at each layer.
  const std::pair<const char*, std::string> lines[] = {
      {"bed_shape", "0x0," + x + "x0," + x + "x" + y + ",0x" + y},
      {"max_print_height", number_text(s.bed_z)},
      {"layer_height", number_text(s.layer)},
      {"first_layer_height", number_text(first_layer_height(s))},
      {"nozzle_diameter", number_text(s.nozzle)},
      {"filament_diameter", number_text(s.filament)},
      {"temperature", std::to_string(s.nozzle_temp)},
      {"first_layer_temperature", std::to_string(s.nozzle_temp)},
      {"bed_temperature", std::to_string(s.bed_temp)},
      {"first_layer_bed_temperature", std::to_string(s.bed_temp)},
      {"perimeters", std::to_string(s.walls)},
      {"top_solid_layers", std::to_string(s.top)},
      {"bottom_solid_layers", std::to_string(s.bottom)},
      {"fill_density", std::to_string(s.infill) + "%"},
      {"support_material", flag_text(s.supports)},
      {"skirts", flag_text(s.skirt)},
      {"max_fan_speed", std::to_string(s.fan)},
      {"min_fan_speed", std::to_string(s.fan)},
      {"retract_length", number_text(s.retract)},
      {"perimeter_speed", number_text(s.speed)},
      {"infill_speed", number_text(s.speed)},
      {"use_relative_e_distances", "1"},
      {"layer_gcode", "G92 E0"},
      {"start_gcode", ini_gcode(s.start)},
      {"end_gcode", ini_gcode(s.end)},
  };
  std::string ini;
  for (const auto& [key, value] : lines) ini += std::string(key) + " = " + value + "\n";
  // The result path must be one that collect_result accepts, and the arguments must name the ini
  // file exactly as it is listed here.
  return {{{"kl-print.ini", std::move(ini)}},
          {"--export-gcode", "--dont-arrange", "--load", "kl-print.ini", "--output", "out/plate.gcode", "plate.stl"},
          "out/plate.gcode"};
}

// The model must stay the last argument: prepare_bambu_p2s_job inserts its options just before it.
// The file names must match those that both OrcaSlicer jobs give their presets.
std::vector<std::string> orca_args() {
  return {"--load-settings",  "kl-machine.json;kl-process.json",
          "--load-filaments", "kl-filament.json",
          "--slice",          "0",
          "--arrange",        "0",
          "--orient",         "0",
          "--outputdir",      "out",
          "plate.stl"};
}

// Makes the three presets OrcaSlicer loads. They refer to each other by name: process and filament
// list "kl-machine" as their printer, and the machine names both as its defaults, so a renamed
// preset must be changed in each place.
SlicerJob orca_job(const PrinterSettings& s) {
  std::string x = number_text(s.bed_x), y = number_text(s.bed_y);
  auto str = json_string;
  std::string machine = json_object({
      {"type", str("machine")},
      {"from", str("system")},
      {"name", str("kl-machine")},
      {"printer_settings_id", str("kl-machine")},
      {"gcode_flavor", str("marlin")},
      {"nozzle_diameter", json_array({number_text(s.nozzle)})},
      {"printable_area", json_array({"0x0", x + "x0", x + "x" + y, "0x" + y})},
      {"printable_height", str(number_text(s.bed_z))},
      {"layer_change_gcode", str("G92 E0")},
      {"use_relative_e_distances", str("1")},
      {"machine_start_gcode", str(s.start)},
      {"machine_end_gcode", str(s.end)},
      {"retraction_length", json_array({number_text(s.retract)})},
      {"extruder_colour", json_array({"#808080"})},
      {"default_print_profile", str("kl-process")},
      {"default_filament_profile", json_array({"kl-filament"})},
  });
  // Values are JSON strings, numbers and flags included. The outer wall prints at 0.6 of the set
  // speed, so 50 gives 30, while inner walls and infill use the full speed.
  std::string process = json_object({
      {"type", str("process")},
      {"from", str("system")},
      {"name", str("kl-process")},
      {"print_settings_id", str("kl-process")},
      {"layer_height", str(number_text(s.layer))},
      {"initial_layer_print_height", str(number_text(first_layer_height(s)))},
      {"wall_loops", str(std::to_string(s.walls))},
      {"top_shell_layers", str(std::to_string(s.top))},
      {"bottom_shell_layers", str(std::to_string(s.bottom))},
      {"sparse_infill_density", str(std::to_string(s.infill) + "%")},
      {"enable_support", str(flag_text(s.supports))},
      {"skirt_loops", str(flag_text(s.skirt))},
      {"outer_wall_speed", str(number_text(0.6 * s.speed))},
      {"inner_wall_speed", str(number_text(s.speed))},
      {"sparse_infill_speed", str(number_text(s.speed))},
      {"compatible_printers", json_array({"kl-machine"})},
  });
  // Most filament values are arrays with one item, for the single extruder this job describes.
  std::string filament = json_object({
      {"type", str("filament")},
      {"from", str("system")},
      {"name", str("kl-filament")},
      {"filament_settings_id", json_array({"kl-filament"})},
      {"filament_type", json_array({upper_material(s)})},
      {"filament_diameter", json_array({number_text(s.filament)})},
      {"nozzle_temperature", json_array({std::to_string(s.nozzle_temp)})},
      {"nozzle_temperature_initial_layer", json_array({std::to_string(s.nozzle_temp)})},
      {"hot_plate_temp", json_array({std::to_string(s.bed_temp)})},
      {"hot_plate_temp_initial_layer", json_array({std::to_string(s.bed_temp)})},
      {"fan_max_speed", json_array({std::to_string(s.fan)})},
      {"fan_min_speed", json_array({std::to_string(s.fan)})},
      {"compatible_printers", json_array({"kl-machine"})},
  });
  // The files move into the job, so the three strings are empty afterwards. The result path is
  // again one of collect_result's exact names.
  return {{{"kl-machine.json", std::move(machine)},
           {"kl-process.json", std::move(process)},
           {"kl-filament.json", std::move(filament)}},
          orca_args(),
          "out/plate_1.gcode"};
}

// stat follows links, so a link to a folder counts as one; any failure, such as a missing path,
// counts as no folder.
bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The members of one JSON object as raw text, without decoding: presets are large, and
// their values are handed on as they stand.
std::optional<PresetMembers> scan_object(std::string_view text) {
  // One cursor runs through the text for keys and values alike. Each early return means that the
  // text ended too soon or broke the expected shape, and no partial list is given back.
  std::size_t i = 0;
  auto skip = [&] {
    while (i < text.size() && json_space(text[i])) ++i;
  };
  skip();
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  PresetMembers out;
  for (;;) {
    skip();
    if (i >= text.size()) return std::nullopt;
    // Commas between members are simply skipped, so a trailing or doubled comma is tolerated.
    if (text[i] == ',') {
      ++i;
      continue;
    }
    // Whatever is not a key ends the loop; the test after it accepts only the closing brace. Text
    // after that brace is not looked at.
    if (text[i] != '"') break;
    std::size_t key_start = ++i;
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    // An escape at the very end moves the cursor past the text, so this test must be "at least",
    // not "equal".
    if (i >= text.size()) return std::nullopt;
    std::string key(text.substr(key_start, i - key_start));
    ++i;
    skip();
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    ++i;
    skip();
    // A value runs to the first comma or closing brace outside strings and nested brackets. In
    // {"a":["x,y",{"b":1}],"c":2} the commas inside the array do not end the value of "a".
    std::size_t value_start = i;
    int depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (in_string) {
        // The character after a backslash is stepped over, so an escaped quote does not end the
        // string.
        if (c == '\\')
          ++i;
        else if (c == '"')
          in_string = false;
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == ']') {
        if (depth > 0) --depth;
      } else if (c == '}') {
        // At depth zero this brace closes the whole object. It is left unread for the outer loop,
        // which stops on it.
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    if (i >= text.size()) return std::nullopt;
    out.emplace_back(std::move(key), std::string(trim_space(text.substr(value_start, i - value_start))));
  }
  if (text[i] != '}') return std::nullopt;
  return out;
}

// Counts the preset itself and its parents. It also ends a circle of presets that inherit from
// each other, which would otherwise be read forever.
constexpr int max_preset_files = 12;

}  // namespace

// No pairs at all give the defaults. A key given twice is checked both times and the later value
// stays; the first refusal ends the reading.
Result<PrinterSettings> parse_printer_settings(const SettingsPairs& pairs) {
  PrinterSettings s;
  for (const auto& [key, value] : pairs)
    if (auto read = read_setting(key, value, s); !read) return fail(read.error());
  return s;
}

// Goes by the engine's id alone. The settings' target is not looked at here, so the caller must
// have sorted out "bambu-p2s" before.
Result<SlicerJob> prepare_slicer_job(std::string_view engine, const PrinterSettings& settings) {
  if (engine == "prusaslicer") return prusa_job(settings);
  if (engine == "orcaslicer") return orca_job(settings);
  return fail(engine_error("unknown_engine", "not a slicer"));
}

// Gives the first folder that exists: beside the program as named, then beside the file its links
// lead to, then the system-wide place.
Result<std::string> find_bbl_profiles(const std::string& program) {
  constexpr std::string_view beside[] = {"resources/profiles/BBL", "../Resources/profiles/BBL",
                                         "../share/OrcaSlicer/profiles/BBL"};
  auto folder = parent_of(program);
  // A bare program name has no folder part, so the search then starts from the current folder.
  std::vector<std::string> bins{folder && !folder->empty() ? std::string(*folder) : std::string(".")};
  // A link such as /usr/local/bin/orca-slicer: its presets lie beside the real file.
  std::error_code ec;
  auto real = std::filesystem::canonical(program, ec);
  // A path that cannot be resolved is no error here; it only leaves one place fewer to search. The
  // same folder is not searched twice.
  if (!ec && real.has_parent_path() && real.parent_path().string() != bins.front())
    bins.push_back(real.parent_path().string());
  for (const auto& bin : bins)
    for (auto place : beside)
      if (std::string path = bin + "/" + std::string(place); is_folder(path)) return path;
  if (std::string shared = "/usr/share/OrcaSlicer/profiles/BBL"; is_folder(shared)) return shared;
  return fail(engine_error("no_profile", "this OrcaSlicer has no Bambu Lab presets"));
}

// Walks from the preset up through its parents and keeps the first value met for each key. If the
// child sets wall_loops to "3" and its parent to "2", the result has "3", at the place where the
// child listed it.
Result<PresetMembers> resolve_preset(const std::string& folder, const std::string& name) {
  PresetMembers members;
  std::string current = name;
  for (int read = 0;;) {
    // Checked on every turn, not just for the caller's name, because each next name comes out of a
    // preset file. Without separators and ".." it can only name an entry directly in the folder.
    if (current.find_first_of("/\\") != std::string::npos || current.find("..") != std::string::npos)
      return engine_invalid("a preset name is not plain");
    auto bytes = read_whole_file(folder + "/" + current + ".json", settings_file_max_bytes, "too large");
    // The view points into the bytes read in this turn; scan_object copies what it keeps, so
    // nothing refers to them once the turn is over.
    std::string_view text =
        bytes ? std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()) : std::string_view{};
    if (!bytes || !valid_utf8(text))
      return fail(engine_error("no_profile", "this OrcaSlicer has no preset " + current));
    auto file = scan_object(text);
    if (!file) return engine_invalid("a preset file could not be read");
    ++read;
    std::string parent;
    bool has_parent = false;
    for (auto& [key, value] : *file) {
      // The value is still raw JSON, so its quotes come off here: "\"base\"" becomes base, and an
      // empty string ends the chain. This must happen before the pair is moved into the members
      // below.
      if (key == "inherits" && !has_parent) {
        has_parent = true;
        std::size_t a = value.find_first_not_of('"');
        parent = a == std::string::npos ? "" : value.substr(a, value.find_last_not_of('"') - a + 1);
      }
      // Within one file, too, the first of two equal keys wins.
      bool known = std::any_of(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
      if (!known) members.emplace_back(std::move(key), std::move(value));
    }
    if (parent.empty()) break;
    // A chain of exactly twelve files passes if the twelfth has no parent; with one, it is refused
    // before a thirteenth is read.
    if (read == max_preset_files) return engine_invalid("a preset inherits too deeply");
    current = parent;
  }
  // The parents are merged in by now, so a remaining `inherits` would name a preset the result no
  // longer needs.
  std::erase_if(members, [](const auto& m) { return m.first == "inherits"; });
  return members;
}

// Keys are quoted here, but values go out as they stand, so an override must already be JSON text:
// the string 3 is passed with its quotes. The members are taken by value, so a caller that is done
// with them can move them in.
std::string write_preset_json(PresetMembers members, const PresetMembers& overrides) {
  for (const auto& [key, value] : overrides) {
    auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
    if (it != members.end())
      it->second = value;
    else
      members.emplace_back(key, value);
  }
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ",";
    out += json_string(key) + ":" + value;
  }
  return out + "}";
}

// Of the page's settings only the layer, the material and the six overrides below count. Nozzle,
// temperatures, speeds, fan, bed size and G-code come from the installed presets.
Result<SlicerJob> prepare_bambu_p2s_job(const PrinterSettings& s, const std::string& profiles) {
  // The layer picks the nearest kind of preset and is not itself written over it: 0.14 takes the
  // 0.12 mm preset, 0.15 and 0.2 the 0.20 mm one, and anything above 0.22 the 0.24 mm one.
  std::string process = s.layer <= 0.14   ? "0.12mm High Quality @BBL P2S"
                        : s.layer <= 0.22 ? "0.20mm Standard @BBL P2S"
                                          : "0.24mm Standard @BBL P2S";
  auto machine = resolve_preset(profiles + "/machine", "Bambu Lab P2S 0.4 nozzle");
  if (!machine) return fail(machine.error());
  auto quality = resolve_preset(profiles + "/process", process);
  if (!quality) return fail(quality.error());
  auto filament = resolve_preset(profiles + "/filament", "Generic " + upper_material(s) + " @BBL P2S");
  if (!filament) return fail(filament.error());
  const PresetMembers overrides = {
      {"wall_loops", json_string(std::to_string(s.walls))},
      {"top_shell_layers", json_string(std::to_string(s.top))},
      {"bottom_shell_layers", json_string(std::to_string(s.bottom))},
      {"sparse_infill_density", json_string(std::to_string(s.infill) + "%")},
      {"enable_support", json_string(flag_text(s.supports))},
      {"skirt_loops", json_string(flag_text(s.skirt))},
  };
  auto args = orca_args();
  // Goes in before the last argument, the model. The name given here is the one the result path
  // below expects in the "out" folder.
  args.insert(args.end() - 1, {"--export-3mf", "plate.gcode.3mf"});
  return SlicerJob{{{"kl-machine.json", write_preset_json(std::move(*machine), {})},
                    {"kl-process.json", write_preset_json(std::move(*quality), overrides)},
                    {"kl-filament.json", write_preset_json(std::move(*filament), {})}},
                   std::move(args),
                   "out/plate.gcode.3mf"};
}

SlicerRoutes slicer_routes() {
  SlicerRoutes routes;
  // Runs the same parser as the preparation and keeps only its verdict, so settings refused here
  // would be refused there with the same text.
  routes.check_settings = [](const SettingsPairs& pairs) -> Status {
    auto settings = parse_printer_settings(pairs);
    if (!settings) return fail(settings.error());
    return ok_status();
  };
  routes.prepare = [](const EngineEntry& engine, const SettingsPairs& pairs,
                      const std::string& program) -> Result<SlicerJob> {
    auto settings = parse_printer_settings(pairs);
    if (!settings) return fail(settings.error());
    // The target is looked at before the engine. With "bambu-p2s" any engine but OrcaSlicer is
    // refused before a preset folder is searched for.
    if (settings->target != "bambu-p2s") return prepare_slicer_job(engine.id, *settings);
    if (engine.id != "orcaslicer") return engine_invalid("that route uses OrcaSlicer");
    auto profiles = find_bbl_profiles(program);
    if (!profiles) return fail(profiles.error());
    return prepare_bambu_p2s_job(*settings, *profiles);
  };
  return routes;
}

}  // namespace kl
