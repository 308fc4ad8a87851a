// The Cookie request header and the Set-Cookie answers of the web session.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vorlaine::http {

// Value of the first cookie called `name` in a Cookie header ("a=1; b=2").
// Surrounding blanks and double quotes around the value are removed.
std::optional<std::string> find_cookie(std::string_view header, std::string_view name);

// Set-Cookie value that sets a session cookie: HttpOnly, Path=/, SameSite=lax;
// no Max-Age or Expires, so it ends with the browser.
std::string set_session_cookie(std::string_view name, std::string_view value);

// Set-Cookie value that deletes the cookie: empty value, Max-Age=0 and an
// Expires date equal to `now`.
std::string delete_cookie(std::string_view name, std::chrono::system_clock::time_point now);

// "Wed, 21 Oct 2015 07:28:00 GMT"
std::string http_date(std::chrono::system_clock::time_point t);
// Parses the IMF-fixdate form; nullopt when the text is not one.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

}  // namespace vorlaine::http
