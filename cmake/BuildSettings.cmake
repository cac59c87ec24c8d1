# Checks the vendor's build settings when the build is configured, so that a build every client
# would fail with never gets made, and prints what goes into the program.
#
# The download host must be a bare DNS name and is kept in lower case. The public key must be the
# 32-byte Ed25519 key that `vexmo-release keygen` printed, or up to four such keys separated by
# commas (a standby beside the key in use). A secret key given in its place stops configuring in
# every build and is taken out of the cache, so that it lands in no file of the build folder; the
# next configure stops too until a key is given again.
# An empty key, a key no manifest can verify under or the placeholder host is a warning, and an
# error with VEXMO_SHIPPING.

set(VEXMO_PLACEHOLDER_HOST download.vexmo.invalid)
set(VEXMO_HOST_DOC "DNS name of the vendor's HTTPS download host (no scheme, port or path)")
set(VEXMO_KEY_DOC "Base64 Ed25519 public key from vexmo-release keygen, or up to four separated by \
commas (empty: refuse every manifest)")
set(VEXMO_MAX_KEYS 4)

# A warning in a test build, an error in a build to ship.
function(vexmo_unshippable text)
  if(VEXMO_SHIPPING)
    message(FATAL_ERROR "${text}\nVEXMO_SHIPPING is on: a build to ship needs a real value.")
  endif()
  message(WARNING "${text}\nFine for a test build; a build to ship (VEXMO_SHIPPING, which "
                  "scripts/build-macos-release turns on) refuses it.")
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

# Refuses a key without repeating it: whatever was given, it may be a secret. The cache keeps the
# refusal in its place, not an empty key: a configure that follows without the key (the build
# step's own, for one) would otherwise make programs that refuse every manifest.
set(VEXMO_REFUSED_KEY_PREFIX "refused: ")
function(vexmo_refuse_key text)
  set(VEXMO_MANIFEST_PUBLIC_KEY "${VEXMO_REFUSED_KEY_PREFIX}${text}" CACHE STRING
      "${VEXMO_KEY_DOC}" FORCE)
  message(FATAL_ERROR "VEXMO_MANIFEST_PUBLIC_KEY: ${text} (the value was not kept)")
endfunction()

# Builds cmake/key_id.c for the build machine itself, whichever slice is being configured, and
# runs it on the keys: one line each, the key id or "- " and what is wrong with the key.
function(vexmo_key_verdicts out_var)
  set(program ${CMAKE_BINARY_DIR}/CMakeFiles/vexmo-key-id)
  if(APPLE)
    set(CMAKE_TRY_COMPILE_OSX_ARCHITECTURES ${CMAKE_HOST_SYSTEM_PROCESSOR})
  endif()
  try_compile(built ${CMAKE_BINARY_DIR}/CMakeFiles/key_id ${CMAKE_SOURCE_DIR}/cmake/key_id.c
              OUTPUT_VARIABLE compile_output COPY_FILE ${program})
  if(NOT built)
    message(FATAL_ERROR "Cannot build the key check for this machine:\n${compile_output}")
  endif()
  execute_process(COMMAND ${program} ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output
                  ERROR_VARIABLE errors TIMEOUT 60)
  string(REGEX REPLACE "\n$" "" output "${output}")
  string(REPLACE "\n" ";" verdicts "${output}")
  list(LENGTH verdicts verdict_count)
  list(LENGTH ARGN key_count)
  if(NOT status EQUAL 0 OR NOT verdict_count EQUAL key_count)
    message(FATAL_ERROR "The key check built for this machine did not run (${status}): ${errors}")
  endif()
  set(${out_var} "${verdicts}" PARENT_SCOPE)
endfunction()

