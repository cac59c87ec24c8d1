# Picks the PEM bundle that becomes the program's only trust roots, the vendor's or the build
# machine's, and checks it: the updater trusts nothing else, so a root that has expired, or an
# intermediate that its issuer replaces, cuts off every customer on this build.

set(VEXMO_ROOT_WARNING_YEARS 1)

# "notAfter=Jan  1 00:00:00 2031 GMT" as "2031-01-01T00:00:00", which sorts as time does.
function(vexmo_certificate_time text out_var)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  if(NOT text MATCHES "^([A-Z][a-z][a-z]) +([0-9]+) ([0-9:]+) ([0-9]+) GMT$")
    set(${out_var} "" PARENT_SCOPE)
    return()
  endif()
  list(FIND months "${CMAKE_MATCH_1}" month)
  math(EXPR month "${month} + 1")
  set(day ${CMAKE_MATCH_2})
  set(clock ${CMAKE_MATCH_3})
  set(year ${CMAKE_MATCH_4})
  foreach(part month day)
    string(LENGTH "${${part}}" length)
    if(length EQUAL 1)
      set(${part} "0${${part}}")
    endif()
  endforeach()
  set(${out_var} "${year}-${month}-${day}T${clock}" PARENT_SCOPE)
endfunction()

# Reads each certificate's subject, issuer and expiry with the openssl program of the build
# machine (OpenSSL's or LibreSSL's: both print these alike), so that it works for any slice.
# Warns of an intermediate, an expired root and one that expires within a year; an expired root
# stops a build to ship. Sets VEXMO_TRUST_ROOT_LINES to the summary's lines.
function(vexmo_check_trust_roots file pem)
  find_program(VEXMO_OPENSSL_PROGRAM openssl)
  if(NOT VEXMO_OPENSSL_PROGRAM)
    vexmo_unshippable("VEXMO_TRUST_ROOTS: no openssl program to read the roots' expiry dates with.")
    return()
  endif()
  execute_process(COMMAND ${VEXMO_OPENSSL_PROGRAM} version OUTPUT_VARIABLE openssl_version
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET TIMEOUT 30)
  message(STATUS "Trust roots read with ${VEXMO_OPENSSL_PROGRAM} (${openssl_version})")
  string(TIMESTAMP now "%Y-%m-%dT%H:%M:%S" UTC)
  string(SUBSTRING "${now}" 0 4 year)
  string(SUBSTRING "${now}" 4 -1 rest)
  math(EXPR year "${year} + ${VEXMO_ROOT_WARNING_YEARS}")
  set(warning_time "${year}${rest}")

  string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]*-----END CERTIFICATE-----" certificates
         "${pem}")
  set(scratch ${CMAKE_BINARY_DIR}/CMakeFiles/vexmo-trust-root.pem)
  # A system bundle holds some 150 roots, an openssl run each: what they say is kept for the next
  # configure of the same bundle, and only judged again.
  string(SHA256 digest "${pem}")
  if(digest STREQUAL VEXMO_TRUST_ROOTS_READ)
    set(certificates)
  endif()
  set(subjects)
  set(issuers)
  set(expiries)
  set(index 0)
  foreach(certificate IN LISTS certificates)
    math(EXPR index "${index} + 1")
    file(WRITE "${scratch}" "${certificate}\n")
    execute_process(COMMAND ${VEXMO_OPENSSL_PROGRAM} x509 -in "${scratch}" -noout -subject
                            -issuer -enddate
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors
                    TIMEOUT 30)
    set(subject "")
    set(issuer "")
    set(expiry "")
    if(output MATCHES "subject= ?([^\n]*)")
      set(subject "${CMAKE_MATCH_1}")
    endif()
    if(output MATCHES "issuer= ?([^\n]*)")
      set(issuer "${CMAKE_MATCH_1}")
    endif()
    if(output MATCHES "notAfter=([^\n]*)")
      vexmo_certificate_time("${CMAKE_MATCH_1}" expiry)
    endif()
    if(NOT status EQUAL 0 OR expiry STREQUAL "")
      message(FATAL_ERROR "VEXMO_TRUST_ROOTS: certificate ${index} of ${file} cannot be read by "
                          "${VEXMO_OPENSSL_PROGRAM} (${openssl_version}):\n${errors}")
    endif()
    string(REPLACE ";" "," subject "${subject}")
    string(REPLACE ";" "," issuer "${issuer}")
    list(APPEND subjects "${subject}")
    list(APPEND issuers "${issuer}")
    list(APPEND expiries "${expiry}")
  endforeach()
  file(REMOVE "${scratch}")
  if(certificates)
    set(VEXMO_TRUST_ROOTS_READ "${digest}" CACHE INTERNAL "The bundle the roots' facts are of")
    set(VEXMO_TRUST_ROOT_SUBJECTS "${subjects}" CACHE INTERNAL "Each root's subject")
    set(VEXMO_TRUST_ROOT_ISSUERS "${issuers}" CACHE INTERNAL "Each root's issuer")
    set(VEXMO_TRUST_ROOT_EXPIRIES "${expiries}" CACHE INTERNAL "Each root's expiry")
  endif()

  set(lines)
  set(expired)
  foreach(subject issuer expiry IN ZIP_LISTS VEXMO_TRUST_ROOT_SUBJECTS VEXMO_TRUST_ROOT_ISSUERS
                                             VEXMO_TRUST_ROOT_EXPIRIES)
    string(SUBSTRING "${expiry}" 0 10 date)
    list(APPEND lines "trust root: ${subject} (expires ${date})")
    if(NOT issuer STREQUAL subject)
      message(WARNING "VEXMO_TRUST_ROOTS: ${subject} (expires ${date}) is not self-signed: it is "
                      "an intermediate issued by ${issuer}. When the host's certificate comes "
                      "from another intermediate, every customer on this build is cut off; give "
                      "the root it chains to.")
    endif()
    if(expiry STRLESS now)
      list(APPEND expired "${subject} expired on ${date}")
    elseif(expiry STRLESS warning_time)
      message(WARNING "VEXMO_TRUST_ROOTS: ${subject} expires on ${date}, within a year: ship a "
                      "build with a renewed bundle before then, or every customer on this build "
                      "whose host certificate chains to it is cut off.")
    endif()
  endforeach()
  foreach(root IN LISTS expired)
    vexmo_unshippable("VEXMO_TRUST_ROOTS: ${root}: no connection can chain to it. \
scripts/current-roots ${file} >roots.pem writes the bundle without it; give that as \
-DVEXMO_TRUST_ROOTS.")
  endforeach()
  set(VEXMO_TRUST_ROOT_LINES "${lines}" PARENT_SCOPE)
