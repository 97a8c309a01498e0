#pragma once
// Multi-axis HID controllers (usage page 1, usage 8): their ids, the report-descriptor
// scan, the split of a read into report id and bytes, and the reader thread. The backend
// interface is what the reader needs of hidapi, so tests can stand in for a kernel.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "devices/device_table.hpp"
#include "devices/open.hpp"

namespace kl {

// One HID device as the backend lists it; texts in UTF-8.
struct HidListing {
  std::string path;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  std::string serial;
  std::string product;
};

// One listed controller; the path only opens the device and never reaches a page.
struct HidDeviceInfo {
  std::string id;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::string product_name;
  std::string path;
};

class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // Bytes read into `buffer`, 0 when nothing came within `timeout_ms`, negative on a
  // read error (the device went away).
  virtual int read(std::span<std::uint8_t> buffer, int timeout_ms) = 0;
};

class HidBackend {
 public:
  virtual ~HidBackend() = default;
  virtual Result<std::vector<HidListing>> enumerate() = 0;
  // The error is the whole text after "failed: ".
  virtual Result<std::unique_ptr<HidDevice>> open(const std::string& path) = 0;
  virtual std::optional<Bytes> report_descriptor(const std::string& path) = 0;
};

// hidapi's hidraw backend, whose opens are shared.
std::shared_ptr<HidBackend> hidraw_backend();

inline constexpr std::size_t hid_report_max = 256;

std::string clean_serial(std::string_view serial);
std::vector<HidDeviceInfo> filter_hid_devices(const std::vector<HidListing>& all);
// The controllers now attached; a failed enumeration lists none.
std::vector<HidDeviceInfo> enumerate_hid(HidBackend& backend);
bool numbers_reports(std::span<const std::uint8_t> descriptor);
HidReport split_report(std::span<const std::uint8_t> read, bool numbered);

// The reader thread's body: opens the device, answers `reply`, then reads until `flag`.
void hid_reader(const std::string& id, const CloseFlag& flag, HidHalf& half, HidBackend& backend, OpenReply& reply);

}  // namespace kl
