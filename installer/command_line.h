// Command lines for Windows child programs, written so that the Microsoft C
// runtime's argument parser gives back exactly the arguments that went in.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorlaine::installer {

// One argument as it stands in a command line: an empty argument becomes "";
// an argument with a blank or tab is enclosed in double quotes; a double
// quote gets a backslash before it and the backslashes directly before it are
// doubled, as are the backslashes at the end of an enclosed argument.
// Anything else is written as it is.
std::string quote_argument(std::string_view arg);

// The program followed by its arguments, each quoted as above, joined by blanks.
std::string command_line(std::string_view program, const std::vector<std::string>& args);

}  // namespace vorlaine::installer
