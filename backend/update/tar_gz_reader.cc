/*
 * Lists the entries of a .tar.gz file without writing anything to disk. read_entries puts a
 * TarReader over a GzipStream: the stream inflates on demand, and the reader takes a 512-byte
 * header, applies pending long-name and pax headers to it, and passes over the file's data. Both
 * only move forward, so an entry's data and padding must be consumed in full before the next
 * header is read. Forms that tar programs may read differently are refused, and a failed check
 * throws, so no partial list is returned.
 */
#include "update/tar_gz_reader.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <system_error>

#include "core/fs_util.h"
#include "core/text.h"

namespace halvane::tar_gz {

namespace {

constexpr std::size_t BLOCK = 512;
// Far beyond what the program's archive holds (a few hundred entries and
// tens of MiB); the bounds keep a hostile archive from taking the memory or
// the time of the backend.
constexpr std::size_t MAX_ENTRIES = 100000;
constexpr std::uint64_t MAX_UNPACKED_BYTES = std::uint64_t(4) << 30;
constexpr std::size_t MAX_LONG_NAME_BYTES = 64 * 1024;
constexpr std::size_t MAX_EXTENDED_HEADER_BYTES = 1024 * 1024;

AppError unreadable() { return refused("is not a readable .tar.gz archive"); }

// The unpacked bytes of every gzip member of a file in turn, as "gzip -d"
// gives them to tar. Zero bytes after the last member are allowed.
class GzipStream {
 public:
  explicit GzipStream(const fs::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)) {
    if (!fd_) {
      int err = errno;
      throw std::system_error(err, std::generic_category(), "cannot open " + file.string());
    }
    // 15 is the largest window; adding 16 makes zlib accept only the gzip wrapper, whose checksum
    // and length inflate verifies at the end of each member.
    if (inflateInit2(&zs_, 15 + 16) != Z_OK) throw std::runtime_error("zlib cannot start");
  }
  ~GzipStream() { inflateEnd(&zs_); }
  // zlib's internal state points back at zs_, and the destructor frees that state, so a copy would
  // break both.
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Up to `size` bytes; fewer only at the end of the data.
  std::size_t read(char* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size && !done_) {
      if (zs_.avail_in == 0 && !refill()) {
        if (in_member_) throw unreadable();  // cut short
        done_ = true;
        break;
      }
      if (!in_member_) {
        // Between members. Once a zero byte is seen, only zeros may follow up to the end of the
        // file; trailing_zeros_ carries this rule across refills.
        if (trailing_zeros_ || *zs_.next_in == 0) {
          while (zs_.avail_in > 0 && *zs_.next_in == 0) {
            ++zs_.next_in;
            --zs_.avail_in;
          }
          trailing_zeros_ = true;
          if (zs_.avail_in > 0) throw unreadable();
          continue;
        }
        in_member_ = true;  // another member follows
      }
      zs_.next_out = reinterpret_cast<Bytef*>(out + got);
      zs_.avail_out = static_cast<uInt>(size - got);
      int rc = inflate(&zs_, Z_NO_FLUSH);
      got = size - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        // Keeps next_in and avail_in, so the loop goes on with the byte right after the finished
        // member.
        inflateReset(&zs_);
        in_member_ = false;
      } else if (rc == Z_BUF_ERROR && zs_.avail_in == 0) {
        continue;  // needs more input
      } else if (rc != Z_OK) {
        throw unreadable();
      }
    }
    return got;
  }

 private:
  // Called only when the input is used up. Returns false at the end of the file; whether that is
  // an error depends on in_member_, which read() checks.
  bool refill() {
    ssize_t n;
    do {
      n = ::read(fd_.get(), input_.data(), input_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      int err = errno;
      throw std::system_error(err, std::generic_category(), "cannot read the update package");
    }
    zs_.next_in = input_.data();
    zs_.avail_in = static_cast<uInt>(n);
    return n > 0;
  }

  UniqueFd fd_;
  z_stream zs_{};
  std::vector<unsigned char> input_ = std::vector<unsigned char>(64 * 1024);
  bool in_member_ = true;  // the file must hold one member at least
  bool trailing_zeros_ = false;
  bool done_ = false;
};

// A numeric header field: octal digits between blanks and NULs, or the
// base-256 form (first byte 0x80) tar uses for large values.
std::optional<std::uint64_t> header_number(const char* field, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(field[i]); };
  if (byte(0) == 0x80) {
    std::uint64_t value = 0;
    for (std::size_t i = 1; i < length; ++i) {
      // Below 2^55 a shift by 8 bits stays below 2^63, so the result also fits a signed 64-bit
      // number.
      if (value >> 55) return std::nullopt;
      value = (value << 8) | byte(i);
    }
    return value;
  }
  std::size_t i = 0;
  while (i < length && field[i] == ' ') ++i;
  // For example "0000644" followed by a NUL gives 6 * 64 + 4 * 8 + 4 = 420. A field without digits
  // is nullopt, not 0.
  std::uint64_t value = 0;
  bool digits = false;
  for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (value >> 60) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
    digits = true;
  }
  for (; i < length; ++i)
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  if (!digits) return std::nullopt;
  return value;
}

