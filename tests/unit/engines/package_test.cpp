// Job packages as Python's zipfile writes them, and packages whose headers lie.
#include <zlib.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "engines/package.hpp"
#include "support/temp_folder.hpp"

namespace {

using kl::test::TempFolder;
using Bytes = std::vector<std::uint8_t>;

// Stores the low byte first, as ZIP numbers are laid out. The casts keep 16 bits, so a larger
// value loses its upper part without notice.
void put16(Bytes& b, unsigned v) {
  b.push_back(std::uint8_t(v));
  b.push_back(std::uint8_t(v >> 8));
}
// Low half first, then high half: with put16 this turns 0x04034B50 into the bytes 50 4B 03 04, the
// "PK" mark of a local header.
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}

// An unset crc or size gives an honest header; a set one makes the header lie while the data stays
// as it is. The cases fill this struct by position, so the order of the fields matters.
struct Local {
  std::string name;
  std::string data;
  unsigned method = 0;
  std::optional<std::uint32_t> crc;   // the data's own when none
  std::optional<std::uint32_t> size;  // the data's length when none
  std::string extra;
};

// One local header and its data, as a ZIP writer lays them out.
void append(Bytes& b, const Local& e) {
  put32(b, 0x04034B50);
  put16(b, 20);
  // No flag is set, so the header promises no data descriptor and its own sizes count.
  put16(b, 0);
  put16(b, e.method);
  put16(b, 0);
  put16(b, 0);
  put32(b,
        e.crc ? *e.crc : std::uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), uInt(e.data.size()))));
  // Only this first size, the compressed one, can be made to lie. The uncompressed size after it
  // stays the data's true length.
  put32(b, e.size ? *e.size : std::uint32_t(e.data.size()));
  put32(b, std::uint32_t(e.data.size()));
  put16(b, unsigned(e.name.size()));
  // The fixed part ends here after 4 + 10 + 12 + 4 = 30 bytes, so the data begins at 30 plus the
  // lengths of name and extra field.
  put16(b, unsigned(e.extra.size()));
  b.insert(b.end(), e.name.begin(), e.name.end());
  b.insert(b.end(), e.extra.begin(), e.extra.end());
  b.insert(b.end(), e.data.begin(), e.data.end());
}

// Writes no central directory and no end record: the reader has to manage with the local headers
// alone.
Bytes package(const std::vector<Local>& entries) {
  Bytes b;
  for (const auto& e : entries) append(b, e);
  return b;
}

// "name=size" per entry, or the refusal.
std::string read(const Bytes& body) {
  // A refusal and a listing share one string, so a single column of expected text serves both
  // kinds of case.
  auto entries = kl::read_package(body);
  if (!entries) return entries.error();
  std::string out;
  for (const auto& e : *entries) out += e.name + "=" + std::string(e.bytes.begin(), e.bytes.end()) + ";";
  return out;
}

// Archives as Python's zipfile writes them.
TEST(Package, ArchivesOfPythonsZipfile) {
  TempFolder dir;
  // The Stream class says it cannot seek, so zipfile cannot go back to fill in sizes and puts them
  // after the data.
  std::string script = R"(
import io, sys, zipfile
out = sys.argv[1]
files = [("korvelin-render.json", b"{}"), ("scene.usda", b"#usda 1.0\n"), ("textures/wood.png", b"\x89PNG")]
with zipfile.ZipFile(out + "/stored.zip", "w", zipfile.ZIP_STORED) as z:
    for n, d in files: z.writestr(n, d)
class Stream(io.RawIOBase):
    def __init__(self): self.buf = bytearray()
    def writable(self): return True
    def seekable(self): return False
    def write(self, b): self.buf += b; return len(b)
s = Stream()
with zipfile.ZipFile(s, "w", zipfile.ZIP_STORED) as z:
    with z.open("streamed.txt", "w") as f: f.write(b"later sizes")
open(out + "/descriptors.zip", "wb").write(bytes(s.buf))
with zipfile.ZipFile(out + "/deflated.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("a.txt", b"a" * 100)
)";
  dir.write("make.py", script);
  ASSERT_EQ(std::system(("python3 " + (dir / "make.py").string() + " " + dir.str()).c_str()), 0);
  auto file = [&](const char* name) {
    auto text = kl::test::read_text(dir / name);
    return Bytes(text.begin(), text.end());
  };
  Bytes stored = file("stored.zip");
  // The same archive from its central directory on: not a local header where it begins.
  std::size_t cd = 0;
  for (std::size_t i = 0; i + 4 <= stored.size(); ++i)
    if (stored[i] == 'P' && stored[i + 1] == 'K' && stored[i + 2] == 1 && stored[i + 3] == 2) {
      cd = i;
      break;
    }
  // With cd at 0 the swap below would change nothing and the case would read an ordinary archive.
  ASSERT_GT(cd, 0u);
  Bytes directory_first(stored.begin() + std::ptrdiff_t(cd), stored.end());
  directory_first.insert(directory_first.end(), stored.begin(), stored.begin() + std::ptrdiff_t(cd));

  struct Case {
    const char* why;
    Bytes body;
    std::string read;
  } cases[] = {
      {"stored; the central directory and end record are not read", stored,
       "korvelin-render.json={};scene.usda=#usda 1.0\n;textures/wood.png=\x89PNG;"},
      {"sizes in a data descriptor: the local header's zeros", file("descriptors.zip"), "streamed.txt=;"},
      {"central directory first: no entries", directory_first, ""},
      {"deflated", file("deflated.zip"), "compressed_entry: the package has a compressed file"},
  };
  // For the streamed entry the header's size and CRC are both 0, so it reads as an empty file; the
  // bytes "later sizes" that follow are no header and end the walk.
  for (const auto& c : cases) EXPECT_EQ(read(c.body), c.read) << c.why;
}

