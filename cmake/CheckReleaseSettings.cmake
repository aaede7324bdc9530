# Run by CPack before it packages: a package is for users, so the addresses
# built into the program must be real ones, not the ".example" placeholders
# of a development build. `cpack -D CPACK_SP_DEVELOPMENT_PACKAGE=ON` (or the
# SP_DEVELOPMENT_PACKAGE option) makes a development package anyway.
if(CPACK_SP_DEVELOPMENT_PACKAGE)
  return()
endif()
foreach(setting IN ITEMS SP_DEFAULT_ORIGIN SP_PRODUCT_SERVICE)
  set(value "${CPACK_${setting}}")
  if(value STREQUAL "" OR value MATCHES "^[a-z]+://([^/:]*\\.)?example(:[0-9]+)?(/|$)")
    message(FATAL_ERROR "${setting} is the placeholder \"${value}\": a package built with it cannot reach the "
                        "service. Configure with -D${setting}=<the real address>, or with "
                        "-DSP_DEVELOPMENT_PACKAGE=ON for a development package.")
  endif()
endforeach()