// A NUL-terminated text field.
std::string header_text(const char* field, std::size_t length) { return std::string(field, strnlen(field, length)); }

// The sum covers all 512 header bytes, with the checksum field itself (bytes 148 to 155) counted
// as blanks. Some old tar programs added the bytes as signed, so either sum is accepted; the two
// differ only when a byte is 0x80 or above.
bool checksum_matches(const char* block) {
  auto stored = header_number(block + 148, 8);
  if (!stored) return false;
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < BLOCK; ++i) {
    bool in_field = i >= 148 && i < 156;
    unsigned_sum += in_field ? ' ' : static_cast<unsigned char>(block[i]);
    signed_sum += in_field ? ' ' : static_cast<signed char>(block[i]);
  }
  return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

// The records "LENGTH KEY=VALUE\n" of an extended (pax) header.
std::map<std::string, std::string> pax_records(std::string_view data) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t length = 0, i = pos;
    for (; i < data.size() && data[i] >= '0' && data[i] <= '9'; ++i) {
      length = length * 10 + static_cast<std::size_t>(data[i] - '0');
      // Checked at each digit, so a long run of digits can't overflow length.
      if (length > data.size()) throw unreadable();
    }
    // The length counts the whole record, its own digits and the newline included: "11 path=ab\n"
    // is 11 bytes. The smallest record has its digits plus three bytes: blank, '=' and newline.
    if (i == pos || i >= data.size() || data[i] != ' ' || length < i - pos + 3 || pos + length > data.size() ||
        data[pos + length - 1] != '\n')
      throw unreadable();
    std::string_view record = data.substr(i + 1, pos + length - 1 - (i + 1));
    std::size_t eq = record.find('=');
    if (eq == std::string_view::npos) throw unreadable();
    // A key given twice keeps its last value.
    out[std::string(record.substr(0, eq))] = std::string(record.substr(eq + 1));
    pos += length;
  }
  return out;
}

// Everything tar would unpack, read to the end of the data. Blocks of zeros
// are passed over rather than taken as the end: tar goes on after a single
// one, and reading on checks at least what tar unpacks. Reads from `in`,
// which outlives it (both live in read_entries).
class TarReader {
 public:
  explicit TarReader(GzipStream& in) : in_(in) {}

