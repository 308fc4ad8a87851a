/*
 * Reads one named value from a Cookie header and builds Set-Cookie values that set a session
 * cookie or delete one. It also formats and parses HTTP dates in the fixed GMT form with weekday,
 * day, month name, year and time.
 */
#include "http/cookies.h"

#include "base/text.h"

#include <ctime>
#include <cstdio>
#include <cstring>

namespace vorlaine::http {
namespace {
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

// Splits on ';', trims each part and returns the first whose trimmed name equals `name`, with one
// pair of surrounding double quotes removed. Parts without '=' are skipped. `a=1; b = "x y"` with
// name b gives x y, and no match gives nullopt.
std::optional<std::string> find_cookie(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto end = header.find(';');
    std::string_view pair = trim_view(header.substr(0, end));
    header = end == std::string_view::npos ? std::string_view{} : header.substr(end + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim_view(pair.substr(0, eq)) != name) continue;
    std::string_view value = trim_view(pair.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

std::string set_session_cookie(std::string_view name, std::string_view value) {
  return std::string(name) + "=" + std::string(value) + "; HttpOnly; Path=/; SameSite=lax";
}

// Sends an empty value with an expiry of `now` and Max-Age=0 so the cookie is dropped. Path and
// SameSite match set_session_cookie, so the same cookie is addressed.
std::string delete_cookie(std::string_view name, std::chrono::system_clock::time_point now) {
  return std::string(name) + "=\"\"; expires=" + http_date(now) + "; Max-Age=0; Path=/; SameSite=lax";
}

std::string http_date(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &secs);
#else
  gmtime_r(&secs, &tm);
#endif
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
  char day[4] = {}, mon[4] = {}, zone[4] = {};
  int d = 0, y = 0, hh = 0, mm = 0, ss = 0;
  std::string s(trim_view(text));
  // All eight fields must be read. %3s takes at most three characters, so the weekday stops before
  // the comma. The weekday is read but never checked against the date.
  if (std::sscanf(s.c_str(), "%3s, %d %3s %d %d:%d:%d %3s", day, &d, mon, &y, &hh, &mm, &ss, zone) != 8)
    return std::nullopt;
  if (std::strcmp(zone, "GMT") != 0) return std::nullopt;
  int month = -1;
  for (int i = 0; i < 12; ++i)
    if (std::strcmp(mon, kMonths[i]) == 0) month = i;
  // Seconds may be 60, which lands on the first second of the next minute.
  if (month < 0 || d < 1 || d > 31 || hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 || ss > 60) return std::nullopt;
  // The system clock counts nanoseconds in 64 bits (years 1678 to 2262).
  if (y < 1700 || y > 2200) return std::nullopt;
  // Days from civil (Howard Hinnant's algorithm) avoids timegm portability issues.
  int yy = y - (month < 2);
  // Shifts the year to begin in March so that the leap day falls last; mp counts months from March
  // and doy is the day within that year. Trace for d=1, month index 2, y=2000: yy=2000, era=5,
  // yoe=0, mp=0, doy=0, doe=0, so days = 5*146097 - 719468 = 11017.
  int era = (yy >= 0 ? yy : yy - 399) / 400;
  unsigned yoe = static_cast<unsigned>(yy - era * 400);
  unsigned mp = static_cast<unsigned>((month + 10) % 12);
  unsigned doy = (153 * mp + 2) / 5 + static_cast<unsigned>(d) - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  long long days = static_cast<long long>(era) * 146097 + static_cast<long long>(doe) - 719468;
  long long secs = days * 86400 + hh * 3600 + mm * 60 + ss;
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

}  // namespace vorlaine::http
