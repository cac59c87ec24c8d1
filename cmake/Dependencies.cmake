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
    # A static libcurl for macOS calls SystemConfiguration and CoreFoundation when it starts,
    # and not every release's libcurl.pc names them.
    if(APPLE AND module STREQUAL "libcurl")
      target_link_libraries(PkgConfig::${prefix} INTERFACE "-framework CoreFoundation"
                            "-framework SystemConfiguration")
    endif()
  else()
    pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${module})
  endif()
endfunction()

# Any other TLS backend may consult the system's trust store or configuration, which would widen
# the compiled-in trust roots; so only an OpenSSL libcurl is accepted. The check runs the library
# the program will link, since headers and pkg-config files do not say which backend it uses.
function(vexmo_require_curl_openssl)
  set(checked "${CURL_LINK_LIBRARIES};${CURL_STATIC_LDFLAGS};${VEXMO_STATIC_DEPS}")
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
  try_run(run_result compile_result ${CMAKE_BINARY_DIR}/CMakeFiles/curl_backend ${source}
          LINK_LIBRARIES PkgConfig::CURL
          COMPILE_OUTPUT_VARIABLE compile_output
          RUN_OUTPUT_VARIABLE backend)
  if(NOT compile_result)
    message(FATAL_ERROR "Cannot build a program against libcurl:\n${compile_output}")
  endif()
  # A libcurl with several backends names the others in parentheses: refused too, since the
  # backend would then be a run-time choice.
  if(NOT run_result EQUAL 0 OR NOT backend MATCHES "^OpenSSL/[^ ()]+$")
    message(FATAL_ERROR
            "libcurl's TLS backend is \"${backend}\"; vexmo-updater needs a libcurl built with "
            "OpenSSL only (Debian: libcurl4-openssl-dev; from source: --with-openssl and no other "
            "TLS library), so that no backend can consult the system's trust store.")
  endif()
  set(VEXMO_CURL_TLS_CHECKED "${checked}" CACHE INTERNAL "The libcurl whose TLS backend was checked")
  message(STATUS "libcurl TLS backend: ${backend}")
endfunction()
