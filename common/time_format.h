// The time formats the programs write: ISO 8601 local time with its offset,
// the "HH:MM:SS" log prefix, and the HTTP date.
#pragma once

#include <ctime>
#include <string>

namespace halvane {

// Local time with its UTC offset, ISO 8601 to whole seconds
// ("2026-12-15T13:05:09+01:00").
std::string now_iso();

// Local time as "HH:MM:SS" (the log line prefix).
std::string now_clock();

// RFC 7231 date of `t` (now by default), in GMT: "Tue, 15 Dec 2026 13:05:09 GMT".
std::string http_date(std::time_t t);
std::string http_date();

}  // namespace halvane
