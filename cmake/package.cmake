# The Debian package, built with CPack:  cpack -G DEB  in the build directory.
#
# Depends is computed by dpkg-shlibdeps from the installed binaries, so installing the .deb pulls
# exactly the runtime libraries they link, and names libidn2, libnghttp2 and ISA-L, which pagefetch
# loads when needed. The package is reproducible: with SOURCE_DATE_EPOCH set, CPack uses it for
# every time stamp in the archive, and the files in it come from a build that keeps its own paths
# out of the binaries.

set(PAGEFETCH_PACKAGE_MAINTAINER "pagefetch developers <pagefetch@example.org>"
    CACHE STRING "Maintainer field of the Debian package")
set(PAGEFETCH_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the package version")
set(PAGEFETCH_DEBIAN_VERSION ${PROJECT_VERSION}-${PAGEFETCH_DEBIAN_REVISION})

# The changelog Debian wants beside the copyright file, dated like the other generated files.
if(PAGEFETCH_SOURCE_DATE_EPOCH)
  set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} ${PAGEFETCH_SOURCE_DATE_EPOCH})
  string(TIMESTAMP PAGEFETCH_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
  if(saved_epoch STREQUAL "")
    unset(ENV{SOURCE_DATE_EPOCH})
  endif()
else()
  string(TIMESTAMP PAGEFETCH_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog
               @ONLY)
find_program(GZIP gzip REQUIRED)
set(changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
add_custom_command(
  OUTPUT ${changelog_gz}
  COMMAND sh -c "'${GZIP}' -9n < changelog > changelog.Debian.gz"
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/packaging
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${changelog_gz})
install(FILES ${changelog_gz} DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Lintian tags that do not apply to this package, each with its reason in the file.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME pagefetch)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pagefetch)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "pagefetch developers")
set(CPACK_PACKAGE_CONTACT ${PAGEFETCH_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "fetch one fixed web page over HTTPS to standard output")
# Lines of the extended description stay below 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
    "pagefetch fetches the page https://${PAGEFETCH_PAGE_HOST}/ and streams the body of\n"
    "the response to standard output, whatever its status code. A failure is\n"
    "reported by one error line and exit status 1. It speaks HTTP/2 and HTTP/1.1\n"
    "over TLS, follows redirects, decodes gzip and honours the usual proxy and\n"
    "certificate environment variables.\n"
    "\n"
    "The package also holds greeter, which prints the line Hello World.")
string(CONCAT CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${PAGEFETCH_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PAGEFETCH_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# pagefetch loads libidn2 only for a host name that is not ASCII, libnghttp2 only for a connection
# that speaks HTTP/2 and ISA-L only for a gzip-coded body, so dpkg-shlibdeps sees none of them; the
# computed list is added to this one. The versions are those the libraries' symbols files give for
# the functions pagefetch calls (nghttp2_option_set_max_continuations came with Debian 12's update).
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libidn2-0 (>= ${IDN2_VERSION}), libnghttp2-14 (>= 1.52.0-1+deb12u2~), libisal2 (>= 2.19.0)")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

include(CPack)
