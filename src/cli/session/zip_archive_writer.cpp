#include "cli/session/zip_archive_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <list>

#include "platform/console_escape.h"
#include "platform/files.h"

namespace quorvel::cli {

namespace {

// A regular file, 0600, in the high half where unpackers look for the Unix mode.
constexpr zip_uint32_t kMemberAttributes = static_cast<zip_uint32_t>(S_IFREG | 0600) << 16;

// A member's data, read from its file only while the archive is written.
struct FileSource {
  std::filesystem::path path;
  FileIdentity identity;
  // The archive's first failure, in words that name the file; libzip's own do not.
  std::string* failure = nullptr;
  int fd = -1;
  zip_error_t error{};
};

zip_int64_t fail(FileSource& source, int zip_code, int system_code, std::string message) {
  zip_error_set(&source.error, zip_code, system_code);
  if (source.failure->empty()) *source.failure = std::move(message);
  return -1;
}

std::string system_failure(std::string_view what, const std::filesystem::path& path, int code) {
  return fmt::format("failed to {} {}: {}", what, platform::display_path(path),
                     std::strerror(code));
}

zip_int64_t open_source(FileSource& source) {
  // Non-blocking, so a pipe put in the file's place cannot stall the export.
  const int fd = ::open(source.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(source, ZIP_ER_OPEN, errno, system_failure("open", source.path, errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      FileIdentity{info.st_dev, info.st_ino} != source.identity) {
    ::close(fd);
    return fail(
        source, ZIP_ER_CHANGED, 0,
        fmt::format("{} was replaced while it was exported", platform::display_path(source.path)));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  source.fd = fd;
  return 0;
}

zip_int64_t file_source_callback(void* state, void* data, zip_uint64_t length,
                                 zip_source_cmd_t command) {
  auto& source = *static_cast<FileSource*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      return open_source(source);
    case ZIP_SOURCE_READ: {
      for (;;) {
        const ssize_t n = ::read(source.fd, data, length);
        if (n >= 0) return n;
        if (errno != EINTR) {
          return fail(source, ZIP_ER_READ, errno, system_failure("read", source.path, errno));
        }
      }
    }
    case ZIP_SOURCE_CLOSE:
      if (source.fd >= 0) ::close(source.fd);
      source.fd = -1;
      return 0;
    case ZIP_SOURCE_STAT: {
      // Nothing known in advance: the size is counted as the data streams.
      auto* stat = static_cast<zip_stat_t*>(data);
      zip_stat_init(stat);
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source.error, data, length);
    case ZIP_SOURCE_FREE:
      if (source.fd >= 0) ::close(source.fd);
      zip_error_fini(&source.error);
      delete &source;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_READABLE;
    default:
      zip_error_set(&source.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The library's own words name no file.
std::string archive_error(zip_t* archive, std::string_view what, std::string_view name) {
  return fmt::format("failed to {} {}: {}", what,
                     platform::escape_for_console(name, platform::KeptControls::None),
                     zip_strerror(archive));
}

// Owner-only, without following a link: a link's target is someone else's file.
tl::expected<void, std::string> restrict_access(const std::filesystem::path& path, mode_t mode) {
  if ((mode & 077) == 0 ||
      ::fchmodat(AT_FDCWD, path.c_str(), mode & 0700, AT_SYMLINK_NOFOLLOW) == 0) {
    return {};
  }
  return tl::unexpected(fmt::format("failed to restrict access to {}: {}",
                                    platform::display_path(path), std::strerror(errno)));
}

// The archive takes over an existing file's mode: make sure that is owner-only (a new file is
// created so), since the archive holds conversations. A link is replaced by the archive and its
// target left as it is. Gives whether the file was created here.
tl::expected<bool, std::string> prepare_output(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (errno != EEXIST) {
    return tl::unexpected(
        fmt::format("failed to create {}: {}", platform::display_path(path), std::strerror(errno)));
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return tl::unexpected(fmt::format("failed to inspect {}: {}", platform::display_path(path),
                                      std::strerror(errno)));
  }
  if (S_ISLNK(info.st_mode)) return false;
  if (!S_ISREG(info.st_mode)) {
    return tl::unexpected(fmt::format("{} is not a regular file", platform::display_path(path)));
  }
  if (auto restricted = restrict_access(path, info.st_mode); !restricted) {
    return tl::unexpected(std::move(restricted.error()));
  }
  return false;
}

}  // namespace

DosTime dos_time(platform::UtcTime time) {
  const std::time_t seconds = static_cast<std::time_t>(platform::to_unix_seconds(time));
  std::tm utc{};
  if (::gmtime_r(&seconds, &utc) == nullptr || utc.tm_year < 80 || utc.tm_year > 207) {
    return DosTime{0, (1 << 5) | 1};
  }
  return DosTime{
      static_cast<std::uint16_t>((utc.tm_hour << 11) | (utc.tm_min << 5) | (utc.tm_sec / 2)),
      static_cast<std::uint16_t>(((utc.tm_year - 80) << 9) | ((utc.tm_mon + 1) << 5) |
                                 utc.tm_mday)};
}

struct ZipArchiveWriter::State {
  zip_t* archive = nullptr;
  std::filesystem::path path;
  DosTime modified;
  bool created_output = false;
  std::string first_failure;
  // Member texts must outlive the archive, which reads them when it is written.
  std::list<std::string> texts;

  ~State() {
    if (archive == nullptr) return;
    zip_discard(archive);
    if (created_output) ::unlink(path.c_str());
  }

  tl::expected<void, std::string> add(const std::string& name, zip_source_t* source) {
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return tl::unexpected(archive_error(archive, "add", name));
    }
    const auto member = static_cast<zip_uint64_t>(index);
    // Members hold conversations: whoever unpacks the archive gets them readable by the owner
    // only, as the files they came from were.
    if (zip_set_file_compression(archive, member, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(archive, member, modified.time, modified.date, 0) != 0 ||
        zip_file_set_external_attributes(archive, member, 0, ZIP_OPSYS_UNIX, kMemberAttributes) !=
            0) {
      return tl::unexpected(archive_error(archive, "add", name));
    }
    return {};
  }
};

ZipArchiveWriter::ZipArchiveWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipArchiveWriter::ZipArchiveWriter(ZipArchiveWriter&&) noexcept = default;
ZipArchiveWriter& ZipArchiveWriter::operator=(ZipArchiveWriter&&) noexcept = default;
ZipArchiveWriter::~ZipArchiveWriter() = default;

tl::expected<ZipArchiveWriter, std::string> ZipArchiveWriter::open(
    const std::filesystem::path& path, platform::UtcTime modified) {
  auto created = prepare_output(path);
  if (!created) return tl::unexpected(std::move(created.error()));
  auto state = std::make_unique<State>();
  state->path = path;
  state->modified = dos_time(modified);
  state->created_output = *created;
  int code = 0;
  state->archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (state->archive == nullptr) {
    if (*created) ::unlink(path.c_str());
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string message = fmt::format("failed to open {}: {}", platform::display_path(path),
                                      zip_error_strerror(&error));
    zip_error_fini(&error);
    return tl::unexpected(std::move(message));
  }
  return ZipArchiveWriter(std::move(state));
}

tl::expected<void, std::string> ZipArchiveWriter::add_file(const std::filesystem::path& source,
                                                           const std::string& name,
                                                           FileIdentity identity) {
  auto* state = new FileSource{source, identity, &state_->first_failure};
  zip_error_init(&state->error);
  zip_source_t* data = zip_source_function(state_->archive, file_source_callback, state);
  if (data == nullptr) {
    zip_error_fini(&state->error);
    delete state;
    return tl::unexpected(archive_error(state_->archive, "add", name));
  }
  return state_->add(name, data);
}

tl::expected<void, std::string> ZipArchiveWriter::add_text(const std::string& name,
                                                           std::string text) {
  const std::string& kept = state_->texts.emplace_back(std::move(text));
  zip_source_t* data = zip_source_buffer(state_->archive, kept.data(), kept.size(), 0);
  if (data == nullptr) return tl::unexpected(archive_error(state_->archive, "add", name));
  return state_->add(name, data);
}

tl::expected<void, std::string> ZipArchiveWriter::finish() {
  if (zip_close(state_->archive) != 0) {
    if (!state_->first_failure.empty()) return tl::unexpected(state_->first_failure);
    return tl::unexpected(
        archive_error(state_->archive, "write", platform::display_path(state_->path)));
  }
  state_->archive = nullptr;
  // An archive put in a link's place may have taken the mode of the link's target.
  struct stat info {};
  if (::lstat(state_->path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    return restrict_access(state_->path, info.st_mode);
  }
  return {};
}

}  // namespace quorvel::cli
