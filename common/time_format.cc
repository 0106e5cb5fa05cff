/*
 * Turns the current or a given time into text, with each call working in its own buffers. The
 * local forms go through localtime_r and strftime, the HTTP form through gmtime_r and fixed name
 * tables.
 */
#include "common/time_format.h"

#include <cstdio>

namespace halvane {

std::string now_iso() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is already kept, so the divisions work on a positive number: -12600 seconds becomes
  // 12600, then 3 hours and 30 minutes, written "-03:30".
  if (off < 0) off = -off;
  char tz[48];
  std::snprintf(tz, sizeof tz, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return std::string(buf) + tz;
}

std::string now_clock() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

std::string http_date(std::time_t t) {
  // Fixed English names: the C locale's strftime names may be translated.
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  // tm counts years from 1900 and months from 0, so December is index 11.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday,
                months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string http_date() { return http_date(std::time(nullptr)); }

}  // namespace halvane
