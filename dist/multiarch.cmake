# Run by cpack after it has made the packages (CPACK_POST_BUILD_SCRIPTS):
# adds the Multi-Arch field, which CPack's DEB generator does not write. The
# library packages are "same" (their files lie in the architecture's own
# folders, so several architectures install side by side), the programs
# "foreign" (any architecture's programs serve a package that needs them).
# Rebuilt with dpkg-deb, which takes its time stamps from SOURCE_DATE_EPOCH
# like CPack does, so that the packages stay reproducible.
foreach(deb ${CPACK_PACKAGE_FILES})
  execute_process(COMMAND dpkg-deb -f ${deb} Package OUTPUT_VARIABLE name
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  if(name MATCHES "^libvantorium")
    set(multiarch same)
  else()
    set(multiarch foreign)
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${tree}/DEBIAN/control control)
  # Architecture is the control file's first field.
  if(NOT control MATCHES "(^|\n)Multi-Arch:")
    string(REGEX REPLACE "^(Architecture: [^\n]*\n)" "\\1Multi-Arch: ${multiarch}\n" control "${control}")
    file(WRITE ${tree}/DEBIAN/control "${control}")
  endif()
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b ${tree} ${deb}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
