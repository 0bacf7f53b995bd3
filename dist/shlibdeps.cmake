# Read by cpack (CPACK_PROJECT_CONFIG_FILE): the Depends of the shared library
# package, computed by dpkg-shlibdeps from the libraries libvantorium links,
# as CPack does for the packages of executables. VT_SHLIBDEPS_LIBRARY (the
# built library) and VT_SHLIBDEPS_DIR (a scratch folder) are set by the
# generated file that includes this one.
if(CPACK_GENERATOR STREQUAL "DEB")
  # dpkg-shlibdeps wants to run at the top of a source package.
  file(MAKE_DIRECTORY ${VT_SHLIBDEPS_DIR}/debian)
  file(WRITE ${VT_SHLIBDEPS_DIR}/debian/control "")
  execute_process(COMMAND dpkg-shlibdeps -O ${VT_SHLIBDEPS_LIBRARY}
    WORKING_DIRECTORY ${VT_SHLIBDEPS_DIR}
    OUTPUT_VARIABLE vt_shlibdeps RESULT_VARIABLE vt_rc ERROR_VARIABLE vt_err
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT vt_rc EQUAL 0 OR NOT vt_shlibdeps MATCHES "^shlibs:Depends=.")
    message(FATAL_ERROR "dpkg-shlibdeps on ${VT_SHLIBDEPS_LIBRARY} failed: ${vt_err}")
  endif()
  string(REGEX REPLACE "^shlibs:Depends=" "" CPACK_DEBIAN_LIB_PACKAGE_DEPENDS "${vt_shlibdeps}")
endif()
