// HID controller ids, the report-descriptor scan and the split of a read, and the HID
// answers that only the HID half has.
#include <gtest/gtest.h>

#include "devices/device_world.hpp"
#include "devices/hid.hpp"

namespace kltest {
namespace {

// Checks the HID code at three depths: free functions run over tables of rows, commands asked of a
// DeviceWorld whose HID backend the test edits through `change`, and the hidraw backend itself on
// paths that are no hidraw nodes. The reader tests follow one order: plug a controller, open it
// for window A, then feed or break it, then ask for what was received. Listings made by `pad`
// default to usage page 1 and usage 8, the pair the filter lets through, so a row names these only
// when it tests them.
kl::HidListing pad(std::string path, std::uint16_t vendor, std::uint16_t product, std::string serial,
                   std::uint16_t page = 1, std::uint16_t usage = 8) {
  return {std::move(path), vendor, product, page, usage, std::move(serial), "Pad"};
}

TEST(HidIds, FromEnumeration) {
  struct Row {
    const char* why;
    std::vector<kl::HidListing> listed;
    std::vector<std::string> ids;
  };
  // The leading "!" in the row that uses this shows that characters are filtered before the cut:
  // cutting "!" and forty x to 40 first would leave only 39 x.
  const std::string forty(40, 'x');
  // Vendor and product are four lower-case hex digits, so 0x046d gives 046d and 1 gives 0001. With
  // a usable serial number the last part is serial, dot, ordinal; without one it is the ordinal
  // alone.
  const Row rows[] = {
      {"two identical controllers without serial numbers count in enumeration order",
       {pad("/a", 0x1234, 0xabcd, ""), pad("/b", 0x1234, 0xabcd, "")},
       {"hid:1234:abcd:0", "hid:1234:abcd:1"}},
      {"the ordinal counts same-model controllers whatever their serial numbers",
       {pad("/a", 0x1234, 0xabcd, "S1"), pad("/b", 0x1234, 0xabcd, "S2")},
       {"hid:1234:abcd:S1.0", "hid:1234:abcd:S2.1"}},
      {"a serial number keeps letters, digits, - . _", {pad("/a", 0x1234, 0xabcd, "AB-12")}, {"hid:1234:abcd:AB-12.0"}},
      {"a serial number of only other characters gives the bare ordinal",
       {pad("/a", 0x046d, 0xc626, "#/ \xC3\xA9")},
       {"hid:046d:c626:0"}},
      {"more than 40 allowed characters keep the first 40",
       {pad("/a", 1, 2, "!" + forty + "yz")},
       {"hid:0001:0002:" + forty + ".0"}},
      {"two entries with one path are one controller", {pad("/a", 1, 2, ""), pad("/a", 1, 2, "")}, {"hid:0001:0002:0"}},
      {"only usage page 1, usage 8",
       {pad("/k", 1, 2, "", 1, 6), pad("/m", 1, 2, "", 12, 8), pad("/a", 1, 2, "")},
       {"hid:0001:0002:0"}},
      {"other models do not move the ordinal",
       {pad("/a", 1, 2, ""), pad("/b", 1, 3, ""), pad("/c", 1, 2, "")},
       {"hid:0001:0002:0", "hid:0001:0003:0", "hid:0001:0002:1"}},
  };
  // Comparing whole vectors checks the number and the order of the controllers as well as their
  // ids, which is how a dropped or merged entry shows.
  for (const auto& row : rows) {
    std::vector<std::string> ids;
    for (const auto& d : kl::filter_hid_devices(row.listed)) ids.push_back(d.id);
    EXPECT_EQ(ids, row.ids) << row.why;
  }
}

TEST(HidIds, ProductNameKeeps120Characters) {
  // 130 characters make 260 bytes. The 120 kept are 240 bytes, so a limit that counted bytes would
  // stop after 60 characters and fail here.
  std::string long_name;
  for (int i = 0; i < 130; ++i) long_name += "\xC3\xA9";  // é, two bytes each
  auto listed = kl::filter_hid_devices({{"/a", 1, 2, 1, 8, "", long_name}});
  // Fatal, because the next line indexes the first entry and an empty list has none.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].product_name, long_name.substr(0, 240));
}

TEST(HidDescriptor, ReportIdScan) {
  struct Row {
    const char* why;
    kl::Bytes descriptor;
    bool numbered;
  };
  // The low two bits of an item's first byte give its data size (0, 1, 2 or 4 bytes), the next two
  // its type, the high four its tag. So 0x85 is global, tag 8, one byte; 0x89 has the same tag but
  // is local; 0x27 carries four bytes, which makes the 0x85 behind it data; 0x86 wants two bytes
  // where one is left.
  const Row rows[] = {
      {"usage page, usage, collection: no Report ID", {0x05, 0x01, 0x09, 0x08, 0xA1, 0x01, 0xC0}, false},
      {"a Report ID item (global, tag 8)", {0x05, 0x01, 0x09, 0x08, 0xA1, 0x01, 0x85, 0x01}, true},
      {"a 4-byte item is passed over whole", {0x27, 0x85, 0x00, 0x00, 0x00}, false},
      {"a long item is its size plus 3 bytes", {0xFE, 0x02, 0x00, 0x85, 0x01, 0x85, 0x01}, true},
      {"a long item hides what looks like a Report ID inside it", {0xFE, 0x02, 0x00, 0x85, 0x01}, false},
      {"a long item whose size byte is past the end", {0x05, 0x01, 0xFE}, false},
      {"an item past the end stops the scan", {0x05, 0x01, 0x86, 0x01}, false},
      {"a local item with tag 8 is not a Report ID", {0x89, 0x01}, false},
      {"empty", {}, false},
  };
  for (const auto& row : rows) EXPECT_EQ(kl::numbers_reports(row.descriptor), row.numbered) << row.why;

  // A zero byte is an item without data, so the scan moves one byte at a time and the Report ID
  // sits at index 4096, the first one beyond the limit.
  kl::Bytes late(4096, 0x00);  // 4096 one-byte items, then a Report ID past the read
  late.push_back(0x85);
  late.push_back(0x01);
  EXPECT_FALSE(kl::numbers_reports(late)) << "only the first 4096 bytes are scanned";
}

TEST(HidReports, Split) {
  struct Row {
    const char* why;
    kl::Bytes read;
    bool numbered;
    std::uint8_t report_id;
    kl::Bytes bytes;
  };
  // The same single byte 3 appears with both settings: as the id with nothing after it, and as
  // data under id 0.
  const Row rows[] = {
      {"numbered: the first byte is the id", {3, 10, 20}, true, 3, {10, 20}},
      {"numbered, one byte: the id and no bytes", {3}, true, 3, {}},
      {"not numbered: id 0 and every byte", {3}, false, 0, {3}},
  };
  for (const auto& row : rows) {
    auto r = kl::split_report(row.read, row.numbered);
    EXPECT_EQ(r.report_id, row.report_id) << row.why;
    EXPECT_EQ(r.bytes, row.bytes) << row.why;
  }
}

// Through the reader: a one-byte report by the device's descriptor, or without one.
TEST(HidReports, ReaderTakesTheDescriptor) {
  struct Row {
    const char* why;
    std::optional<kl::Bytes> descriptor;
    std::string answer;
  };
  // One fed byte, 9, tells the cases apart: it comes back either as the report id or as the only
  // data byte.
  const Row rows[] = {
      {"numbers its reports", kl::Bytes{0x85, 0x02}, R"([{"reportId":9,"bytes":[]}])"},
      {"numbers none", kl::Bytes{0x05, 0x01}, R"([{"reportId":0,"bytes":[9]}])"},
      {"descriptor unreadable: taken as numbering", std::nullopt, R"([{"reportId":9,"bytes":[]}])"},
  };
  for (const auto& row : rows) {
    DeviceWorld w;
    HidSide::plug(w, 0);
    // Set before the open, so the descriptor is in place whenever the reader asks for it.
    w.hid->change([&] { w.hid->descriptors[HidSide::key(0)] = row.descriptor; });
    ASSERT_EQ(w.answer("kl_hid_open", "A", HidSide::id(0)), "null");
    feed<HidSide>(w, 0, {{9}});
    EXPECT_EQ(w.answer("kl_hid_recv", "A", HidSide::id(0)), row.answer) << row.why;
  }
}

// A controller pulled out: the reader's read fails and the entry is gone without a listing.
TEST(HidReports, ReadErrorMarksGone) {
  DeviceWorld w;
  HidSide::plug(w, 0);
  ASSERT_EQ(w.answer("kl_hid_open", "A", HidSide::id(0)), "null");
  w.hid->change([&] { w.hid->devices[HidSide::key(0)].broken = true; });
  // The reader meets the broken device in its own time. Asking before the open count falls to 0
  // could still find the device open.
  wait_open_count<HidSide>(w, 0, 0);
  EXPECT_EQ(w.answer("kl_hid_recv", "A", HidSide::id(0)), "gone: the device was unplugged");
  // The unplugged answer is given once; taking it uses up the entry, and the window is then told
  // that the device is not open.
  EXPECT_EQ(w.answer("kl_hid_recv", "A", HidSide::id(0)), "closed: this device is not open");
}

TEST(HidCommands, ListBlockedRule) {
  DeviceWorld w;
  HidSide::plug(w, 0x1a);
  // The id holds the product in hex, 001a, while the JSON fields are decimal: 0x1234 is 4660 and
  // 0x1a is 26.
  EXPECT_EQ(w.call("kl_hid_list", "main").text(),
            R"([{"id":"hid:1234:001a:0","vendorId":4660,"productId":26,"productName":"Pad","usagePage":1,"usage":8}])");
  // Asked twice to show that asking does not change either answer.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(w.call("kl_hid_blocked", "main").text(), "0");
    EXPECT_EQ(w.call("kl_hid_rule", "main").text(), R"("")");
  }
  EXPECT_EQ(w.call("kl_hid_open", "main").text(),
            "invalid args `id` for command `kl_hid_open`: command kl_hid_open missing required key id")
      << "refused by the command layer";
}

TEST(HidCommands, OpenFailureText) {
  DeviceWorld w;
  HidSide::plug(w, 0);
  w.hid->hold_next_open();
  // Released before the open is asked for: the call below waits for its answer on this thread, so
  // nothing here could release it later.
  w.hid->release_held();
  EXPECT_EQ(w.answer("kl_hid_open", "A", HidSide::id(0)), "failed: held by the test");
}

// The hidraw ioctls on what is not a hidraw node: no descriptor, so the reader takes the
// device as numbering its reports.
TEST(Hidraw, NoDescriptorFromWhatIsNotHidraw) {
  auto backend = kl::hidraw_backend();
  // The two paths fail at different steps: /dev/null can be opened but does not know the hidraw
  // ioctls, the other path cannot be opened at all. Both give no descriptor.
  EXPECT_EQ(backend->report_descriptor("/dev/null"), std::nullopt);
  EXPECT_EQ(backend->report_descriptor("/nonexistent/hidraw0"), std::nullopt);
  // Only success is checked, not the count, since the machine running the test may have
  // controllers of its own.
  EXPECT_TRUE(backend->enumerate().ok()) << "an enumeration without controllers is an empty list";
}

TEST(BytesEntry, Written) {
  struct Row {
    std::string before;
    kl::Bytes bytes;
    std::string after;
  };
  // The entry is appended to an object still open: a comma comes first only when a field is
  // already there, and the closing brace is left to the caller.
  const Row rows[] = {
      {"{", {}, R"({"bytes":[])"},
      {"{", {0, 127, 255}, R"({"bytes":[0,127,255])"},
      {R"({"reportId":1)", {4}, R"({"reportId":1,"bytes":[4])"},
  };
  // Taken by value because the call appends to `before` and the table is const.
  for (auto row : rows) {
    kl::write_bytes_entry(row.before, row.bytes);
    EXPECT_EQ(row.before, row.after);
  }
}

}  // namespace
}  // namespace kltest
