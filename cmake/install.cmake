# Install rules: the two programs and their manual pages, laid out by GNUInstallDirs.
#
# The manual pages are written in scdoc and rendered to roff at build time when scdoc is found;
# they are installed gzipped with -9n (no name, no time stamp), as Debian packages carry them.

include(GNUInstallDirs)

# Installed directories are rwxr-xr-x whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS pagefetch greeter RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The date that generated files carry (the manual pages' footer, the package changelog):
# SOURCE_DATE_EPOCH when the build sets it, else the time of the last commit, so that a build
# from the same commit gives the same bytes.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(PAGEFETCH_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE PAGEFETCH_SOURCE_DATE_EPOCH
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_result)
    if(NOT git_result EQUAL 0)
      set(PAGEFETCH_SOURCE_DATE_EPOCH "")
    endif()
  endif()
endif()

find_program(SCDOC scdoc)
find_program(GZIP gzip)
if(SCDOC AND GZIP)
  set(man_pages "")
  foreach(page pagefetch.1 greeter.1)
    # configure_file puts the build-time settings (the page host) into the source.
    configure_file(${CMAKE_SOURCE_DIR}/man/${page}.scd ${CMAKE_BINARY_DIR}/man/${page}.scd @ONLY)
    set(epoch_env "")
    if(PAGEFETCH_SOURCE_DATE_EPOCH)
      set(epoch_env SOURCE_DATE_EPOCH=${PAGEFETCH_SOURCE_DATE_EPOCH})
    endif()
    # Hyphenation goes off after .TH, which turns it on again: a host name or URL broken at a
    # line end would be copied wrong.
    add_custom_command(
      OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.gz
      COMMAND ${CMAKE_COMMAND} -E env ${epoch_env}
              sh -c "'${SCDOC}' < '${page}.scd' > '${page}.roff' && sed '/^[.]TH /a .nh' '${page}.roff' > '${page}' && '${GZIP}' -9nf '${page}'"
      DEPENDS ${CMAKE_BINARY_DIR}/man/${page}.scd
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/man
      COMMENT "Rendering manual page ${page}"
      VERBATIM)
    list(APPEND man_pages ${CMAKE_BINARY_DIR}/man/${page}.gz)
  endforeach()
  add_custom_target(man ALL DEPENDS ${man_pages})
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "scdoc or gzip not found: the manual pages are not built or installed")
endif()

# The copyright notice goes with every installation, not only with the package.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
