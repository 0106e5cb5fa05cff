// For the window tests: a virtual display (Xvfb) of their own, and a
// screenshot of it read back as pixels.
#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "shell/child_process.h"

namespace halvane::shell {

// A virtual display on a free display number, for the life of the object.
class VirtualDisplay {
 public:
  // `screen`: width x height x depth, as Xvfb takes it. Its output goes
  // to xvfb.out.log and xvfb.err.log in `logs`.
  VirtualDisplay(const std::filesystem::path& xvfb, const std::filesystem::path& logs, const std::string& screen);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  // ":N", or empty when Xvfb did not start.
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<ChildProcess> child_;
  std::string display_;
};

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
  int brightness() const { return (r + g + b) / 3; }
};

std::ostream& operator<<(std::ostream& os, const Rgb& c);

// A screenshot of the whole display (ImageMagick's import), read back as
// pixels; its files are left in `dir`.
class Screenshot {
 public:
  Screenshot(const std::string& display, const std::filesystem::path& dir);
  bool ok() const { return !pixels_.empty(); }
  Rgb at(int x, int y) const;
  // The brightest pixel of a rectangle.
  int brightest(int x0, int y0, int x1, int y1) const;
  // The darkest pixel of a rectangle.
  int darkest(int x0, int y0, int x1, int y1) const;

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<unsigned char> pixels_;
};

}  // namespace halvane::shell
