// Packs PNG images into an Apple icon file (.icns), used at build time.
// Usage: pack_icns OUT.icns TYPE=FILE.png ...   (TYPE: ic07 128px, ic08 256px, ic09 512px)
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Appends the number with its highest byte first, whatever the machine's own order: 264 becomes 00
// 00 01 08.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: pack_icns OUT.icns TYPE=FILE.png ...\n");
    return 2;
  }
  // Elements are collected first because the file header states the total length.
  std::string body;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    // The type must be exactly four characters, as in "ic07=a.png", so the path starts at index 5.
    if (eq != 4) {
      std::fprintf(stderr, "pack_icns: bad element %s\n", argv[i]);
      return 2;
    }
    std::ifstream in(arg.substr(5), std::ios::binary);
    std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "pack_icns: cannot read %s\n", arg.c_str() + 5);
      return 1;
    }
    if (png.empty()) {
      std::fprintf(stderr, "pack_icns: empty %s\n", arg.c_str() + 5);
      return 1;
    }
    body += arg.substr(0, 4);
    // The length counts the element's own 8 header bytes: a 100-byte PNG is recorded as 108.
    put_u32(body, static_cast<std::uint32_t>(png.size() + 8));
    body += png;
  }
  std::string out = "icns";
  put_u32(out, static_cast<std::uint32_t>(body.size() + 8));
  out += body;
  // Opened only after all inputs were read, so a bad input leaves an existing output file
  // untouched.
  std::ofstream file(argv[1], std::ios::binary);
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  if (!file) {
    std::fprintf(stderr, "pack_icns: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
