# Picks the PEM bundle that becomes the program's only trust roots.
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
