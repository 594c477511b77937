# Read by cpack before it makes the packages: refuses a tree that would
# make packages Debian does not take.
if(NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "the packages install under /usr, this tree under "
    "${CPACK_PACKAGING_INSTALL_PREFIX}: configure it with "
    "-DCMAKE_INSTALL_PREFIX=/usr (scripts/package does)")
endif()
# The changelog's newest entry names the version being packaged.
file(STRINGS "${CPACK_DORV_CHANGELOG}" dorv_changelog_top LIMIT_COUNT 1)
if(NOT dorv_changelog_top MATCHES "^dorv \\(${CPACK_PACKAGE_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with '${dorv_changelog_top}', "
    "the project's version is ${CPACK_PACKAGE_VERSION}: add an entry for it")
endif()
