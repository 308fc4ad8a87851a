// Lexical path joining for the installer: nothing is looked up on disk.
// Pure functions, safe from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vorlaine::installer {

// The separator of the platform the installer runs on: "\" on Windows, "/"
// elsewhere (the core is also built on Linux for its tests).
#ifdef _WIN32
inline constexpr char kNativeSeparator = '\\';
#else
inline constexpr char kNativeSeparator = '/';
#endif

// Joins the non-empty parts with `sep` and normalises the result: runs of
// separators collapse to one, "." parts drop out, a ".." part removes the
// part before it, and no trailing separator remains. With "\" as the
// separator "/" counts as one too, and a leading drive ("C:") or a leading
// "\\" of a network path is kept as it is. A rooted path loses ".." parts
// that would climb above the root; a relative one keeps them. All parts empty
// gives "", parts that cancel out give ".".
std::string join_path(std::initializer_list<std::string_view> parts, char sep = kNativeSeparator);

}  // namespace vorlaine::installer
