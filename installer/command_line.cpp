/*
 * Builds Windows command lines: quote_argument writes one argument so the C runtime parser reads
 * it back unchanged, and command_line joins the program and each argument, all quoted that way,
 * with single blanks.
 */
#include "command_line.h"

namespace vorlaine::installer {

std::string quote_argument(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  bool has_blank = arg.find_first_of(" \t") != std::string_view::npos;
  bool has_special = arg.find_first_of("\"\\") != std::string_view::npos;
  if (!has_blank && !has_special) return std::string(arg);

  std::string out;
  if (has_blank) out.push_back('"');
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // A quote takes its preceding run of backslashes doubled plus one: a\"b (a, backslash,
      // quote, b) becomes a\\\"b, three backslashes before the quote.
      out.append(backslashes + 1, '\\');  // double the run, then escape the quote
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    out.push_back(c);
  }
  if (has_blank) {
    out.append(backslashes, '\\');  // a run at the end must not escape the closing quote
    out.push_back('"');
  }
  return out;
}

std::string command_line(std::string_view program, const std::vector<std::string>& args) {
  std::string out = quote_argument(program);
  for (const auto& arg : args) {
    out.push_back(' ');
    out.append(quote_argument(arg));
  }
  return out;
}

}  // namespace vorlaine::installer
