# Start-up time: with every third-party library shared, the dynamic loader mapping some twenty of
# them and resolving their symbols was most of what `quorvel --version` cost. So the libraries
# are linked in from their static archives where Debian ships them, and fmt, spdlog and toml++
# are compiled in from their headers; glibc stays shared, and libcurl, which would bring some
# thirty libraries of its own, is opened on first use (src/lm_bridge/curl_library.cpp).
#
# Sanitizer and fuzz builds keep the shared libraries they were tested with.
#
# Included twice from QuorvelDependencies.cmake: with QUORVEL_STATIC_PHASE "before" it defines
# the targets the header-only packages would otherwise import as shared libraries; with "after"
# it points the targets the other find modules made at the archives.

if(QUORVEL_SANITIZE OR QUORVEL_FUZZ)
  set(quorvel_static_default OFF)
else()
  set(quorvel_static_default ON)
endif()
option(QUORVEL_STATIC_LIBRARIES
  "Link third-party libraries statically where their archives are installed" ${quorvel_static_default})

if(NOT QUORVEL_STATIC_LIBRARIES)
  return()
endif()

# The archive named `file_name` (for example libre2.a) in the library folders, or NOTFOUND.
function(quorvel_find_archive out file_name)
  string(MAKE_C_IDENTIFIER "QUORVEL_ARCHIVE_${file_name}" cache_name)
  find_library(${cache_name} NAMES ${file_name})
  set(${out} ${${cache_name}} PARENT_SCOPE)
endfunction()

# quorvel_use_archive(TARGET FILE_NAME [DEPS ...]): links TARGET, an imported target a find
# module made for a shared library, from the archive instead, with what the archive needs after
# it. Without the archive the shared library stays.
function(quorvel_use_archive target file_name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(NOT TARGET ${target})
    return()
  endif()
  quorvel_find_archive(archive ${file_name})
  if(NOT archive)
    message(STATUS "No ${file_name}: ${target} stays a shared library")
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    # pkg-config's targets list the library files themselves.
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${archive} ${ARG_DEPS})
    return()
  endif()
  set_property(TARGET ${target} PROPERTY IMPORTED_LOCATION ${archive})
  get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
  if(configs)
    foreach(config IN LISTS configs)
      set_property(TARGET ${target} PROPERTY IMPORTED_LOCATION_${config} ${archive})
    endforeach()
  endif()
  set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${ARG_DEPS})
endfunction()

if(QUORVEL_STATIC_PHASE STREQUAL "before")
  # Defined here, the packages' own target files find them present and define nothing.
  # fmt's and toml++'s compiled parts are built once here: their header-only forms would compile
  # them again in every file that includes them, seconds each.
  add_library(quorvel_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt_implementation.cpp)
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_property(TARGET fmt::fmt PROPERTY INTERFACE_LINK_LIBRARIES quorvel_fmt)
  add_library(fmt::fmt-header-only INTERFACE IMPORTED)
  set_property(TARGET fmt::fmt-header-only PROPERTY INTERFACE_LINK_LIBRARIES fmt::fmt)

  add_library(spdlog::spdlog INTERFACE IMPORTED)
  set_property(TARGET spdlog::spdlog PROPERTY INTERFACE_COMPILE_DEFINITIONS SPDLOG_FMT_EXTERNAL)
  set_property(TARGET spdlog::spdlog PROPERTY INTERFACE_LINK_LIBRARIES fmt::fmt Threads::Threads)
  add_library(spdlog::spdlog_header_only INTERFACE IMPORTED)
  set_property(TARGET spdlog::spdlog_header_only PROPERTY INTERFACE_LINK_LIBRARIES spdlog::spdlog)

  add_library(quorvel_tomlplusplus STATIC ${CMAKE_CURRENT_LIST_DIR}/tomlplusplus_implementation.cpp)
  target_compile_definitions(quorvel_tomlplusplus PUBLIC TOML_HEADER_ONLY=0)
  target_compile_features(quorvel_tomlplusplus PUBLIC cxx_std_17)
  add_library(tomlplusplus::tomlplusplus INTERFACE IMPORTED)
  set_property(TARGET tomlplusplus::tomlplusplus PROPERTY INTERFACE_LINK_LIBRARIES quorvel_tomlplusplus)

  quorvel_find_archive(yaml_cpp_archive libyaml-cpp.a)
  if(yaml_cpp_archive)
    add_library(yaml-cpp STATIC IMPORTED)
    set_property(TARGET yaml-cpp PROPERTY IMPORTED_LOCATION ${yaml_cpp_archive})
  endif()
  # libyaml is linked by its bare name.
  quorvel_find_archive(yaml_archive libyaml.a)
  if(yaml_archive)
    add_library(yaml STATIC IMPORTED)
    set_property(TARGET yaml PROPERTY IMPORTED_LOCATION ${yaml_archive})
  endif()
  return()
endif()

quorvel_use_archive(ICU::data libicudata.a)
quorvel_use_archive(ICU::uc libicuuc.a DEPS ICU::data ${CMAKE_DL_LIBS} Threads::Threads)
quorvel_use_archive(ICU::i18n libicui18n.a DEPS ICU::uc)
quorvel_use_archive(OpenSSL::Crypto libcrypto.a DEPS ${CMAKE_DL_LIBS} Threads::Threads)
quorvel_use_archive(OpenSSL::SSL libssl.a DEPS OpenSSL::Crypto)
quorvel_use_archive(JPEG::JPEG libjpeg.a)
quorvel_use_archive(ZLIB::ZLIB libz.a)
quorvel_use_archive(PNG::PNG libpng16.a DEPS ZLIB::ZLIB m)
quorvel_use_archive(PkgConfig::RE2 libre2.a DEPS Threads::Threads)
quorvel_find_archive(tinfo_archive libtinfo.a)
quorvel_find_archive(bsd_archive libbsd.a)
quorvel_find_archive(md_archive libmd.a)
if(tinfo_archive AND bsd_archive AND md_archive)
  quorvel_use_archive(PkgConfig::LIBEDIT libedit.a
    DEPS ${tinfo_archive} ${bsd_archive} ${md_archive})
endif()