TEST(Package, Refusals) {
  // One byte less than the 30 of a local header, with the right first two letters.
  Bytes pk29(29, 0);
  pk29[0] = 0x50, pk29[1] = 0x4B;
  Bytes trailing = package({{"a", "x"}});
  trailing.insert(trailing.end(), 29, 0);
  Bytes cut = package({{"a", "xyz"}});
  // The header still promises three bytes and two are left.
  cut.pop_back();
  // Entries with two faults pin the order of the checks: method before length, name before CRC.
  // The sizes lie on either side of 1 GiB (0x40000000): 0x3fffffff passes the limit and fails for
  // missing data, 0x40000001 fails at the limit.
  struct Case {
    const char* why;
    Bytes body;
    std::string read;
  } cases[] = {
      {"29 bytes", pk29, "not_package: that is not a package"},
      {"not PK", Bytes(64, 'x'), "not_package: that is not a package"},
      {"29 trailing bytes are ignored", trailing, "a=x;"},
      {"data cut short", cut, "damaged: the package is cut short"},
      {"a size far past the body", package({{"a", "x", 0, std::nullopt, 0x3fffffff}}),
       "damaged: the package is cut short"},
      {"an entry over 1 GiB", package({{"a", "x", 0, std::nullopt, 0x40000001}}), "too_big: the package is too big"},
      {"compressed and cut short: the method first", package({{"a", "x", 8, std::nullopt, 0x3fffffff}}),
       "compressed_entry: the package has a compressed file"},
      {"a damaged file", package({{"a", "xyz", 0, 1234u}}), "damaged: a file in the package is damaged"},
      {"an empty file needs CRC 0", package({{"empty", ""}}), "empty=;"},
      {"a name that is not text", package({{"\xff", "x"}}), "bad_name: a file name is not text"},
      {"an empty name", package({{"", "x"}}), "bad_name: a file name in the package is not allowed"},
      {"a name climbing out, its data damaged too", package({{"../x", "x", 0, 99u}}),
       "bad_name: a file name in the package is not allowed"},
      {"the same name twice", package({{"a", "x"}, {"a", "y"}}), "bad_name: a file name is there twice"},
      {"case differs: two names", package({{"a", "x"}, {"A", "y"}}), "a=x;A=y;"},
      {"an extra field is skipped", package({{"a", "x", 0, std::nullopt, std::nullopt, "extra"}}), "a=x;"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.body), c.read) << c.why;
}

TEST(Package, AtMost4096Entries) {
  std::vector<Local> entries;
  // Each name is different, so the check for repeated names cannot answer before the limit on
  // entries does.
  for (int i = 0; i < 4096; ++i) entries.push_back({"f" + std::to_string(i), ""});
  auto full = kl::read_package(package(entries));
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->size(), 4096u);
  entries.push_back({"one-more", ""});
  EXPECT_EQ(read(package(entries)), "too_big: the package is too big");
}

TEST(Package, EntriesViewTheBodyRatherThanCopyIt) {
  Bytes body = package({{"big.bin", std::string(1 << 20, 'b')}});
  auto entries = kl::read_package(body);
  ASSERT_TRUE(entries.ok());
  // Thirty header bytes and the seven letters of "big.bin" come before the data. Equal pointers
  // show a view, so the body must outlive the entries.
  EXPECT_EQ((*entries)[0].bytes.data(), body.data() + 30 + 7);
}

}  // namespace
