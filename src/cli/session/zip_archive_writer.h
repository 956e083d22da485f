#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "platform/time_text.h"

namespace quorvel::cli {

// Which file a path led to when it was checked, so that reading it later can tell whether the
// path still leads there.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The ZIP date and time fields of a UTC time; 1980-01-01 00:00:00 outside the years the form
// holds (1980 to 2107).
struct DosTime {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
};
[[nodiscard]] DosTime dos_time(platform::UtcTime time);

// A ZIP archive of deflated members, written to a temporary file beside `path` and renamed over
// it when finished: until then, and after a failure, whatever was at `path` stays as it was.
// Member data is streamed from the source files when the archive is finished. Every member is
// marked as a regular file of mode 0600.
class ZipArchiveWriter {
 public:
  // Every member gets `modified` (UTC) as its time.
  [[nodiscard]] static tl::expected<ZipArchiveWriter, std::string> open(
      const std::filesystem::path& path, platform::UtcTime modified);

  ZipArchiveWriter(ZipArchiveWriter&&) noexcept;
  ZipArchiveWriter& operator=(ZipArchiveWriter&&) noexcept;
  ~ZipArchiveWriter();

  // A member `name` holding the regular file `source`. The file is read when the archive is
  // finished, and only if it is still the file `identity` names, still regular: a path swapped
  // meanwhile (for a link elsewhere, or a pipe that would block) fails the archive instead.
  // A name already in the archive is refused.
  [[nodiscard]] tl::expected<void, std::string> add_file(const std::filesystem::path& source,
                                                         const std::string& name,
                                                         FileIdentity identity);
  // A member `name` holding `text`.
  [[nodiscard]] tl::expected<void, std::string> add_text(const std::string& name, std::string text);
  // Writes the archive and puts it in place, readable by its owner only.
  [[nodiscard]] tl::expected<void, std::string> finish();

 private:
  struct State;
  explicit ZipArchiveWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quorvel::cli
