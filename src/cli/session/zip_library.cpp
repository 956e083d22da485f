// The ZIP library is loaded when an export first needs it, not when the program starts.
//
// libzip brings a shared copy of the TLS library's crypto half, bzip2 and zlib with it; mapping
// and relocating them cost every run about as much again as the rest of its start, though only
// `quorvel export` writes archives. The functions the exporter uses are defined here with
// libzip's own signatures and forward to the library opened on the first call, so the program
// is linked without it. Without the library an export fails at its first step, saying why.
#include <zip.h>

#include <string>

#include "platform/on_demand_library.h"

namespace {

constexpr const char* kLibraryName = "libzip.so.4";

struct ZipLibrary : quorvel::platform::OnDemandFunctions {
  decltype(&zip_open) open = nullptr;
  decltype(&zip_close) close = nullptr;
  decltype(&zip_discard) discard = nullptr;
  decltype(&zip_strerror) strerror = nullptr;
  decltype(&zip_file_add) file_add = nullptr;
  decltype(&zip_set_file_compression) set_file_compression = nullptr;
  decltype(&zip_file_set_dostime) file_set_dostime = nullptr;
  decltype(&zip_file_set_external_attributes) file_set_external_attributes = nullptr;
  decltype(&zip_source_buffer) source_buffer = nullptr;
  decltype(&zip_source_function) source_function = nullptr;
  decltype(&zip_source_free) source_free = nullptr;
  decltype(&zip_stat_init) stat_init = nullptr;
  decltype(&zip_error_init) error_init = nullptr;
  decltype(&zip_error_init_with_code) error_init_with_code = nullptr;
  decltype(&zip_error_fini) error_fini = nullptr;
  decltype(&zip_error_set) error_set = nullptr;
  decltype(&zip_error_strerror) error_strerror = nullptr;
  decltype(&zip_error_to_data) error_to_data = nullptr;
};

void load(ZipLibrary& lib) {
  quorvel::platform::OnDemandLibrary so(kLibraryName);
  so.resolve("zip_open", lib.open);
  so.resolve("zip_close", lib.close);
  so.resolve("zip_discard", lib.discard);
  so.resolve("zip_strerror", lib.strerror);
  so.resolve("zip_file_add", lib.file_add);
  so.resolve("zip_set_file_compression", lib.set_file_compression);
  so.resolve("zip_file_set_dostime", lib.file_set_dostime);
  so.resolve("zip_file_set_external_attributes", lib.file_set_external_attributes);
  so.resolve("zip_source_buffer", lib.source_buffer);
  so.resolve("zip_source_function", lib.source_function);
  so.resolve("zip_source_free", lib.source_free);
  so.resolve("zip_stat_init", lib.stat_init);
  so.resolve("zip_error_init", lib.error_init);
  so.resolve("zip_error_init_with_code", lib.error_init_with_code);
  so.resolve("zip_error_fini", lib.error_fini);
  so.resolve("zip_error_set", lib.error_set);
  so.resolve("zip_error_strerror", lib.error_strerror);
  so.resolve("zip_error_to_data", lib.error_to_data);
  lib.note(so, "ZIP library");
}

const ZipLibrary& zip_library() {
  return quorvel::platform::functions_once<ZipLibrary, load>();
}

}  // namespace

// Without the library no archive opens: zip_open fails, and the error texts asked for then say
// why. The other functions are reached only through an open archive; they fail quietly. Each one
// forwards to the library's function of the same name and no other: where the library is linked
// as well (the tests), its own calls between these functions come here.
extern "C" {

zip_t* zip_open(const char* path, int flags, int* errorp) {
  const auto& lib = zip_library();
  if (lib.loaded) return lib.open(path, flags, errorp);
  if (errorp != nullptr) *errorp = ZIP_ER_INTERNAL;
  return nullptr;
}

int zip_close(zip_t* archive) {
  const auto& lib = zip_library();
  return lib.loaded ? lib.close(archive) : -1;
}

void zip_discard(zip_t* archive) {
  const auto& lib = zip_library();
  if (lib.loaded) lib.discard(archive);
}

const char* zip_strerror(zip_t* archive) {
  const auto& lib = zip_library();
  return lib.loaded ? lib.strerror(archive) : lib.load_error.c_str();
}

zip_int64_t zip_file_add(zip_t* archive, const char* name, zip_source_t* source,
                         zip_flags_t flags) {
  const auto& lib = zip_library();
  return lib.loaded ? lib.file_add(archive, name, source, flags) : -1;
}

int zip_set_file_compression(zip_t* archive, zip_uint64_t index, zip_int32_t method,
                             zip_uint32_t level) {
  const auto& lib = zip_library();
  return lib.loaded ? lib.set_file_compression(archive, index, method, level) : -1;
}

int zip_file_set_dostime(zip_t* archive, zip_uint64_t index, zip_uint16_t time, zip_uint16_t date,
                         zip_flags_t flags) {
  const auto& lib = zip_library();
  return lib.loaded ? lib.file_set_dostime(archive, index, time, date, flags) : -1;
}

int zip_file_set_external_attributes(zip_t* archive, zip_uint64_t index, zip_flags_t flags,
                                     zip_uint8_t opsys, zip_uint32_t attributes) {
  const auto& lib = zip_library();
  return lib.loaded ? lib.file_set_external_attributes(archive, index, flags, opsys, attributes)
                    : -1;
}

zip_source_t* zip_source_buffer(zip_t* archive, const void* data, zip_uint64_t length,
                                int free_data) {
  const auto& lib = zip_library();
  return lib.loaded ? lib.source_buffer(archive, data, length, free_data) : nullptr;
}

zip_source_t* zip_source_function(zip_t* archive, zip_source_callback callback, void* state) {
  const auto& lib = zip_library();
  return lib.loaded ? lib.source_function(archive, callback, state) : nullptr;
}

void zip_source_free(zip_source_t* source) {
  const auto& lib = zip_library();
  if (lib.loaded) lib.source_free(source);
}

void zip_stat_init(zip_stat_t* stat) {
  const auto& lib = zip_library();
  if (lib.loaded) lib.stat_init(stat);
}

void zip_error_init(zip_error_t* error) {
  const auto& lib = zip_library();
  if (lib.loaded) {
    lib.error_init(error);
  } else {
    *error = zip_error_t{ZIP_ER_OK, 0, nullptr};
  }
}

void zip_error_init_with_code(zip_error_t* error, int code) {
  const auto& lib = zip_library();
  if (lib.loaded) {
    lib.error_init_with_code(error, code);
  } else {
    *error = zip_error_t{code, 0, nullptr};
  }
}

void zip_error_fini(zip_error_t* error) {
  const auto& lib = zip_library();
  if (lib.loaded) lib.error_fini(error);
}

void zip_error_set(zip_error_t* error, int zip_code, int system_code) {
  const auto& lib = zip_library();
  if (lib.loaded) {
    lib.error_set(error, zip_code, system_code);
  } else if (error != nullptr) {
    error->zip_err = zip_code;
    error->sys_err = system_code;
  }
}

const char* zip_error_strerror(zip_error_t* error) {
  const auto& lib = zip_library();
  return lib.loaded ? lib.error_strerror(error) : lib.load_error.c_str();
}

zip_int64_t zip_error_to_data(const zip_error_t* error, void* data, zip_uint64_t length) {
  const auto& lib = zip_library();
  return lib.loaded ? lib.error_to_data(error, data, length) : -1;
}

}  // extern "C"