  std::vector<Entry> entries() {
    std::vector<Entry> out;
    char block[BLOCK];
    // What 'L', 'K' and 'x' headers say about the next real entry. They are cleared once applied;
    // one still pending at a zero block or at the end of the data makes the archive unreadable.
    std::optional<std::string> long_name, long_target;
    std::optional<std::map<std::string, std::string>> extended;
    while (read_block(block)) {
      if (std::all_of(block, block + BLOCK, [](char c) { return c == 0; })) {
        if (long_name || long_target || extended) throw unreadable();
        continue;
      }
      if (!checksum_matches(block)) throw unreadable();
      auto size = header_number(block + 124, 12);
      if (!size) throw unreadable();
      const char type = block[156];
      if (type == 'L' || type == 'K') {
        auto& slot = type == 'L' ? long_name : long_target;
        // A second long name before the entry it belongs to is refused, and the size is bounded
        // before read_data allocates that much.
        if (slot || *size > MAX_LONG_NAME_BYTES) throw unreadable();
        std::string data = read_data(*size);
        slot = data.substr(0, data.find('\0'));
        continue;
      }
      if (type == 'x' || type == 'g') {
        if (*size > MAX_EXTENDED_HEADER_BYTES) throw unreadable();
        auto records = pax_records(read_data(*size));
        for (const auto& [key, value] : records)
          if (key.rfind("GNU.sparse.", 0) == 0) throw refused("holds a sparse file, which an update has no use for");
        if (type == 'g') {
          // Values for every entry that follows: a name or a size there would
          // make tar read the archive another way.
          for (const char* key : {"path", "linkpath", "size"})
            if (records.count(key)) throw unreadable();
          continue;
        }
        if (extended) throw unreadable();
        extended = std::move(records);
        continue;
      }

      Entry e;
      e.name = header_text(block, 100);
      // Only the POSIX magic has a prefix at byte 345. The GNU format writes "ustar" followed by
      // blanks and uses those bytes for other fields.
      if (std::memcmp(block + 257, "ustar\0", 6) == 0) {
        std::string prefix = header_text(block + 345, 155);
        if (!prefix.empty()) e.name = prefix + "/" + e.name;
      }
      e.target = header_text(block + 157, 100);
      // Later sources win: header field, then long name, then pax record.
      if (long_name) e.name = *long_name;
      if (long_target) e.target = *long_target;
      if (extended) {
        auto& x = *extended;
        if (auto it = x.find("path"); it != x.end()) e.name = it->second;
        if (auto it = x.find("linkpath"); it != x.end()) e.target = it->second;
        if (auto it = x.find("size"); it != x.end()) {
          const std::string& digits = it->second;
          // At most 18 digits always fit 64 bits, so stoull can't throw here. This size replaces
          // the header's and decides how much data is passed over.
          if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos)
            throw unreadable();
          size = std::stoull(digits);
        }
      }
      long_name.reset();
      long_target.reset();
      extended.reset();
      if (e.name.empty() || e.name.find('\0') != std::string::npos || e.target.find('\0') != std::string::npos)
        throw unreadable();

      const bool slash_end = e.name.back() == '/';
      // The kind follows the type byte, so GNU sparse files ('S'), devices and pipes end in the
      // default case.
      switch (type) {
        case '0':
        case '\0':
        case '7':
          // An old-style entry named with a final slash is a folder to tar.
          e.kind = slash_end ? Kind::Folder : Kind::File;
          break;
        case '5':
          e.kind = Kind::Folder;
          break;
        case '1':
          e.kind = Kind::HardLink;
          break;
        case '2':
          e.kind = Kind::SymLink;
          break;
        default:
          throw refused("holds an entry of a kind an update has no use for: " + shown(e.name));
      }
      // Only files carry data; anything else with data is read differently
      // by different tar programs.
      if (e.kind != Kind::File && *size != 0) throw unreadable();
      skip_data(*size);

      auto parts = name_parts(e.name);
      if (!parts) throw refused("holds a path outside its folder: " + shown(e.name));
      e.parts = std::move(*parts);
      // A name such as "./" has no parts left and stands for the archive's own root, which can
      // only be a folder.
      if (e.parts.empty() && e.kind != Kind::Folder) throw refused("holds a path outside its folder: " + shown(e.name));
      if (out.size() >= MAX_ENTRIES) throw refused("holds too many entries");
      out.push_back(std::move(e));
    }
    if (long_name || long_target || extended) throw unreadable();
    return out;
  }

 private:
  bool read_block(char* block) {
    std::size_t n = in_.read(block, BLOCK);
    if (n == 0) return false;
    // A partial block means the data doesn't end on a 512-byte boundary.
    if (n < BLOCK) throw unreadable();
    count(BLOCK);
    return true;
  }
  // unpacked_ is at most 4 GiB before the addition and the sizes given are below 2^63, so the sum
  // can't wrap.
  void count(std::uint64_t bytes) {
    unpacked_ += bytes;
    if (unpacked_ > MAX_UNPACKED_BYTES) throw refused("is too large when unpacked");
  }
  // Allocates size bytes at once, so the caller must have bounded size.
  std::string read_data(std::uint64_t size) {
    std::string data(static_cast<std::size_t>(size), '\0');
    if (size > 0 && in_.read(data.data(), data.size()) != data.size()) throw unreadable();
    count(size);
    skip_padding(size);
    return data;
  }
  void skip_data(std::uint64_t size) {
    // Counted before reading, so an entry that declares too much is refused without inflating it.
    count(size);
    std::uint64_t left = size;
    while (left > 0) {
      std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_.size()));
      if (in_.read(buffer_.data(), piece) != piece) throw unreadable();
      left -= piece;
    }
    skip_padding(size);
  }
  void skip_padding(std::uint64_t size) {
    // Data is filled up to a whole block: 700 bytes take 324 more, while 1024 take none thanks to
    // the outer remainder.
    std::size_t pad = static_cast<std::size_t>((BLOCK - size % BLOCK) % BLOCK);
    char buffer[BLOCK];
    if (pad > 0 && in_.read(buffer, pad) != pad) throw unreadable();
  }

  GzipStream& in_;
  std::uint64_t unpacked_ = 0;
  std::vector<char> buffer_ = std::vector<char>(64 * 1024);
};

}  // namespace

AppError refused(const std::string& message) { return AppError("Update package " + message, 502); }

// For names from the archive that go into messages: control characters become '?', so a name can't
// break the line, and long names are cut.
std::string shown(std::string_view name) {
  std::string out = utf8_prefix(utf8_repair(name), 200);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

std::string joined(const Path& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}
std::string joined(const Path& parts) { return joined(parts, parts.size()); }

// Keeps empty parts: "a//b/" gives "a", "", "b", "", and an empty text gives one empty part.
// name_parts relies on this and drops them itself.
std::deque<std::string> split(std::string_view text) {
  std::deque<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    out.emplace_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Brings a name to its plain parts: "./a//b/" becomes "a", "b". An absolute name, or ".."
// anywhere, is nullopt, even where it would stay inside, as in "a/../b".
std::optional<Path> name_parts(std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::nullopt;
  Path out;
  for (auto& part : split(name)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    out.push_back(std::move(part));
  }
  return out;
}

std::vector<Entry> read_entries(const std::filesystem::path& file) {
  GzipStream gzip(file);
  return TarReader(gzip).entries();
}

}  // namespace halvane::tar_gz
