# Finds the libraries the program links and checks that libcurl speaks TLS through OpenSSL.
#
# Each pkg-config library becomes the target PkgConfig::<PREFIX>. With VEXMO_STATIC_DEPS the
# target carries `pkg-config --static` flags, and every library in them is taken from its static
# archive where one exists; a library without an archive stays shared, and configure says which.

function(vexmo_static_pkg_target prefix module)
  pkg_check_modules(${prefix} REQUIRED ${module})
  set(target PkgConfig::${prefix})
  add_library(${target} INTERFACE IMPORTED)
  target_include_directories(${target} INTERFACE ${${prefix}_STATIC_INCLUDE_DIRS})
  target_compile_options(${target} INTERFACE ${${prefix}_STATIC_CFLAGS_OTHER})

  set(libraries)
  set(shared)
  set(missing)
  set(framework_next FALSE)
  foreach(flag IN LISTS ${prefix}_STATIC_LDFLAGS)
    if(framework_next)
      list(APPEND libraries "-framework ${flag}")
      set(framework_next FALSE)
    elseif(flag STREQUAL "-framework")
      set(framework_next TRUE)
    elseif(flag MATCHES "^-l(.+)$")
      set(name ${CMAKE_MATCH_1})
      unset(archive)
      find_library(archive
                   NAMES ${CMAKE_STATIC_LIBRARY_PREFIX}${name}${CMAKE_STATIC_LIBRARY_SUFFIX}
                   HINTS ${${prefix}_STATIC_LIBRARY_DIRS} NO_CACHE)
      unset(shared_library)
      find_library(shared_library NAMES ${name} HINTS ${${prefix}_STATIC_LIBRARY_DIRS} NO_CACHE)
      if(archive)
        list(APPEND libraries ${archive})
      elseif(shared_library)
        list(APPEND libraries ${flag})
        list(APPEND shared ${name})
      else()
        list(APPEND missing ${name})
      endif()
    elseif(flag MATCHES "^-L")
      # Libraries are named by full path; a shared one left is looked up in the same folders.
      target_link_directories(${target} INTERFACE ${${prefix}_STATIC_LIBRARY_DIRS})
    else()
      list(APPEND libraries ${flag})
    endif()
  endforeach()
  target_link_libraries(${target} INTERFACE ${libraries})

  if(missing)
    list(REMOVE_DUPLICATES missing)
    list(JOIN missing ", " names)
    message(FATAL_ERROR "VEXMO_STATIC_DEPS: ${module} needs ${names}, found neither as a static "
                        "archive nor as a library to link")
  endif()
  list(REMOVE_DUPLICATES shared)
  list(REMOVE_ITEM shared c m dl rt pthread resolv)
  if(shared)
    list(JOIN shared ", " names)
    message(STATUS "VEXMO_STATIC_DEPS: ${module} still links shared: ${names} (no static archive)")
  endif()
endfunction()

function(vexmo_pkg_target prefix module)
  if(VEXMO_STATIC_DEPS)
    vexmo_static_pkg_target(${prefix} ${module})
    # A static libcurl for macOS calls SystemConfiguration, CoreServices and CoreFoundation, and
    # not every release's libcurl.pc names them.
    if(APPLE AND module STREQUAL "libcurl")
      target_link_libraries(PkgConfig::${prefix} INTERFACE "-framework CoreFoundation"
                            "-framework CoreServices" "-framework SystemConfiguration")
    endif()
  else()
    pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${module})
  endif()
endfunction()

