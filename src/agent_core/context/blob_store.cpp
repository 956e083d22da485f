/*
 * Keeps long tool results as write-once files named by 26-character ids, and turns `<blob
 * id="..."/>` references in text back into their content. open makes the folder and picks the id
 * source; store draws ids and hands each to write_new, which creates the file exclusively, writes
 * it whole and only then caches the bytes. get serves from that cache first and falls back to a
 * capped file read. find_blob_reference is the one scanner: expand_blob_refs and expanded_length
 * walk matches the same way and resolve each id through get, so the computed length agrees with
 * the built text.
 */
#include "agent_core/context/blob_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/ulid.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"

namespace quorvel::agent_core {
namespace {

namespace fs = std::filesystem;

// blob_reference formats exactly this opening and closing, so every reference it makes is found by
// find_blob_reference.
constexpr std::string_view kRefOpen = "<blob id=\"";
constexpr std::string_view kRefClose = "\"/>";
// Blobs are our own files, but the folder is outside input on a resume: reads are capped.
constexpr std::size_t kMaxBlobBytes = std::size_t{256} << 20;
// Ids are random; this many taken ones in a row means something else is wrong.
constexpr int kMaxIdDraws = 8;

// Turns an errno value from write_new into the Config error, with the system's text for it.
AgentError write_error(std::string_view id, int code) {
  return AgentError::config(fmt::format("failed to write blob {}: {}", id, std::strerror(code)));
}

// Placeholder for a reference whose blob cannot be read; expanded_length counts the same text, so
// both stay in step.
std::string missing_text(std::string_view id) {
  return fmt::format("[blob {} missing]", id);
}

}  // namespace

tl::expected<std::unique_ptr<BlobStore>, AgentError> BlobStore::open(const fs::path& dir,
                                                                     IdSource ids) {
  if (auto made = platform::create_private_dirs(dir); !made) {
    return tl::unexpected(AgentError::config(
        fmt::format("failed to create blob dir: {}", std::strerror(made.error().code))));
  }
  // An empty IdSource falls back to a fresh ULID per draw.
  if (!ids) ids = [] { return platform::new_ulid(); };
  return std::unique_ptr<BlobStore>(new BlobStore(dir, std::move(ids)));
}

std::optional<fs::path> BlobStore::path_for(std::string_view id) const {
  // Only the 26-character id alphabet can reach the path, so no slash, dot or other name can leave
  // the folder.
  if (!is_blob_id(id)) return std::nullopt;
  return dir_ / std::string(id);
}

int BlobStore::write_new(std::string_view id, std::string_view bytes) {
  const auto path = path_for(id);
  if (!path) return EINVAL;
  int fd;
  do {
    // O_EXCL makes a taken id fail with EEXIST instead of overwriting, O_NOFOLLOW refuses a
    // symlink in the id's place, and the loop retries only when a signal interrupted the call.
    fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  platform::UniqueFd file(fd);
  int code = platform::write_whole(file.get(), bytes);
  // A close failure is reported only when the write itself succeeded, so the first error is the
  // one returned.
  if (::close(file.release()) != 0 && code == 0) code = errno;
  if (code != 0) {
    // A half-written blob would expand to a truncated result on every later request.
    ::unlink(path->c_str());
    return code;
  }
  // The cache is filled only after the file is complete, so it never holds a blob that has no
  // file.
  std::lock_guard lock(mutex_);
  cache_.insert_or_assign(std::string(id), std::string(bytes));
  return 0;
}

tl::expected<void, AgentError> BlobStore::write(std::string_view id, std::string_view bytes) {
  if (const int code = write_new(id, bytes); code != 0) {
    return tl::unexpected(write_error(id, code));
  }
  return {};
}

tl::expected<std::string, AgentError> BlobStore::store(std::string_view bytes) {
  std::string id;
  // Starting at EEXIST lets the loop make its first draw; it then redraws only while the last
  // failure was a taken id, at most 8 times, and otherwise reports the last id tried with its
  // errno.
  int code = EEXIST;
  // Only a taken id is worth another draw; every other failure is the disk's.
  for (int draw = 0; draw < kMaxIdDraws && code == EEXIST; ++draw) {
    id = ids_();
    code = write_new(id, bytes);
    if (code == 0) return id;
  }
  return tl::unexpected(write_error(id, code));
}

std::optional<std::string> BlobStore::get(std::string_view id) const {
  const auto path = path_for(id);
  // An id rejected by path_for is answered with none before the cache is looked at.
  if (!path) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find(std::string(id)); it != cache_.end()) return it->second;
  }
  // What is read from disk is not added to the cache, so every get of an uncached blob reads the
  // file again.
  auto bytes = platform::read_file(*path, kMaxBlobBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

bool is_blob_id(std::string_view id) {
  // Only uppercase letters pass; a lowercase id is rejected.
  if (id.size() != 26) return false;
  for (const char c : id) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U';
    if (!digit && !letter) return false;
  }
  return true;
}

std::string blob_reference(std::string_view id) {
  return fmt::format("<blob id=\"{}\"/>", id);
}

std::optional<BlobReferenceMatch> find_blob_reference(std::string_view text, std::size_t from) {
  while (from < text.size()) {
    const std::size_t open = text.find(kRefOpen, from);
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t id_begin = open + kRefOpen.size();
    // The id runs to the first quote, so it can never hold one. Example: `<blob id=""/>` has quote
    // == id_begin and is skipped, and `<blob id="x" y/>` fails the `"/>` test; both resume one
    // byte after the opening.
    const std::size_t quote = text.find('"', id_begin);
    if (quote == std::string_view::npos) return std::nullopt;
    if (quote > id_begin && text.substr(quote, kRefClose.size()) == kRefClose) {
      return BlobReferenceMatch{open, quote + kRefClose.size(),
                                text.substr(id_begin, quote - id_begin)};
    }
    from = open + 1;
  }
  return std::nullopt;
}

std::string expand_blob_refs(std::string_view text, const BlobStore& store) {
  auto match = find_blob_reference(text);
  // Without any reference the text is returned as a copy without building it piece by piece.
  if (!match) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  while (match) {
    out.append(text.substr(copied, match->begin - copied));
    if (auto bytes = store.get(match->id)) {
      if (platform::is_valid_utf8(*bytes)) {
        out += *bytes;
      } else {
        out += platform::lossy_utf8(*bytes);
      }
    } else {
      out += missing_text(match->id);
    }
    copied = match->end;
    // The search resumes in the original text at the match's end, so inserted blob content is
    // never scanned for references.
    match = find_blob_reference(text, copied);
  }
  out.append(text.substr(copied));
  return out;
}

std::uint64_t expanded_length(std::string_view text, const BlobStore& store) {
  std::uint64_t length = 0;
  std::size_t copied = 0;
  for (auto match = find_blob_reference(text); match; match = find_blob_reference(text, copied)) {
    length += match->begin - copied;
    if (auto bytes = store.get(match->id)) {
      // Invalid UTF-8 has to be converted to learn its length, because the lossy form can be
      // longer than the raw bytes.
      length +=
          platform::is_valid_utf8(*bytes) ? bytes->size() : platform::lossy_utf8(*bytes).size();
    } else {
      length += missing_text(match->id).size();
    }
    copied = match->end;
  }
  return length + (text.size() - copied);
}

}  // namespace quorvel::agent_core
