/*
 * Turns the backend's raw device list into controllers with ids, and runs the thread that reads
 * one opened controller. Listing and opening go through the same filter, so the reader finds a
 * device by computing the ids again and comparing. It looks at the report descriptor once, to
 * learn whether reads begin with a report id, then delivers split reads to its half until the flag
 * is set or a read fails.
 */
#include "devices/hid.hpp"

#include <map>
#include <set>
#include <utility>

#include "base/text.hpp"

namespace kl {

namespace {

constexpr std::uint16_t generic_desktop = 1;
constexpr std::uint16_t multi_axis_controller = 8;
constexpr std::size_t serial_keep = 40;
constexpr std::size_t descriptor_max = 4096;
constexpr int read_timeout_ms = 100;

bool serial_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

char hex_digit(unsigned v) { return "0123456789abcdef"[v & 15]; }

std::string hex4(std::uint16_t v) { return {hex_digit(v >> 12), hex_digit(v >> 8), hex_digit(v >> 4), hex_digit(v)}; }

}  // namespace

std::string clean_serial(std::string_view serial) {
  std::string out;
  for (char c : serial) {
    // The limit counts kept characters, so dropped ones do not use it up.
    if (out.size() == serial_keep) break;
    if (serial_char(c)) out.push_back(c);
  }
  return out;
}

std::vector<HidDeviceInfo> filter_hid_devices(const std::vector<HidListing>& all) {
  std::vector<HidDeviceInfo> out;
  std::set<std::string> paths;
  std::map<std::pair<std::uint16_t, std::uint16_t>, unsigned> same_model;
  for (const auto& d : all) {
    if (d.usage_page != generic_desktop || d.usage != multi_axis_controller) continue;
    // A path listed twice yields one controller and uses up one ordinal.
    if (!paths.insert(d.path).second) continue;
    // Counted per vendor and product in listing order, which keeps ids distinct when serials are
    // equal or missing: a first device without a serial ends in `0`, a second one with serial AB1
    // in `AB1.1`.
    unsigned ordinal = same_model[{d.vendor_id, d.product_id}]++;
    std::string suffix = clean_serial(d.serial);
    suffix += suffix.empty() ? std::to_string(ordinal) : "." + std::to_string(ordinal);
    out.push_back({"hid:" + hex4(d.vendor_id) + ":" + hex4(d.product_id) + ":" + suffix, d.vendor_id, d.product_id,
                   std::string(first_chars(d.product, device_name_chars)), d.path});
  }
  return out;
}

std::vector<HidDeviceInfo> enumerate_hid(HidBackend& backend) {
  auto all = backend.enumerate();
  if (!all) return {};
  return filter_hid_devices(*all);
}

bool numbers_reports(std::span<const std::uint8_t> descriptor) {
  auto d = descriptor.first(std::min(descriptor.size(), descriptor_max));
  std::size_t at = 0;
  while (at < d.size()) {
    const std::uint8_t prefix = d[at];
    std::size_t length;
    if (prefix == 0xFE) {
      if (at + 1 >= d.size()) return false;
      // A long item is its prefix, a size byte, a tag byte and the data, hence size plus 3.
      length = std::size_t{d[at + 1]} + 3;
    } else {
      const unsigned size = prefix & 3;
      // Size code 3 stands for four data bytes; 0, 1 and 2 stand for themselves.
      length = 1 + (size == 3 ? 4 : size);
      const unsigned type = (prefix >> 2) & 3;
      const unsigned tag = prefix >> 4;
      // Checked before the length: the scan stops at an item that runs past the end.
      if (at + length > d.size()) return false;
      // A global item with tag 8 is Report ID: 0x85 splits into size 1, type 1, tag 8.
      if (type == 1 && tag == 8) return true;
    }
    at += length;
  }
  return false;
}

HidReport split_report(std::span<const std::uint8_t> read, bool numbered) {
  if (numbered && !read.empty()) return {read[0], Bytes(read.begin() + 1, read.end())};
  return {0, Bytes(read.begin(), read.end())};
}

void hid_reader(const std::string& id, const CloseFlag& flag, HidHalf& half, HidBackend& backend, OpenReply& reply) {
  auto all = backend.enumerate();
  if (!all) return reply.set_value("failed: " + all.error());
  std::optional<HidDeviceInfo> found;
  for (auto& d : filter_hid_devices(*all))
    if (d.id == id) found = std::move(d);
  if (!found) return reply.set_value(std::string(not_plugged_in_error));
  auto device = backend.open(found->path);
  if (!device) return reply.set_value("failed: " + device.error());
  reply.set_value(std::nullopt);

  // Without a readable descriptor a leading byte is taken as the report id.
  auto descriptor = backend.report_descriptor(found->path);
  const bool numbered = !descriptor || numbers_reports(*descriptor);
  std::uint8_t buffer[hid_report_max];
  while (!flag->load()) {
    int n = (*device)->read(buffer, read_timeout_ms);
    // A timeout only leads back to the flag, so a close is noticed within about 100 ms on a silent
    // device.
    if (n == 0) continue;
    if (n < 0) return half.reader_lost(id, flag);
    half.deliver(id, flag, split_report(std::span(buffer, std::min<std::size_t>(n, hid_report_max)), numbered));
  }
}

}  // namespace kl