endfunction()

function(vexmo_find_trust_roots out_var)
  if(VEXMO_TRUST_ROOTS)
    set(candidates "${VEXMO_TRUST_ROOTS}")
  else()
    # The build machine's public web roots: Debian/Ubuntu, Fedora, macOS, Homebrew.
    set(candidates
        /etc/ssl/certs/ca-certificates.crt
        /etc/pki/tls/certs/ca-bundle.crt
        /etc/ssl/cert.pem
        /usr/local/etc/ca-certificates/cert.pem
        /opt/homebrew/etc/ca-certificates/cert.pem)
  endif()
  foreach(candidate ${candidates})
    if(EXISTS "${candidate}" AND NOT IS_DIRECTORY "${candidate}")
      file(READ "${candidate}" pem)
      if(NOT pem MATCHES "-----BEGIN CERTIFICATE-----")
        message(FATAL_ERROR "VEXMO_TRUST_ROOTS: ${candidate} holds no PEM certificate")
      endif()
      if(pem MATCHES "\\)vexmo_pem\"")
        message(FATAL_ERROR "VEXMO_TRUST_ROOTS: ${candidate} cannot be embedded")
      endif()
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${candidate}")
      # The build machine's bundle is shipped as surely as a given one, and checked alike.
      vexmo_check_trust_roots("${candidate}" "${pem}")
      set(VEXMO_TRUST_ROOT_LINES "${VEXMO_TRUST_ROOT_LINES}" PARENT_SCOPE)
      set(VEXMO_TRUST_ROOTS_PEM "${pem}" PARENT_SCOPE)
      set(${out_var} "${candidate}" PARENT_SCOPE)
      message(STATUS "Trust roots compiled in from ${candidate}")
      return()
    endif()
  endforeach()
  if(VEXMO_TRUST_ROOTS)
    message(FATAL_ERROR "VEXMO_TRUST_ROOTS: no such file: ${VEXMO_TRUST_ROOTS}")
  endif()
  message(FATAL_ERROR "No public trust roots bundle found on this machine; "
                      "install ca-certificates or set -DVEXMO_TRUST_ROOTS=/path/to/roots.pem")
endfunction()
