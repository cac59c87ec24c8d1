# Checks the vendor's build settings when the build is configured, so that a build every client
# would fail with never gets made, and prints what goes into the program.
#
# The download host must be a bare DNS name and is kept in lower case. The public key must be the
# 32-byte Ed25519 key that `vexmo-release keygen` printed; a secret key given in its place stops
# configuring and is taken out of the cache, so that it lands in no file of the build folder.
# An empty key or the placeholder host is a warning, and an error with VEXMO_SHIPPING.

set(VEXMO_PLACEHOLDER_HOST download.vexmo.invalid)
set(VEXMO_HOST_DOC "DNS name of the vendor's HTTPS download host (no scheme, port or path)")
set(VEXMO_KEY_DOC "Base64 Ed25519 public key from vexmo-release keygen (empty: refuse every manifest)")

# A warning in a test build, an error in a build to ship.
function(vexmo_unshippable text)
  if(VEXMO_SHIPPING)
    message(FATAL_ERROR "${text}\nVEXMO_SHIPPING is on: a build to ship needs a real value.")
  endif()
  message(WARNING "${text}\nFine for a test build; scripts/build-macos-release and "
                  "scripts/make-pkg refuse it.")
endfunction()

function(vexmo_check_download_host)
  set(host "${VEXMO_DOWNLOAD_HOST}")
  set(label "[a-z0-9]([a-z0-9-]*[a-z0-9])?")
  string(TOLOWER "${host}" lower)
  if(host MATCHES "://")
    set(problem "is a URL")
  elseif(host MATCHES "@")
    set(problem "names a user")
  elseif(host MATCHES "/")
    set(problem "has a path")
  elseif(host MATCHES ":")
    set(problem "has a port; the updater always uses 443")
  elseif(NOT lower MATCHES "^${label}(\\.${label})*$" OR lower MATCHES "[a-z0-9-]{64}")
    set(problem "is not a DNS host name")
  endif()
  if(DEFINED problem)
    message(FATAL_ERROR "VEXMO_DOWNLOAD_HOST \"${host}\" ${problem}: give the host name alone, "
                        "for example -DVEXMO_DOWNLOAD_HOST=download.example.com")
  endif()
  if(NOT host STREQUAL lower)
    set(VEXMO_DOWNLOAD_HOST "${lower}" CACHE STRING "${VEXMO_HOST_DOC}" FORCE)
  endif()
  if(lower STREQUAL VEXMO_PLACEHOLDER_HOST)
    vexmo_unshippable("VEXMO_DOWNLOAD_HOST is the placeholder ${lower}: no client can update.")
  endif()
endfunction()

# Refuses a key without repeating it: whatever was given, it may be a secret.
function(vexmo_refuse_key text)
  set(VEXMO_MANIFEST_PUBLIC_KEY "" CACHE STRING "${VEXMO_KEY_DOC}" FORCE)
  message(FATAL_ERROR "VEXMO_MANIFEST_PUBLIC_KEY: ${text} (the value was not kept)")
endfunction()

# The form of the key, before anything else is read.
function(vexmo_check_public_key_text)
  set(key "${VEXMO_MANIFEST_PUBLIC_KEY}")
  if(key STREQUAL "")
    vexmo_unshippable("VEXMO_MANIFEST_PUBLIC_KEY is empty: the updater will refuse every manifest.")
    return()
  endif()
  string(LENGTH "${key}" length)
  string(REGEX REPLACE "=+$" "" symbols "${key}")
  string(LENGTH "${symbols}" symbol_count)
  math(EXPR bytes "${symbol_count} * 6 / 8")
  if(key MATCHES "^[A-Za-z0-9+/]+=*$" AND bytes EQUAL 64)
    vexmo_refuse_key("this looks like a secret key: pass the public key that keygen printed")
  endif()
  if(NOT key MATCHES "^[A-Za-z0-9+/]+=$" OR NOT length EQUAL 44)
    vexmo_refuse_key("not 44 characters of base64 (it has ${length}): pass the public key that "
                     "keygen printed")
  endif()
endfunction()

# Whether the 32 bytes are an Ed25519 key, and its key id (the first 8 bytes of its SHA-256), from
# a small program against the libsodium the updater links. Checked again only when the key changes.
function(vexmo_check_public_key_point out_var)
  set(key "${VEXMO_MANIFEST_PUBLIC_KEY}")
  if(key STREQUAL "")
    set(${out_var} "" PARENT_SCOPE)
    return()
  endif()
  if(VEXMO_KEY_CHECKED STREQUAL key)
    set(${out_var} "${VEXMO_KEY_ID}" PARENT_SCOPE)
    return()
  endif()
  try_run(run_result compile_result ${CMAKE_BINARY_DIR}/CMakeFiles/key_id
          ${CMAKE_SOURCE_DIR}/cmake/key_id.c
          LINK_LIBRARIES PkgConfig::SODIUM
          COMPILE_OUTPUT_VARIABLE compile_output
          RUN_OUTPUT_VARIABLE id
          ARGS "${key}")
  if(NOT compile_result)
    message(FATAL_ERROR "Cannot build a program against libsodium:\n${compile_output}")
  endif()
  if(NOT run_result EQUAL 0 OR NOT id MATCHES "^[0-9a-f]+$")
    vexmo_refuse_key("its 32 bytes are no Ed25519 public key: pass the public key that keygen "
                     "printed")
  endif()
  set(VEXMO_KEY_CHECKED "${key}" CACHE INTERNAL "The public key whose key id is VEXMO_KEY_ID")
  set(VEXMO_KEY_ID "${id}" CACHE INTERNAL "The key id of VEXMO_KEY_CHECKED")
  set(${out_var} "${id}" PARENT_SCOPE)
endfunction()

# Prints what goes into the program and keeps the same lines in the build folder, where
# scripts/make-pkg reads them.
function(vexmo_build_settings_summary key_id roots_file roots_pem)
  string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----" certificates "${roots_pem}")
  list(LENGTH certificates certificate_count)
  set(certificates_word certificates)
  if(certificate_count EQUAL 1)
    set(certificates_word certificate)
  endif()
  if(VEXMO_MANIFEST_PUBLIC_KEY STREQUAL "")
    set(key "(none: every manifest is refused)")
  else()
    set(key "${VEXMO_MANIFEST_PUBLIC_KEY} (key id ${key_id})")
  endif()
  set(summary "download host: ${VEXMO_DOWNLOAD_HOST}\n"
              "public key: ${key}\n"
              "trust roots: ${roots_file} (${certificate_count} ${certificates_word})\n")
  string(CONCAT summary ${summary})
  file(WRITE ${CMAKE_BINARY_DIR}/vexmo-build-settings.txt "${summary}")
  string(REPLACE "\n" "\n--   " shown "${summary}")
  string(REGEX REPLACE "\n--   $" "" shown "${shown}")
  message(STATUS "Build settings compiled into vexmo-updater and vexmo-release:\n--   ${shown}")
endfunction()
