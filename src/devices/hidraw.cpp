// hidapi's hidraw backend. hidapi 0.13 has no report-descriptor call, so the descriptor
// comes from the hidraw ioctls on the device path (what hidapi itself does from 0.14).
#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cwchar>
#include <mutex>

#include "devices/hid.hpp"

namespace kl {

namespace {

// hidapi's start-up, its enumeration and its library-wide error text are process-wide.
std::mutex hidapi_mu;
// Guarded by `hidapi_mu` and set only after a successful start, so a failed one is tried again at
// the next enumeration.
bool hidapi_started = false;

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values past the Unicode range have no UTF-8 form. As an example of the split
  // below, U+20AC takes the three-byte branch and becomes E2 82 AC.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// wchar_t is UTF-32 on Linux; a value that is no character becomes U+FFFD.
std::string utf8_of(const wchar_t* text) {
  std::string out;
  if (!text) return out;
  for (; *text; ++text) append_utf8(out, static_cast<char32_t>(*text));
  return out;
}

// Owns the handle and closes it on destruction. Reads do not take `hidapi_mu`, so a reader waiting
// out its timeout does not hold up a listing or another open.
class HidrawDevice final : public HidDevice {
 public:
  explicit HidrawDevice(hid_device* d) : d_(d) {}
  ~HidrawDevice() override { hid_close(d_); }
  int read(std::span<std::uint8_t> buffer, int timeout_ms) override {
    return hid_read_timeout(d_, buffer.data(), buffer.size(), timeout_ms);
  }

 private:
  hid_device* d_;
};

class Hidraw final : public HidBackend {
 public:
  Result<std::vector<HidListing>> enumerate() override {
    std::lock_guard lock(hidapi_mu);
    if (!hidapi_started) {
      if (hid_init() != 0) return fail("Failed to initialize hidapi");
      hidapi_started = true;
    }
    std::vector<HidListing> out;
    // Zero for vendor and product matches every device; choosing the controllers is left to
    // `filter_hid_devices`.
    hid_device_info* all = hid_enumerate(0, 0);
    for (auto* d = all; d; d = d->next)
      out.push_back({d->path ? d->path : "", d->vendor_id, d->product_id, d->usage_page, d->usage,
                     utf8_of(d->serial_number), utf8_of(d->product_string)});
    // The rows hold their own copies of the path and texts by now, so the list can go.
    hid_free_enumeration(all);
    return out;
  }

  Result<std::unique_ptr<HidDevice>> open(const std::string& path) override {
    std::lock_guard lock(hidapi_mu);
    hid_device* d = hid_open_path(path.c_str());
    if (!d) {
      // With no device to ask, the reason is the library-wide text, read while the lock still
      // keeps another open or enumeration here from replacing it.
      const wchar_t* why = hid_error(nullptr);
      return fail("hidapi error: " + (why && *why ? utf8_of(why) : std::string("(could not get error message)")));
    }
    return std::unique_ptr<HidDevice>(std::make_unique<HidrawDevice>(d));
  }

  std::optional<Bytes> report_descriptor(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::optional<Bytes> out;
    int size = 0;
    hidraw_report_descriptor rd{};
    // The size is checked against the fixed array in `rd` and stored there first, because the
    // second ioctl reads it to know how much to copy. If either call fails the result stays empty,
    // and `hid_reader` then treats reads as numbered.
    if (ioctl(fd, HIDIOCGRDESCSIZE, &size) == 0 && size >= 0 && size <= HID_MAX_DESCRIPTOR_SIZE) {
      rd.size = static_cast<__u32>(size);
      if (ioctl(fd, HIDIOCGRDESC, &rd) == 0) out = Bytes(rd.value, rd.value + rd.size);
    }
    ::close(fd);
    return out;
  }
};

}  // namespace

std::shared_ptr<HidBackend> hidraw_backend() { return std::make_shared<Hidraw>(); }

}  // namespace kl
