/*
 * Runs a private X server and reads its screen back as pixels. Construction blocks until the
 * server reports its display number or closes its output, then hands both pipes to detached log
 * threads. A screenshot goes through a PNG and a PPM file into one byte array, which the pixel and
 * rectangle queries index; check ok() first, since a failed capture leaves it empty.
 */
#include "virtual_display.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "shell/launcher.h"

namespace halvane::shell {

namespace fs = std::filesystem;

VirtualDisplay::VirtualDisplay(const fs::path& xvfb, const fs::path& logs, const std::string& screen) {
  // -displayfd 1: Xvfb picks a free display and writes its number to standard output.
  child_ = ChildProcess::spawn(SpawnSpec{xvfb, {"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"}, logs, {}});
  int out = child_->take_stdout();
  std::string number;
  char c;
  while (::read(out, &c, 1) == 1 && c != '\n') number += c;
  // Starts only after the number is read, as two readers on one pipe would split its bytes between
  // them.
  std::thread(pipe_log, out, logs / "xvfb.out.log").detach();
  std::thread(pipe_log, child_->take_stderr(), logs / "xvfb.err.log").detach();
  if (!number.empty()) display_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
  try {
    child_->kill();
    child_->wait();
  } catch (const std::exception&) {
  }
}

std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "rgb(" << c.r << "," << c.g << "," << c.b << ")";
}

Screenshot::Screenshot(const std::string& display, const fs::path& dir) {
  fs::path png = dir / "screen.png";
  fs::path ppm = dir / "screen.ppm";
  std::string cmd = "import -display " + display + " -window root '" + png.string() + "' && convert '" +
                    png.string() + "' -depth 8 '" + ppm.string() + "'";
  if (std::system(cmd.c_str()) != 0) return;
  std::ifstream in(ppm, std::ios::binary);
  std::string magic;
  int max = 0;
  in >> magic >> width_ >> height_ >> max;
  // One whitespace byte ends the header; left unread, it would shift every colour by a byte.
  in.get();
  if (magic != "P6" || max != 255) return;
  pixels_.resize(static_cast<size_t>(width_ * height_ * 3));
  in.read(reinterpret_cast<char*>(pixels_.data()), static_cast<std::streamsize>(pixels_.size()));
  if (!in) pixels_.clear();
}

Rgb Screenshot::at(int x, int y) const {
  // Three bytes per pixel, row by row: at width 1600, (20, 2) starts at (2 * 1600 + 20) * 3 =
  // 9660. The point must lie inside the image.
  size_t i = static_cast<size_t>((y * width_ + x) * 3);
  return {pixels_[i], pixels_[i + 1], pixels_[i + 2]};
}

int Screenshot::brightest(int x0, int y0, int x1, int y1) const {
  int best = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) best = std::max(best, at(x, y).brightness());
  return best;
}

int Screenshot::darkest(int x0, int y0, int x1, int y1) const {
  // x1 and y1 are exclusive; an empty rectangle gives 255 here and 0 in brightest().
  int best = 255;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) best = std::min(best, at(x, y).brightness());
  return best;
}

}  // namespace halvane::shell
