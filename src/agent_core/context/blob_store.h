#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <unordered_map>

#include "agent_core/agent_loop/agent_error.h"

namespace quorvel::agent_core {

// Long tool results live in files named by their id in the "blobs" folder beside the records
// file; the history and the records keep only a reference to them. The store caches what this
// process wrote, so expanding a reference in every request does not touch the disk.
class BlobStore {
 public:
  // Draws a fresh blob id; the default is a new ULID.
  using IdSource = std::function<std::string()>;

  // Creates `dir` (and missing parents, 0700). Fails with Config "failed to create blob dir: {}".
  [[nodiscard]] static tl::expected<std::unique_ptr<BlobStore>, AgentError> open(
      const std::filesystem::path& dir, IdSource ids = {});

  BlobStore(const BlobStore&) = delete;
  BlobStore& operator=(const BlobStore&) = delete;

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

  // The file of a blob; none when `id` is not a blob id, so no other name can reach the disk.
  [[nodiscard]] std::optional<std::filesystem::path> path_for(std::string_view id) const;

  // Writes a new blob file (0600) holding exactly `bytes`. The file must not exist yet: an id that
  // is taken fails with the OS's "File exists", so a blob is never overwritten. A failed write
  // leaves no file behind and the cache untouched. Config "failed to write blob {}: {}".
  [[nodiscard]] tl::expected<void, AgentError> write(std::string_view id, std::string_view bytes);

  // Writes `bytes` as a blob under a fresh id and returns the id; an id that is already taken on
  // disk is replaced by another one.
  [[nodiscard]] tl::expected<std::string, AgentError> store(std::string_view bytes);

  // The blob's bytes from the cache, else from its file (not cached); none when it cannot be read
  // or `id` is not a blob id.
  [[nodiscard]] std::optional<std::string> get(std::string_view id) const;

 private:
  BlobStore(std::filesystem::path dir, IdSource ids) : dir_(std::move(dir)), ids_(std::move(ids)) {}
  // 0 or the errno value of the failure.
  int write_new(std::string_view id, std::string_view bytes);

  std::filesystem::path dir_;
  IdSource ids_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> cache_;
};

// 26 characters of the Crockford base-32 alphabet "0123456789ABCDEFGHJKMNPQRSTVWXYZ".
[[nodiscard]] bool is_blob_id(std::string_view id);

// `<blob id="{}"/>`.
[[nodiscard]] std::string blob_reference(std::string_view id);

// One reference found in a text: where it stands and its id.
struct BlobReferenceMatch {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string_view id;
};

// The first reference at or after `from`: `<blob id="` then one or more characters other than a
// double quote, then `"/>`. Matches do not overlap when the scan resumes at a match's end.
[[nodiscard]] std::optional<BlobReferenceMatch> find_blob_reference(std::string_view text,
                                                                    std::size_t from = 0);

// Every reference replaced by its blob's content (lossy UTF-8), or by "[blob {} missing]" when the
// blob cannot be read or the id is not a blob id. Replacements are not scanned again.
[[nodiscard]] std::string expand_blob_refs(std::string_view text, const BlobStore& store);

// The byte length expand_blob_refs would give, without building the text.
[[nodiscard]] std::uint64_t expanded_length(std::string_view text, const BlobStore& store);

}  // namespace quorvel::agent_core
