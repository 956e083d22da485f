#include "platform/sha256.h"

#include "platform/log.h"
#include "platform/on_demand_library.h"

namespace quorvel::platform {
namespace {

// OpenSSL's one-shot digest; declared here so that no OpenSSL header ties the program to the
// library at link time.
using Sha256Function = unsigned char* (*)(const unsigned char*, std::size_t, unsigned char*);

struct CryptoLibrary : OnDemandFunctions {
  Sha256Function sha256 = nullptr;
};

void load(CryptoLibrary& lib) {
  OnDemandLibrary so("libcrypto.so.3");
  so.resolve("SHA256", lib.sha256);
  lib.note(so, "crypto library");
  if (!lib.loaded) log_warn("quorvel", "{}", lib.load_error);
}

}  // namespace

std::optional<Sha256Digest> sha256(std::string_view data) {
  const auto& lib = functions_once<CryptoLibrary, load>();
  if (!lib.loaded) return std::nullopt;
  Sha256Digest digest{};
  lib.sha256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
             reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

}  // namespace quorvel::platform
