// The playback routes' file names from the query: "rel" of a media file,
// and the "folder" and "date" of a listing, over a small recording folder
// made once (with a link that points out of it). Input: rel "\n" folder "\n" date.
#include "fuzz_check.h"
#include "playback.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

using namespace vorlaine;
namespace fs = std::filesystem;

namespace {

struct Tree {
  fs::path root;     // canonical
  fs::path outside;  // a media file beside the root, reached through a link
};

void write(const fs::path& file, std::size_t size) {
  std::ofstream(file, std::ios::binary) << std::string(size, 'x');
}

const Tree& tree() {
  static const Tree t = [] {
    // scripts/fuzz.sh names a scratch folder it clears, for runs that crash.
    const char* scratch = std::getenv("VORLAINE_FUZZ_SCRATCH");
    std::string pattern = std::string(scratch && *scratch ? scratch : "/tmp") + "/playback-XXXXXX";
    fs::create_directories(fs::path(pattern).parent_path());
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    static const fs::path top = fs::canonical(pattern);
    std::atexit([] {
      std::error_code ignore;
      fs::remove_all(top, ignore);
    });
    Tree made{top / "records", top / "elsewhere.flv"};
    const fs::path day = made.root / "cam_xxxxS_ab12" / "2024-01-01";
    fs::create_directories(day);
    fs::create_directories(made.root / "cam_xxxxS_ab12" / "notes");
    write(day / "120000.flv", 100);
    write(day / "120000.flv.play.mp4", 100);
    write(day / "130000.mp4", 100);
    write(day / "readme.txt", 100);
    write(made.outside, 100);
    fs::create_symlink(made.outside, day / "link.flv");
    fs::create_symlink("../../..", day / "up");
    return made;
  }();
  return t;
}

bool below(const fs::path& file, const fs::path& root) {
  const std::string f = file.string(), r = root.string() + "/";
  return f.starts_with(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const Tree& t = tree();
  std::string_view rest = fuzz::as_text(data, size);
  const std::string rel(fuzz::take_until(rest, '\n'));
  const std::string folder(fuzz::take_until(rest, '\n'));
  const std::string date(rest);

  // A servable file is a media file inside the recording folder, never one
  // reached by climbing out of it.
  auto resolved = playback::resolve_media(t.root, rel);
  if (auto* file = std::get_if<fs::path>(&resolved)) {
    FUZZ_CHECK(below(*file, t.root));
    FUZZ_CHECK(fs::is_regular_file(*file) && playback::has_media_suffix(*file));
    FUZZ_CHECK(fs::canonical(*file) != fs::canonical(t.outside));
  }

  for (const auto& d : playback::list_dates(t.root, folder)) FUZZ_CHECK(d == "2024-01-01");

  // Every segment listed can be fetched by the "rel" the listing gives,
  // except one whose link points out of the folder: that stays refused.
  Json segments = playback::list_segments(t.root, folder, date);
  for (const auto& s : segments) {
    auto again = playback::resolve_media(t.root, s["rel"].get<std::string>());
    if (auto* file = std::get_if<fs::path>(&again)) FUZZ_CHECK(below(*file, t.root));
    else FUZZ_CHECK(std::get<playback::MediaFailure>(again) == playback::MediaFailure::OutOfTree);
  }
  return 0;
}