# One key or up to VEXMO_MAX_KEYS, separated by commas: kept without spaces, joined by commas,
# which is the text compiled into the program. A secret key or text that is no base64 stops
# configuring in every build; a key no manifest can verify under is unshippable. Sets
# VEXMO_PUBLIC_KEY_LINES to the summary's lines.
function(vexmo_check_public_keys)
  string(LENGTH "${VEXMO_REFUSED_KEY_PREFIX}" prefix_length)
  string(SUBSTRING "${VEXMO_MANIFEST_PUBLIC_KEY}" 0 ${prefix_length} prefix)
  if(prefix STREQUAL VEXMO_REFUSED_KEY_PREFIX)
    string(SUBSTRING "${VEXMO_MANIFEST_PUBLIC_KEY}" ${prefix_length} -1 reason)
    message(FATAL_ERROR "VEXMO_MANIFEST_PUBLIC_KEY: an earlier configure of this folder refused "
                        "the key given (${reason}) and kept none: give the public key again, "
                        "-DVEXMO_MANIFEST_PUBLIC_KEY=\"$(cat KEY.pub)\" (or -DVEXMO_MANIFEST_PUBLIC_KEY= "
                        "for a test build without one)")
  endif()
  string(REGEX REPLACE "[ \t\r\n]" "" value "${VEXMO_MANIFEST_PUBLIC_KEY}")
  if(value STREQUAL "")
    vexmo_unshippable("VEXMO_MANIFEST_PUBLIC_KEY is empty: the updater will refuse every manifest.")
    set(VEXMO_PUBLIC_KEY_LINES "public key: (none: every manifest is refused)" PARENT_SCOPE)
    return()
  endif()
  # Only base64 and commas are compiled in; anything else may be a secret in another form.
  if(value MATCHES "[^A-Za-z0-9+/=,]")
    vexmo_refuse_key("not base64: pass the public key that keygen printed, or several separated "
                     "by commas")
  endif()
  string(REPLACE "," ";" keys "${value}")
  if(value MATCHES "^,|,,|,$")
    vexmo_refuse_key("an empty key between commas")
  endif()
  foreach(key IN LISTS keys)
    string(REGEX REPLACE "=+$" "" symbols "${key}")
    string(LENGTH "${symbols}" symbol_count)
    math(EXPR bytes "${symbol_count} * 6 / 8")
    if(key MATCHES "^[A-Za-z0-9+/]+=*$" AND bytes EQUAL 64)
      vexmo_refuse_key("this looks like a secret key: pass the public key that keygen printed")
    endif()
  endforeach()
  list(LENGTH keys key_count)
  if(key_count GREATER VEXMO_MAX_KEYS)
    vexmo_refuse_key("${key_count} keys: a build holds at most ${VEXMO_MAX_KEYS}")
  endif()
  list(JOIN keys "," normal)
  if(NOT normal STREQUAL VEXMO_MANIFEST_PUBLIC_KEY)
    set(VEXMO_MANIFEST_PUBLIC_KEY "${normal}" CACHE STRING "${VEXMO_KEY_DOC}" FORCE)
  endif()

  # Checked again only when the keys change.
  if(NOT VEXMO_KEYS_CHECKED STREQUAL normal)
    vexmo_key_verdicts(verdicts ${keys})
    set(VEXMO_KEYS_CHECKED "${normal}" CACHE INTERNAL "The keys VEXMO_KEY_VERDICTS are of")
    set(VEXMO_KEY_VERDICTS "${verdicts}" CACHE INTERNAL "Each key's id, or what is wrong with it")
  endif()
  set(lines)
  set(usable)
  set(problems)
  foreach(key verdict IN ZIP_LISTS keys VEXMO_KEY_VERDICTS)
    if(verdict MATCHES "^- (.*)$")
      list(APPEND lines "public key: ${key} (unusable: ${CMAKE_MATCH_1})")
      string(APPEND problems "VEXMO_MANIFEST_PUBLIC_KEY: ${key} is ${CMAKE_MATCH_1}: no manifest "
                             "verifies under it; pass the public key that keygen printed.\n")
    else()
      list(APPEND lines "public key: ${key} (key id ${verdict})")
      if(key IN_LIST usable)
        string(APPEND problems "VEXMO_MANIFEST_PUBLIC_KEY: ${key} is given twice: a standby key "
                               "must be another key.\n")
      endif()
      list(APPEND usable "${key}")
    endif()
  endforeach()
  if(NOT usable)
    string(APPEND problems "The updater will refuse every manifest.\n")
  endif()
  if(problems)
    string(REGEX REPLACE "\n$" "" problems "${problems}")
    vexmo_unshippable("${problems}")
  endif()
  set(VEXMO_PUBLIC_KEY_LINES "${lines}" PARENT_SCOPE)
endfunction()

# Prints what goes into the program and keeps the same lines in the build folder, where
# scripts/make-pkg reads them.
function(vexmo_build_settings_summary roots_file roots_pem)
  string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----" certificates "${roots_pem}")
  list(LENGTH certificates certificate_count)
  set(certificates_word certificates)
  if(certificate_count EQUAL 1)
    set(certificates_word certificate)
  endif()
  set(lines "download host: ${VEXMO_DOWNLOAD_HOST}" ${VEXMO_PUBLIC_KEY_LINES}
            "trust roots: ${roots_file} (${certificate_count} ${certificates_word})"
            ${VEXMO_TRUST_ROOT_LINES})
  list(JOIN lines "\n" summary)
  file(WRITE ${CMAKE_BINARY_DIR}/vexmo-build-settings.txt "${summary}\n")
  string(REPLACE "\n" "\n--   " shown "${summary}")
  message(STATUS "Build settings compiled into vexmo-updater and vexmo-release:\n--   ${shown}")
endfunction()