# Whether this machine can run programs built for the target. Not when cross compiling, nor on a
# Mac building a slice of another processor: an Intel Mac cannot run arm64 code at all, and an
# Apple silicon Mac runs x86-64 code only through Rosetta, which need not be installed.
function(vexmo_target_runs_here out_var)
  set(runs TRUE)
  if(CMAKE_CROSSCOMPILING)
    set(runs FALSE)
  elseif(APPLE AND CMAKE_OSX_ARCHITECTURES)
    foreach(arch IN LISTS CMAKE_OSX_ARCHITECTURES)
      if(NOT arch STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
        set(runs FALSE)
      endif()
    endforeach()
  endif()
  set(${out_var} ${runs} PARENT_SCOPE)
endfunction()

# The processors the build is for, in messages.
if(APPLE AND CMAKE_OSX_ARCHITECTURES)
  string(REPLACE ";" " and " VEXMO_TARGET_ARCHITECTURE "${CMAKE_OSX_ARCHITECTURES}")
elseif(CMAKE_SYSTEM_PROCESSOR)
  set(VEXMO_TARGET_ARCHITECTURE "${CMAKE_SYSTEM_PROCESSOR}")
else()
  set(VEXMO_TARGET_ARCHITECTURE "the target")
endif()

set(VEXMO_CURL_TLS_BACKEND "" CACHE STRING
    "For a target this machine cannot run: libcurl's TLS backend as a program printed it on a \
slice this machine runs, built from the same sources with the same options \
(scripts/build-macos-release passes it)")
mark_as_advanced(VEXMO_CURL_TLS_BACKEND)

# What a libcurl with OpenSSL as its only TLS backend names as its backend. One with several
# backends names the others in parentheses: refused too, since the backend would then be a
# run-time choice.
set(VEXMO_OPENSSL_ONLY_BACKEND "^OpenSSL/([0-9]+)\\.([0-9]+)\\.([0-9]+)[^ ()]*$")

function(vexmo_refuse_curl_backend backend)
  message(FATAL_ERROR
          "libcurl's TLS backend is \"${backend}\"; vexmo-updater needs a libcurl built with "
          "OpenSSL only (Debian: libcurl4-openssl-dev; from source: --with-openssl and no other "
          "TLS library), so that no backend can consult the system's trust store.")
endfunction()

# For a target this machine cannot run: links a program against the slice's libcurl, without
# running it, and takes over the backend VEXMO_CURL_TLS_BACKEND names, provided the slice's OpenSSL
# headers are of the release that backend names.
function(vexmo_take_over_curl_backend source out_var)
  set(backend "${VEXMO_CURL_TLS_BACKEND}")
  if(backend STREQUAL "")
    message(FATAL_ERROR
            "Programs for ${VEXMO_TARGET_ARCHITECTURE} cannot run on this "
            "${CMAKE_HOST_SYSTEM_PROCESSOR} machine, so libcurl's TLS backend cannot be checked "
            "here: check it on a slice this machine runs, built from the same sources with the "
            "same options, and pass what that configure printed as "
            "-DVEXMO_CURL_TLS_BACKEND=OpenSSL/VERSION (scripts/build-macos-release does).")
  endif()
  if(NOT backend MATCHES "${VEXMO_OPENSSL_ONLY_BACKEND}")
    vexmo_refuse_curl_backend("${backend}")
  endif()
  set(major ${CMAKE_MATCH_1})
  set(minor ${CMAKE_MATCH_2})
  set(patch ${CMAKE_MATCH_3})
  file(APPEND ${source} "
#include <openssl/opensslv.h>
#if OPENSSL_VERSION_MAJOR != ${major} || OPENSSL_VERSION_MINOR != ${minor} || \\
    OPENSSL_VERSION_PATCH != ${patch}
#error the OpenSSL of this slice is not the release VEXMO_CURL_TLS_BACKEND names
#endif
")
  try_compile(compile_result ${CMAKE_BINARY_DIR}/CMakeFiles/curl_backend ${source}
              LINK_LIBRARIES PkgConfig::CURL OpenSSL::Crypto
              OUTPUT_VARIABLE compile_output)
  if(NOT compile_result)
    message(FATAL_ERROR "Cannot build a program against libcurl and OpenSSL "
                        "${major}.${minor}.${patch} for ${VEXMO_TARGET_ARCHITECTURE}:\n"
                        "${compile_output}")
  endif()
  set(${out_var} "${backend}" PARENT_SCOPE)
endfunction()

# Any other TLS backend may consult the system's trust store or configuration, which would widen
# the compiled-in trust roots; so only an OpenSSL libcurl is accepted. The check runs the library
# the program will link, since headers and pkg-config files do not say which backend it uses; for
# a target this machine cannot run, it links the library only and takes over what a slice this
# machine runs established.
function(vexmo_require_curl_openssl)
  vexmo_target_runs_here(runs)
  set(checked "${CURL_LINK_LIBRARIES};${CURL_STATIC_LDFLAGS};${VEXMO_STATIC_DEPS};${runs}")
  if(NOT runs)
    string(APPEND checked ";${VEXMO_CURL_TLS_BACKEND}")
  endif()
  if(VEXMO_CURL_TLS_CHECKED STREQUAL checked)
    return()
  endif()
  set(source ${CMAKE_BINARY_DIR}/CMakeFiles/curl_backend.c)
  file(WRITE ${source} [=[
#include <curl/curl.h>
#include <stdio.h>
int main(void) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  printf("%s", info->ssl_version ? info->ssl_version : "none");
  return 0;
}
]=])
  if(runs)
    try_run(run_result compile_result ${CMAKE_BINARY_DIR}/CMakeFiles/curl_backend ${source}
            LINK_LIBRARIES PkgConfig::CURL
            COMPILE_OUTPUT_VARIABLE compile_output
            RUN_OUTPUT_VARIABLE backend)
    if(NOT compile_result)
      message(FATAL_ERROR "Cannot build a program against libcurl:\n${compile_output}")
    endif()
    if(NOT run_result EQUAL 0 OR NOT backend MATCHES "${VEXMO_OPENSSL_ONLY_BACKEND}")
      vexmo_refuse_curl_backend("${backend}")
    endif()
    set(how "a program run here printed it")
  else()
    vexmo_take_over_curl_backend(${source} backend)
    string(CONCAT how "taken over: programs for ${VEXMO_TARGET_ARCHITECTURE} cannot run on this "
                  "${CMAKE_HOST_SYSTEM_PROCESSOR} machine, so linked, not run")
  endif()
  set(VEXMO_CURL_TLS_CHECKED "${checked}" CACHE INTERNAL "The libcurl whose TLS backend was checked")
  set(VEXMO_CURL_TLS_BACKEND_SEEN "${backend}" CACHE INTERNAL "libcurl's TLS backend, as checked")
  message(STATUS "libcurl TLS backend: ${backend} (${how})")
endfunction()
